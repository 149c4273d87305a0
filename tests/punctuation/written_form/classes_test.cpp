/*
 * Checks the rules that turn a recognised span of spoken words into written form, one table per
 * group of span classes. Each row goes through convert, which splits the span into words and calls
 * convert_number_span with the neighbouring text, and expect_conversions compares the result. A
 * candidate that was produced is also put through the read-back check against the spoken span. The
 * last test calls the smaller helpers for units, years, ordinals, letters and month lengths
 * directly.
 */
#include "punctuation/written_form/classes.hpp"

#include <gtest/gtest.h>

#include "punctuation/written_form/verbalize.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

// Rows are filled by position, so a row that needs only text on the right must still pass an empty
// left. The two contexts are the text around the span; they influence the decision but don't
// appear in the result.
struct Case {
  SpanClass span_class;
  std::string span;  // as recognised
  std::string expected;  // "none" when the span stays in words
  std::string left = "";
  std::string right = "";
  bool reads_back = true;  // whether the read-back check accepts the candidate
};

// The rule gets both the split words and the untouched span. An empty result becomes "none", which
// lets a table state a refusal in the same column as a conversion.
std::string convert(const Case& c) {
  const auto words = written_form_words(c.span);
  const auto out = convert_number_span(words, c.span_class, c.left, c.right, c.span);
  return out ? *out : "none";
}

void expect_conversions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::string got = convert(c);
    EXPECT_EQ(got, c.expected) << span_class_name(c.span_class) << ": " << c.span;
    // Every candidate a rule proposes must also survive the read-back check.
    if (got != "none") {
      // Only candidates are read back, as a refusal has nothing to compare. A row with reads_back
      // set to false records a candidate that the rule proposes but the check refuses.
      EXPECT_EQ(written_form_reads_back(c.span, got), c.reads_back) << c.span << " -> " << got;
    }
  }
}

// Numbers below ten stay in words, with or without a minus, but a range converts both ends once
// one of them reaches ten: "five to ten" becomes "5 to 10" while "five to nine" stays.
TEST(ConvertNumberSpan, Cardinal) {
  // Context can stop or allow a conversion: "twelve" stays after "step" or "room number", and "a
  // billion" converts before "parameters" but not before "people". Digits split by spaces are
  // regrouped with commas. Forty nines, more digits than a signed 128-bit integer can hold, give
  // no result.
  expect_conversions({
      {SpanClass::CARDINAL, "five", "none"},
      {SpanClass::CARDINAL, "twelve", "12"},
      {SpanClass::CARDINAL, "two thousand twenty four", "2,024"},
      {SpanClass::CARDINAL, "one hundred and five", "105"},
      {SpanClass::CARDINAL, "minus five", "none"},
      {SpanClass::CARDINAL, "negative twelve", "-12"},
      {SpanClass::CARDINAL, "five to fifteen", "5 to 15"},
      {SpanClass::CARDINAL, "five to nine", "none"},
      {SpanClass::CARDINAL, "five to ten", "5 to 10"},
      {SpanClass::CARDINAL, "twelve", "none", "go to step"},
      {SpanClass::CARDINAL, "twelve", "none", "room number"},
      {SpanClass::CARDINAL, "a billion", "1 billion", "", "parameters and more"},
      {SpanClass::CARDINAL, "a billion", "none", "", "people"},
      {SpanClass::CARDINAL, "a hundred", "none"},
      {SpanClass::CARDINAL, "two point five million", "2.5 million"},
      {SpanClass::CARDINAL, "1 500 000", "1,500,000"},
      {SpanClass::CARDINAL, std::string(40, '9'), "none"},
  });
}

// A point with digits after it is required, so "twelve" and "three point" are refused. Small
// values do convert here, and one decimal end is enough for a range.
TEST(ConvertNumberSpan, Decimal) {
  expect_conversions({
      {SpanClass::DECIMAL, "two point five", "2.5"},
      {SpanClass::DECIMAL, "zero point five", "0.5"},
      {SpanClass::DECIMAL, "three point one four", "3.14"},
      {SpanClass::DECIMAL, "five point five to nine", "5.5 to 9"},
      {SpanClass::DECIMAL, "1.5", "1.5"},
      {SpanClass::DECIMAL, "twelve", "none"},
      {SpanClass::DECIMAL, "three point", "none"},
  });
}

