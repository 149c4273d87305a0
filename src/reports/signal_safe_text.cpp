/*
 * Formats JSON strings, redacted lines, timestamps and source locations straight into a TextBuffer
 * of fixed capacity, using views and small stack arrays instead of heap strings. Text that does
 * not fit is cut and the buffer's overflow flag is set, so the append functions return nothing
 * themselves. Each of them writes at the current end, which makes the order of calls the order of
 * the output.
 */
#include "reports/signal_safe_text.hpp"

#include <algorithm>
#include <cstring>

#include "reports/report_records.hpp"

namespace vx::reports {

namespace {

constexpr std::size_t kLocationNameLimit = 160;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `at`, or 0 when its bytes are not one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  // Leads 0xC0 and 0xC1 could only start overlong forms, and those above 0xF4 would pass U+10FFFF.
  // The narrowed second byte after 0xE0, 0xF0 and 0xF4 excludes the same two cases.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!is_continuation(byte(i))) return 0;
  }
  return length;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of the path start at `at` (drive, slash or two backslashes), or 0.
std::size_t path_start_length(std::string_view line, std::size_t at) {
  const std::string_view rest = line.substr(at);
  if (rest.size() >= 3 && is_ascii_letter(rest[0]) && rest[1] == ':' && (rest[2] == '/' || rest[2] == '\\')) {
    return 3;
  }
  if (rest.starts_with('/')) return 1;
  if (rest.starts_with("\\\\")) return 2;
  return 0;
}

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

void append_two_digits(TextBuffer& out, unsigned value) {
  out.push(static_cast<char>('0' + value / 10 % 10));
  out.push(static_cast<char>('0' + value % 10));
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Division in C++ rounds towards zero; a negative inexact quotient needs one less, so that
  // second -1 falls on day -1 and not on day 0.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

void TextBuffer::append(std::string_view text) noexcept {
  const std::size_t room = capacity_ - size_;
  const std::size_t n = std::min(room, text.size());
  if (n < text.size()) overflowed_ = true;
  if (n > 0) std::memcpy(data_ + size_, text.data(), n);
  size_ += n;
}

void TextBuffer::append_decimal(std::uint64_t value) noexcept {
  char digits[20];
  std::size_t count = 0;
  // Runs at least once, so 0 is written as one digit; 20 places hold the largest 64-bit value. The
  // digits come out lowest first and are pushed in reverse.
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count > 0) push(digits[--count]);
}

void TextBuffer::shrink_to(std::size_t size) noexcept { size_ = std::min(size, size_); }

void append_json_string(TextBuffer& out, std::string_view text) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(text, i);
      if (length == 0) {
        // Only one byte is skipped, so the bytes that follow are examined afresh: a three-byte
        // sequence cut off after two bytes becomes two replacement characters.
        out.append(kReplacementCharacter);
        ++i;
      } else {
        out.append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push(kHex[c >> 4]);
          out.push(kHex[c & 0x0F]);
        } else {
          out.push(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push('"');
}

void append_path_redacted(TextBuffer& out, std::string_view line) noexcept {
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t start = path_start_length(line, i);
    // A path start counts only with at least one more character of the line after it.
    if (start == 0 || i + start >= line.size() || is_line_end(line[i + start])) {
      ++i;
      continue;
    }
    // The text before the path is copied, then the whole rest of the line goes, since a path may
    // contain blanks and has no certain end: "open /a/b failed" becomes "open [path omitted]".
    // Copying resumes at the line end, so later lines are kept and searched too.
    out.append(line.substr(copied, i - copied));
    out.append(kPathOmitted);
    std::size_t end = i + start;
    while (end < line.size() && !is_line_end(line[end])) ++end;
    copied = i = end;
  }
  out.append(line.substr(copied));
}

void append_rfc3339(TextBuffer& out, std::int64_t seconds, std::uint32_t nanoseconds) noexcept {
  // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z, the years RFC 3339 can write.
  constexpr std::int64_t kFirstSecond = -62'167'219'200;
  constexpr std::int64_t kLastSecond = 253'402'300'799;
  // Clamping moves the nanoseconds along to the same edge. It also keeps the year within 0 to
  // 9999, which the unsigned casts and the four digits below need.
  if (seconds < kFirstSecond) {
    seconds = kFirstSecond;
    nanoseconds = 0;
  } else if (seconds > kLastSecond) {
    seconds = kLastSecond;
    nanoseconds = 999'999'999;
  }
  const std::int64_t days = floor_div(seconds, 86'400);
  const std::int64_t in_day = seconds - days * 86'400;
  // Civil date from a day count (Howard Hinnant's days_from_civil, inverted).
  const std::int64_t z = days + 719'468;
  // An era is 400 years or 146,097 days, with years counted from March so that the leap day comes
  // last. Day 0 gives z 719,468, era 4, doe 135,080, yoe 369, doy 306 and mp 10, which is 1
  // January; January and February add one to the year, making 1970.
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const auto year = static_cast<unsigned>(yoe + era * 400 + (month <= 2 ? 1 : 0));

  append_two_digits(out, year / 100);
  append_two_digits(out, year % 100);
  out.push('-');
  append_two_digits(out, month);
  out.push('-');
  append_two_digits(out, day);
  out.push('T');
  append_two_digits(out, static_cast<unsigned>(in_day / 3'600));
  out.push(':');
  append_two_digits(out, static_cast<unsigned>(in_day / 60 % 60));
  out.push(':');
  append_two_digits(out, static_cast<unsigned>(in_day % 60));
  if (nanoseconds != 0) {
    char fraction[9];
    std::uint32_t rest = nanoseconds;
    for (int i = 8; i >= 0; --i) {
      fraction[i] = static_cast<char>('0' + rest % 10);
      rest /= 10;
    }
    // The fraction is not zero here, so the trimming stops in time: 120,000,000 is written as .12.
    std::size_t digits = 9;
    while (fraction[digits - 1] == '0') --digits;
    out.push('.');
    out.append(std::string_view(fraction, digits));
  }
  out.push('Z');
}

void append_location(TextBuffer& out, std::string_view source_path, std::uint64_t line) noexcept {
  const std::string_view name = last_path_component(source_path);
  const bool usable = !source_path.empty() && name.size() <= kLocationNameLimit && is_safe_token(name);
  out.append(usable ? name : std::string_view("unknown"));
  out.push(':');
  out.append_decimal(line);
}

}  // namespace vx::reports
