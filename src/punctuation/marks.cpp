/*
 * Answers questions about marks by looking at the characters of a gap or at the edges of a word.
 * Edges are walked by decoded character, while fixed marks are found by plain byte search. The
 * stripping functions return views into the caller's text, so that text must outlive the result;
 * only with_straight_apostrophes builds a new string.
 */
#include "punctuation/marks.hpp"

#include "common/unicode.hpp"

namespace vx::punctuation {

namespace {

bool is_token_edge_mark(char32_t c) {
  switch (c) {
    case U'!': case U'(': case U')': case U',': case U'.': case U':': case U';': case U'?':
    case U'[': case U']': case U'{': case U'}':
      return true;
    default:
      return false;
  }
}

bool is_sentence_mark(char32_t c) {
  return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' || c == U'?';
}

// Walks back over whole characters until one is outside the set. With the token edge marks "(a)."
// becomes "(a", since the walk stops at the letter.
template <typename Pred>
std::string_view strip_end(std::string_view text, Pred in_set) {
  std::size_t end = text.size();
  while (end > 0) {
    const text::Decoded d = text::decode_before(text, end);
    if (!in_set(d.code_point)) break;
    end -= d.length;
  }
  return text.substr(0, end);
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace

bool holds_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_at(text, i);
    if (text::is_whitespace(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

std::string with_straight_apostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // The curly apostrophe is three bytes in UTF-8, and other bytes are copied as they are:
    // "don’t" shrinks from 7 bytes to 5.
    if (text.substr(i, 3) == "\u2019") {
      out.push_back('\'');
      i += 3;
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

bool is_punctuation_mark(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'-': case U'.': case U':': case U';': case U'?':
    case U'\u2013': case U'\u2014': case U'\u2026':
      return true;
    default:
      return false;
  }
}

bool is_dash_gap(std::string_view gap) {
  if (contains(gap, "\u2014") || contains(gap, "\u2013") || contains(gap, "--")) return true;
  // A lone hyphen joins words, as in "well-known", unless white space stands with it.
  return contains(gap, "-") && holds_whitespace(gap);
}

std::string_view implied_gap_mark(std::string_view gap, bool is_last_word) {
  // Between two words these bare gaps join, as in "3.5" or "and/or", so they give no cue. After
  // the last word they go on to the tests below.
  if (!is_last_word && (gap.empty() || gap == "-" || gap == "." || gap == "/" || gap == ":")) return "";
  // The tests run from strongest to weakest: "?!" gives "?", and ".," gives ".".
  if (contains(gap, "?")) return "?";
  if (contains(gap, ".") || contains(gap, "!")) return ".";
  if (contains(gap, ",") || contains(gap, ";") || contains(gap, ":") || contains(gap, "\u2014") ||
      contains(gap, "\u2013")) {
    return ",";
  }
  if (contains(gap, "--") || contains(gap, " - ")) return ",";
  return is_last_word ? "." : "";
}

std::string_view strip_token_marks_end(std::string_view text) { return strip_end(text, is_token_edge_mark); }

std::string_view strip_token_marks_start(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const text::Decoded d = text::decode_at(text, start);
    if (!is_token_edge_mark(d.code_point)) break;
    start += d.length;
  }
  return text.substr(start);
}

std::string_view strip_trailing_sentence_marks(std::string_view text) { return strip_end(text, is_sentence_mark); }

bool preceded_by_one_of(std::string_view text, std::size_t position, const std::array<char32_t, 3>& characters) {
  // The position must also lie on a character boundary, because the character before it is decoded
  // backwards.
  if (position == 0 || position > text.size()) return false;
  const char32_t c = text::decode_before(text, position).code_point;
  return c == characters[0] || c == characters[1] || c == characters[2];
}

}  // namespace vx::punctuation
