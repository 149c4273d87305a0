#pragma once

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "common/unicode.hpp"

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

// Whether a pattern that must begin with a digit ("^\d", "^[0-9]") matches the whole of `word`,
// without running it on a word whose first byte begins none.
inline bool digit_led_match(const Regex& pattern, std::string_view word) {
  return !word.empty() && may_begin_digit(word.front()) && pattern.is_match(word);
}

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

// Which ASCII characters are Unicode white space.
const std::array<bool, 128>& ascii_white_space();

// Calls `piece` with each piece of a text between runs of Unicode white space, in order, none
// empty; for the callers that need no list of them.
template <typename Piece>
void for_each_white_space_piece(std::string_view text, Piece&& piece) {
  const std::array<bool, 128>& ascii_white = ascii_white_space();
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t length = 1;
    bool white = false;
    const auto byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      white = ascii_white[byte];
    } else {
      const auto d = text::decode_at(text, at);
      length = d.length;
      white = text::is_whitespace(d.code_point);
    }
    if (white) {
      if (at > start) piece(text.substr(start, at - start));
      start = at + length;
    }
    at += length;
  }
  if (text.size() > start) piece(text.substr(start));
}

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
