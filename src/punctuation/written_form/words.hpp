#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"

namespace vx::punctuation::written_form {

// A borrowed list of written-form words.
using Words = std::span<const std::string>;

// Whether `word` is one of a fixed word list.
template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// How often `word` occurs among `words`.
inline std::size_t count_word(Words words, std::string_view word) {
  return static_cast<std::size_t>(std::count(words.begin(), words.end(), word));
}
inline bool has_word(Words words, std::string_view word) { return count_word(words, word) > 0; }
// The position of the first `word`, or words.size().
inline std::size_t find_word(Words words, std::string_view word) {
  return static_cast<std::size_t>(std::find(words.begin(), words.end(), word) - words.begin());
}

// Whether a byte may begin a digit as the rules' `\d` takes it: an ASCII digit, or the first byte
// of any other character. A word whose first byte cannot skips the digit patterns' matches.
inline bool may_begin_digit(char byte) { return (byte >= '0' && byte <= '9') || static_cast<unsigned char>(byte) >= 0x80; }

// The normalised words every written-form rule compares: lower-cased, a.m./p.m. folded into
// "am"/"pm", hyphens between word characters split, edge punctuation removed. Never fails;
// a text without words gives an empty list.
std::vector<std::string> written_form_words(std::string_view text);

// Compiles one of the written-form rules' constant patterns. A pattern that does not compile
// is a defect of the build and stops the process with "written-form regex". Each module keeps
// its patterns in one function-local static, so they are compiled once per process on first
// use and then shared read-only by every thread.
Regex compile_written_form_regex(std::string_view pattern);

// A signed decimal in digits, optionally comma-grouped: "-1,234.50", "15".
const Regex& signed_decimal_pattern();

// The pieces of a text between runs of Unicode white space, in order, none empty.
std::vector<std::string_view> split_white_space(std::string_view text);
// The pieces joined by single spaces.
template <typename Piece>
std::string join_with_spaces(std::span<const Piece> pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

}  // namespace vx::punctuation::written_form
