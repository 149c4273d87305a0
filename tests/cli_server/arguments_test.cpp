/*
 * Checks the decoders that each pull one named argument out of a parsed JSON value and return
 * either a typed value or an error text. Cases are JSON literals: args parses one, a decoder reads
 * it, and the outcome is compared with a value, a full error or the start of one. The error
 * wording is part of what is checked, so rewording a message in a decoder can break these tests.
 */
#include "cli_server/arguments.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vx::cli_server {
namespace {

json::Value args(std::string_view text) { return json::parse_strict(text).value(); }

// The error, or "" when the read succeeded.
template <typename T>
std::string error_of(const Result<T>& result) {
  return result ? std::string() : result.error();
}

TEST(CliArgumentsTest, RequiredAndOptionalScalars) {
  struct Case {
    const char* args;
    std::string_view expected_error;  // "" = accepted
  };
  // An absent key, an explicit null, a key in the wrong case and a root that is not an object all
  // read as null and give one message, while an empty string is accepted as text.
  const Case text_cases[] = {
      {R"({"id":"abc"})", ""},
      {R"({"id":""})", ""},
      {R"({"id":5})", "Argument `id`: invalid type for `id`: integer, expected a string"},
      {R"({"id":null})", "Argument `id`: invalid type for `id`: null, expected a string"},
      {R"({})", "Argument `id`: invalid type for `id`: null, expected a string"},
      {R"(["abc"])", "Argument `id`: invalid type for `id`: null, expected a string"},
      {R"("id")", "Argument `id`: invalid type for `id`: null, expected a string"},
      {R"({"ID":"abc"})", "Argument `id`: invalid type for `id`: null, expected a string"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(error_of(decode_string_argument(args(c.args), "id")), c.expected_error) << c.args;

  // Nothing is converted: the text "true" and the number 1 are both refused as booleans.
  const Case bool_cases[] = {
      {R"({"confirmed":true})", ""},
      {R"({"confirmed":"true"})", "Argument `confirmed`: invalid type for `confirmed`: string, expected a boolean"},
      {R"({"confirmed":1})", "Argument `confirmed`: invalid type for `confirmed`: integer, expected a boolean"},
  };
  for (const auto& c : bool_cases) {
    EXPECT_EQ(error_of(decode_bool_argument(args(c.args), "confirmed")), c.expected_error) << c.args;
  }

  // For optional arguments null, a missing key and a null root mean nullopt, but "" and false stay
  // present values. The leniency covers absence only: a wrong type such as 1 or 0 still fails.
  EXPECT_EQ(decode_optional_string_argument(args(R"({"title":null})"), "title").value(), std::nullopt);
  EXPECT_EQ(decode_optional_string_argument(args("null"), "title").value(), std::nullopt);
  EXPECT_EQ(decode_optional_string_argument(args(R"({"title":""})"), "title").value(), std::optional<std::string>(""));
  EXPECT_FALSE(decode_optional_string_argument(args(R"({"title":1})"), "title"));
  EXPECT_EQ(decode_optional_bool_argument(args(R"({"focus":false})"), "focus").value(), std::optional<bool>(false));
  EXPECT_EQ(decode_optional_bool_argument(args(R"({})"), "focus").value(), std::nullopt);
  EXPECT_FALSE(decode_optional_bool_argument(args(R"({"focus":0})"), "focus"));
}

TEST(CliArgumentsTest, Counts) {
  EXPECT_EQ(decode_session_id_argument(args(R"({"resultSessionId":0})")).value(), 0u);
  // This is 2^64 - 1, the largest u64. A double would round it to 2^64, so the digits must be read
  // as an integer.
  EXPECT_EQ(decode_session_id_argument(args(R"({"resultSessionId":18446744073709551615})")).value(),
            18446744073709551615u);
  for (const char* bad : {R"({"resultSessionId":7.5})", R"({"resultSessionId":-1})", R"({"resultSessionId":"7"})", "{}"}) {
    auto decoded = decode_session_id_argument(args(bad));
    ASSERT_FALSE(decoded) << bad;
    EXPECT_TRUE(decoded.error().starts_with("Argument `resultSessionId`: ")) << decoded.error();
  }
  // Unlike decode_session_id_argument, which refuses {} above, this reader turns it into nullopt.
  EXPECT_EQ(decode_result_session_id(args("{}")).value(), std::nullopt);
  EXPECT_EQ(decode_limit_argument(args(R"({"limit":null})")).value(), std::nullopt);
  // Zero is a limit that was given, so it must not collapse into nullopt.
  EXPECT_EQ(decode_limit_argument(args(R"({"limit":0})")).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(error_of(decode_limit_argument(args(R"({"limit":-3})"))),
            "Argument `limit`: invalid value for `limit`: integer `-3`, expected u64");
}

TEST(CliArgumentsTest, ListsAndNamedValues) {
  EXPECT_TRUE(decode_ids_argument(args(R"({"ids":[]})")).value().empty());
  EXPECT_EQ(decode_ids_argument(args(R"({"ids":["a","b"]})")).value(), (std::vector<std::string>{"a", "b"}));
  // One wrong element, here the 2, fails the whole list; no partial list comes back.
  EXPECT_TRUE(error_of(decode_ids_argument(args(R"({"ids":["a",2]})"))).starts_with("Argument `ids`: "));

  // Variant names match by exact case: balanced is read, Balanced is refused with the accepted
  // names listed.
  EXPECT_EQ(decode_profile_argument(args(R"({"profile":"balanced"})")).value(), store::SetupProfile::Balanced);
  EXPECT_EQ(decode_profile_argument(args(R"({"profile":"custom"})")).value(), store::SetupProfile::Custom);
  EXPECT_EQ(error_of(decode_profile_argument(args(R"({"profile":"Balanced"})"))),
            "Argument `profile`: unknown variant `Balanced` for `profile`, expected `accurate`, `balanced`, `light` or "
            "`custom`");

  EXPECT_EQ(decode_preset_argument(args(R"({"preset":"formattedTranscript"})")).value(),
            meetings::NotesPreset::formatted_transcript);
  EXPECT_TRUE(error_of(decode_preset_argument(args(R"({"preset":"formatted-transcript"})"))).starts_with("Argument `preset`: "));
}

TEST(CliArgumentsTest, SettingsRecord) {
  auto settings = decode_settings_argument(args(R"({"settings":{"autoPaste":false,"theme":"slate","unknownKey":1}})"));
  ASSERT_TRUE(settings) << settings.error();
  EXPECT_FALSE(settings->autoPaste);
  EXPECT_EQ(settings->theme, store::Theme::Slate);
  // A key left out of the record takes its value from default_settings, and unknownKey is ignored
  // rather than refused.
  EXPECT_EQ(settings->asrModel, store::default_settings().asrModel);

  // A missing record is an error, not a record made wholly of defaults.
  EXPECT_EQ(error_of(decode_settings_argument(args("{}"))), "Argument `settings`: invalid type: null, expected struct Settings");
  EXPECT_TRUE(error_of(decode_settings_argument(args(R"({"settings":{"autoPaste":"no"}})")))
                  .starts_with("Argument `settings`: "));
}

}  // namespace
}  // namespace vx::cli_server