// Cents fill two places, so five dollars five cents is $5.05 and not $5.5. They must be named as
// cents, stay below a hundred and follow a whole dollar amount; otherwise the whole span stays in
// words.
TEST(ConvertNumberSpan, Money) {
  // In a range, a unit spoken once at the end covers both amounts. "Thousand" is multiplied into
  // each end, giving $5,000 to $10,000, while "million" stays a word after the second. Mixed
  // currencies are refused. Dollars and euros become signs, whereas bucks, pounds and cents keep
  // their word.
  expect_conversions({
      {SpanClass::MONEY, "five dollars", "$5"},
      {SpanClass::MONEY, "twenty euros", "\u20AC20"},
      {SpanClass::MONEY, "one euro", "\u20AC1"},
      {SpanClass::MONEY, "a hundred dollars", "$100"},
      {SpanClass::MONEY, "two point five million dollars", "$2.5 million"},
      {SpanClass::MONEY, "five dollars and twenty five cents", "$5.25"},
      {SpanClass::MONEY, "twenty five dollars and ten cents", "$25.10"},
      {SpanClass::MONEY, "five dollars five cents", "$5.05"},
      {SpanClass::MONEY, "one thousand dollars and five cents", "$1,000.05"},
      {SpanClass::MONEY, "five dollars twenty", "none"},
      {SpanClass::MONEY, "five dollars and", "none"},
      {SpanClass::MONEY, "five dollars and a hundred cents", "none"},
      {SpanClass::MONEY, "five point five dollars and ten cents", "none"},
      {SpanClass::MONEY, "five dollars to ten dollars", "$5 to $10"},
      {SpanClass::MONEY, "five to ten dollars", "$5 to $10"},
      {SpanClass::MONEY, "five to ten thousand dollars", "$5,000 to $10,000"},
      {SpanClass::MONEY, "five to ten million dollars", "$5 to $10 million"},
      {SpanClass::MONEY, "ten dollars to ten euros", "none"},
      {SpanClass::MONEY, "five to ten", "none"},
      {SpanClass::MONEY, "twenty bucks", "20 bucks"},
      {SpanClass::MONEY, "five bucks", "none"},
      {SpanClass::MONEY, "fifty pounds", "50 pounds"},
      {SpanClass::MONEY, "fifty cents", "50 cents"},
      {SpanClass::MONEY, "five cents", "5 cents"},
      {SpanClass::MONEY, "dollars", "none"},
      {SpanClass::MONEY, "five dollars ten euros", "none"},
  });
}

// A percent word on the second end covers a range, but one on the first end alone doesn't, so
// "five percent to ten" is refused. A magnitude needs both a number and its letter, and k and m
// become capitals while x stays small.
TEST(ConvertNumberSpan, PercentAndMagnitude) {
  expect_conversions({
      {SpanClass::PERCENT, "five percent", "5%"},
      {SpanClass::PERCENT, "a hundred percent", "100%"},
      {SpanClass::PERCENT, "two point five percent", "2.5%"},
      {SpanClass::PERCENT, "five percent to ten percent", "5% to 10%"},
      {SpanClass::PERCENT, "five to ten percent", "5 to 10%"},
      {SpanClass::PERCENT, "five percent to ten", "none"},
      {SpanClass::PERCENT, "percent", "none"},
      {SpanClass::PERCENT, "five to ten to twenty percent", "none"},
      {SpanClass::MAGNITUDE, "ten k", "10K"},
      {SpanClass::MAGNITUDE, "two m", "2M"},
      {SpanClass::MAGNITUDE, "five x", "5x"},
      {SpanClass::MAGNITUDE, "five", "none"},
      {SpanClass::MAGNITUDE, "k", "none"},
  });
}

