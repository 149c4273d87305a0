/*
 * Checks how command arguments are read from a JSON payload under a list of rules, for calls from
 * the pages and from the console. A large table runs one rule at a time through both channels and
 * compares the complete error text, with an empty string standing for success. The other tests
 * read several arguments together, to fix the order of reading and the types of the stored values,
 * and read a whole settings record with its defaults. Rules decide what is read and in which
 * order; the order of keys in the payload does not matter.
 */
#include "commands/arguments.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "meetings/transcript.hpp"
#include "store/settings.hpp"

namespace vx::commands {
namespace {

using K = ArgumentKind;

// For payloads known to be valid JSON; a broken one throws from `value()` and fails the test.
json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

// The failure of reading one argument of `kind` under `key` from `payload`, or "" when it was read.
std::string failure(Channel channel, ArgumentKind kind, std::string_view key, std::string_view payload) {
  // A list of one rule, so the error can only concern this key.
  const ArgumentRule rule{key, kind};
  // The command name is merely text for the message: the page's errors repeat it, the console's do
  // not.
  auto read = read_arguments(channel, "get_meeting", std::span(&rule, 1), parse(payload));
  return read ? std::string() : read.error();
}

// Both channels share the readers' messages; only the fixed words in front and the meaning of a
// missing or null key differ.
TEST(CommandArguments, ChannelsWordTheSameReaderMessages) {
  // Both expected texts leave out the words that are the same for a channel; the loop below puts
  // them back.
  struct Case {
    ArgumentKind kind;
    const char* key;
    const char* payload;
    std::string_view page;     // after "invalid args `KEY` for command `get_meeting`: "; "" = read
    std::string_view console;  // after "Argument `KEY`: "; "" = read
  };
  // With a required key missing, the page says so, while the console reads it as null and reports
  // the wrong type. A payload that is an array or a string counts as one without the key, and `ID`
  // does not match `id`. Optional kinds take a missing key or null, but still refuse a wrong type.
  // For counts, -1 is a wrong value and 1.5 a wrong type, while 18446744073709551615, the largest
  // 64-bit number, is read. Extra members in the list records are skipped.
  const Case cases[] = {
      {K::text, "id", R"({"id":"abc"})", "", ""},
      {K::text, "id", R"({"id":""})", "", ""},
      {K::text, "id", R"({"id":5})", "invalid type: integer `5`, expected a string", "invalid type: integer `5`, expected a string"},
      {K::text, "id", R"({"id":null})", "invalid type: null, expected a string", "invalid type: null, expected a string"},
      {K::text, "id", "{}", "command get_meeting missing required key id", "invalid type: null, expected a string"},
      {K::text, "id", R"(["abc"])", "command get_meeting missing required key id", "invalid type: null, expected a string"},
      {K::text, "id", R"("id")", "command get_meeting missing required key id", "invalid type: null, expected a string"},
      {K::text, "id", R"({"ID":"abc"})", "command get_meeting missing required key id", "invalid type: null, expected a string"},
      {K::boolean, "confirmed", R"({"confirmed":true})", "", ""},
      {K::boolean, "confirmed", R"({"confirmed":"true"})", "invalid type: string \"true\", expected a boolean",
       "invalid type: string \"true\", expected a boolean"},
      {K::boolean, "confirmed", R"({"confirmed":1})", "invalid type: integer `1`, expected a boolean",
       "invalid type: integer `1`, expected a boolean"},
      {K::count, "limit", R"({"limit":0})", "", ""},
      {K::count, "limit", R"({"limit":18446744073709551615})", "", ""},
      {K::count, "limit", R"({"limit":-1})", "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
      {K::count, "limit", R"({"limit":1.5})", "invalid type: floating point `1.5`, expected u64",
       "invalid type: floating point `1.5`, expected u64"},
      {K::count, "limit", R"({"limit":"7"})", "invalid type: string \"7\", expected u64", "invalid type: string \"7\", expected u64"},
      {K::optional_text, "model", R"({"model":null})", "", ""},
      {K::optional_text, "model", "{}", "", ""},
      {K::optional_text, "model", R"({"model":1})", "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {K::optional_boolean, "focus", R"({"focus":0})", "invalid type: integer `0`, expected a boolean",
       "invalid type: integer `0`, expected a boolean"},
      {K::optional_count, "resultSessionId", R"({"resultSessionId":-2})", "invalid value: integer `-2`, expected u64",
       "invalid value: integer `-2`, expected u64"},
      {K::texts, "ids", R"({"ids":[]})", "", ""},
      {K::texts, "ids", R"({"ids":["a",2]})", "invalid type: integer `2`, expected a string",
       "invalid type: integer `2`, expected a string"},
      {K::texts, "ids", R"({"ids":"a"})", "invalid type: string \"a\", expected a sequence",
       "invalid type: string \"a\", expected a sequence"},
      {K::setup_profile, "profile", R"({"profile":"balanced"})", "", ""},
      {K::setup_profile, "profile", R"({"profile":"Balanced"})",
       "unknown variant `Balanced`, expected one of `accurate`, `balanced`, `light`, `custom`",
       "unknown variant `Balanced`, expected one of `accurate`, `balanced`, `light`, `custom`"},
      // The pages may also name a value as the single key of an object; the console names it by text.
      {K::setup_profile, "profile", R"({"profile":{"light":null}})", "", "invalid type: map, expected enum SetupProfile"},
      {K::setup_profile, "profile", R"({"profile":{"light":true}})", "invalid type: boolean `true`, expected unit variant",
       "invalid type: map, expected enum SetupProfile"},
      {K::setup_profile, "profile", R"({"profile":{"light":null,"custom":null}})",
       "invalid value: map, expected map with a single key", "invalid type: map, expected enum SetupProfile"},
      {K::notes_preset, "preset", R"({"preset":{"formattedTranscript":null}})", "", ""},
      {K::notes_preset, "preset", R"({"preset":"formatted-transcript"})",
       "unknown variant `formatted-transcript`, expected one of `summary`, `tasks`, `speakers`, `brief`, "
       "`formattedTranscript`, `custom`",
       "unknown variant `formatted-transcript`, expected one of `summary`, `tasks`, `speakers`, `brief`, "
       "`formattedTranscript`, `custom`"},
      {K::report_kind, "kind", R"({"kind":"bug"})", "", ""},
      {K::settings, "settings", R"({"settings":null})", "invalid type: null, expected struct Settings",
       "invalid type: null, expected struct Settings"},
      {K::vocabulary_entries, "entries", R"({"entries":[{"id":"","heard":"a","written":"b","enabled":true,"x":1}]})", "", ""},
      {K::vocabulary_entries, "entries", R"({"entries":[{"id":"","heard":"a","written":"b","enabled":true,"scope":null}]})",
       "", ""},
      {K::vocabulary_entries, "entries", R"({"entries":[{"id":"","heard":"a","written":"b"}]})", "missing field `enabled`",
       "missing field `enabled`"},
      {K::learned_entries, "entries", R"({"entries":[{}]})", "", ""},
      {K::learned_entries, "entries", R"({"entries":[{"kind":"rule"}]})",
       "unknown variant `rule`, expected one of `correction`, `canonical`, `context`, `style`",
       "unknown variant `rule`, expected one of `correction`, `canonical`, `context`, `style`"},
      {K::acknowledgments, "acknowledgments", R"({"acknowledgments":[{"id":"g","version":"1","extra":0}]})", "", ""},
      {K::acknowledgments, "acknowledgments", R"({"acknowledgments":[{"id":"g"}]})", "missing field `version`",
       "missing field `version`"},
  };
  for (const Case& c : cases) {
    // The same payload goes through both channels, so a change in a shared reader shows up on both
    // sides of the row.
    const std::string page = failure(Channel::page, c.kind, c.key, c.payload);
    const std::string console = failure(Channel::console, c.kind, c.key, c.payload);
    // An empty expectation must stay empty and not become a bare prefix, because success gives an
    // empty string.
    EXPECT_EQ(page, c.page.empty() ? std::string()
                                   : fmt::format("invalid args `{}` for command `get_meeting`: {}", c.key, c.page))
        << c.payload;
    EXPECT_EQ(console, c.console.empty() ? std::string() : fmt::format("Argument `{}`: {}", c.key, c.console)) << c.payload;
  }
}

TEST(CommandArguments, ValuesAreReadInOrderAndTheFirstFailureEnds) {
  // The first rule is for a value that the program supplies; the remaining six are looked up in
  // the payload.
  const ArgumentRule rules[] = {{"state", K::runtime},
                                {"id", K::text},
                                {"title", K::text},
                                {"cleanedTranscript", K::optional_text},
                                {"limit", K::count},
                                {"skip", K::optional_texts},
                                {"preset", K::notes_preset}};
  // The keys come in another order than the rules, and `extra` belongs to no rule; neither is an
  // error.
  auto read = read_arguments(Channel::page, "save_meeting", rules,
                             parse(R"({"limit":3,"title":"T","id":"m","extra":[1],"preset":"brief"})"));
  ASSERT_TRUE(read) << read.error();
  // The six include `cleanedTranscript` and `skip`, which the payload lacks: an absent optional is
  // stored as an empty value and can still be fetched.
  EXPECT_EQ(read->size(), 6u);  // the state is not read from the payload
  EXPECT_EQ(read->get<std::string>("id"), "m");
  EXPECT_EQ(read->get<std::string>("title"), "T");
  EXPECT_EQ(read->get<std::optional<std::string>>("cleanedTranscript"), std::nullopt);
  // The type asked for has to fit the kind in the rule: a count is stored as an unsigned 64-bit
  // number, optional kinds as `std::optional`.
  EXPECT_EQ(read->get<std::uint64_t>("limit"), 3u);
  EXPECT_EQ(read->get<std::optional<std::vector<std::string>>>("skip"), std::nullopt);
  EXPECT_EQ(read->get<meetings::NotesPreset>("preset"), meetings::NotesPreset::brief);

  // Both `title` and `limit` are wrong: the earlier one in the list is reported.
  auto first = read_arguments(Channel::page, "save_meeting", rules, parse(R"({"id":"m","title":1,"limit":-1})"));
  // `preset` is missing from this payload too, but reading ends at `title`, so neither it nor
  // `limit` is mentioned.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "invalid args `title` for command `save_meeting`: invalid type: integer `1`, expected a string");
}

TEST(CommandArguments, SettingsRecordIsReadAsTheSettingsFileReadsIt) {
  // Unlike the AI settings record, this one tolerates unknown members and fills in what is
  // missing.
  const ArgumentRule rule{"settings", K::settings};
  auto read = read_arguments(Channel::console, "save_settings", std::span(&rule, 1),
                             parse(R"({"settings":{"autoPaste":false,"theme":"slate","unknownKey":1}})"));
  ASSERT_TRUE(read) << read.error();
  const auto& settings = read->get<store::Settings>("settings");
  EXPECT_FALSE(settings.autoPaste);
  EXPECT_EQ(settings.theme, store::Theme::Slate);
  // The payload has no `asrModel`, so the value comes from the defaults. A partial record
  // therefore stands for a complete one, with anything left out set to its default.
  EXPECT_EQ(settings.asrModel, store::default_settings().asrModel);
  auto bad = read_arguments(Channel::console, "save_settings", std::span(&rule, 1), parse(R"({"settings":{"autoPaste":"no"}})"));
  ASSERT_FALSE(bad);
  // Only the console prefix is compared, which leaves the wording of the settings reader free to
  // change.
  EXPECT_TRUE(bad.error().starts_with("Argument `settings`: ")) << bad.error();
}

}  // namespace
}  // namespace vx::commands
