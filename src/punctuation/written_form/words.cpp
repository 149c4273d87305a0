#include "punctuation/written_form/words.hpp"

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
  std::size_t start = 0;
  std::size_t at = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) pieces.push_back(text.substr(start, end - start));
  };
  while (at < text.size()) {
    const auto d = text::decode_at(text, at);
    if (text::is_whitespace(d.code_point)) {
      flush(at);
      start = at + d.length;
    }
    at += d.length;
  }
  flush(text.size());
  return pieces;
}

std::vector<std::string> written_form_words(std::string_view input) {
  const Patterns& p = patterns();
  std::string text;
  {
    const std::string lowered = text::to_lower(input);
    constexpr std::string_view kRightQuote = "\u2019";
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
  text = fold_am_pm(p.am_pm_dotted, text);
  text = fold_am_pm(p.am_pm_spaced, text);
  text = replace_groups(p.hyphen_first, text, " ");
  text = replace_groups(p.hyphen_second, text, " ");

  std::vector<std::string> words;
  for (const std::string_view piece : split_white_space(text)) {
    const std::string_view word = trim_word(piece);
    if (!word.empty()) words.emplace_back(word);
  }
  return words;
}

}  // namespace vx::punctuation::written_form
