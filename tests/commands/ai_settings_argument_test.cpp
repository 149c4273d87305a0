/*
 * Fixes how the `settings` argument of `save_ai_settings` is turned into an AI settings record,
 * and the exact words used when it is refused. A helper wraps a piece of JSON as the page's
 * payload, reads it through `read_arguments`, and flattens the record or the error into one
 * string, so a table can hold inputs beside results. A second test reads through the console
 * channel and compares the record itself. There the reader's message is the same and only the
 * words in front of it differ.
 */
#include "commands/ai_settings_argument.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/arguments.hpp"

namespace vx::commands {
namespace {

// The record read as the page's `settings` argument of `save_ai_settings`, written back in the
// file's order ("backend|model|speech|id:role,id:role"), or the failure after the fixed prefix.
std::string outcome(std::string_view settings) {
  // The rule is a local that is passed on as a span of one element, so it has to live until the
  // read is done.
  const ArgumentRule rule{"settings", ArgumentKind::ai_settings};
  // The piece is pasted in as text, so it must be valid JSON by itself; otherwise `value()` below
  // throws instead of giving an outcome.
  const std::string payload = std::string(R"({"settings":)") + std::string(settings) + "}";
  auto read = read_arguments(Channel::page, "save_ai_settings", std::span(&rule, 1), json::parse_strict(payload).value());
  if (!read) {
    // The prefix is checked once here and cut off, which lets the table state only the reader's
    // own words.
    constexpr std::string_view kPrefix = "invalid args `settings` for command `save_ai_settings`: ";
    EXPECT_TRUE(read.error().starts_with(kPrefix)) << read.error();
    return "error: " + read.error().substr(kPrefix.size());
  }
  const auto& record = read->get<ai::AiSettings>("settings");
  std::string out = std::string(ai::backend_name(record.backend)) + "|" + record.model + "|" + record.speechModel + "|";
  for (std::size_t i = 0; i < record.quickModels.size(); ++i) {
    // The comma goes in front from the second model on, giving `a:text,b:speech`; an empty list
    // leaves nothing after the last bar.
    out += (i ? "," : "") + record.quickModels[i].id + ":" + std::string(ai::role_name(record.quickModels[i].role));
  }
  return out;
}

TEST(AiSettingsArgument, FormsDefaultsAndFailures) {
  struct Case {
    // The JSON of the record alone, without the `settings` key around it.
    const char* settings;
    const char* expected;
  };
  // Quick models are derived only if the member is absent: models `a` and `b` give
  // `a:text,b:speech`, an explicit `[]` stays empty, and `null` is an error. An empty name yields
  // no quick model, so an empty `model` with speech model `s` gives only `s:speech`. If several
  // fields are missing, `backend` is named first. The array form needs at least two elements and
  // takes at most four; with one or none the message still speaks of 4 elements. Unknown members
  // are refused, in the record and in a quick model alike.
  const Case cases[] = {
      // Object form; quick models derived only when not given, the text model first.
      {R"({"backend":"local","model":"m"})", "local|m||m:text"},
      {R"({"backend":"openrouter","model":"a","speechModel":"b","quickModels":[]})", "openrouter|a|b|"},
      {R"({"backend":"openrouter","model":"a","speechModel":"b"})", "openrouter|a|b|a:text,b:speech"},
      {R"({"backend":"local","model":"","speechModel":"s"})", "local||s|s:speech"},
      {R"({"backend":"local","model":"","speechModel":""})", "local|||"},
      {R"({"model":"m","backend":{"local":null}})", "local|m||m:text"},
      {R"({"backend":{"local":true},"model":"m"})", "error: invalid type: boolean `true`, expected unit variant"},
      {R"({"backend":{"local":null,"openrouter":null},"model":"m"})", "error: invalid value: map, expected map with a single key"},
      {R"({"backend":"Local","model":"m"})", "error: unknown variant `Local`, expected `local` or `openrouter`"},
      {R"({"backend":1,"model":"m"})", "error: invalid type: integer `1`, expected enum AiBackend"},
      {R"({"backend":"local","model":"m","speechModel":"","quickModels":[],"notes":""})",
       "error: unknown field `notes`, expected one of `backend`, `model`, `speechModel`, `quickModels`"},
      {R"({"backend":"local","model":"m","speechModel":null})", "error: invalid type: null, expected a string"},
      {R"({"backend":"local","model":"m","quickModels":null})", "error: invalid type: null, expected a sequence"},
      {R"({"model":null,"backend":"local"})", "error: invalid type: null, expected a string"},
      {"{}", "error: missing field `backend`"},
      {R"({"speechModel":"s"})", "error: missing field `backend`"},
      {R"({"backend":"local"})", "error: missing field `model`"},
      // Array form: backend, model, speech model, quick models.
      {R"(["local","m"])", "local|m||m:text"},
      {R"(["openrouter","a","b"])", "openrouter|a|b|a:text,b:speech"},
      {R"(["openrouter","a","b",[["x","speech"]]])", "openrouter|a|b|x:speech"},
      {"[]", "error: invalid length 0, expected struct Fields with 4 elements"},
      {R"(["local"])", "error: invalid length 1, expected struct Fields with 4 elements"},
      {R"(["local","m","",[],"x"])", "error: invalid length 5, expected fewer elements in array"},
      {R"([1,"m"])", "error: invalid type: integer `1`, expected enum AiBackend"},
      {"null", "error: invalid type: null, expected struct Fields"},
      {R"("local")", "error: invalid type: string \"local\", expected struct Fields"},
      // Quick models, as arrays of two or as objects of exactly `id` and `role`.
      {R"({"backend":"local","model":"m","quickModels":[["x","speech"],{"role":{"text":null},"id":"y"}]})",
       "local|m||x:speech,y:text"},
      {R"({"backend":"local","model":"m","quickModels":[["x"]]})",
       "error: invalid length 1, expected struct AiQuickModel with 2 elements"},
      {R"({"backend":"local","model":"m","quickModels":[[]]})",
       "error: invalid length 0, expected struct AiQuickModel with 2 elements"},
      {R"({"backend":"local","model":"m","quickModels":[["x","text","y"]]})",
       "error: invalid length 3, expected fewer elements in array"},
      {R"({"backend":"local","model":"m","quickModels":[{"id":"x"}]})", "error: missing field `role`"},
      {R"({"backend":"local","model":"m","quickModels":[{"role":"text"}]})", "error: missing field `id`"},
      {R"({"backend":"local","model":"m","quickModels":[{"id":"x","role":"text","pinned":true}]})",
       "error: unknown field `pinned`, expected `id` or `role`"},
      {R"({"backend":"local","model":"m","quickModels":[{"id":"x","role":"vision"}]})",
       "error: unknown variant `vision`, expected `text` or `speech`"},
      {R"({"backend":"local","model":"m","quickModels":[null]})", "error: invalid type: null, expected struct AiQuickModel"},
  };
  // The input is printed on a mismatch, since the loop gives no other hint which case failed.
  for (const Case& c : cases) EXPECT_EQ(outcome(c.settings), c.expected) << c.settings;
}

TEST(AiSettingsArgument, TheConsoleReadsTheSameRecord) {
  // The same rule as on the page; only the channel passed to `read_arguments` is different.
  const ArgumentRule rule{"settings", ArgumentKind::ai_settings};
  auto good = read_arguments(Channel::console, "save_ai_settings", std::span(&rule, 1),
                             json::parse_strict(R"({"settings":{"backend":"local","model":"m"}})").value());
  ASSERT_TRUE(good) << good.error();
  // The initializer follows the order of the struct, where the backend comes last, not the order
  // of the file. One text model was derived from `m`, as on the page. The outer parentheses keep
  // the macro from splitting the braces at their commas.
  EXPECT_EQ(good->get<ai::AiSettings>("settings"),
            (ai::AiSettings{"m", "", {{"m", ai::AiModelRole::text}}, ai::AiBackend::local}));
  auto bad = read_arguments(Channel::console, "save_ai_settings", std::span(&rule, 1),
                            json::parse_strict(R"({"settings":["local"]})").value());
  ASSERT_FALSE(bad);
  // The page test expects the same words for `["local"]`; here they follow the shorter console
  // prefix.
  EXPECT_EQ(bad.error(), "Argument `settings`: invalid length 1, expected struct Fields with 4 elements");
}

}  // namespace
}  // namespace vx::commands
