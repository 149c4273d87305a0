#pragma once

#include <optional>
#include <span>
#include <string>

#include "punctuation/source_words.hpp"
#include "punctuation/types.hpp"

namespace vx::punctuation {

// Rebuilds every gap from one label per word (or, without labels, from the rule marks)
// and joins the words with sentence casing. Fails with Output when the labels are not one
// per word, with Cancelled when the flag is seen.
[[nodiscard]] PunctuationResult<std::string> place_punctuation_marks(
    const SourceWords& words, std::optional<std::span<const PunctuationLabel>> labels, const CancelFlag& cancel,
    bool casing_switch);

// The prefix, then each word in its cased form followed by its piece (the new gap after
// it). A casing change that would alter the word's letters is dropped for that word.
[[nodiscard]] PunctuationResult<std::string> assemble_punctuated_text(
    const SourceWords& words, std::span<const std::string> pieces,
    std::optional<std::span<const PunctuationLabel>> labels, const CancelFlag& cancel, bool casing_switch);

// The gap part E rebuilt around mark M: marks dropped, white space made one space (none
// after the last word), closing brackets and quotes kept after the mark.
std::string rebuild_separator(std::string_view editable, std::string_view mark, bool is_last_word);

}  // namespace vx::punctuation
