/*
 * Checks strict JSON parsing, the two writers and the readers that turn parsed values into typed
 * fields. Text goes through parse_strict into a value, which RecordReader then opens as a record
 * and the to_ functions convert, each step returning an error instead of a result when the input
 * doesn't fit. Raw member splitting works on the text itself.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::json {
namespace {

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
    std::size_t line, column;
  };
  // Columns count characters from 1, not bytes: é takes two bytes, yet the control character after
  // it is at column 3. The position is where parsing could not go on, so the duplicate key is
  // reported at 13, the colon after it, and tru at 11, where its e is missing.
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "duplicate field `a`", 1, 13},
      {"{\n  \"b\": tru\n}", "expected ident", 2, 11},
      {"[1, 2] x", "trailing characters", 1, 8},
      {"{\"a\": 1,}", "trailing comma", 1, 9},
      {"", "EOF while parsing a value", 1, 1},
      {"\"é\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
      {"01", "invalid number", 1, 2},
      {"\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
      {"\"\xff\"", "invalid unicode code point", 1, 2},
  };
  for (const Case& c : cases) {
    auto r = parse_strict(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
  EXPECT_EQ(parse_strict("{\"a\":{\"a\":1}}")->dump(), R"({"a":{"a":1}})");  // same key, different objects
  std::string deep(200, '[');
  // The brackets are never closed either, but the depth limit is reached before the end of the
  // text.
  EXPECT_EQ(parse_strict(deep).error().message, "recursion limit exceeded");
}

TEST(JsonParse, NumbersAndEscapes) {
  auto v = parse_strict(R"([18446744073709551615, -9223372036854775808, 1.5e3, 1e400, "\ud83d\ude00\n"])");
  ASSERT_FALSE(v.has_value());  // 1e400 does not fit a double
  v = parse_strict(R"([18446744073709551615, -9223372036854775808, 1.5e3, 0.1, "\ud83d\ude00\n", 18446744073709551616])");
  ASSERT_TRUE(v.has_value()) << v.error().describe();
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer());
  EXPECT_EQ((*v)[2].get<double>(), 1500.0);
  EXPECT_EQ((*v)[4].get<std::string>(), "😀\n");
  // 18446744073709551616 is one more than the largest 64-bit unsigned value, so it becomes a
  // floating-point number instead of failing.
  EXPECT_TRUE((*v)[5].is_number_float());
}

TEST(JsonWrite, PrettyLayoutKeepsOrder) {
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array();
  // A list of pairs that each begin with a string becomes an object, not an array.
  v["m"] = {{"x", 0.1}, {"y", nullptr}};
  v["e"] = Value::object();
  // Members keep the order they were added in, z before a, and empty containers stay on one line.
  EXPECT_EQ(write_pretty(v),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"x\": 0.1,\n    \"y\": null\n  },\n  \"e\": {}\n}");
  EXPECT_EQ(write_compact(v), R"({"z":1,"a":[],"m":{"x":0.1,"y":null},"e":{}})");
}

TEST(JsonRecord, ObjectAndArrayFormsWithExactTypes) {
  // The order matters: in the array form, the position of a key here is the position of its value.
  constexpr std::string_view keys[] = {"name", "count", "on"};
  auto obj = parse_strict(R"({"count": 3, "extra": [1], "name": "x"})");
  auto r = RecordReader::open(*obj, "struct Thing", keys);
  ASSERT_TRUE(r.has_value());
  // An absent key gives null from find but an error from require. The unlisted field extra is
  // ignored.
  EXPECT_EQ(r->find("on"), nullptr);
  EXPECT_EQ(*to_u32(**r->require("count"), "count"), 3u);
  EXPECT_EQ(r->require("on").error(), "missing field `on`");

  auto arr = parse_strict(R"(["x", 3])");
  auto ra = RecordReader::open(*arr, "struct Thing", keys);
  EXPECT_EQ(*to_string(*ra->find("name"), "name"), "x");
  // An array may stop short of the keys, as above, but four values for three keys are refused.
  EXPECT_FALSE(RecordReader::open(*parse_strict(R"(["x", 3, true, 4])"), "struct Thing", keys).has_value());
  EXPECT_EQ(RecordReader::open(*parse_strict("5"), "struct Thing", keys).error(),
            "invalid type: integer, expected struct Thing");

  EXPECT_FALSE(to_u32(*parse_strict("-1"), "n").has_value());
  EXPECT_FALSE(to_u32(*parse_strict("2.5"), "n").has_value());
  // 4294967296 is 2 to the power 32, one past the largest value that fits.
  EXPECT_FALSE(to_u32(*parse_strict("4294967296"), "n").has_value());
  constexpr std::string_view themes[] = {"fog", "slate"};
  EXPECT_EQ(to_enum(*parse_strict("\"Fog\""), "theme", themes).error(),
            "unknown variant `Fog` for `theme`, expected `fog` or `slate`");
  // The result is the index in the list, so slate gives 1. Matching is case-sensitive.
  EXPECT_EQ(*to_enum(*parse_strict("\"slate\""), "theme", themes), 1u);
}

TEST(JsonRecord, RawMembersKeepDuplicatesAndText) {
  // Unlike parse_strict, this keeps both members named a, in order, with the spacing inside their
  // values untouched.
  auto m = parse_object_members(" {\"a\": [1, 2], \"a\": {\"b\": \"c\"}} \n");
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].raw_value, "[1, 2]");
  EXPECT_EQ((*m)[1].raw_value, "{\"b\": \"c\"}");
  EXPECT_FALSE(parse_object_members("[]").has_value());
}

}  // namespace
}  // namespace vx::json
