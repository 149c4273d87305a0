/*
 * Reads JSON as slices of the original text, so that a value of the wrong shape can be reported at
 * its line and column. A document comes from open, which checks the syntax of the whole text;
 * members and elements then cut a value into smaller slices, and string and u32 turn a slice into
 * a C++ value. Positions come from the distance between a slice's pointer and the start of the
 * text, so each slice passed in must point into that same buffer, which has to outlive the
 * document and its slices.
 */
#include "ai/strict_object.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace vx::ai {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() && is_space(text[at])) ++at;
  return at;
}

// The end of the string that starts at `at` (its opening quote), just after the closing quote.
std::size_t skip_string(std::string_view text, std::size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      // Steps over the escaped character, so the inner quote in "a\"b" does not end the string.
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return at;
}

// The end of the value that starts at `at`. The text has passed the strict reader already.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // One counter serves both bracket kinds because the strict reader has already matched them.
    // For [1,{"a":2}],3 the depth goes 1, 2, 1, 0 and the result is 11, just after the outer
    // bracket.
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        // Strings are passed whole, so brackets inside them never change the depth.
        at = skip_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return at + 1;
      }
      ++at;
    }
    return at;
  }
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') ++at;
  return at;
}

}  // namespace

std::expected<StrictDocument, json::ParseError> StrictDocument::open(std::string_view text) {
  // Only success or failure matters here; the parsed value is dropped and later calls work on the
  // text.
  if (auto parsed = json::parse_strict(text); !parsed) return std::unexpected(std::move(parsed).error());
  const std::size_t start = skip_space(text, 0);
  std::size_t end = text.size();
  while (end > start && is_space(text[end - 1])) --end;
  return StrictDocument(text, text.substr(start, end - start));
}

json::ParseError StrictDocument::error_at(const char* where, std::string message) const {
  const std::size_t at = std::min(static_cast<std::size_t>(where - text_.data()), text_.size());
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  // Counted as the strict reader counts: the column of the offending character, in characters.
  return json::ParseError{std::move(message), line, text::count_code_points(text_.substr(line_start, at - line_start)) + 1};
}

json::ParseError StrictDocument::error_at(std::string_view where, std::string message) const {
  return error_at(where.data(), std::move(message));
}

std::expected<std::vector<json::RawMember>, json::ParseError> StrictDocument::members(
    std::string_view value, std::span<const std::string_view> known, std::span<const std::string_view> required) const {
  if (value.empty() || value.front() != '{') return std::unexpected(error_at(value, "invalid type: expected an object"));
  auto members = json::parse_object_members(value);
  // The parser saw only this slice, so its own position is dropped and the error is placed at the
  // start of the value.
  if (!members) return std::unexpected(error_at(value, members.error().message));
  for (const json::RawMember& member : *members) {
    if (std::find(known.begin(), known.end(), member.key) != known.end()) continue;
    // Back from the value over ":" and white space to just after the key's closing quote.
    const char* at = member.raw_value.data();
    while (at > value.data() && (is_space(at[-1]) || at[-1] == ':')) --at;
    return std::unexpected(error_at(at, fmt::format("unknown field `{}`", member.key)));
  }
  // Unknown keys are reported before missing ones. The position assumes that the slice ends with
  // its closing brace, without white space after it.
  for (std::string_view key : required) {
    if (!find_member(*members, key)) {
      return std::unexpected(error_at(value.data() + value.size() - 1, fmt::format("missing field `{}`", key)));
    }
  }
  return std::move(*members);
}

std::expected<std::vector<std::string_view>, json::ParseError> StrictDocument::elements(std::string_view value) const {
  if (value.empty() || value.front() != '[') return std::unexpected(error_at(value, "invalid type: expected a sequence"));
  std::vector<std::string_view> out;
  // Starts after the opening bracket; an empty array goes straight past the loop and gives an
  // empty vector.
  std::size_t at = skip_space(value, 1);
  while (at < value.size() && value[at] != ']') {
    const std::size_t end = skip_value(value, at);
    out.push_back(value.substr(at, end - at));
    at = skip_space(value, end);
    if (at < value.size() && value[at] == ',') at = skip_space(value, at + 1);
  }
  return out;
}

std::expected<std::string, json::ParseError> StrictDocument::string(std::string_view value) const {
  auto parsed = json::parse_strict(value);
  if (!parsed || !parsed->is_string()) return std::unexpected(error_at(value, "invalid type: expected a string"));
  return parsed->get<std::string>();
}

std::expected<std::uint32_t, json::ParseError> StrictDocument::u32(std::string_view value) const {
  auto parsed = json::parse_strict(value);
  // Negative numbers and fractions such as 1.0 are not unsigned and are refused; 4294967295 passes
  // and 4294967296 does not.
  if (!parsed || !parsed->is_number_unsigned() || parsed->get<std::uint64_t>() > 0xFFFF'FFFFu) {
    return std::unexpected(error_at(value, "invalid type: expected u32"));
  }
  return static_cast<std::uint32_t>(parsed->get<std::uint64_t>());
}

const json::RawMember* find_member(const std::vector<json::RawMember>& members, std::string_view key) {
  for (const json::RawMember& member : members) {
    // The pointer refers into the caller's vector and is valid only while that vector is
    // unchanged.
    if (member.key == key) return &member;
  }
  return nullptr;
}

}  // namespace vx::ai