// Spoken pairs are joined as century and remainder: nineteen and ninety nine give 19 * 100 + 99 =
// 1999. "Twenty five" is just 25 and no year. A decade needs its century in front, so "nineteen
// eighties" is 1980s but "eighties" alone stays.
TEST(ConvertNumberSpan, YearDateTime) {
  // Dates are checked against the calendar. February 29 passes without a year and in 2000, but not
  // in 1900, which was no leap year. Times need am or pm, or an "at" with minutes, and that "at"
  // may stand in the left context. An hour of thirteen with pm and a minute of sixty are both
  // refused.
  expect_conversions({
      {SpanClass::YEAR, "two thousand five", "2005"},
      {SpanClass::YEAR, "nineteen hundred", "1900"},
      {SpanClass::YEAR, "nineteen ninety nine", "1999"},
      {SpanClass::YEAR, "twenty oh five", "2005"},
      {SpanClass::YEAR, "twenty twenty four", "2024"},
      {SpanClass::YEAR, "twenty five", "none"},
      {SpanClass::YEAR, "nine hundred", "none"},
      {SpanClass::YEAR, "nineteen eighties", "1980s"},
      {SpanClass::YEAR, "twenty twenties", "2020s"},
      {SpanClass::YEAR, "nineteen hundreds", "1900s"},
      {SpanClass::YEAR, "twenty tens", "2010s"},
      {SpanClass::YEAR, "eighteen nineties", "1890s"},
      {SpanClass::YEAR, "eighties", "none"},
      {SpanClass::YEAR, "five eighties", "none"},
      {SpanClass::YEAR, "nineteen eighty eighties", "none"},
      {SpanClass::DATE, "july fourth", "July 4"},
      {SpanClass::DATE, "march third twenty twenty four", "March 3, 2024"},
      {SpanClass::DATE, "march 3", "March 3"},
      {SpanClass::DATE, "the fourth of july", "the 4th of July"},
      {SpanClass::DATE, "the third of march", "the 3rd of March"},
      {SpanClass::DATE, "twenty first of march two thousand", "21st of March, 2000"},
      {SpanClass::DATE, "twenty ninth of february", "29th of February"},
      {SpanClass::DATE, "twenty ninth of february two thousand", "29th of February, 2000"},
      {SpanClass::DATE, "twenty ninth of february nineteen hundred", "none"},
      {SpanClass::DATE, "the thirty first of april", "none"},
      {SpanClass::DATE, "april thirty first", "none"},
      {SpanClass::DATE, "fourth july", "none"},
      {SpanClass::DATE, "july the fourth", "none"},
      {SpanClass::DATE, "july", "none"},
      {SpanClass::DATE, "may fifth of june", "none"},
      {SpanClass::DATE, "the fourth of july twenty", "none"},
      {SpanClass::TIME, "at five pm", "at 5 PM"},
      {SpanClass::TIME, "ten am", "10 AM"},
      {SpanClass::TIME, "five thirty pm", "5:30 PM"},
      {SpanClass::TIME, "at seven oh five", "at 7:05"},
      {SpanClass::TIME, "seventeen fifteen", "17:15", "we meet at"},
      {SpanClass::TIME, "seventeen fifteen", "none", "we meet"},
      {SpanClass::TIME, "twelve thirty am", "12:30 AM"},
      {SpanClass::TIME, "seven forty five pm", "7:45 PM"},
      {SpanClass::TIME, "at 5 p.m.", "at 5 PM"},
      {SpanClass::TIME, "thirteen thirty pm", "none"},
      {SpanClass::TIME, "zero five am", "none"},
      {SpanClass::TIME, "twenty five pm", "none"},
      {SpanClass::TIME, "half past five", "none", "at"},
      {SpanClass::TIME, "at five", "none"},
      {SpanClass::TIME, "at five o'clock", "none"},
      {SpanClass::TIME, "at seven sixty", "none"},
  });
}

