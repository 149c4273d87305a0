/*
 * Checks the conversion of number words and digit strings into exact values, and of those values
 * into written text. Input is split into words, read as a 128-bit integer or as a mantissa with a
 * decimal scale, and formatted with thousands separators. No floating point is involved, so
 * trailing zeros survive and overflow can be refused instead of rounded. Input that cannot be read
 * in full gives no value. The describe overloads turn each optional result into a string, so a
 * table can hold values and refusals in one column.
 */
#include "punctuation/written_form/numbers.hpp"

#include <gtest/gtest.h>

#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

using WordList = std::vector<std::string>;

// Tables use the library's own splitter to get their words. Tests that need an exact word, such as
// a 40-digit number, build a WordList directly instead.
WordList split(std::string_view text) { return written_form_words(text); }

// "mantissa/scale" or "none", so failures print readably.
std::string describe(const std::optional<DecimalValue>& value) {
  if (!value) return "none";
  // The mantissa goes through format_plain_integer because std::to_string has no overload for
  // 128-bit integers. A value of 3.14 prints as "314/2".
  return format_plain_integer(value->mantissa) + "/" + std::to_string(value->scale);
}

std::string describe(const std::optional<Int128>& value) {
  return value ? format_plain_integer(*value) : "none";
}

std::string describe(const std::optional<std::string>& text) { return text ? *text : "none"; }

TEST(JoinDigitGroups, MergesOnlyWellFormedGroups) {
  struct Case {
    std::string input;
    WordList expected;
  };
  // Groups merge when the first has one to three digits with no leading zero and each later one
  // has exactly three. "1 500 000" therefore becomes 1500000, while "1000 000" fails on its first
  // group and "100 00" on its second. Other words pass through unchanged and end a run, so one
  // sentence can hold two merged numbers.
  const std::vector<Case> cases = {
      {"1 500 000", {"1500000"}},
      {"1 000", {"1000"}},
      {"15 20", {"15", "20"}},
      {"01 000", {"01", "000"}},
      {"100 00", {"100", "00"}},
      {"1000 000", {"1000", "000"}},
      {"about 12 345 people and 7 000", {"about", "12345", "people", "and", "7000"}},
      {"five", {"five"}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(join_digit_groups(split(c.input)), c.expected) << c.input;
}

TEST(ParseSpokenDecimal, ReadsExactValues) {
  struct Case {
    std::string input;
    // When set, a leading "a" counts as one, so "a hundred" is 100; otherwise the same words are
    // refused.
    bool allow_a;
    std::string expected;  // mantissa/scale
  };
  // The value is the mantissa divided by ten to the power of the scale. A scale word multiplies
  // the mantissa and leaves the scale alone: "1.5 million" is 15 with scale 1, then 15 times
  // 1000000, giving 15000000/1. Zeros spoken after the point count, so "two point five zero" is
  // 250/2 and not 25/1. After the point, "fourteen" reads the same as "one four". Only a single
  // digit may stand before "hundred", which is why "nineteen hundred" gives nothing.
  const std::vector<Case> cases = {
      {"two thousand five hundred and six", false, "2506/0"},
      {"minus three point one four", false, "-314/2"},
      {"negative four point five", false, "-45/1"},
      {"1.5 million", false, "15000000/1"},
      {"1 500 000", false, "1500000/0"},
      {"three point one four", false, "314/2"},
      {"point five", false, "5/1"},
      {"three point fourteen", false, "314/2"},
      {"two point five zero", false, "250/2"},
      {"one point oh five", false, "105/2"},
      {"one point o 5", false, "105/2"},
      {"1,234.50", false, "123450/2"},
      {"-7", false, "-7/0"},
      {"two point five million", false, "25000000/1"},
      {"one hundred and five", false, "105/0"},
      {"five hundred twelve thousand", false, "512000/0"},
      {"two million three hundred thousand and five", false, "2300005/0"},
      {"a hundred", true, "100/0"},
      {"a billion", true, "1000000000/0"},
      {"five thousand", false, "5000/0"},
      {"zero", false, "0/0"},
      {"999 trillion", false, "999000000000000/0"},
      {"one billion two hundred million", false, "1200000000/0"},
      // Failures.
      {"three point", false, "none"},
      {"one point two point three", false, "none"},
      {"point", false, "none"},
      {"minus", false, "none"},
      {"thousand", false, "none"},
      {"million thousand", false, "none"},
      {"a hundred", false, "none"},
      {"one hundred and", false, "none"},
      {"nineteen hundred", false, "none"},
      {"twelve hundred", false, "none"},
      {"three point one hundred", false, "none"},
      {"", false, "none"},
      {"five people", false, "none"},
      {"one thousand trillion", false, "none"},
      // A scale word scales only the reading before it, never a whole number with scales.
      {"one billion two point five million", false, "none"},
      {"1 billion 2.5 million", false, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parse_spoken_decimal(split(c.input), c.allow_a)), c.expected) << c.input;
  }
}

// The limit is 2^127 - 1, a 39-digit number, so forty nines cannot fit. In the scaling case,
// 170141183460469231731687303715885 fits by itself, but multiplied by a million it passes the
// limit by 894273.
TEST(ParseSpokenDecimal, OverflowAndLongFractionsGiveNothing) {
  const std::string forty(40, '9');
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{forty}, false)), "none");
  // The largest 128-bit value still reads; one more overflows.
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"170141183460469231731687303715884105727"}, false)),
            "170141183460469231731687303715884105727/0");
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"170141183460469231731687303715884105728"}, false)), "none");
  // Scaling a large reading overflows instead of wrapping.
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"170141183460469231731687303715885", "million"}, false)), "none");
  // 36 fractional digits are the most a value holds.
  const std::string ones(36, '1');
  // The leading zero adds nothing to the mantissa, so the expected text is just the 36 ones.
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"0." + ones}, false)), ones + std::string("/36"));
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"0." + std::string(37, '1')}, false)), "none");
  // The same limit applies to digits spoken one by one. Thirty-seven ones would still fit in 128
  // bits, so the refusal here comes from the number of fractional digits and not from overflow.
  WordList spoken = {"point"};
  for (int i = 0; i < 37; ++i) spoken.push_back("one");
  EXPECT_EQ(describe(parse_spoken_decimal(spoken, false)), "none");
  // Integer digits before a spoken fraction overflow too.
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"99999999999999999999999999999999999999", "point", "five"}, false)),
            "none");
}

