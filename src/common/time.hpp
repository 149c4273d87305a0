#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Wall-clock instants and their RFC 3339 text form (the form of every stored timestamp).
namespace vx {

// An instant as seconds and nanoseconds since 1970-01-01T00:00:00Z; wide enough for the
// years 0000 to 9999 that RFC 3339 can write.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// The wall clock now, at its highest precision.
UtcTime now_utc();

// "2026-03-04T05:06:07Z", "2026-03-04T05:06:07.25Z", "2026-03-04T05:06:07.123456789Z": the
// fraction only when it is not zero, trailing zeros removed. Years outside 0000-9999 are clamped.
std::string format_rfc3339_utc(UtcTime time);

// Reads an RFC 3339 date-time ("T", "t" or a space between date and time, an optional fraction
// of any length (digits past the ninth are dropped), "Z", "z" or a "+hh:mm"/"-hh:mm" offset).
// Nothing for any other text, an impossible date or a leap second.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Whole milliseconds since 1970 (0 for instants before).
std::uint64_t unix_millis(UtcTime time);

}  // namespace vx