// Digits with an ordinal ending pass only if the ending fits, so 22nd is kept and 22th refused;
// 11, 13 and 112 take "th" despite their last digit. Small numbers convert before units such as
// gigabytes but not before time units. When the unit stands in the right context, only the number
// is returned.
TEST(ConvertNumberSpan, OrdinalMeasureVersionAmp) {
  // Version parts may be spoken with or without "point", and a bare "v" is joined to its number.
  // Non-ASCII digits are refused for versions as for ordinals. Only some letter pairs take an
  // ampersand, so "x and y" stays. The model class gives no result at this level.
  expect_conversions({
      {SpanClass::ORDINAL, "twenty first", "21st"},
      {SpanClass::ORDINAL, "eleventh", "11th"},
      {SpanClass::ORDINAL, "thirteenth", "13th"},
      {SpanClass::ORDINAL, "one hundred twelfth", "112th"},
      {SpanClass::ORDINAL, "twenty second", "22nd"},
      {SpanClass::ORDINAL, "third", "none"},
      {SpanClass::ORDINAL, "1st", "none"},
      {SpanClass::ORDINAL, "22nd", "22nd"},
      {SpanClass::ORDINAL, "22th", "none"},
      {SpanClass::ORDINAL, "\u0662\u0662nd", "none"},
      {SpanClass::ORDINAL, "twenty", "none"},
      {SpanClass::MEASURE, "five gigabytes", "5 gigabytes"},
      {SpanClass::MEASURE, "five GB", "5 GB"},
      {SpanClass::MEASURE, "twenty seconds", "20 seconds"},
      {SpanClass::MEASURE, "five seconds", "none"},
      // "twenty second" is the 22nd as much as a span of seconds: never "20 second".
      {SpanClass::MEASURE, "twenty second", "none"},
      {SpanClass::MEASURE, "one hundred second", "none"},
      {SpanClass::MEASURE, "two thousand second", "none"},
      {SpanClass::MEASURE, "forty", "none", "", "second delay"},
      {SpanClass::MEASURE, "forty", "40", "", "seconds later"},
      {SpanClass::MEASURE, "twenty two second", "22 second"},
      {SpanClass::MEASURE, "twenty minute", "20 minute"},
      {SpanClass::MEASURE, "two point five kilometres.", "2.5 kilometres"},
      {SpanClass::MEASURE, "five", "5", "", "megabytes of"},
      {SpanClass::MEASURE, "five", "none", "", "minutes later"},
      {SpanClass::MEASURE, "twenty", "20", "", "minutes later"},
      {SpanClass::MEASURE, "five", "none", "", "apples"},
      {SpanClass::VERSION, "version two point one", "version 2.1"},
      {SpanClass::VERSION, "python three point twelve", "Python 3.12"},
      {SpanClass::VERSION, "python three twelve", "Python 3.12"},
      {SpanClass::VERSION, ".net eight", ".NET 8"},
      {SpanClass::VERSION, "v one point two point three", "v1.2.3"},
      {SpanClass::VERSION, "V two", "V2"},
      {SpanClass::VERSION, "version 2.1.0", "version 2.1.0"},
      // The version rule writes "oh" as 0, but version readings say 0 only as "zero": the read-back
      // check refuses the candidate and the span stays in words.
      {SpanClass::VERSION, "version one point oh", "version 1.0", "", "", false},
      {SpanClass::VERSION, "version one point zero", "version 1.0"},
      {SpanClass::VERSION, "version twelve thousand", "none"},
      {SpanClass::VERSION, "version", "none"},
      {SpanClass::VERSION, "release two", "none"},
      {SpanClass::VERSION, "version two point", "none"},
      {SpanClass::VERSION, "version \u0663", "none"},
      {SpanClass::AMP, "r and d", "R&D"},
      {SpanClass::AMP, "a t and t", "AT&T"},
      {SpanClass::AMP, "b and w", "B&W"},
      {SpanClass::AMP, "x and y", "none"},
      {SpanClass::AMP, "r and and d", "none"},
      {SpanClass::AMP, "rd and d", "none"},
      {SpanClass::MODEL, "gpt five", "none"},
  });
}

TEST(ClassHelpers, UnitsYearsOrdinalsMonths) {
  for (const char* unit : {"gigabytes", "gig", "gbps", "hz", "degrees", "pound", "millisecond", "feet"}) {
    EXPECT_TRUE(is_measure_unit(unit)) << unit;
  }
  // Matching is on the whole lower-case word, so "GB" and "giga" fail. Plain time units such as
  // "seconds" are kept out and have their own test, although "millisecond" counts as a measure.
  for (const char* not_unit : {"", "gigabytes bytes", "seconds", "giga", "GB"}) {
    EXPECT_FALSE(is_measure_unit(not_unit)) << not_unit;
  }
  EXPECT_TRUE(is_time_unit("weeks"));
  EXPECT_FALSE(is_time_unit("fortnight"));
  const std::vector<std::string> year = {"twenty", "oh", "five"};
  EXPECT_EQ(format_plain_integer(*parse_spoken_year(year)), "2005");
  // "Oh" stands for the zero before a final digit, so without that digit there is no year to
  // build.
  const std::vector<std::string> oh_alone = {"twenty", "oh"};
  EXPECT_FALSE(parse_spoken_year(oh_alone).has_value());
  const std::vector<std::string> fourth = {"fourth"};
  EXPECT_EQ(format_plain_integer(*parse_spoken_ordinal(fourth)), "4");
  const std::vector<std::string> letters = {"r", "and", "d"};
  EXPECT_EQ(join_ampersand_letters(letters), "R&D");
  // Months count from zero: 1 is February, 3 is April and 11 is December. 2000 is a leap year
  // because 400 divides it, while 1900 is divisible by 100 but not by 400.
  EXPECT_EQ(days_in_month(1, 2000), 29);
  EXPECT_EQ(days_in_month(1, 1900), 28);
  EXPECT_EQ(days_in_month(1, 2024), 29);
  EXPECT_EQ(days_in_month(1, 2023), 28);
  EXPECT_EQ(days_in_month(3, 2023), 30);
  EXPECT_EQ(days_in_month(11, 2023), 31);
}

}  // namespace
}  // namespace vx::punctuation::written_form
