#include "punctuation/written_form/conversion.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/unicode.hpp"
#include "punctuation/written_form/classes.hpp"
#include "punctuation/written_form/models.hpp"
#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/verbalize.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

namespace {

bool is_leading_mark(char32_t c) { return c == U'"' || c == U'(' || c == U'[' || c == U'\u201C'; }

bool is_trailing_mark(char32_t c) {
  switch (c) {
    case U'.': case U',': case U';': case U':': case U'!': case U'?':
    case U'"': case U')': case U']': case U'\u201D':
      return true;
    default:
      return false;
  }
}

// Brackets and quotes are never written back by any rule, so converting a span with one
// between its words would drop it; a model name also never runs across a clause mark ("Oh,
// three people" is no model name). Such spans stay as spoken.
bool is_inner_mark(char32_t c, SpanClass span_class) {
  switch (c) {
    case U'"': case U'(': case U')': case U'[': case U']': case U'\u201C': case U'\u201D':
      return true;
    case U',': case U';': case U':': case U'!': case U'?': case U'.':
      return span_class == SpanClass::MODEL;
    default:
      return false;
  }
}

// A mark that parts two neighbouring words: at the end of the left one or the start of the right.
bool parted_by_inner_mark(std::string_view left, std::string_view right, SpanClass span_class) {
  return is_inner_mark(text::decode_before(left, left.size()).code_point, span_class) ||
         is_inner_mark(text::decode_at(right, 0).code_point, span_class);
}

bool has_inner_mark(std::string_view core, SpanClass span_class) {
  bool found = false;
  std::string_view left;
  for_each_white_space_piece(core, [&](std::string_view right) {
    if (!found && !left.empty() && parted_by_inner_mark(left, right, span_class)) found = true;
    left = right;
  });
  return found;
}

bool guards_ranges(SpanClass span_class) {
  switch (span_class) {
    case SpanClass::CARDINAL: case SpanClass::DECIMAL: case SpanClass::MONEY:
    case SpanClass::PERCENT: case SpanClass::MAGNITUDE: case SpanClass::MEASURE:
      return true;
    default:
      return false;
  }
}

bool reads_as_number(const std::string& word) {
  return parse_spoken_decimal(Words(&word, 1), false).has_value();
}

bool is_scale_or_number(const std::string& word) { return scale_word_value(word) || reads_as_number(word); }

// One end of a spoken range that the labels split ("five to | ten") stays in words, because
// converting it alone would give "five to 10".
bool is_split_range_end(Words core, std::string_view left_context, std::string_view right_context) {
  const auto left = written_form_words(left_context);
  if (left.size() >= 2 && is_word_to(left.back()) && is_scale_or_number(left[left.size() - 2])) return true;
  const auto right = written_form_words(right_context);
  return right.size() >= 2 && is_word_to(right[0]) && reads_as_number(right[1]) && is_scale_or_number(core.back());
}

// The written-form words of the contexts and the span in one row, with where marks part them,
// so that a span can be checked against the words it touches.
struct Neighbourhood {
  std::vector<std::string> words;
  std::vector<bool> joined;  // joined[i]: no mark between words[i] and words[i + 1]
  std::size_t begin = 0;     // the span's first word
  std::size_t end = 0;       // one past the span's last word

  void add(std::string_view text) {
    for_each_white_space_piece(text, [&](std::string_view piece) {
      const bool parted_before = is_leading_mark(text::decode_at(piece, 0).code_point) ||
                                 is_trailing_mark(text::decode_at(piece, 0).code_point);
      std::vector<std::string> pieces = written_form_words(piece);
      if (pieces.empty()) {
        if (!joined.empty()) joined.back() = false;
        return;
      }
      if (parted_before && !joined.empty()) joined.back() = false;
      for (std::string& w : pieces) {
        words.push_back(std::move(w));
        joined.push_back(true);
      }
      const char32_t last = text::decode_before(piece, piece.size()).code_point;
      if (is_trailing_mark(last) || is_leading_mark(last)) joined.back() = false;
    });
  }

