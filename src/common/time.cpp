/*
 * Reads the clock and converts between UtcTime, a count of seconds since 1970 plus nanoseconds,
 * and RFC 3339 text. The parser moves one position through the text with small readers that
 * advance only on success, then folds date, time and zone offset into a single UTC count. The
 * formatter goes the other way and always writes Z, so an original offset is not kept.
 */
#include "common/time.hpp"

#include <chrono>

#include <fmt/format.h>

namespace vx {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

// Division in C++ rounds toward zero, which would put times before 1970 on the wrong day. Second
// -1 gives quotient 0 and remainder -1, corrected to day -1, leaving 86'399 seconds into it:
// 1969-12-31T23:59:59.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  pos += count;
  out = value;
  return true;
}

bool read_char(std::string_view text, std::size_t& pos, std::string_view allowed) {
  if (pos >= text.size() || allowed.find(text[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

UtcTime now_utc() {
  // system_clock is CLOCK_REALTIME at nanosecond resolution here.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // Rounds down, not toward zero, so the nanoseconds are never negative, even before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return UtcTime{static_cast<std::int64_t>(seconds.count()), static_cast<std::uint32_t>(nanos.count())};
}

std::string format_rfc3339_utc(UtcTime time) {
  // Keeps the year at four digits. Parsed times can fall outside: 9999-12-31T23:59:59-01:00 is an
  // hour past the last second.
  if (time.seconds < kFirstSecond) time = UtcTime{kFirstSecond, 0};
  if (time.seconds > kLastSecond) time = UtcTime{kLastSecond, 999'999'999};
  using namespace std::chrono;
  const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  const std::int64_t in_day = time.seconds - days * kSecondsPerDay;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                in_day / 3600, in_day / 60 % 60, in_day % 60);
  if (time.nanoseconds != 0) {
    // Padded to nine digits before the zeros are cut from the end, so 50'000'000 becomes
    // "050000000" and then ".05".
    std::string fraction = fmt::format("{:09}", time.nanoseconds % 1'000'000'000);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, pos, 4, year) || !read_char(text, pos, "-") || !read_digits(text, pos, 2, month) ||
      !read_char(text, pos, "-") || !read_digits(text, pos, 2, day) || !read_char(text, pos, "Tt ") ||
      !read_digits(text, pos, 2, hour) || !read_char(text, pos, ":") || !read_digits(text, pos, 2, minute) ||
      !read_char(text, pos, ":") || !read_digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // The readers check only for digits; this refuses 30 February, hour 24 and also second 60.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The weight of the first decimal: ".25" adds 200'000'000 and 50'000'000. After nine digits it
    // reaches 0, so further digits are accepted but add nothing.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }

  std::int64_t offset = 0;
  if (read_char(text, pos, "Zz")) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(text, pos, 2, oh) || !read_char(text, pos, ":") || !read_digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // Anything after the zone, even a space, makes the text invalid.
  if (pos != text.size()) return std::nullopt;

  const std::int64_t days = sys_days{date}.time_since_epoch().count();
  // Local time is ahead of UTC by the offset, so it is subtracted: 12:00:00+02:00 has offset 7200
  // and becomes 10:00:00Z.
  const std::int64_t seconds = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return UtcTime{seconds, nanos};
}

std::uint64_t unix_millis(UtcTime time) {
  // The result is unsigned, so times before 1970 become 0.
  if (time.seconds < 0) return 0;
  return static_cast<std::uint64_t>(time.seconds) * 1000 + time.nanoseconds / 1'000'000;
}

}  // namespace vx
