#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// Reading the AI data files by their exact shape: a key that the record does not know, a missing
// key or a value of the wrong type is an error at its place in the file, as a syntax error is.
namespace vx::ai {

class StrictDocument {
 public:
  // Checks the whole text's syntax (duplicate keys included) once.
  [[nodiscard]] static std::expected<StrictDocument, json::ParseError> open(std::string_view text);

  // The whole document's value text, without the white space around it.
  std::string_view root() const { return root_; }
  // The members of the object `value` (a part of the document) in file order. A key outside
  // `known` is refused just after the key; a key of `required` that is missing, at the closing brace.
  [[nodiscard]] std::expected<std::vector<json::RawMember>, json::ParseError> members(
      std::string_view value, std::span<const std::string_view> known,
      std::span<const std::string_view> required) const;
  // The element texts of the array `value`.
  [[nodiscard]] std::expected<std::vector<std::string_view>, json::ParseError> elements(std::string_view value) const;
  // The text of a string value, or an error at the value.
  [[nodiscard]] std::expected<std::string, json::ParseError> string(std::string_view value) const;
  // The value as an unsigned 32-bit number, or an error at the value.
  [[nodiscard]] std::expected<std::uint32_t, json::ParseError> u32(std::string_view value) const;

  // An error at the first character of `where` (a part of the document).
  json::ParseError error_at(std::string_view where, std::string message) const;
  json::ParseError error_at(const char* where, std::string message) const;

 private:
  explicit StrictDocument(std::string_view text, std::string_view root) : text_(text), root_(root) {}
  std::string_view text_;
  std::string_view root_;
};

// The value of the member named `key`, if it occurred.
const json::RawMember* find_member(const std::vector<json::RawMember>& members, std::string_view key);

}  // namespace vx::ai
