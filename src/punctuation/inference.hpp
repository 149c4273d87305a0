#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "punctuation/model_contract.hpp"
#include "punctuation/source_words.hpp"
#include "punctuation/tokenizer.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_protocol.hpp"

// Inside the punctuation worker: one label per source word (and one span label when the model has
// them) from overlapping windows of words, each word taking the window in which it sits most
// centrally. Every word is encoded once, before any window.
namespace vx::punctuation {

// A window may not reach this many tokens.
inline constexpr std::size_t kMaxWindowTokens = 4'096;

// A word as the model sees it: its tokens (at least one) and the tokens of its cue (maybe none).
struct PreparedWord {
  std::vector<TokenId> ids;
  std::vector<TokenId> cue_ids;
};

// Words [start, end).
struct WordWindow {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const WordWindow&) const = default;
};

// The windows over `words` words: from 0, every `hop` words, until one reaches the last word.
std::vector<WordWindow> plan_windows(std::size_t words, std::size_t window_words, std::size_t hop_words);

// The index of the first largest value (a later equal one does not win); the row is not empty.
std::size_t first_maximum(std::span<const float> row);

// One output of a run, as the session produced it.
struct OutputTensor {
  bool is_float = false;
  std::vector<std::int64_t> shape;
  std::vector<float> values;  // every element the tensor holds; empty unless is_float
};
// What one run produced; an output is absent when the session gave none by that name.
struct WindowOutputs {
  std::optional<OutputTensor> logits;
  std::optional<OutputTensor> span_logits;
};
// Runs the network on one window's token ids with an all-ones mask; Inference when it cannot.
using WindowRunner = std::function<PunctuationResult<WindowOutputs>(std::span<const std::int64_t> ids)>;

// Every word's ids (after `word_prefix`, lower-cased unless listed as an exception) and cue ids;
// Tokenizer when a word or cue does not encode or encodes to nothing.
[[nodiscard]] PunctuationResult<std::vector<PreparedWord>> prepare_words(const SourceWords& words,
                                                                         const ModelLayout& layout,
                                                                         const Tokenizer& tokenizer);

// The windows run and merged: Tokenizer for a window of 4,096 tokens or more, the runner's
// failure, Output for an output of the wrong type, shape or count, a value that is not finite, or
// a word left without a label.
[[nodiscard]] PunctuationResult<LabelsReply> label_words(std::span<const PreparedWord> words, const ModelLayout& layout,
                                                         const WindowRunner& run);

// The worker's one model, with the selection it was loaded for and when.
struct LoadedModel {
  PunctuationModel model;
  Selection selection;
  std::chrono::system_clock::time_point loaded_at;
};
using ModelCell = Guarded<std::optional<LoadedModel>>;

// The process's model cell.
ModelCell& punctuation_model_cell();

// One label per source word of the text (and span labels when the model has them) with the model
// of `cell` for `loaded`, loading it again when the cell holds none for it. Load when the
// selection is no longer current, Runtime outside the worker, Busy when the cell is held or
// poisoned. After any failure but Cancelled the cell is emptied.
[[nodiscard]] PunctuationResult<LabelsReply> predict_punctuation(ModelCell& cell, const Selection& loaded,
                                                                 std::string_view text);

}  // namespace vx::punctuation