  // The word right before or after the span, when no mark parts it from the span.
  const std::string* before() const { return begin > 0 && joined[begin - 1] ? &words[begin - 1] : nullptr; }
  const std::string* after() const { return end < words.size() && joined[end - 1] ? &words[end] : nullptr; }
};

Neighbourhood neighbourhood(std::string_view left_context, std::string_view span, std::string_view right_context) {
  Neighbourhood n;
  n.add(left_context);
  n.begin = n.words.size();
  n.add(span);
  n.end = n.words.size();
  n.add(right_context);
  return n;
}

constexpr std::array<std::string_view, 8> kMoneyUnits = {"dollar", "dollars", "euro",  "euros",
                                                         "buck",   "bucks",   "pound", "pounds"};

bool is_digits_word(std::string_view word) { return !word.empty() && word.front() >= '0' && word.front() <= '9'; }

// A word that can end a spoken number.
bool ends_number(std::string_view word) {
  return lookup_number_word(word) || is_open_number_word(word) || is_digits_word(word);
}

// A word that begins a spoken number, or carries a digit string on.
bool starts_number(std::string_view word) {
  return lookup_number_word(word) || word == "o" || word == "oh" || is_digits_word(word);
}

// "first" to "ninth": an ordinal that ends the number before it ("twenty" "second").
bool is_unit_ordinal(std::string_view word) {
  const auto cardinal = lookup_ordinal_word(word);
  if (!cardinal) return false;
  const auto value = lookup_number_word(*cardinal);
  return value && *value >= 1 && *value <= 9;
}

// "seventy five dollars sixty three": an amount with a stray number after its unit, no "cents".
bool is_stray_cents_at(const Neighbourhood& n, std::size_t unit) {
  const auto& w = n.words;
  if (unit == 0 || unit + 1 >= w.size() || !is_one_of(kMoneyUnits, w[unit])) return false;
  if (!n.joined[unit - 1] || !n.joined[unit] || !ends_number(w[unit - 1]) || !starts_number(w[unit + 1])) return false;
  std::size_t q = unit + 1;
  while (q < w.size() && n.joined[q - 1] && ends_number(w[q])) ++q;
  return q == w.size() || !n.joined[q - 1] || (w[q] != "cent" && w[q] != "cents");
}

// A span cut out of a longer whole that converting it alone would break: "1,000,000,200 million",
// "20 second", "9:01 one", "19 eighties", "$75 63". Such a span stays as spoken.
bool is_cut_from_neighbours(const Neighbourhood& n, SpanClass span_class) {
  if (n.begin == n.end) return false;
  const Words core(n.words.data() + n.begin, n.end - n.begin);
  const std::string& first = core.front();
  const std::string& last = core.back();
  const std::string* before = n.before();
  const std::string* after = n.after();
  // A scale word after a number that already has one scales only that number's last group.
  if (after && (*after == "hundred" || scale_word_value(*after)) && has_scale_word(core) && ends_number(last)) {
    return true;
  }
  if (after && is_open_number_word(last) && is_unit_ordinal(*after)) return true;
  if (before && is_open_number_word(*before) && is_unit_ordinal(first)) return true;
  // A time takes the whole run of number words or none of it.
  if (span_class == SpanClass::TIME && ((after && ends_number(last) && starts_number(*after)) ||
                                        (before && ends_number(*before) && starts_number(first)))) {
    return true;
  }
  if (after && lookup_decade_word(*after) && lookup_number_word(last)) return true;
  const std::size_t from = n.begin > 0 ? n.begin - 1 : 0;
  for (std::size_t unit = from; unit <= n.end && unit < n.words.size(); ++unit) {
    if (is_stray_cents_at(n, unit)) return true;
  }
  return false;
}

// The converted span keeps the capitals of the words it writes as spoken: the sentence-start
// capital of its first word ("The 5th of May") and the spelling of a unit kept last ("1 Cent").
void keep_spoken_capitals(std::string_view core, std::string& candidate) {
  if (!candidate.empty() && candidate.front() >= 'a' && candidate.front() <= 'z' &&
      text::is_uppercase(text::decode_at(core, 0).code_point)) {
    candidate.front() = static_cast<char>(candidate.front() - 'a' + 'A');
  }
  const auto space = candidate.rfind(' ');
  if (space == std::string::npos) return;
  const std::string_view kept = std::string_view(candidate).substr(space + 1);
  if (kept.empty() || !std::all_of(kept.begin(), kept.end(), [](char c) { return c >= 'a' && c <= 'z'; })) return;
  const auto pieces = split_white_space(core);
  const std::string_view spoken = pieces.back();
  if (spoken != kept && text::equals_ascii_ci(spoken, kept)) candidate.replace(space + 1, kept.size(), spoken);
}

}  // namespace

