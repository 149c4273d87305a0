/*
 * Decodes and encodes UTF-8 by hand and builds the scanning helpers on that. decode_at judges
 * whether bytes are valid; counting, validation, repair and trimming step by the length it
 * returns, which is at least 1, so their loops end for any input. append_utf8 is the way back from
 * code points to bytes. The ASCII helpers compare bytes directly and decode nothing.
 */
#include "common/unicode.hpp"

#include <algorithm>

// The UTF-8 and ASCII helpers that need no Unicode library: the console client links only these.
namespace vx::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// 0 marks a byte that cannot begin a sequence: the continuation bytes 0x80 to 0xBF, 0xC0 and 0xC1
// (they could only start overlong forms), and 0xF5 upwards, which would lie past U+10FFFF.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

// The offset must be less than the text's size, since the lead byte is read unchecked.
Decoded decode_at(std::string_view text, std::size_t offset) {
  const auto lead = static_cast<unsigned char>(text[offset]);
  const std::size_t len = sequence_length(lead);
  // A sequence cut off by the end of the text also counts as one bad byte, so the bytes after it
  // are examined on their own.
  if (len == 0 || offset + len > text.size()) return {kReplacement, 1};
  if (len == 1) return {lead, 1};
  // The shift leaves the lead byte's payload bits. For E2 82 AC, len is 3 and the mask 0x0F gives
  // 2; the next bytes make it 0x82 and then 0x20AC.
  char32_t cp = lead & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[offset + i]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {kReplacement, 1};
  }
  return {cp, len};
}

Decoded decode_before(std::string_view text, std::size_t offset) {
  std::size_t start = offset - 1;
  // A sequence has at most four bytes, so the search for its lead byte goes back no further than
  // that.
  const std::size_t floor = offset >= 4 ? offset - 4 : 0;
  while (start > floor && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  const Decoded d = decode_at(text, start);
  // The sequence found has to end exactly at the offset. With "a" and a stray 0x80 before offset
  // 2, the search stops at "a", which ends at 1, so the stray byte is reported as a replacement.
  if (start + d.length == offset) return d;
  return {kReplacement, 1};
}

void append_utf8(std::string& out, char32_t cp) {
  // The ranges pick the shortest form. U+00E9 takes the second branch and becomes C3 A9.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  // No code point takes less than one byte, so this is enough for the whole result.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    out.push_back(d.code_point);
    i += d.length;
  }
  return out;
}

std::string from_code_points(const std::vector<char32_t>& points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) append_utf8(out, c);
  return out;
}

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_at(text, i).length) ++n;
  return n;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // A real U+FFFD takes three bytes; a one-byte replacement marks an invalid sequence.
    if (d.code_point == kReplacement && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first estimate: one invalid byte grows into the three bytes of U+FFFD.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    append_utf8(out, d.code_point);
    i += d.length;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up stay as they are, so multi-byte sequences survive.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_whitespace(char32_t c) {
  // The White_Space property: a short fixed list, kept here so the console client needs no
  // Unicode library for it.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just outside the range and is not white space.
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const Decoded d = decode_at(text, start);
    if (!is_whitespace(d.code_point)) break;
    start += d.length;
  }
  std::size_t end = text.size();
  // Text of white space alone has start at its end already, so this loop is skipped and the result
  // is empty. The result is a view into the caller's text.
  while (end > start) {
    const Decoded d = decode_before(text, end);
    if (!is_whitespace(d.code_point)) break;
    end -= d.length;
  }
  return text.substr(start, end - start);
}

}  // namespace vx::text
