#include "punctuation/written_form/conversion.hpp"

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
bool has_inner_mark(std::string_view core, SpanClass span_class) {
  const auto pieces = split_white_space(core);
  auto is_inner_mark = [&](char32_t c) {
    switch (c) {
      case U'"': case U'(': case U')': case U'[': case U']': case U'\u201C': case U'\u201D':
        return true;
      case U',': case U';': case U':': case U'!': case U'?': case U'.':
        return span_class == SpanClass::MODEL;
      default:
        return false;
    }
  };
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view left = pieces[i];
    const std::string_view right = pieces[i + 1];
    if (is_inner_mark(text::decode_before(left, left.size()).code_point) ||
        is_inner_mark(text::decode_at(right, 0).code_point)) {
      return true;
    }
  }
  return false;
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

}  // namespace

bool is_word_to(std::string_view word) { return word == "to"; }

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

  const std::vector<std::string> words = written_form_words(core);
  if (words.empty() || has_inner_mark(core, span_class)) return std::nullopt;
  if (span_class == SpanClass::MODEL && words.back() == "extra") {
    // The model name stops before the effort words "extra high"; converting it would split them.
    const auto right = written_form_words(right_context);
    if (!right.empty() && right.front() == "high") return std::nullopt;
  }
  if (guards_ranges(span_class) && is_split_range_end(words, left_context, right_context)) return std::nullopt;

  std::optional<std::string> candidate;
  bool reads_back = false;
  if (span_class == SpanClass::MODEL) {
    candidate = render_model_name(core, left_context, right_context);
    reads_back = candidate && model_name_reads_back(core, *candidate, left_context, right_context);
  } else {
    candidate = convert_number_span(words, span_class, left_context, right_context, core);
    reads_back = candidate && written_form_reads_back(core, *candidate);
  }
  if (!reads_back) return std::nullopt;
  std::string answer(text.substr(0, begin));
  answer += *candidate;
  answer += text.substr(end);
  return answer;
}

}  // namespace vx::punctuation::written_form
