#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/source_tokens.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_client.hpp"
#include "punctuation/worker_protocol.hpp"
#include "punctuation/written_form/proposals.hpp"
#include "store/settings.hpp"

// The clean-up pipeline's one door into punctuation and written form: every transcript comes
// back punctuated, recased and in written form, with the outcome that says where its marks came
// from. It never fails; why the model was not used goes only to the diagnostics log. It runs on
// the caller's thread and keeps no state: the worker in its slot belongs to the worker client.
namespace vx::punctuation {

inline constexpr std::string_view kOutcomeModel = "punctuation_model";
inline constexpr std::string_view kOutcomeRules = "punctuation_rules";
// Longer texts go straight to the rule marks.
inline constexpr std::size_t kMaxModelTextBytes = 1'048'576;

struct PunctuationStageResult {
  std::string text;
  std::string_view outcome = kOutcomeRules;  // kOutcomeModel or kOutcomeRules
  double elapsedMs = 0;                      // from the start of the call, fractional
};

// What the stage uses of the rest of the application.
struct ProposalStageServices {
  // The spoken-address recogniser the clean-up pipeline owns; empty: no address spans.
  AddressSpanFinder find_address_spans;
  // The worker slot and launch settings; events go to its launch's record_event.
  PunctuationWorkers& workers = punctuation_workers();
  // The process-wide model-retention code, read once per call.
  std::function<store::ModelRetention()> retention;  // empty: the resource manager's mirror
  // How long the stage tries the slot, every 10 ms, before giving up with Runtime.
  std::chrono::milliseconds slot_wait{30'000};
};

// The punctuated, recased text in written form (written_form_mode 0: none; 2: guided by the
// model's span labels; any other: rules only) with its outcome; never fails.
[[nodiscard]] PunctuationStageResult propose_punctuation_and_written_form(
    const std::filesystem::path& models_root, std::string_view source, std::span<const VocabularyEntry> vocabulary,
    const CancelFlag& cancel, std::uint8_t written_form_mode, const ProposalStageServices& services);

// The milliseconds an event carries: rounded to the nearest integer, negative as 0, saturated.
std::uint64_t event_milliseconds(double elapsed_ms);

// The written-form step on a punctuated text, guided by one span label per word when given.
// Fails only with Cancelled: the caller then keeps its source text.
[[nodiscard]] PunctuationResult<std::string> apply_written_form(
    std::string_view text, std::optional<std::span<const SpanLabel>> word_span_labels,
    std::span<const VocabularyEntry> vocabulary, const CancelFlag& cancel, const AddressSpanFinder& find_address_spans);

// The white-space tokens of a text, as slices of it.
std::vector<std::string_view> written_form_tokens(std::string_view text);

// One label per token from one per word: a token takes its first word's B or I of a class when
// every other word of it is I of that class, else O. None when the words of the tokens are not
// exactly as many as the labels.
std::optional<std::vector<SpanLabel>> token_span_labels(std::span<const std::string_view> tokens,
                                                        std::span<const SpanLabel> word_labels);

// The model's runs merged with the rule candidates: classes 10 and above from the rules first,
// the model's number runs where those leave room, and a rule number candidate only where the
// model marked a span and did not convert one of its own; in token order. Labels that are not
// one per token give the rule candidates alone.
std::vector<written_form::WrittenFormCandidate> merge_written_form_candidates(
    std::span<const std::string_view> tokens, std::span<const SpanLabel> token_labels);

// Converts the candidates outside quotations, code, technical tokens and `kept_spans` (the
// vocabulary occurrences and spoken addresses), none at all when two overlap, then recases the
// whole text. Fails only with Cancelled.
[[nodiscard]] PunctuationResult<std::string> apply_written_form_candidates(
    std::string_view text, std::span<const std::string_view> tokens,
    std::span<const written_form::WrittenFormCandidate> candidates, std::span<const ByteRange> kept_spans,
    std::span<const VocabularyEntry> vocabulary, const CancelFlag& cancel, const AddressSpanFinder& find_address_spans);

// The byte ranges of quotations, backtick code and fences, and technical tokens in a text.
std::vector<ByteRange> written_form_protected_ranges(std::string_view text, std::span<const std::string_view> tokens);

}  // namespace vx::punctuation
