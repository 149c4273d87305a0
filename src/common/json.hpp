#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.hpp"

// Strict JSON reading and the store's writers. Values are nlohmann::ordered_json so that
// records keep their declaration order when written.
namespace vx::json {

using Value = nlohmann::ordered_json;

// A reading error with the position of the offending character (line and column from 1,
// columns counted in characters).
struct ParseError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string describe() const;
};

// One JSON value with nothing but white space around it. Stricter than the JSON grammar
// requires in one way: a key given twice in one object is an error ("duplicate field `k`").
// Strings must be valid UTF-8; nesting deeper than 128 levels is refused.
std::expected<Value, ParseError> parse_strict(std::string_view text);

// One member of an object as it stands in the text: its key and the exact text of its value.
struct RawMember {
  std::string key;
  std::string_view raw_value;
};
// The members of the one object the text must be, in file order, duplicates kept.
std::expected<std::vector<RawMember>, ParseError> parse_object_members(std::string_view text);

// The data files' layout: two spaces per level, one member or element per line, ": " between key
// and value, "[]" and "{}" for empty containers, shortest round-trip numbers, no final newline.
std::string write_pretty(const Value& value);
// One line without spaces (protocol lines, the diagnostics log, snapshots).
std::string write_compact(const Value& value);

// Reading typed records from a parsed value, with the rules every record of the system shares:
// members are matched by exact key; unknown keys are skipped; a record may also be given as an
// array of its field values in declaration order (missing trailing ones are absent, an extra
// element is an error). Error texts name the field and what was expected.
class RecordReader {
 public:
  // `keys` in declaration order. `record` names the record in errors ("struct Settings").
  [[nodiscard]] static Result<RecordReader> open(const Value& value, std::string_view record,
                                                 std::span<const std::string_view> keys,
                                                 bool allow_array_form = true);

  // The member's value, or nullptr when it did not occur.
  const Value* find(std::string_view key) const;
  // The member's value, or "missing field `key`".
  [[nodiscard]] Result<const Value*> require(std::string_view key) const;

 private:
  RecordReader() = default;
  std::vector<std::pair<std::string_view, const Value*>> members_;
};

// Exact-type conversions; `field` is named in the error text.
[[nodiscard]] Result<bool> to_bool(const Value& v, std::string_view field);
[[nodiscard]] Result<std::uint32_t> to_u32(const Value& v, std::string_view field);
[[nodiscard]] Result<std::uint64_t> to_u64(const Value& v, std::string_view field);
[[nodiscard]] Result<std::int64_t> to_i64(const Value& v, std::string_view field);
// Any JSON number.
[[nodiscard]] Result<double> to_f64(const Value& v, std::string_view field);
[[nodiscard]] Result<std::string> to_string(const Value& v, std::string_view field);
// null gives nullopt.
[[nodiscard]] Result<std::optional<std::string>> to_optional_string(const Value& v, std::string_view field);
[[nodiscard]] Result<std::vector<std::string>> to_string_list(const Value& v, std::string_view field);
// A JSON array of the texts, in order.
Value string_list_value(const std::vector<std::string>& texts);
[[nodiscard]] Result<std::map<std::string, std::string>> to_string_map(const Value& v, std::string_view field);
// The index of the value's text in `texts` (exact, case-sensitive), or an error listing them.
[[nodiscard]] Result<std::size_t> to_enum(const Value& v, std::string_view field,
                                          std::span<const std::string_view> texts);

}  // namespace vx::json
