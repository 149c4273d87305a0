#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"

// The one word model of clean-up and the helpers every pass shares over it: the source
// revision that proposals carry, the splice of proposals into a text, and word predicates.
namespace vx::cleanup {

// The words of a text in order, with cores, quotation state and casing protection; or the
// stop check's sentence (checked every 256 characters and around every word).
[[nodiscard]] Result<std::vector<CleanupWord>> split_cleanup_words(std::string_view text, const StopCheck& stop);

// "r" and 16 lower-case hexadecimal digits of the 64-bit FNV-1a hash of the text; or the
// stop check's sentence (checked before every 256-byte block and at the end).
[[nodiscard]] Result<std::string> source_revision(std::string_view text, const StopCheck& stop);

// The text with the proposals spliced in, ordered stably by (startByte, endByte); fails with
// "Cleanup edit does not match its immutable source occurrence." for an overlapping,
// out-of-range, character-splitting or mismatched proposal, or with the stop check's sentence.
[[nodiscard]] Result<std::string> apply_rule_edits(std::string_view text, std::span<const CleanupProposal> proposals,
                                                   const StopCheck& stop);

// A proposal over text[start, end) (on character boundaries) with a copy of its source bytes.
CleanupProposal make_rule_proposal(std::string_view text, std::size_t start, std::size_t end,
                                   std::string_view replacement, std::string_view origin, std::string_view revision);

// Pieces of a word: its core, its whole text, its leading and trailing marks, the gap after it.
std::string_view word_core(std::string_view text, const CleanupWord& w);
std::string_view word_text(std::string_view text, const CleanupWord& w);
std::string_view leading_part(std::string_view text, const CleanupWord& w);
std::string_view trailing_part(std::string_view text, const CleanupWord& w);
// The bytes between word i and word i + 1 (empty for the last word).
std::string_view gap_after(std::string_view text, std::span<const CleanupWord> words, std::size_t i);

// The full lower-case mapping of text[start, end).
std::string lowercase_slice(std::string_view text, std::size_t start, std::size_t end);
// The full lower-case mapping of a word's core.
std::string lowercase_core(std::string_view text, const CleanupWord& w);

// True when some word i in [first, last) has ".", "?" or "!" in its trailing marks, or the gap
// after it (when a word follows) holds one of those, a line feed or a carriage return.
bool has_sentence_boundary(std::string_view text, std::span<const CleanupWord> words, std::size_t first,
                           std::size_t last);
// i > 0 and a "," lies in the trailing marks of word i - 1 or in the gap before word i.
bool comma_before_word(std::string_view text, std::span<const CleanupWord> words, std::size_t i);
// A "," lies in the trailing marks of word i or in the gap after it.
bool comma_after_word(std::string_view text, std::span<const CleanupWord> words, std::size_t i);

// Non-empty core, not literal, and letters and apostrophes only or a decimal number.
bool is_word_or_number(std::string_view text, const CleanupWord& w);
// "prof", "mrs", "etc", "mr", "ms", "dr", "sr", "jr", "st", "vs" (any ASCII case), or one
// character other than a, A, i and I.
bool is_abbreviation_word(std::string_view core);
// The upper-case mapping of the first character followed by the rest unchanged.
std::string capitalize_first(std::string_view text);
// One of the 53 prose function words ("a", "the", "because", ...), ignoring ASCII case.
bool is_prose_function_word(std::string_view word);
// One of the 49 words whose replacement could change meaning ("no", "not", "five", ...).
bool is_meaning_sensitive_word(std::string_view word);
// Not empty, only "." and "…", and not exactly one ".".
bool is_spoken_pause_marks(std::string_view text);
// The sentence state after a word: 1 sentence start, 0 inside a sentence, 2 after a sentence
// end followed by a closing quote.
int sentence_state_after(std::string_view text, const CleanupWord& w);

}  // namespace vx::cleanup
