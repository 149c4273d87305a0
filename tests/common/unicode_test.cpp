#include "common/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

namespace vx::text {
namespace {

TEST(Unicode, FullCaseMappingChangesLength) {
  EXPECT_EQ(to_lower("İstanbul ÀÉ"), "i̇stanbul àé");
  EXPECT_EQ(to_upper("straße"), "STRASSE");
}

TEST(Unicode, DecodingInvalidBytesAlwaysAdvances) {
  const std::string bad = "a\xC3(\xED\xA0\x80z";  // truncated sequence and an encoded surrogate
  EXPECT_FALSE(is_valid_utf8(bad));
  EXPECT_EQ(to_valid_utf8(bad), "a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD ok é 😀"));
  EXPECT_EQ(decode_before("aé", 3).code_point, U'é');
}

TEST(Unicode, CharacterClasses) {
  struct Case { char32_t c; bool alnum; bool space; };
  const Case cases[] = {{U'a', true, false}, {U'7', true, false}, {U'é', true, false}, {U'²', true, false},
                        {U'٣', true, false}, {U'-', false, false}, {U'\u00A0', false, true}, {U'_', false, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(is_alphanumeric(c.c), c.alnum) << static_cast<uint32_t>(c.c);
    EXPECT_EQ(is_whitespace(c.c), c.space) << static_cast<uint32_t>(c.c);
  }
  EXPECT_EQ(trim("\u00A0 x y \n"), "x y");
  // The fixed list answers as the Unicode library's property does, over every code point.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_whitespace(c) != (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0)) {
      ADD_FAILURE() << "White_Space differs at " << static_cast<uint32_t>(c);
    }
  }
  // So does the lower-casing of the smart guards' ASCII words.
  for (int c = 1; c < 0x80; ++c) {
    const std::string one(1, static_cast<char>(c));
    EXPECT_EQ(ascii_lower(one), to_lower(one)) << c;
  }
}

}  // namespace
}  // namespace vx::text
