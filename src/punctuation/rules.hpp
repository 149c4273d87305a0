#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "punctuation/source_words.hpp"

// The decisions the mark placement asks for: the rule marks, where sentences end, and
// which words are capitalised or lowered. Conservative by design: without the model the
// recogniser's own marks stay.
namespace vx::punctuation {

// A label byte of 255: no label, the gap stays exactly as it was.
inline constexpr std::uint8_t kKeepGap = 255;

// The lowercased words of `words` (other than the first) that start with a capital and do
// not follow a sentence or quotation opener: names, never lowered.
std::unordered_set<std::string> build_names_set(const SourceWords& words);

// Yes when the period that starts the gap after word i belongs to an abbreviation
// ("vs.", "etc.", an initial, "e.g.", "i.e.").
bool is_abbreviation_period(const SourceWords& words, std::size_t i);
// Yes when word `next` exists and looks like the first word of a new sentence.
bool next_word_opens_sentence(const SourceWords& words, std::optional<std::size_t> next);
// Yes when `piece` (the text after word i) ends a sentence; label is a label byte or 255.
bool piece_ends_sentence(const SourceWords& words, std::size_t i, std::string_view piece, std::uint8_t label);

// Label rules that apply before the gap's content is checked: the last word's label, the
// stray period after a function word, a sentence mark already in the protected prefix.
std::uint8_t adjust_label(const SourceWords& words, std::size_t i, std::uint8_t label, std::string_view editable,
                          std::string_view protected_prefix);
// Dashes and ellipses in the editable gap part become a comma, or a period at the end.
std::uint8_t apply_dash_and_ellipsis(std::uint8_t label, std::string_view editable, bool is_last_word);

enum class WordCase : std::uint8_t { Keep, Capitalise, Lower };

// The casing of unprotected word i: `previous_piece` is the new gap after word i - 1 and
// `previous_label` its label (none without labels or for the first word).
WordCase casing_decision(const SourceWords& words, std::size_t i, std::string_view previous_piece,
                         std::uint8_t previous_label, bool casing_switch, bool labels_given);

}  // namespace vx::punctuation
