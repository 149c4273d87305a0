#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/generation_control.hpp"

// The checks that accept a model's re-laid-out dictation only when it is the same dictation: the
// same words in the same order (apart from the spoken layout cues and fillers a layout replaces),
// the same sentence boundaries, nearly the same commas, no new symbols, plain text only. Pure
// functions of the two texts, except that the alignments ask the run's control at every row.
namespace vx::cleanup {

enum class LayoutReason : std::uint8_t {
  InputLimit,
  EmptyOutput,
  Markdown,
  Dash,
  EmptyListItem,
  Newlines,
  Ellipsis,
  SymbolsChanged,
  WordsChanged,
  SentenceBoundaries,
  CommaLoss,
  SentenceCase,
  Cancelled,
  CleanupStopped,
  Timeout,
  ModelError,
  // The layout stage's own outcomes.
  AsHeard,
  IncompleteRecognition,
  ModelUnavailable,
  ModelBusy,
  ShortText,
  NoGenerationModel,
  Busy,
  TokenizationFailed,
  ContextLimit,
  InvalidClassification,
  MissingLogprobs,
  InvalidLogprobs,
  AmbiguousClassification,
  Message,
  LowConfidence,
  LengthStop,
  IncompleteOutput,
  SingleItemList,
  ParagraphsOnly,
  Unchanged,
  Applied,
};

// The snake_case code ("words_changed", ...).
std::string_view layout_reason_name(LayoutReason reason);

inline constexpr std::size_t kLayoutInputLimitBytes = 12'000;
inline constexpr std::size_t kLayoutOutputLimitBytes = 24'000;
inline constexpr std::size_t kLayoutWordLimit = 4'096;

// A word of a text, lower-cased, with its byte range in that text.
struct LayoutWord {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const LayoutWord&, const LayoutWord&) = default;
};

struct SpokenNumberMarker {
  std::uint32_t value = 0;  // 1 to 99
  std::size_t words = 0;    // 2 or 3

  friend bool operator==(const SpokenNumberMarker&, const SpokenNumberMarker&) = default;
};

// Nothing when the output is the input in a new layout, else the first failing check's reason.
std::optional<LayoutReason> validate_layout_output(std::string_view input, std::string_view output,
                                                   const GenerationControl& control);
// The control's stop as a reason: cleanup_stopped, cancelled, timeout, or model_error for any
// other sentence; nothing while the work may go on.
std::optional<LayoutReason> layout_stop_reason(const GenerationControl& control);
// A failure sentence of the engine as a reason: the control's three sentences as above, any other
// model_error.
LayoutReason layout_failure_reason(std::string_view sentence);

// The words in order; written list numbers at a line start are not words. input_limit past
// 4,096 words.
std::expected<std::vector<LayoutWord>, LayoutReason> layout_words(std::string_view text);
// The characters of the text that are neither word characters, white space nor common
// punctuation, quotes, dashes and CJK marks: currency, arrows, emoji, controls...
std::string collect_symbols(std::string_view text);

// How many input words from position i the output may leave out before output word j: a filler,
// a spoken layout cue, or a spoken list number that output word j carries written.
std::size_t skippable_spoken_cue(std::string_view input, const std::vector<LayoutWord>& input_words, std::size_t i,
                                 std::string_view output, const std::vector<LayoutWord>& output_words,
                                 std::size_t j);
// "number" and a number word from one to ninety-nine at `position`.
std::optional<SpokenNumberMarker> spoken_number_marker(const std::vector<LayoutWord>& words, std::size_t position);
// The digits and "." from the start of the word's line to the word ("12."), or none.
std::optional<std::string> list_marker_before(std::string_view text, std::size_t word_start);
// The number of that marker; none without a marker or when its digits overflow 32 bits.
std::optional<std::uint32_t> list_marker_number(std::string_view text, std::size_t word_start);
// The text after word `position` up to the next word (a marker before it left out) or the end.
std::string_view gap_after_word(std::string_view text, const std::vector<LayoutWord>& words, std::size_t position);
// "!" or "?", or "." with white space or at the end of the text.
bool is_sentence_end(std::string_view gap, bool last);
// The text from the line of `position` to the end is a bullet, a numbered item or ends in ":".
bool last_line_is_list_or_heading(std::string_view text, std::size_t position);
// sentence_boundaries or comma_loss (more than half of the input's commas lost), or a stop.
std::optional<LayoutReason> guard_boundaries_and_commas(std::string_view input, std::string_view output,
                                                        const std::vector<LayoutWord>& input_words,
                                                        const std::vector<LayoutWord>& output_words,
                                                        const GenerationControl& control);

// Lines that start with "- " or with digits and ". " after leading white space.
std::size_t count_list_item_lines(std::string_view text);
// Lines whose last character before trailing white space is ":".
std::size_t count_colon_lines(std::string_view text);

}  // namespace vx::cleanup
