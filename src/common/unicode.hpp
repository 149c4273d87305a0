#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 and Unicode helpers. Character classes follow the Unicode properties
// (Alphabetic, Numeric = general categories Nd/Nl/No, White_Space, Uppercase, Lowercase).
namespace vx::text {

// One decoded code point and the number of bytes it took; invalid bytes decode as
// U+FFFD with length 1 so that a scan always advances.
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
Decoded decode_at(std::string_view text, std::size_t offset);
// The code point that ends just before `offset` (offset > 0).
Decoded decode_before(std::string_view text, std::size_t offset);

void append_utf8(std::string& out, char32_t code_point);
std::string encode_utf8(char32_t code_point);
std::vector<char32_t> code_points(std::string_view text);
std::string from_code_points(const std::vector<char32_t>& points);
std::size_t count_code_points(std::string_view text);

bool is_valid_utf8(std::string_view text);
// Invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Full Unicode case mapping (one code point may become several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Every byte below 0x80.
bool is_ascii(std::string_view text);
std::string ascii_lower(std::string_view text);
bool equals_ascii_ci(std::string_view a, std::string_view b);

bool is_alphabetic(char32_t c);
bool is_numeric(char32_t c);
// ASCII letter or digit, or any character that is alphabetic or numeric.
bool is_alphanumeric(char32_t c);
bool is_whitespace(char32_t c);
bool is_uppercase(char32_t c);
bool is_lowercase(char32_t c);
// General category P* (connector, dash, open, close, initial, final, other punctuation).
bool is_punctuation(char32_t c);
bool is_control(char32_t c);

std::string normalize_nfc(std::string_view text);
std::string normalize_nfkc(std::string_view text);
std::string normalize_nfd(std::string_view text);
std::string normalize_nfkd(std::string_view text);
// The byte offset after each extended grapheme cluster, in order (the last is the text's size).
std::vector<std::size_t> grapheme_ends(std::string_view text);

// Leading and trailing Unicode white space removed.
std::string_view trim(std::string_view text);

}  // namespace vx::text
