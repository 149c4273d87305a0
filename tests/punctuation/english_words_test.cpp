/*
 * Pins the embedded word list to exact counts and checks the lookup on top of it. The first test
 * reads the raw document and the parsed list side by side, so a change in line endings, order or
 * content shows up; the other two ask for single words. An intended change of the list needs the
 * numbers here changed with it.
 */
#include "punctuation/english_words.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/embedded.hpp"

namespace vx::punctuation {
namespace {

TEST(EnglishWordList, DocumentHasItsExactShape) {
  const auto document = embedded_document("punctuation/english-words.txt");
  ASSERT_TRUE(document.has_value());
  EXPECT_EQ(document->size(), 504'873u);
  const auto list = english_word_list();
  ASSERT_EQ(list.size(), 49'659u);

  std::size_t crlf = 0;
  // The search goes on two bytes later, past the pair just found. As many pairs as line feeds
  // means that no line ends in a bare line feed, and as many as list entries means one word a
  // line.
  for (std::size_t at = document->find("\r\n"); at != std::string_view::npos; at = document->find("\r\n", at + 2)) ++crlf;
  EXPECT_EQ(crlf, 49'659u);
  EXPECT_TRUE(document->ends_with("\r\n"));
  EXPECT_EQ(std::count(document->begin(), document->end(), '\n'), 49'659);

  std::size_t with_apostrophe = 0;
  std::size_t longest = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string_view w = list[i];
    ASSERT_FALSE(w.empty());
    ASSERT_TRUE(std::all_of(w.begin(), w.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '\''; })) << w;
    if (w.size() == 1) {
      EXPECT_TRUE(w == "a" || w == "m") << w;
    }
    if (i > 0) {
      // Strictly less rules out duplicates along with disorder. The apostrophe's byte is below the
      // letters, which puts "zucchini's" before "zucchinis".
      ASSERT_LT(list[i - 1], w) << "not unique and byte-sorted at " << w;
    }
    with_apostrophe += w.find('\'') != std::string_view::npos;
    longest = std::max(longest, w.size());
  }
  EXPECT_EQ(with_apostrophe, 10'562u);
  EXPECT_LE(longest, 19u);

  const std::vector<std::string_view> first(list.begin(), list.begin() + 5);
  const std::vector<std::string_view> last(list.end() - 3, list.end());
  EXPECT_EQ(first, (std::vector<std::string_view>{"a", "aardvark", "aback", "abacus", "abacus's"}));
  EXPECT_EQ(last, (std::vector<std::string_view>{"zucchini", "zucchini's", "zucchinis"}));
}

TEST(EnglishWordList, HoldsNoNamesOfDaysMonthsLanguagesOrThePronounI) {
  // Names that double as ordinary words, such as "may" and "march", have to be absent too.
  for (const char* name : {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january",
                           "february", "march", "april", "may", "june", "july", "august", "september", "october",
                           "november", "december", "english", "french", "german", "paris", "london", "i"}) {
    EXPECT_FALSE(is_common_english_word(name)) << name;
  }
}

TEST(EnglishWordList, LooksUpLowercasedWordsWithEitherApostrophe) {
  struct Case {
    std::string_view word;
    bool common;
  };
  // The caller has to lowercase: "Store" misses where "store" hits. U+2019 matches although the
  // list holds only the ASCII apostrophe, but a trailing one is not stripped, so "zucchinis'"
  // misses.
  const Case cases[] = {
      {"a", true},        {"aardvark", true},  {"zucchinis", true}, {"store", true},  {"smith", true},
      {"don't", true},    {"don\u2019t", true}, {"abacus's", true}, {"abacus\u2019s", true},
      {"jones", false},   {"monday", false},   {"Store", false},    {"zucchinis'", false}, {"", false},
      {"aardvarkz", false}, {"zzz", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_common_english_word(c.word), c.common) << c.word;
}

}  // namespace
}  // namespace vx::punctuation
