/*
 * Checks that matching works on UTF-8 characters rather than bytes, and how empty matches,
 * replacement and bad patterns come out.
 */
#include "common/regex.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Regex, UnicodeWordClassesAndGroups) {
  const Regex r = Regex::built_in(R"(\b(\w+)(?:@(\d+))?\b)");
  const std::string s = "café@12 naïve";
  auto all = r.find_all(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].group(s, 1), "café");
  EXPECT_EQ(all[0].group(s, 2), "12");
  EXPECT_EQ(all[1].text(s), "naïve");
  EXPECT_FALSE(all[1].has_group(2));
}

TEST(Regex, EmptyMatchesAdvanceByCharacterAndReplace) {
  const Regex r = Regex::built_in("x*");
  // x* matches only emptily here: before é, before a and at the end, which makes 3. Stepping by
  // bytes would also stop inside the two-byte é.
  EXPECT_EQ(r.find_all("éa").size(), 3u);
  EXPECT_EQ(Regex::built_in("b+", {.caseless = true}).replace_all("aBbcb", "-"), "a-c-");
  EXPECT_TRUE(Regex::built_in("[a-z]+").full_match("abc"));
  EXPECT_FALSE(Regex::built_in("[a-z]+").full_match("abc1"));
  EXPECT_FALSE(Regex::compile("(").has_value());
}

}  // namespace
}  // namespace vx
