/*
 * Written forms are turned back into the ways a person could say them, and a spoken text is
 * accepted or refused against its written form. The tests climb from single words and lookups
 * through the readings of a number to those of whole phrases with dates, money and ranges. They
 * then cover the key that brings differently spoken texts to one shape, and the acceptance check
 * that takes a spoken and a written text. A random round trip joins the ends: digits become
 * readings, and the spoken-number reader has to recover the value.
 */
#include "punctuation/written_form/verbalize.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "punctuation/written_form/numbers.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSupersetOf;
using ::testing::Not;

// An ordinal changes the last word alone, so 123 ends in "twenty third". Groups of zeros are
// skipped, as in "two million five". The scale words here end at trillion, so 10^15 is spoken as
// "one thousand trillion".
TEST(CardinalAndOrdinalWords, Table) {
  struct Case {
    Int128 value;
    std::string cardinal;
    std::string ordinal;
  };
  const std::vector<Case> cases = {
      {0, "zero", "zeroth"},
      {7, "seven", "seventh"},
      {12, "twelve", "twelfth"},
      {20, "twenty", "twentieth"},
      {21, "twenty one", "twenty first"},
      {100, "one hundred", "one hundredth"},
      {123, "one hundred twenty three", "one hundred twenty third"},
      {1000, "one thousand", "one thousandth"},
      {2'000'005, "two million five", "two million fifth"},
      {1'000'000'000'000, "one trillion", "one trillionth"},
      {-3, "minus three", "minus third"},
      {Int128{1'000'000'000'000'000}, "one thousand trillion", "one thousand trillionth"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cardinal_words(c.value), c.cardinal);
    EXPECT_EQ(ordinal_words(c.value), c.ordinal);
  }
}

// Ordinal words map to their cardinal word, not to a value, and a plain cardinal gives nothing.
// Month numbers count from zero, so "march" is 2 and month_name(4) is "May"; month lookup ignores
// case and needs the whole word, which is why "marchy" fails.
TEST(Lookups, OrdinalWordsMonthsSuffixesCurrencyAmpersands) {
  EXPECT_EQ(lookup_ordinal_word("fifth"), "five");
  EXPECT_EQ(lookup_ordinal_word("twentieth"), "twenty");
  EXPECT_EQ(lookup_ordinal_word("hundredth"), "hundred");
  EXPECT_EQ(lookup_ordinal_word("billionth"), "billion");
  EXPECT_EQ(lookup_ordinal_word("five"), std::nullopt);
  EXPECT_EQ(lookup_month_name("march"), 2);
  EXPECT_EQ(lookup_month_name("DECEMBER"), 11);
  EXPECT_EQ(lookup_month_name("marchy"), std::nullopt);
  EXPECT_EQ(month_name(4), "May");
  // The last two digits decide before the last one does: 11, 12, 13, 111 and 112 take "th", while
  // 101 and 123 go by their final digit.
  for (auto [n, suffix] : std::vector<std::pair<int, std::string>>{
           {1, "st"}, {2, "nd"}, {3, "rd"}, {4, "th"}, {11, "th"}, {12, "th"}, {13, "th"}, {20, "th"},
           {21, "st"}, {22, "nd"}, {101, "st"}, {111, "th"}, {112, "th"}, {123, "rd"}, {0, "th"}}) {
    EXPECT_EQ(ordinal_suffix(n), suffix) << n;
  }
  // Fatal, because the next line reads the second entry.
  ASSERT_EQ(currency_units().size(), 2u);
  EXPECT_EQ(currency_units()[1].symbol, "\u20AC");
  EXPECT_TRUE(is_ampersand_form("AT&T"));
  EXPECT_TRUE(is_ampersand_form("F&B"));
  // The shape letter, ampersand, letter is not enough to be recognised.
  EXPECT_FALSE(is_ampersand_form("X&Y"));
}

// The order of readings matters as well as their presence: the plain cardinal comes first, which
// the round trip below relies on, and the digits without grouping commas come last.
TEST(VerbaliseNumber, Readings) {
  // IsSupersetOf demands these readings and permits others. They cover different ways to cut the
  // number: 1.234 times a thousand, or the pairs 12 and 34.
  EXPECT_THAT(verbalise_number("1,234"),
              IsSupersetOf({"one thousand two hundred thirty four", "a thousand two hundred thirty four",
                            "one thousand two hundred and thirty four", "one point two three four thousand",
                            "twelve thirty four"}));
  EXPECT_EQ(verbalise_number("1,234").front(), "one thousand two hundred thirty four");
  EXPECT_EQ(verbalise_number("1,234").back(), "1234");
  // ElementsAre fixes the full list and its order. The zero after the point may be spoken as
  // "zero", "oh" or "o", but it may not be dropped.
  EXPECT_THAT(verbalise_number("3.05"), ElementsAre("three point zero five", "three point oh five",
                                                    "three point o five", "3.05"));
  EXPECT_THAT(verbalise_number("0.5"), ElementsAre("zero point five", "point five", "0.5"));
  EXPECT_THAT(verbalise_number("2.25"), Contains("two point twenty five"));
  // A fraction may be read as a whole number, 25 in 2.25, but 2.05 must not lose its zero that
  // way: "two point five" would be 2.5.
  EXPECT_THAT(verbalise_number("2.05"), Not(Contains("two point five")));
  EXPECT_THAT(verbalise_number("2000"), IsSupersetOf({"two thousand", "twenty hundred"}));
  EXPECT_THAT(verbalise_number("1999"), Contains("nineteen ninety nine"));
  EXPECT_THAT(verbalise_number("1905"), IsSupersetOf({"nineteen oh five", "nineteen o five"}));
  EXPECT_THAT(verbalise_number("100"), ElementsAre("one hundred", "a hundred", "100"));
  EXPECT_THAT(verbalise_number("105"), ElementsAre("one hundred five", "a hundred five", "one hundred and five",
                                                   "a hundred and five", "105"));
  EXPECT_THAT(verbalise_number("-3"), ElementsAre("minus three", "negative three", "-3"));
  EXPECT_THAT(verbalise_number("+5"), ElementsAre("five", "+5"));
  // Text that is not a number gives an empty list rather than itself. The point needs ASCII digits
  // on both sides, a lone sign or a second point is refused, and so is a run of nines too long for
  // a 128-bit integer.
  for (const char* not_a_number : {".5", "5.", "five", "", "-", "1.2.3", "\u0663", "1.\u0663",
                                   "999999999999999999999999999999999999999999"}) {
    EXPECT_THAT(verbalise_number(not_a_number), ElementsAre()) << not_a_number;
  }
}

// Rows list readings that have to be among the results; others may appear too. Each row is a
// phrase of a different shape, and several check that a number inside it keeps its own
// alternatives.
TEST(VerbaliseText, RulesInOrder) {
  struct Case {
    std::string written;
    std::vector<std::string> some_readings;
  };
  // Some rows rest on arithmetic. "$5.5" has one decimal but means fifty cents, as "$5.50" does.
  // In "$5,000 to $10,000" both sides are whole thousands, so the scale may be said once at the
  // end, as "five to ten thousand dollars".
  const std::vector<Case> cases = {
      {"$5.50", {"five dollars and fifty cents", "five dollars fifty cents", "five point five zero dollars"}},
      {"$5.5", {"five dollars and fifty cents"}},
      {"\u20AC1", {"one euro", "one euros"}},
      {"$2.5 million", {"two point five million dollars"}},
      {"50%", {"fifty percent"}},
      {"2.5 million%", {"two point five million percent"}},
      {"5K", {"five K"}},
      {"3x", {"three x"}},
      {"March 5, 2024", {"March fifth twenty twenty four", "March five two thousand twenty four", "March 5 2024"}},
      {"July 4", {"July fourth", "July four"}},
      {"the 5th of March", {"the fifth of March"}},
      {"21st of March, 2000", {"twenty first of March two thousand"}},
      {"at 5:30 PM", {"at five thirty PM"}},
      {"5:05", {"five oh five", "five o five", "five five", "5 5"}},
      {"17:00", {"seventeen zero", "seventeen oh zero", "seventeen 0"}},
      {"5 PM", {"five PM"}},
      {"version 2.1", {"version two point one", "version 2 point 1", "version 2.1"}},
      {"Python 3.12", {"Python three point twelve", "Python 3 12", "Python three point one two"}},
      {".NET 8", {".NET eight"}},
      {"v1.2.3", {"v one point two point three"}},
      {"V2", {"V two"}},
      {"21st", {"twenty first", "21st"}},
      {"112th", {"one hundred twelfth"}},
      {"$5 to $10", {"five dollars to ten dollars", "five to ten dollars"}},
      {"$5,000 to $10,000", {"five to ten thousand dollars", "five thousand to ten thousand dollars"}},
      {"5 to 10%", {"five to ten percent"}},
      {"5% to 10%", {"five percent to ten percent"}},
      {"$5 to $10 million", {"five to ten million dollars"}},
      {"5 to 10 million", {"five to ten million", "five to 10 million"}},
      {"5 gigabytes", {"five gigabytes"}},
      {"-3 degrees", {"minus three degrees", "negative three degrees"}},
      {"2.5 million", {"two point five million"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(verbalise_text(c.written), IsSupersetOf(c.some_readings)) << c.written;
  }
}

// Text that fits no rule comes back as its own single reading, in contrast to verbalise_number,
// which returns nothing. "21th" falls through this way because its suffix does not suit the
// number. Empty text still gives an empty list.
TEST(VerbaliseText, SingleReadingsAndFallThrough) {
  EXPECT_THAT(verbalise_text("R&D"), ElementsAre("R and D"));
  EXPECT_THAT(verbalise_text("AT&T"), ElementsAre("A T and T"));
  EXPECT_THAT(verbalise_text("21th"), ElementsAre("21th"));
  EXPECT_THAT(verbalise_text("hello world"), ElementsAre("hello world"));
  EXPECT_THAT(verbalise_text(""), ElementsAre());
  // A bare number is not a time; "the 5th of Monday" is not a date.
  EXPECT_THAT(verbalise_text("5"), ElementsAre("five", "5"));
  EXPECT_THAT(verbalise_text("the 5th of Monday"), ElementsAre("the 5th of Monday"));
  // Sides with different currency symbols are no range.
  EXPECT_THAT(verbalise_text("$5 to \u20AC10"), ElementsAre("$5 to \u20AC10"));
  // A $ range whose left side lacks the right side's scale does not read each side on its own.
  EXPECT_THAT(verbalise_text("$5 to $10 million"), Not(Contains("five dollars to ten million dollars")));
  // Non-ASCII digits are read by no rule.
  EXPECT_THAT(verbalise_text("\u0663:30 PM"), ElementsAre("\u0663:30 PM"));
  EXPECT_THAT(verbalise_text("\u0663rd"), ElementsAre("\u0663rd"));
  EXPECT_THAT(verbalise_text("$\u0663"), ElementsAre("$\u0663"));
  // Decades: the century in words and the decade's plural, or the text itself.
  EXPECT_THAT(verbalise_text("1980s"), ElementsAre("nineteen eighties", "1980s"));
  EXPECT_THAT(verbalise_text("2010s"), ElementsAre("twenty tens", "2010s"));
  EXPECT_THAT(verbalise_text("1900s"), ElementsAre("nineteen hundreds", "1900s"));
  // Not every four digits with an "s" make a decade: 1985 is no multiple of ten, and 3980 is
  // refused although it is one.
  EXPECT_THAT(verbalise_text("3980s"), ElementsAre("3980s"));
  EXPECT_THAT(verbalise_text("1985s"), ElementsAre("1985s"));
}

TEST(VerbaliseText, CombinationsAreBounded) {
  // Every side of this range has many readings; the combination keeps at most 512 after each list.
  const auto readings = verbalise_text("1,234,567.05 to 7,654,321.05");
  // The cap has to trim the list and not empty it, or a long but valid form could never be
  // matched.
  EXPECT_FALSE(readings.empty());
  EXPECT_LE(readings.size(), 2u * 512u);
  // Six parts multiply quickly: with just four readings each there would be 4^6 = 4,096
  // combinations. The limit below allows the 512 combined readings and a few added beside them.
  const auto version = verbalise_text("v1234.1234.1234.1234.1234.1234");
  EXPECT_FALSE(version.empty());
  EXPECT_LE(version.size(), 512u + 10u);
}

// The key brings a text to lower-case words without punctuation or "and", with digits spelled out,
// so "one hundred and five" and "one hundred five" agree. A hyphen parts words, and digit groups
// split by a blank join: "1 000" is one thousand. Digits outside ASCII pass through unchanged.
TEST(SpokenKey, Table) {
  EXPECT_EQ(spoken_key("-3 degrees"), "minus three degrees");
  EXPECT_EQ(spoken_key("one hundred and five"), "one hundred five");
  EXPECT_EQ(spoken_key("twenty five dollars and fifty cents"), "twenty five dollars fifty cents");
  EXPECT_EQ(spoken_key("1 000 people"), "one thousand people");
  EXPECT_EQ(spoken_key("Twenty-Five, DOLLARS."), "twenty five dollars");
  EXPECT_EQ(spoken_key("1,234.5"), "one thousand two hundred thirty four point five");
  EXPECT_EQ(spoken_key("\u0663 apples"), "\u0663 apples");
  // Plain lower-case words still fold a spoken time of day, and only a lone "a" or "p" does.
  EXPECT_EQ(spoken_key("five thirty p m"), "five thirty pm");
  EXPECT_EQ(spoken_key("at a m and p m"), "at am pm");
  EXPECT_EQ(spoken_key("a map and a mop"), "a map a mop");
  // Dropping "and" can leave nothing, so an empty key is a valid result.
  EXPECT_EQ(spoken_key("and"), "");
  EXPECT_EQ(spoken_key("five  six "), "five six");
}

// Accepted rows differ in wording but not in content, such as "a hundred" for 100 or a missing
// "and". Refused rows change something: $25.05 is five cents and not fifty, "the 4th" adds an
// article that was not spoken, "GB" shortens a spoken unit, and "1980s" turns a year into a
// decade. Blanks around either side do not count.
TEST(AcceptanceCheck, CandidatesReadBackAsTheSpan) {
  struct Case {
    std::string spoken;
    std::string written;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"twenty five dollars and fifty cents", "$25.50", true},
      {"twenty five dollars fifty cents", "$25.50", true},
      {"twenty five dollars and fifty cents", "$25.05", false},
      {"a hundred percent", "100%", true},
      {"a billion", "1 billion", true},
      {"one hundred and five", "105", true},
      {"a hundred and five", "105", true},
      {"the fourth of july", "the 4th of July", true},
      {"fourth of july", "the 4th of July", false},
      {"march third twenty twenty four", "March 3, 2024", true},
      {"at five thirty pm", "at 5:30 PM", true},
      {"seven oh five", "7:05", true},
      {"version two point one", "version 2.1", true},
      {"python three twelve", "Python 3.12", true},
      {"v two", "V2", true},
      {"r and d", "R&D", true},
      {"five to ten thousand dollars", "$5,000 to $10,000", true},
      {"five to ten percent", "5 to 10%", true},
      {"nineteen hundred", "1900", true},
      {"twenty oh five", "2005", true},
      {"five gigabytes", "5 gigabytes", true},
      {"five gigabytes", "5 GB", false},
      {"twenty first", "21st", true},
      {"nineteen eighties", "1980s", true},
      {"The fifth of May", "The 5th of May", true},
      {"At five thirty PM", "At 5:30 PM", true},
      {"Version two point one", "Version 2.1", true},
      {"nineteen hundreds", "1900s", true},
      {"nineteen eighty", "1980s", false},
      {"twelve", "13", false},
      {"  twelve  ", "  12 ", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_form_reads_back(c.spoken, c.written), c.accepted) << c.spoken << " -> " << c.written;
  }
}

TEST(AcceptanceCheck, RefusesOverlongWrittenText) {
  const std::string spoken = "twelve";
  // 2 digits and 2,046 blanks make 2,048 bytes, the longest written text accepted. One more blank
  // is refused although the content is the same, so the raw length counts, before any trimming.
  std::string written = "12" + std::string(2046, ' ');
  EXPECT_TRUE(written_form_reads_back(spoken, written));
  written.push_back(' ');
  EXPECT_FALSE(written_form_reads_back(spoken, written));
}

// Random values written as digits, read aloud, and read back by the number reader: every reading
// the reader accepts gives the same value, and the plain cardinal reading always reads back.
TEST(VerbaliseRoundTrip, ReadingsReadBackToTheSameValue) {
  // A fixed seed makes a failing round repeatable. With at most 15 whole and 4 fraction digits a
  // value has no more than 19 digits, far within 128 bits.
  std::mt19937_64 random(20240917);
  std::uniform_int_distribution<std::int64_t> magnitude_digits(1, 15);
  std::uniform_int_distribution<int> fraction_digits(0, 4);
  std::uniform_int_distribution<int> digit(0, 9);
  std::bernoulli_distribution negative(0.2);
  std::bernoulli_distribution grouped(0.5);

  // Brings both values to the larger scale before comparing, since a reading may carry a different
  // count of decimals. 2.5 is mantissa 25 with scale 1 and 2.50 is 250 with scale 2; the first
  // loop multiplies 25 by ten and they match. At most one of the two loops runs.
  auto same_value = [](const DecimalValue& a, const DecimalValue& b) {
    Int128 left = a.mantissa;
    Int128 right = b.mantissa;
    for (auto s = a.scale; s < b.scale; ++s) left *= 10;
    for (auto s = b.scale; s < a.scale; ++s) right *= 10;
    return left == right;
  };

  for (int round = 0; round < 1500; ++round) {
    std::string integer;
    const auto length = magnitude_digits(random);
    // The first digit must not be zero: a draw modulo 9 gives 0 to 8, so the character falls
    // between '1' and '9'.
    integer.push_back(static_cast<char>('1' + digit(random) % 9));
    for (std::int64_t i = 1; i < length; ++i) integer.push_back(static_cast<char>('0' + digit(random)));
    // Each tenth round forces a zero whole part, to cover 0 and values such as 0.05 that the line
    // above cannot produce.
    if (round % 10 == 0) integer = "0";
    std::string fraction;
    const int fraction_length = fraction_digits(random);
    for (int i = 0; i < fraction_length; ++i) fraction.push_back(static_cast<char>('0' + digit(random)));

    // Whole and fraction digits are joined into the mantissa and the scale counts the fraction:
    // "12" and "05" give 1205 with scale 2, which is 12.05.
    DecimalValue expected{*parse_ascii_digits(integer + fraction), static_cast<std::uint32_t>(fraction.size())};
    // Zero keeps its plain sign, so "-0" is not among the inputs.
    if (negative(random) && expected.mantissa != 0) expected.mantissa = -expected.mantissa;
    std::string written = grouped(random) ? format_grouped_decimal(expected) : integer + (fraction.empty() ? "" : "." + fraction);
    // The ungrouped branch is built from bare digits and lacks the sign. Looking at the first
    // character adds it there without doubling one already written.
    if (expected.mantissa < 0 && written.front() != '-') written.insert(0, 1, '-');

    const std::vector<std::string> readings = verbalise_number(written);
    // Fatal, because front() is called on this list further down.
    ASSERT_FALSE(readings.empty()) << written;
    std::size_t read_back = 0;
    for (const std::string& reading : readings) {
      const auto value = parse_spoken_decimal(written_form_words(reading), true);
      if (!value) continue;  // year-style readings ("nineteen oh five") are not numbers to this reader
      ++read_back;
      EXPECT_TRUE(same_value(*value, expected)) << written << " read as '" << reading << "' gives "
                                                << format_grouped_decimal(*value);
    }
    // The first reading must parse, unlike those skipped in the loop, and the value is compared
    // directly instead of through same_value.
    const auto first = parse_spoken_decimal(written_form_words(readings.front()), false);
    ASSERT_TRUE(first.has_value()) << written << ": " << readings.front();
    EXPECT_EQ(*first, expected) << written << ": " << readings.front();
    // Guards the skipping in the loop: if most readings stopped parsing, the loop would pass in
    // silence. At least one reading besides the plain cardinal has to be understood.
    EXPECT_GE(read_back, 2u) << written;
    // Closes the circle: the acceptance check must agree that the plain spoken number belongs to
    // the digits it came from.
    EXPECT_TRUE(written_form_reads_back(readings.front(), written)) << written;
  }
}

}  // namespace
}  // namespace vx::punctuation::written_form
