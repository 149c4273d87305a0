#include "punctuation/written_form/conversion.hpp"

#include <gtest/gtest.h>

namespace vx::punctuation::written_form {
namespace {

struct Case {
  SpanClass span_class;
  std::string span;
  std::string expected;  // "none" when the span stays as spoken
  std::string left = "";
  std::string right = "";
};

void expect_conversions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const auto got = convert_written_form_span(c.span, c.span_class, c.left, c.right);
    EXPECT_EQ(got.value_or("none"), c.expected) << span_class_name(c.span_class) << ": [" << c.span << "]";
  }
}

TEST(ConvertWrittenFormSpan, OuterPunctuationIsKept) {
  expect_conversions({
      {SpanClass::MONEY, "(twenty five dollars).", "($25)."},
      {SpanClass::PERCENT, "(twenty five percent).", "(25%)."},
      {SpanClass::PERCENT, "\u201Ctwenty five percent\u201D", "\u201C25%\u201D"},
      {SpanClass::PERCENT, "  \"[twenty five percent]\"?  ", "  \"[25%]\"?  "},
      {SpanClass::MODEL, "(gpt five point five pro),", "(GPT-5.5 Pro),"},
      {SpanClass::CARDINAL, "twelve\u2026", "none"},  // the ellipsis stays in the core
      {SpanClass::CARDINAL, " ( . ) ", "none"},
      {SpanClass::CARDINAL, "", "none"},
      {SpanClass::CARDINAL, "...", "none"},
  });
}

TEST(ConvertWrittenFormSpan, MarksBetweenWordsAreNeverDropped) {
  expect_conversions({
      {SpanClass::MODEL, "oh, three", "none"},
      {SpanClass::MODEL, "gpt five. pro", "none"},
      {SpanClass::MODEL, "(qwen three asr) model", "none"},
      {SpanClass::MODEL, "(qwen three asr)", "(Qwen3-ASR)"},
      {SpanClass::MONEY, "(twenty) five dollars", "none"},
      {SpanClass::MONEY, "twenty \u201Cfive dollars", "none"},
      {SpanClass::DATE, "may fifth, twenty twenty", "May 5, 2020"},  // the date writes its comma back
  });
}

TEST(ConvertWrittenFormSpan, SpanLengthLimit) {
  // "twelve" followed by spaces: the spaces are outer white space and stay.
  std::string at_limit = "twelve" + std::string(kMaxSpanBytes - 6, ' ');
  ASSERT_EQ(at_limit.size(), kMaxSpanBytes);
  EXPECT_EQ(convert_written_form_span(at_limit, SpanClass::CARDINAL, "", ""),
            "12" + std::string(kMaxSpanBytes - 6, ' '));
  EXPECT_FALSE(convert_written_form_span(at_limit + " ", SpanClass::CARDINAL, "", ""));
}

TEST(ConvertWrittenFormSpan, RangeAndEffortGuards) {
  expect_conversions({
      {SpanClass::CARDINAL, "ten", "none", "from five to"},
      {SpanClass::CARDINAL, "twelve", "none", "from five to"},
      {SpanClass::CARDINAL, "twelve", "12", "count to"},
      {SpanClass::CARDINAL, "twelve", "none", "", "to twenty people"},
      {SpanClass::CARDINAL, "twelve", "none", "a thousand to"},
      {SpanClass::MONEY, "five dollars", "$5", "", "to ten dollars"},  // ends in a unit, not a number
      {SpanClass::PERCENT, "ten percent", "none", "five to", "of it"},
      {SpanClass::CARDINAL, "twelve", "12", "", "to go"},
      {SpanClass::YEAR, "twenty twenty", "2020", "from nineteen to"},  // years are not guarded
      {SpanClass::MODEL, "gpt six extra", "none", "", "high please"},
      {SpanClass::MODEL, "gpt six extra", "none", "", "high"},
      {SpanClass::MODEL, "gpt six", "GPT-6", "", "extra high"},
  });
}

TEST(ConvertWrittenFormSpan, ConvertsByClassAndChecksTheReading) {
  expect_conversions({
      {SpanClass::MONEY, "twenty five dollars", "$25"},
      {SpanClass::MONEY, "five dollars and twenty five cents", "$5.25"},
      {SpanClass::DATE, "the fifth of may", "the 5th of May"},
      {SpanClass::VERSION, "version two point one", "version 2.1"},
      {SpanClass::AMP, "r and d", "R&D"},
      {SpanClass::MODEL, "qwen three asr", "Qwen3-ASR"},
      {SpanClass::MODEL, "cloud code", "Claude Code", "my coding", "is great"},
      {SpanClass::MODEL, "cloud code", "none", "my", "is great"},
      {SpanClass::MODEL, "claude", "none"},
      {SpanClass::CARDINAL, "gpt five", "none"},  // a number class never reads model names
      {SpanClass::MODEL, "twenty five", "none"},
  });
}

TEST(IsWordTo, OnlyTheExactWord) {
  EXPECT_TRUE(is_word_to("to"));
  EXPECT_FALSE(is_word_to("To"));
  EXPECT_FALSE(is_word_to("too"));
}

}  // namespace
}  // namespace vx::punctuation::written_form