bool is_word_to(std::string_view word) { return word == "to"; }

bool parts_model_spans(std::string_view left, std::string_view right) {
  if (left.empty() || right.empty()) return false;
  // A character that the span's edges never shed keeps each word, and the mark at its edge,
  // inside the span's core.
  auto has_solid = [](std::string_view word) {
    for (std::size_t at = 0; at < word.size();) {
      const auto d = text::decode_at(word, at);
      if (!text::is_whitespace(d.code_point) && !is_leading_mark(d.code_point) && !is_trailing_mark(d.code_point)) {
        return true;
      }
      at += d.length;
    }
    return false;
  };
  return parted_by_inner_mark(left, right, SpanClass::MODEL) && has_solid(left) && has_solid(right);
}

std::optional<std::string> convert_written_form_span(std::string_view text, SpanClass span_class,
                                                     std::string_view left_context, std::string_view right_context) {
  if (text.empty() || text.size() > kMaxSpanBytes) return std::nullopt;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = text::decode_at(text, begin);
    if (!text::is_whitespace(d.code_point) && !is_leading_mark(d.code_point)) break;
    begin += d.length;
  }
  if (begin == text.size()) return std::nullopt;
  std::size_t end = text.size();
  while (end > begin) {
    const auto d = text::decode_before(text, end);
    if (!text::is_whitespace(d.code_point) && !is_trailing_mark(d.code_point)) break;
    end -= d.length;
  }
  if (end == begin) return std::nullopt;
  const std::string_view core = text.substr(begin, end - begin);

  // The mark check first: it turns down most long spans without normalising their words.
  if (has_inner_mark(core, span_class)) return std::nullopt;
  const std::vector<std::string> words = written_form_words(core);
  if (words.empty()) return std::nullopt;
  if (span_class == SpanClass::MODEL && words.back() == "extra") {
    // The model name stops before the effort words "extra high"; converting it would split them.
    const auto right = written_form_words(right_context);
    if (!right.empty() && right.front() == "high") return std::nullopt;
  }
  // The checks against the neighbouring words re-read the contexts, so they come after the
  // conversion itself, which turns most spans down; every check must pass either way.
  auto cut_from_context = [&] {
    if (guards_ranges(span_class) && is_split_range_end(words, left_context, right_context)) return true;
    return is_cut_from_neighbours(neighbourhood(left_context, text, right_context), span_class);
  };

  std::optional<std::string> candidate;
  bool reads_back = false;
  if (span_class == SpanClass::MODEL) {
    candidate = convert_model_name(core, left_context, right_context);
    reads_back = candidate.has_value();
  } else {
    candidate = convert_number_span(words, span_class, left_context, right_context, core);
    if (!candidate || cut_from_context()) return std::nullopt;
    keep_spoken_capitals(core, *candidate);
    reads_back = written_form_reads_back(core, *candidate);
  }
  if (!reads_back) return std::nullopt;
  std::string answer(text.substr(0, begin));
  answer += *candidate;
  answer += text.substr(end);
  return answer;
}

}  // namespace vx::punctuation::written_form