TEST(ParseSpokenDecimal, RefusesDigitsOfOtherScripts) {
  // Arabic-Indic, Devanagari and full-width digits match \d but are never read as numbers.
  for (const char* word : {"\u0663", "\u0967\u0968", "\uFF15", "1\u0663", "\u0663,000"}) {
    EXPECT_EQ(describe(parse_spoken_decimal(WordList{word}, false)), "none") << word;
    EXPECT_EQ(describe(parse_cardinal_words(WordList{word}, false)), "none") << word;
    EXPECT_EQ(parse_below_thousand(WordList{word}), std::nullopt) << word;
    // Small numbers are allowed in this call, so the guard on them cannot be what produces "none".
    EXPECT_EQ(describe(number_words_to_digits(WordList{word}, true, false)), "none") << word;
  }
  // One such digit spoils the whole input, whether it follows the point or stands before a scale
  // word, even though the words around it are valid.
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"five", "point", "\u0663"}, false)), "none");
  EXPECT_EQ(describe(parse_spoken_decimal(WordList{"\u0663", "thousand"}, false)), "none");
  // The second word has three digits and would merge with the "1" if length alone decided.
  EXPECT_EQ(join_digit_groups(WordList{"1", "\u0663\u0663\u0663"}), (WordList{"1", "\u0663\u0663\u0663"}));
}

TEST(ParseCardinalWords, Table) {
  struct Case {
    std::string input;
    bool allow_a;
    std::string expected;
  };
  // Each scale word needs a group from 1 to 999 before it, and the scaled groups are added up.
  // "two million three hundred thousand and five" is 2000000 + 300000 + 5 = 2300005. "zero
  // thousand" and "1500 thousand" fall outside that range. An "and" must have a number after it,
  // and "oh" is refused here although it counts as a zero after a decimal point.
  const std::vector<Case> cases = {
      {"twelve", false, "12"},
      {"1,234", false, "1234"},
      {"five hundred twelve thousand", false, "512000"},
      {"two million three hundred thousand and five", false, "2300005"},
      {"one million and five", false, "1000005"},
      {"5 thousand", false, "5000"},
      {"1500 thousand", false, "none"},  // a group above 999
      {"a thousand", true, "1000"},
      {"a thousand", false, "none"},
      {"one hundred and five", false, "105"},
      {"oh", false, "none"},
      {"thousand", false, "none"},
      {"million thousand", false, "none"},
      {"thousand million", false, "none"},
      {"five thousand and", false, "none"},
      {"zero thousand", false, "none"},
      {"seventy seven", false, "77"},
      {"twenty ten", false, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(parse_cardinal_words(split(c.input), c.allow_a)), c.expected) << c.input;
  }
}

