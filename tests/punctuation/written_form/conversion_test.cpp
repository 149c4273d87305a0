/*
 * Tests the complete conversion of a labelled span, from the raw text with its outer punctuation
 * to the final written form or a refusal. Most tests are tables run through
 * convert_written_form_span with the text on either side, since a neighbouring word can show that
 * the span was cut from something longer. A randomised test then speaks large integers, converts
 * them, and uses written_value to turn the result back into a number for comparison.
 */
#include "punctuation/written_form/conversion.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/verbalize.hpp"

namespace vx::punctuation::written_form {
namespace {

// Left and right hold the sentence text next to the span. Rows are filled by position, so a right
// context alone still needs an empty left before it.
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

// Outer spaces, quotes, brackets and stops are set aside, the core is converted, and the marks
// return unchanged around the result. A span with no words between its marks gives no result.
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

// A mark inside the core would vanish when the words are rewritten, so the span is refused. A
// bracket that closes before the last word counts as inside. The date is the exception, because
// its written form has a comma in the same place.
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
  // The limit counts bytes of the whole span, outer spaces included. "Twelve" takes 6 of them, so
  // the padding lands exactly on the limit and one more space is refused, though the core is the
  // same.
  ASSERT_EQ(at_limit.size(), kMaxSpanBytes);
  EXPECT_EQ(convert_written_form_span(at_limit, SpanClass::CARDINAL, "", ""),
            "12" + std::string(kMaxSpanBytes - 6, ' '));
  EXPECT_FALSE(convert_written_form_span(at_limit + " ", SpanClass::CARDINAL, "", ""));
}

// If the other end of a range lies outside the span, converting would leave a mixture such as
// "from five to 10". A "to" alone doesn't block: "count to" has no number before it and "to go"
// none after it.
TEST(ConvertWrittenFormSpan, RangeAndEffortGuards) {
  // A model span ending in "extra" is refused when "high" follows, since the two words belong
  // together and the label has split them. With both words outside the span, the name converts.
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

// The class decides which reader is used, so a number class leaves a model name alone and the
// model class leaves a plain number alone. For one pair of words the left context settles it: they
// convert after "my coding" but not after "my".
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

// A span that the labels cut out of a longer number, time, decade or amount stays as spoken;
// the same span parted from its neighbour by a mark converts.
TEST(ConvertWrittenFormSpan, SpansCutFromTheirWholeStayAsSpoken) {
  // Cut before "million", "one billion two hundred" would be written as 1,000,000,200, although
  // the speaker meant 1,200,000,000. Likewise "nine one" before another "one" would turn into the
  // time 9:01. An amount followed by a bare number is refused because that number may be its
  // cents; once "cents" is spoken after it, the dollars convert.
  expect_conversions({
      {SpanClass::CARDINAL, "one billion two hundred", "none", "", "million dollars"},
      {SpanClass::CARDINAL, "one thousand two", "none", "", "hundred people"},
      {SpanClass::CARDINAL, "one billion two hundred,", "1,000,000,200,", "", "million dollars"},
      {SpanClass::CARDINAL, "two hundred", "200", "", "million people"},
      {SpanClass::CARDINAL, "twenty", "none", "his", "second birthday"},
      {SpanClass::MEASURE, "one hundred", "none", "", "second place"},
      {SpanClass::DATE, "second of may", "none", "the twenty"},
      {SpanClass::DATE, "second of may", "2nd of May", "the twenty,"},
      {SpanClass::TIME, "nine one", "none", "call me at", "one"},
      {SpanClass::TIME, "at nine one", "none", "call me", "one now"},
      {SpanClass::TIME, "five five", "none", "at five", "one two"},
      {SpanClass::TIME, "nine one,", "9:01,", "call me at", "one more thing"},  // the comma parts them
      {SpanClass::TIME, "five pm", "5 PM", "meet at", "five people came"},
      {SpanClass::CARDINAL, "nineteen", "none", "in the", "eighties"},
      {SpanClass::CARDINAL, "twenty", "none", "the", "twenties"},
      {SpanClass::YEAR, "nineteen eighties", "1980s", "in the", "were fun"},
      {SpanClass::MONEY, "seventy five dollars", "none", "", "sixty three"},
      {SpanClass::CARDINAL, "seventy five", "none", "", "dollars sixty three"},
      {SpanClass::CARDINAL, "sixty three", "none", "seventy five dollars"},
      {SpanClass::MONEY, "twenty bucks", "none", "", "fifty more"},
      {SpanClass::MONEY, "seventy five dollars,", "$75,", "", "sixty three people"},
      {SpanClass::CARDINAL, "sixty three", "63", "five dollars,", "people came"},
      {SpanClass::MONEY, "seventy five dollars", "$75", "", "sixty three cents"},
      {SpanClass::MONEY, "seventy five dollars sixty three cents", "$75.63"},
      {SpanClass::MONEY, "twenty dollars", "$20", "", "a month"},
  });
}

// A capital survives only on a word that is still a word afterwards: "One Cent" becomes "1 Cent",
// while "Twenty Five Dollars" leaves nothing to capitalise. Small words inside a date go back to
// lower case, and AM and PM are capitals however they were spoken.
TEST(ConvertWrittenFormSpan, ConvertedSpansKeepSpokenCapitals) {
  expect_conversions({
      {SpanClass::DATE, "The fifth of May", "The 5th of May"},
      {SpanClass::DATE, "the fifth of May", "the 5th of May"},
      {SpanClass::DATE, "The Fifth Of May", "The 5th of May"},
      {SpanClass::MONEY, "One Cent", "1 Cent"},
      {SpanClass::MONEY, "(One Cent).", "(1 Cent)."},
      {SpanClass::MONEY, "Twenty Bucks", "20 Bucks"},
      {SpanClass::MONEY, "twenty bucks", "20 bucks"},
      {SpanClass::TIME, "At five thirty PM", "At 5:30 PM"},
      {SpanClass::TIME, "at five thirty pm", "at 5:30 PM"},
      {SpanClass::VERSION, "Version two point one", "Version 2.1"},
      {SpanClass::DECIMAL, "Two point five Million", "2.5 Million"},
      {SpanClass::MONEY, "Twenty Five Dollars", "$25"},
      {SpanClass::MODEL, "O three pro", "o3-pro"},  // model names keep their own spelling
  });
}

// The value of a number as the conversion writes it: "1,200,000,000", "2.5 million", "$512 million".
std::optional<Int128> written_value(std::string_view text) {
  if (text.starts_with('$')) text.remove_prefix(1);
  const auto space = text.find(' ');
  const std::string_view digits = text.substr(0, space);
  const std::string_view scale = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
  Int128 mantissa = 0;
  // Stays at -1 until a point is seen, then counts the digits after it. A second point falls
  // through to the digit check and is rejected.
  int fraction = -1;
  for (char c : digits) {
    if (c == ',') continue;
    if (c == '.' && fraction < 0) {
      fraction = 0;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    mantissa = mantissa * 10 + (c - '0');
    if (fraction >= 0) ++fraction;
  }
  const std::vector<std::pair<std::string_view, Int128>> scales = {
      {"", 1}, {"thousand", 1'000}, {"million", 1'000'000}, {"billion", 1'000'000'000}, {"trillion", 1'000'000'000'000}};
  const auto found = std::find_if(scales.begin(), scales.end(), [&](const auto& s) { return s.first == scale; });
  if (digits.empty() || found == scales.end()) return std::nullopt;
  Int128 value = mantissa * found->second;
  // Scaling comes before dividing, so the arithmetic stays in integers. A remainder means the
  // value isn't whole, as with "1.5", and nothing is returned instead of a rounded number.
  for (int i = 0; i < fraction; ++i) {
    if (value % 10 != 0) return std::nullopt;
    value /= 10;
  }
  return value;
}

// Random whole numbers from 1,000 to below 10^15, spoken with their scale words (and now and
// then "and" after "hundred"), are written as digits that hold the same number.
TEST(ConvertWrittenFormSpan, SpokenIntegersWithScaleWordsKeepTheirValue) {
  // The fixed seed repeats the same numbers on each run with a given standard library; the
  // distributions may produce other values on another one.
  std::mt19937_64 random(20250611);
  std::uniform_int_distribution<int> group(1, 999);
  std::uniform_int_distribution<int> groups(2, 5);
  std::bernoulli_distribution empty_group(0.35);
  std::bernoulli_distribution with_and(0.3);
  for (int round = 0; round < 3000; ++round) {
    Int128 value = 0;
    const int count = groups(random);
    // Each group adds three decimal digits. The first is never empty, which keeps the value at
    // 1,000 or more; later ones may be zero, so groups 12, 0 and 7 give 12,000,007 and a skipped
    // scale word.
    for (int i = 0; i < count; ++i) value = value * 1000 + (i > 0 && empty_group(random) ? 0 : group(random));
    std::string spoken = cardinal_words(value);
    if (with_and(random)) {
      // The 8 is the length of "hundred " with its space. "And" goes in only before a smaller
      // number, so "two hundred five" changes but "two hundred million" doesn't. The view is taken
      // anew on each pass because the insertion can move the string's storage.
      for (std::size_t at = spoken.find("hundred "); at != std::string::npos; at = spoken.find("hundred ", at + 8)) {
        const std::string_view next = std::string_view(spoken).substr(at + 8);
        if (!scale_word_value(next.substr(0, next.find(' ')))) spoken.insert(at + 8, "and ");
      }
    }
    const std::string number = format_plain_integer(value);
    const auto cardinal = convert_written_form_span(spoken, SpanClass::CARDINAL, "", "");
    ASSERT_TRUE(cardinal.has_value()) << spoken;
    // An unreadable result counts as -1, which can't equal a positive value, so the check fails
    // and prints the text instead of dereferencing an empty optional.
    EXPECT_EQ(format_plain_integer(written_value(*cardinal).value_or(-1)), number) << spoken << " -> " << *cardinal;
    // The same words with a currency must keep the same value, which also tests the money rule on
    // large amounts.
    const auto money = convert_written_form_span(spoken + " dollars", SpanClass::MONEY, "", "");
    ASSERT_TRUE(money.has_value()) << spoken << " dollars";
    EXPECT_TRUE(money->starts_with('$')) << *money;
    EXPECT_EQ(format_plain_integer(written_value(*money).value_or(-1)), number) << spoken << " dollars -> " << *money;
  }
}

// The comparison is case-sensitive and covers the whole word, so a capitalised "To" isn't taken
// for the range word.
TEST(IsWordTo, OnlyTheExactWord) {
  EXPECT_TRUE(is_word_to("to"));
  EXPECT_FALSE(is_word_to("To"));
  EXPECT_FALSE(is_word_to("too"));
}

}  // namespace
}  // namespace vx::punctuation::written_form
