#include "punctuation/written_form/words.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>

#include "common/unicode.hpp"

namespace vx::punctuation::written_form {

namespace {

struct Patterns {
  // a.m. / a. m. / p.m  and then  a m / p m  fold into one word.
  Regex am_pm_dotted = compile_written_form_regex(R"(\b([ap])\s*\.\s*m\.?)");
  Regex am_pm_spaced = compile_written_form_regex(R"(\b([ap])\s+m\b)");
  // Two passes: a match consumes the character after the hyphen, so "one-two-three" leaves
  // its second hyphen for the second pass.
  Regex hyphen_first = compile_written_form_regex(R"((\w)-(\w))");
  Regex hyphen_second = compile_written_form_regex(R"((\w)-(\w))");
  Regex signed_decimal = compile_written_form_regex(R"(^-?(?:\d+|\d{1,3}(?:,\d{3})+)(?:\.\d+)?$)");
};

const Patterns& patterns() {
  static const Patterns compiled;
  return compiled;
}

bool is_word_edge_mark(char32_t c) {
  switch (c) {
    case U',': case U';': case U':': case U'!': case U'?': case U'"':
    case U'(': case U')': case U'[': case U']': case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
}

std::string replace_groups(const Regex& regex, std::string_view text, std::string_view between) {
  return regex.replace_all_with(text, [&](const Regex::Match& m) {
    std::string out(m.group(text, 1));
    out.append(between);
    out.append(m.group(text, 2));
    return out;
  });
}

// An "m" right after an ASCII white-space character, as "a m" needs.
bool has_spaced_m(std::string_view text) {
  for (std::size_t at = text.find('m', 1); at != std::string_view::npos; at = text.find('m', at + 1)) {
    if (ascii_white_space()[static_cast<unsigned char>(text[at - 1])]) return true;
  }
  return false;
}

std::string_view trim_word(std::string_view piece) {
  while (!piece.empty()) {
    const auto d = text::decode_at(piece, 0);
    if (!is_word_edge_mark(d.code_point)) break;
    piece.remove_prefix(d.length);
  }
  while (!piece.empty()) {
    const auto d = text::decode_before(piece, piece.size());
    if (!is_word_edge_mark(d.code_point)) break;
    piece.remove_suffix(d.length);
  }
  while (!piece.empty() && piece.back() == '.') piece.remove_suffix(1);
  return piece;
}

}  // namespace

// The span finder normalises every word many times over, so the common ASCII case skips the
// Unicode property lookups; the table is built from them, so the answers are the same.
const std::array<bool, 128>& ascii_white_space() {
  static const std::array<bool, 128> table = [] {
    std::array<bool, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = text::is_whitespace(c);
    return t;
  }();
  return table;
}

Regex compile_written_form_regex(std::string_view pattern) {
  auto compiled = Regex::compile(pattern);
  if (!compiled) {
    std::fputs("written-form regex\n", stderr);
    std::abort();
  }
  return std::move(*compiled);
}

const Regex& signed_decimal_pattern() { return patterns().signed_decimal; }

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  for_each_white_space_piece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

std::vector<std::string> written_form_words(std::string_view input) {
  const Patterns& p = patterns();
  std::string text = text::is_ascii(input) ? text::ascii_lower(input) : text::to_lower(input);
  constexpr std::string_view kRightQuote = "\u2019";
  if (text.find(kRightQuote) != std::string::npos) {
    const std::string lowered = std::move(text);
    text.clear();
    text.reserve(lowered.size());
    for (std::size_t at = 0; at < lowered.size();) {
      if (std::string_view(lowered).substr(at, kRightQuote.size()) == kRightQuote) {
        text.push_back('\'');
        at += kRightQuote.size();
      } else {
        text.push_back(lowered[at++]);
      }
    }
  }
  auto fold_am_pm = [](const Regex& regex, std::string_view subject) {
    return regex.replace_all_with(subject, [&](const Regex::Match& m) {
      return std::string(m.group(subject, 1)) + "m";
    });
  };
  // Each pass needs a literal it cannot match without: "m" and "." for a.m., an "m" right after
  // white space for "a m" (checked on ASCII text, where white space is the table's), "-" for
  // hyphens. Most words have none of them, and the passes are most of this function's cost.
  if (text.find('m') != std::string::npos) {
    if (text.find('.') != std::string::npos) text = fold_am_pm(p.am_pm_dotted, text);
    if (!text::is_ascii(text) || has_spaced_m(text)) text = fold_am_pm(p.am_pm_spaced, text);
  }
  if (text.find('-') != std::string::npos) {
    text = replace_groups(p.hyphen_first, text, " ");
    text = replace_groups(p.hyphen_second, text, " ");
  }

  std::vector<std::string> words;
  words.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
  for_each_white_space_piece(text, [&](std::string_view piece) {
    const std::string_view word = trim_word(piece);
    if (!word.empty()) words.emplace_back(word);
  });
  return words;
}

}  // namespace vx::punctuation::written_form
