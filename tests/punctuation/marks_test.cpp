/*
 * Checks the mark helpers against literal tables: stripping marks from the edges of a token or
 * sentence, looking at the character before a position, and choosing the mark that a gap between
 * two words implies. The tests share no state.
 */
#include "punctuation/marks.hpp"

#include <gtest/gtest.h>

namespace vx::punctuation {
namespace {

TEST(PunctuationMarks, StripsTokenAndSentenceMarksOnWholeCharacters) {
  EXPECT_EQ(strip_token_marks_end("(yes)."), "(yes");
  EXPECT_EQ(strip_token_marks_start("((yes"), "yes");
  EXPECT_EQ(strip_trailing_sentence_marks("5.!"), "5");
  EXPECT_EQ(strip_token_marks_end("?!."), "");
  EXPECT_EQ(strip_token_marks_start("[{"), "");
  EXPECT_EQ(strip_token_marks_end("caf\u00e9."), "caf\u00e9");
  EXPECT_EQ(strip_token_marks_end("\u201cyes\u201d"), "\u201cyes\u201d");  // curly quotes are not edge marks
  EXPECT_EQ(strip_trailing_sentence_marks("ok;:,"), "ok");
}

TEST(PunctuationMarks, PrecededByDecodesTheWholeCharacter) {
  const std::array<char32_t, 3> dashes = {U'\u2014', U'\u2013', U'-'};
  // Positions are byte offsets into UTF-8: "a" takes one byte and the em dash three, so 4 is the
  // end of the text.
  EXPECT_TRUE(preceded_by_one_of("a\u2014", 4, dashes));
  EXPECT_TRUE(preceded_by_one_of("a-b", 2, dashes));
  EXPECT_FALSE(preceded_by_one_of("a-b", 0, dashes));
  EXPECT_FALSE(preceded_by_one_of("ab", 2, dashes));
}

TEST(PunctuationMarks, DashGaps) {
  struct Case {
    std::string_view gap;
    bool dash;
  };
  // A lone hyphen is no dash, but one beside a space or doubled is; the em dash needs no space.
  for (const Case& c : {Case{" - ", true}, Case{"-", false}, Case{"--", true}, Case{"\u2014", true},
                        Case{" \u2013 ", true}, Case{"- ", true}, Case{", ", false}, Case{"", false}}) {
    EXPECT_EQ(is_dash_gap(c.gap), c.dash) << "'" << c.gap << "'";
  }
}

TEST(PunctuationMarks, ImpliedGapMark) {
  struct Case {
    std::string_view gap;
    bool last;
    std::string_view mark;
  };
  // Being last matters where the gap has no closing mark: blank gives "." instead of nothing, and
  // ":" gives ",".
  const Case cases[] = {
      {"", false, ""},     {"", true, "."},      {".", false, ""},      {"-", false, ""},     {"/", false, ""},
      {":", false, ""},    {":", true, ","},     {"! ", false, "."},    {"? ", false, "?"},   {"?!", true, "?"},
      {". ", false, "."},  {", ", false, ","},   {" \u2014 ", false, ","}, {" - ", false, ","}, {"--", false, ","},
      {" ", false, ""},    {" ", true, "."},     {"... ", false, "."},
  };
  for (const Case& c : cases) EXPECT_EQ(implied_gap_mark(c.gap, c.last), c.mark) << "'" << c.gap << "' " << c.last;
}

}  // namespace
}  // namespace vx::punctuation
