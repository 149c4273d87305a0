/*
 * Checks how text is broken into normalised words, which strings count as signed decimals, and how
 * span classes map to fixed numbers and names. The word splitter runs over a table of inputs,
 * while the pattern and the names are tried with accepted and refused values.
 */
#include "punctuation/written_form/words.hpp"

#include <gtest/gtest.h>

#include "punctuation/written_form/span_class.hpp"

namespace vx::punctuation::written_form {
namespace {

using WordList = std::vector<std::string>;

TEST(WrittenFormWords, NormalisesTable) {
  struct Case {
    std::string input;
    WordList expected;
  };
  // A trailing full stop goes, but a point inside or before a word stays: "1.5 five." gives 1.5
  // and five, and .net is unchanged. A hyphen splits only with text on both sides, so -5 and x-
  // stay whole.
  const std::vector<Case> cases = {
      {"Twenty-Five", {"twenty", "five"}},
      {"one-two-three", {"one", "two", "three"}},
      {"at 5 a.m.", {"at", "5", "am"}},
      {"at 5 a. m.", {"at", "5", "am"}},
      {"at 5 a m", {"at", "5", "am"}},
      {"at 5 P.M.", {"at", "5", "pm"}},
      {"at 5 p.m", {"at", "5", "pm"}},
      {"1.5 five.", {"1.5", "five"}},
      {"don\u2019t", {"don't"}},
      {"(five), \u201Cdollars\u201D!", {"five", "dollars"}},
      {"[a]; b: c?", {"a", "b", "c"}},
      {".net", {".net"}},
      {"five...", {"five"}},
      {"ÉTÉ Straße", {"été", "straße"}},
      {"one\u00A0two\u2003three\tfour\nfive", {"one", "two", "three", "four", "five"}},
      {"  , ; ( ) \" . ", {}},
      {"", {}},
      {"state-of-the-art", {"state", "of", "the", "art"}},
      {"-5 x-", {"-5", "x-"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(written_form_words(c.input), c.expected) << c.input;
  }
}

TEST(WrittenFormWords, SignedDecimalPatternIsShared) {
  const Regex& first = signed_decimal_pattern();
  EXPECT_EQ(&first, &signed_decimal_pattern());
  for (const char* yes : {"5", "-5", "1,234", "1,234.50", "-0.5", "1234"}) EXPECT_TRUE(first.is_match(yes)) << yes;
  // A comma must be followed by groups of exactly three digits, and a decimal point needs digits
  // on both sides.
  for (const char* no : {"1,23", ".5", "5.", "1,2345", "+5", "five", ""}) EXPECT_FALSE(first.is_match(no)) << no;
}

TEST(WrittenFormWords, BadPatternStopsWithItsText) {
  EXPECT_DEATH(compile_written_form_regex("(unclosed"), "written-form regex");
}

TEST(SpanClassNames, RoundTripWithFixedNumbering) {
  EXPECT_EQ(static_cast<int>(SpanClass::CARDINAL), 0);
  EXPECT_EQ(static_cast<int>(SpanClass::MODEL), 11);
  EXPECT_EQ(static_cast<int>(SpanClass::AMP), 12);
  // The bound is AMP's number, pinned above; a class numbered after it needs a higher bound to be
  // covered.
  for (int i = 0; i <= 12; ++i) {
    const auto span_class = static_cast<SpanClass>(i);
    EXPECT_EQ(span_class_from_name(span_class_name(span_class)), span_class);
  }
  EXPECT_EQ(span_class_name(SpanClass::MAGNITUDE), "MAGNITUDE");
  EXPECT_EQ(span_class_from_name("cardinal"), std::nullopt);
}

}  // namespace
}  // namespace vx::punctuation::written_form