TEST(ParseBelowThousand, Table) {
  struct Case {
    std::string input;
    // No value means refused, which keeps it apart from a valid 0 for "zero".
    std::optional<int> expected;
  };
  // One digit may stand before "hundred", and a remainder below a hundred may follow, with or
  // without "and". A digit string such as 500 can take a remainder too: "500 and forty two" is 500
  // + 42 = 542. Inside the remainder a tens word comes before a unit, so "forty two" reads but
  // "five twenty" does not.
  const std::vector<Case> cases = {
      {"zero", 0},
      {"nineteen", 19},
      {"ninety", 90},
      {"forty two", 42},
      {"999", 999},
      {"1000", std::nullopt},
      {"one hundred", 100},
      {"9 hundred", 900},
      {"one hundred and five", 105},
      {"one hundred ninety nine", 199},
      {"500 and 5", 505},
      {"500 and forty two", 542},
      {"500 and", std::nullopt},
      {"one hundred and", std::nullopt},
      {"twelve hundred", std::nullopt},
      {"hundred", std::nullopt},
      {"one hundred one hundred", std::nullopt},
      {"one hundred five hundred", std::nullopt},
      {"twenty ten", std::nullopt},
      {"five twenty", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_below_thousand(split(c.input)), c.expected) << c.input;
}

TEST(NumberWordTables, LookupsAndDigitWords) {
  EXPECT_EQ(lookup_number_word("zero"), 0);
  EXPECT_EQ(lookup_number_word("seventeen"), 17);
  EXPECT_EQ(lookup_number_word("eighty"), 80);
  // "hundred" is in neither the number table nor the scale table.
  EXPECT_EQ(lookup_number_word("hundred"), std::nullopt);
  EXPECT_EQ(describe(scale_word_value("trillion")), "1000000000000");
  EXPECT_EQ(describe(scale_word_value("hundred")), "none");
  EXPECT_EQ(digit_word_text("oh"), "0");
  EXPECT_EQ(digit_word_text("o"), "0");
  EXPECT_EQ(digit_word_text("seven"), "7");
  // A word that is not a digit word comes back unchanged instead of empty, so callers need
  // is_digit_word to tell the two cases apart.
  EXPECT_EQ(digit_word_text("ten"), "ten");
  EXPECT_TRUE(is_digit_word("nine"));
  EXPECT_FALSE(is_digit_word("ten"));
}

TEST(FormatDecimal, GroupedTrimmedPlain) {
  struct Case {
    DecimalValue value;
    std::string grouped;
    std::string trimmed;
  };
  // The grouped form writes as many decimals as the scale says, while the trimmed form drops
  // trailing zeros and then a bare point. For {15000000, 1} these are "1,500,000.0" and
  // "1,500,000". A mantissa shorter than its scale is padded on the left, so {5, 2} is "0.05".
  const std::vector<Case> cases = {
      {{2506, 0}, "2,506", "2,506"},
      {{250, 2}, "2.50", "2.5"},
      {{5, 2}, "0.05", "0.05"},
      {{0, 0}, "0", "0"},
      {{-45, 1}, "-4.5", "-4.5"},
      {{15000000, 1}, "1,500,000.0", "1,500,000"},
      {{123, 0}, "123", "123"},
      {{1234567, 3}, "1,234.567", "1,234.567"},
      {{-1000, 3}, "-1.000", "-1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_grouped_decimal(c.value), c.grouped);
    EXPECT_EQ(format_trimmed_decimal(c.value), c.trimmed);
  }
  EXPECT_EQ(format_plain_integer(-1234567), "-1234567");
  // Built in steps that each fit: 2^126 is negated and then doubled to reach -2^127. Positive
  // 2^127 is not representable, so this value also checks that formatting does not depend on
  // negating its input.
  const Int128 most_negative = -(Int128{1} << 126) * 2;
  EXPECT_EQ(format_plain_integer(most_negative), "-170141183460469231731687303715884105728");
}

TEST(NumberWordsToDigits, StandardWrittenForm) {
  struct Case {
    std::string input;
    // When false, whole numbers below ten in size give nothing, so "five" and "minus three" stay
    // as words. Decimals such as "five point two" are still converted.
    bool allow_small;
    bool allow_a;
    std::string expected;
  };
  // A single reading times a million or more keeps its scale word, so "two point five million"
  // gives "2.5 million". Thousands are always written out, as in "1,500" for "one point five
  // thousand". Once a second group follows, the sum is written in digits: "one billion two hundred
  // million" is 1,000,000,000 + 200,000,000, written "1,200,000,000".
  const std::vector<Case> cases = {
      {"five", false, false, "none"},  // small-number guard
      {"five", true, false, "5"},
      {"zero", false, false, "none"},
      {"twelve", false, false, "12"},
      {"five point two", false, false, "5.2"},
      {"1.5", false, false, "1.5"},
      {"minus three", false, false, "none"},
      {"negative twelve", false, false, "-12"},
      {"two point five million", false, false, "2.5 million"},
      {"1.5 million", false, false, "1.5 million"},
      {"one billion", false, false, "1 billion"},
      {"a billion", false, true, "1 billion"},
      {"a billion", false, false, "none"},
      {"a hundred", false, true, "100"},
      {"five thousand", false, false, "5,000"},
      {"one point five thousand", false, false, "1,500"},
      {"one thousand two hundred", false, false, "1,200"},
      {"two point five zero", false, false, "2.50"},
      {"two thousand twenty four", false, false, "2,024"},
      {"two thousand five hundred and six", false, false, "2,506"},
      {"five hundred twelve million", false, false, "512 million"},
      {"one billion two hundred million", false, false, "1,200,000,000"},
      {"two billion five hundred million", false, false, "2,500,000,000"},
      {"two trillion three hundred billion", false, false, "2,300,000,000,000"},
      {"seven million five hundred thousand", false, false, "7,500,000"},
      {"two million three hundred thousand and five", false, false, "2,300,005"},
      {"1 500 000", false, false, "1,500,000"},
      {"one hundred and", false, false, "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(number_words_to_digits(split(c.input), c.allow_small, c.allow_a)), c.expected) << c.input;
  }
}

TEST(ParseSpokenRange, Table) {
  struct Case {
    std::string input;
    bool allow_small;
    std::string expected;  // "left|right" or "none"
  };
  // A scale on the right side also applies to a bare left side. "five to ten thousand" therefore
  // gives 5,000 and 10,000, while with millions the word is written once, after the right side.
  // Without allow_small, two whole numbers below ten are refused, but a ten or a decimal on one
  // side is enough to pass. Signed numbers, a missing side, a second "to" and words that are not
  // numbers give nothing.
  const std::vector<Case> cases = {
      {"five to fifteen", false, "5|15"},
      {"five to ten", false, "5|10"},
      {"five to nine", false, "none"},
      {"one to two", false, "none"},
      {"one to two", true, "1|2"},
      {"five point five to nine", false, "5.5|9"},
      {"five to ten thousand", false, "5,000|10,000"},
      {"one point five to two thousand", false, "1,500|2,000"},
      {"five to ten million", false, "5|10 million"},
      {"ten to five thousand", false, "none"},  // 10 is above 5
      {"five thousand to six", false, "none"},
      {"two hundred to five thousand", false, "none"},
      {"five to ten hundred thousand", false, "none"},
      {"two thousand to five thousand", false, "2,000|5,000"},
      {"a hundred to two hundred", false, "none"},
      {"minus five to five", true, "none"},
      {"-5 to 5", true, "none"},
      {"five to ten to twenty", false, "none"},
      {"to ten", false, "none"},
      {"ten to", false, "none"},
      {"ten dollars to twenty", false, "none"},
      {"nine hundred to one thousand", false, "none"},
      {"one thousand to two thousand", false, "1,000|2,000"},
  };
  for (const Case& c : cases) {
    const auto range = parse_spoken_range(split(c.input), c.allow_small);
    // Joining both sides with a bar lets one string comparison check the pair and the refusal
    // alike.
    EXPECT_EQ(range ? range->first + "|" + range->second : "none", c.expected) << c.input;
  }
}

TEST(ValueTests, Table) {
  EXPECT_TRUE(is_below_ten({95, 1}));
  // The comparison uses the magnitude: -9.9 counts as below ten, while -10 does not.
  EXPECT_TRUE(is_below_ten({-99, 1}));
  EXPECT_FALSE(is_below_ten({100, 1}));
  EXPECT_FALSE(is_below_ten({-10, 0}));
  // 99999 with scale 2 is 999.99, just under the bound. Zero is excluded along with negative
  // values.
  EXPECT_TRUE(is_positive_below_thousand({99999, 2}));
  EXPECT_FALSE(is_positive_below_thousand({0, 0}));
  EXPECT_FALSE(is_positive_below_thousand({1000, 0}));
  EXPECT_FALSE(is_positive_below_thousand({-5, 0}));
  // A value with a scale is still an integer if its fraction is zero: 500 with scale 2 is 5.00 and
  // gives 5, whereas 505 is 5.05 and gives nothing.
  EXPECT_EQ(describe(exact_integer({500, 2})), "5");
  EXPECT_EQ(describe(exact_integer({-500, 2})), "-5");
  EXPECT_EQ(describe(exact_integer({505, 2})), "none");
}

}  // namespace
}  // namespace vx::punctuation::written_form
