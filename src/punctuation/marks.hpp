#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The small character-level decisions about the marks between words. Every function
// works on whole UTF-8 characters and never splits one.
namespace vx::punctuation {

// "!", ",", "-", ".", ":", ";", "?", "–", "—" and "…".
bool is_punctuation_mark(char32_t c);

// Yes when the gap holds "—" or "–", or "--", or "-" together with white space.
bool is_dash_gap(std::string_view gap);

// The one mark ("", ".", "," or "?") that the recogniser's own punctuation in a gap stands for.
std::string_view implied_gap_mark(std::string_view gap, bool is_last_word);

// The text without its trailing token edge marks, any of ! ( ) , . : ; ? [ ] { }
// (empty when all are marks).
std::string_view strip_token_marks_end(std::string_view text);
// The text without its leading token edge marks (empty when all are marks).
std::string_view strip_token_marks_start(std::string_view text);
// The text without its trailing ".", ",", ";", ":", "!", "?".
std::string_view strip_trailing_sentence_marks(std::string_view text);
// Yes when position > 0 and the character ending at that byte is one of the three.
bool preceded_by_one_of(std::string_view text, std::size_t position, const std::array<char32_t, 3>& characters);

// True when the text holds a white-space character.
bool holds_whitespace(std::string_view text);

// The text with every "’" replaced by "'".
std::string with_straight_apostrophes(std::string_view text);

}  // namespace vx::punctuation
