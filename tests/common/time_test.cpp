/*
 * Checks the conversion between UtcTime and RFC 3339 text in both directions, the text the parser
 * refuses, and the reduction to unsigned Unix milliseconds.
 */
#include "common/time.hpp"

#include <gtest/gtest.h>

namespace vx {
namespace {

TEST(Time, FormatsUtcWithTrimmedFraction) {
  struct Case {
    UtcTime time;
    const char* text;
  };
  // Each row is formatted and parsed back. Nanoseconds count forward from the second even before
  // 1970: {-1, 500'000'000} is half a second before the epoch, 23:59:59.5.
  const Case cases[] = {
      {{0, 0}, "1970-01-01T00:00:00Z"},
      {{1'772'600'767, 0}, "2026-03-04T05:06:07Z"},
      {{1'772'600'767, 250'000'000}, "2026-03-04T05:06:07.25Z"},
      {{1'772'600'767, 123'456'789}, "2026-03-04T05:06:07.123456789Z"},
      {{1'772'600'767, 1}, "2026-03-04T05:06:07.000000001Z"},
      {{1'772'600'767, 100'000'000}, "2026-03-04T05:06:07.1Z"},
      {{951'782'400, 0}, "2000-02-29T00:00:00Z"},
      {{-1, 500'000'000}, "1969-12-31T23:59:59.5Z"},
      {{253'402'300'799, 0}, "9999-12-31T23:59:59Z"},
      {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_rfc3339_utc(c.time), c.text);
    EXPECT_EQ(parse_rfc3339(c.text), c.time) << c.text;
  }
}

TEST(Time, ParsesOffsetsAndVariants) {
  const UtcTime t{1'772'600'767, 0};
  // The offset is subtracted to reach UTC: 07:06:07 less two hours is 05:06:07. Below, 23:36:07
  // plus 5:30 passes midnight into 4 March.
  EXPECT_EQ(parse_rfc3339("2026-03-04T07:06:07+02:00"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-03T23:36:07-05:30"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-04t05:06:07z"), t);
  EXPECT_EQ(parse_rfc3339("2026-03-04 05:06:07Z"), t);
  // Digits after the ninth are dropped.
  EXPECT_EQ(parse_rfc3339("2026-03-04T05:06:07.1234567891234Z"), (UtcTime{1'772'600'767, 123'456'789}));
  EXPECT_EQ(parse_rfc3339("2026-03-04T05:06:07.000Z"), t);
}

TEST(Time, RefusesMalformedText) {
  // 2026 is no leap year, so its 29 February is refused, and so is a leap second. The whole text
  // must match: one trailing space is enough to fail.
  const char* bad[] = {
      "",
      "2026-03-04",
      "2026-03-04T05:06:07",
      "2026-03-04T05:06Z",
      "2026-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-03-04T24:00:00Z",
      "2026-03-04T05:60:00Z",
      "2026-03-04T05:06:60Z",
      "2026-03-04T05:06:07.Z",
      "2026-03-04T05:06:07+0200",
      "2026-03-04T05:06:07+24:00",
      "2026-03-04T05:06:07Z ",
      "26-03-04T05:06:07Z",
      "2026-3-04T05:06:07Z",
      "+2026-03-04T05:06:07Z",
  };
  for (const char* text : bad) EXPECT_EQ(parse_rfc3339(text), std::nullopt) << text;
}

TEST(Time, UnixMillisTruncatesAndStopsAtTheEpoch) {
  EXPECT_EQ(unix_millis({1, 999'999'999}), 1999u);
  EXPECT_EQ(unix_millis({0, 0}), 0u);
  // This is one millisecond before the epoch. The result is unsigned, so it stops at 0 instead of
  // wrapping to a huge number.
  EXPECT_EQ(unix_millis({-1, 999'000'000}), 0u);
  const UtcTime now = now_utc();
  EXPECT_GT(now.seconds, 1'700'000'000);
  EXPECT_LT(now.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace vx
