/*
 * Checks the text side of the CLI protocol with no socket involved: request lines are parsed and
 * written, reply lines are encoded and read back, and a user name is cut down to portable
 * characters. The tests share no state and can run in any order. Written lines are compared as
 * exact bytes, so member order, spacing and the closing newline are part of what is fixed here.
 * For refused requests only the start of the error text is compared.
 */
#include "cli_server/protocol.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace vx::cli_server {
namespace {

// Characters outside the kept set are dropped, not replaced: the space in `build agent.01`
// vanishes, and both UTF-8 bytes of `ö` go, which leaves `Jrg_M-1`. When nothing remains, or no
// name was given, the result is `user`. Seventy letters come back as 64.
TEST(CliProtocolTest, UserPartKeepsOnlyPortableCharacters) {
  struct Case {
    std::optional<std::string_view> name;
    std::string expected;
  };
  const std::string seventy(70, 'a');
  const Case cases[] = {
      {"build agent.01", "buildagent.01"},
      {"\xd0\x98\xd0\xb2\xd0\xb0\xd0\xbd", "user"},  // Cyrillic only
      {std::nullopt, "user"},
      {"", "user"},
      {"J\xc3\xb6rg_M-1", "Jrg_M-1"},
      {seventy, std::string(64, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(cli_user_part(c.name), c.expected) << c.expected;
}

TEST(CliProtocolTest, RequestLinesThatAreRefused) {
  struct Case {
    std::string_view line;
    std::string_view error_start;
  };
  // The first record is 13 characters long and closes without a `command`, hence column 13.
  const Case cases[] = {
      // The whole record is read before the version is compared.
      {R"({"version":2})" "\n", "missing field `command` at line 1 column 13"},
      {R"({"version":1,"command":"ping"}{"version":1,"command":"ping"})" "\n", "trailing characters at line 1"},
      {"", "EOF while parsing"},
      {"\n", "EOF while parsing"},
      {R"({"version":-1,"command":"ping"})", "invalid value for `version`: integer `-1`, expected u32"},
      {R"({"version":1.5,"command":"ping"})", "invalid type for `version`: floating point"},
      {R"({"version":1,"version":1,"command":"ping"})", "duplicate field `version`"},
      {R"({"version":1,"command":"ping","detach":null})", "invalid type for `detach`: null"},
      {R"({"version":1,"command":5})", "invalid type for `command`: integer"},
      {R"([1,"ping"])", "invalid type: sequence, expected struct CliRequest"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_cli_request(c.line);
    // Ends the test if the line was accepted, because `error()` may only be read from a failure.
    ASSERT_FALSE(parsed) << c.line;
    EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << c.line << " -> " << parsed.error();
  }
}

TEST(CliProtocolTest, RequestDefaultsAndIgnoredMembers) {
  // Spaces and a carriage return around the record are allowed, and the unknown `extra` is
  // skipped. Version 2 parses without complaint: comparing versions is left to the code that
  // answers the request.
  auto bare = parse_cli_request(" {\"command\":\"ping\",\"version\":2,\"extra\":[1]} \r\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->version, 2u);
  EXPECT_EQ(bare->command, "ping");
  EXPECT_EQ(bare->args, nullptr);
  EXPECT_FALSE(bare->detach);

  auto full = parse_cli_request(R"({"version":1,"command":"show_page","args":{"page":"setup"},"detach":true})");
  ASSERT_TRUE(full) << full.error();
  ASSERT_NE(full->args, nullptr);
  EXPECT_EQ(json::write_compact(*full->args), R"({"page":"setup"})");
  EXPECT_TRUE(full->detach);
}

TEST(CliProtocolTest, RequestLineOrderAndSortedArguments) {
  CliRequest request;
  request.command = "invoke_me";
  request.args = std::make_shared<const json::Value>(json::parse_strict(R"({"b":1,"B":{"z":1,"a":2},"a":[{"y":0,"x":0}]})").value());
  request.detach = true;
  // The four fields keep a fixed order, while members inside `args` are sorted at each depth, also
  // within arrays: `{"y":0,"x":0}` becomes `{"x":0,"y":0}`. The version was never set above, so
  // the 1 is the default of `CliRequest`.
  EXPECT_EQ(write_cli_request(request),
            R"({"version":1,"command":"invoke_me","args":{"B":{"a":2,"z":1},"a":[{"x":0,"y":0}],"b":1},"detach":true})"
            "\n");
  request.args = nullptr;
  request.detach = false;
  EXPECT_EQ(write_cli_request(request), R"({"version":1,"command":"invoke_me","args":null,"detach":false})" "\n");
}

TEST(CliProtocolTest, ReplyLines) {
  EXPECT_EQ(encode_cli_response(json::Value()), R"({"ok":true,"result":null})" "\n");
  EXPECT_EQ(encode_cli_response(json::parse_strict(R"({"version":"0.28.8","protocol":1,"pid":7})").value()),
            R"({"ok":true,"result":{"pid":7,"protocol":1,"version":"0.28.8"}})" "\n");
  EXPECT_EQ(encode_cli_response(fail("Choose a settings page.")), R"({"ok":false,"error":"Choose a settings page."})" "\n");
  // Text that is not UTF-8 cannot be encoded; the fixed line takes its place.
  const std::string fixed = encode_cli_response(json::Value(std::string("bad \xff byte")));
  EXPECT_EQ(fixed, R"({"ok":false,"error":"Cannot encode the reply."})" "\n");
  // The 47 characters of the fixed record and its newline.
  EXPECT_EQ(fixed.size(), 48u);
}

TEST(CliProtocolTest, ReadingReplies) {
  auto no_result = read_cli_response(R"({"ok":true})" "\n");
  ASSERT_TRUE(no_result);
  EXPECT_TRUE(no_result->ok);
  // A reply without `result` gives a null pointer, so callers must test it before they dereference
  // it.
  EXPECT_EQ(no_result->result, nullptr);

  auto no_error = read_cli_response(R"({"ok":false,"error":null,"other":1})");
  ASSERT_TRUE(no_error);
  EXPECT_FALSE(no_error->ok);
  EXPECT_FALSE(no_error->error.has_value());

  auto with_result = read_cli_response(R"({"result":[1],"ok":true})");
  ASSERT_TRUE(with_result);
  EXPECT_EQ(json::write_compact(*with_result->result), "[1]");

  // In turn: `ok` missing, `ok` given twice, `ok` not a boolean, `error` not a string, no object
  // at all, and a record cut short.
  for (std::string_view bad : {R"({"result":1})", R"({"ok":true,"ok":true})", R"({"ok":"yes"})", R"({"ok":false,"error":3})",
                               "[true]", "{"}) {
    EXPECT_FALSE(read_cli_response(bad)) << bad;
  }
}

TEST(CliProtocolTest, SortedMembersUseByteOrder) {
  // Byte order puts capitals before small letters, `a` before the longer `activeMeetingId`, and
  // `é` last because its UTF-8 form starts above the ASCII range.
  auto value = json::parse_strict(R"({"cli":1,"activeMeetingId":2,"B":3,"a":4,"\u00e9":5,"Z":{"y":1,"x":2}})").value();
  EXPECT_EQ(json::write_compact(sorted_members(value)), R"({"B":3,"Z":{"x":2,"y":1},"a":4,"activeMeetingId":2,"cli":1,"é":5})");
}

}  // namespace
}  // namespace vx::cli_server
