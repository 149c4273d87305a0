#include "cli_server/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

namespace vx::cli_server {
namespace {

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

Dispatcher make(std::vector<CommandRow> rows = {}, std::function<bool()> ready = [] { return true; }) {
  auto dispatcher = Dispatcher::create(std::move(rows), std::move(ready), AppIdentity{"0.28.8", 4321});
  EXPECT_TRUE(dispatcher) << dispatcher.error();
  return std::move(*dispatcher);
}

TEST(CliDispatcherTest, TableHoldsEveryCommandInOrder) {
  const auto table = command_table();
  ASSERT_EQ(table.size(), 85u);
  EXPECT_EQ(table.front().command, "ping");
  EXPECT_EQ(table[1].command, "commands");
  EXPECT_EQ(table.back().command, "quit_app");
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) EXPECT_NE(table[i].command, table[j].command);
    if (table[i].command == "set_screen_tab") {
      EXPECT_EQ(table[i].args, "visible, expanded?, focus?, pinned?");
    }
    if (table[i].command == "save_meeting") {
      EXPECT_EQ(table[i].args, "id, title, transcript, notes, cleanedTranscript?");
    }
  }
}

TEST(CliDispatcherTest, StillStartingRefusesEveryName) {
  std::atomic<bool> ready = false;
  const Dispatcher dispatcher = make({}, [&] { return ready.load(); });
  for (std::string_view name : {"ping", "commands", "no_such_command"}) {
    EXPECT_EQ(dispatcher.dispatch(name, json::Value()).error(), kStillStarting) << name;
  }
  ready = true;
  EXPECT_TRUE(dispatcher.dispatch("ping", json::Value()));
}

TEST(CliDispatcherTest, OwnRowsAndUnknownNames) {
  const Dispatcher dispatcher = make();
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("ping", parse(R"({"ignored":1})")).value()),
            R"({"version":"0.28.8","protocol":1,"pid":4321})");
  for (std::string_view name : {"Ping", "ping ", "get-state", "get_state", ""}) {
    auto outcome = dispatcher.dispatch(name, json::Value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Unknown command `" + std::string(name) + "`. Run `voxtane-cli commands` for the list.");
    EXPECT_FALSE(dispatcher.has_command(name));
  }
}

TEST(CliDispatcherTest, CommandListFollowsTableOrderWhateverTheRowOrder) {
  int shown = 0;
  const Dispatcher dispatcher = make({
      quit_app_row([] {}, 1),
      show_page_row([&](const std::string&) -> Result<> {
        ++shown;
        return {};
      }),
      no_argument_row("get_state", [] { return Result<json::Value>(json::Value::object()); }),
  });
  EXPECT_EQ(json::write_compact(dispatcher.command_list()),
            R"([{"command":"ping","args":""},{"command":"commands","args":""},{"command":"get_state","args":""},)"
            R"({"command":"show_page","args":"page"},{"command":"quit_app","args":""}])");
  EXPECT_EQ(dispatcher.dispatch("commands", json::Value()).value(), dispatcher.command_list());
  EXPECT_EQ(shown, 0);
}

TEST(CliDispatcherTest, RowsReadArgumentsBeforeTheBodyRuns) {
  std::vector<std::string> pages;
  std::vector<bool> auto_paste;
  const Dispatcher dispatcher = make({
      show_page_row([&](const std::string& page) -> Result<> {
        if (page == "nowhere") return fail("Choose a settings page.");
        pages.push_back(page);
        return {};
      }),
      save_settings_row([&](const store::Settings& settings) -> Result<json::Value> {
        auto_paste.push_back(settings.autoPaste);
        return parse(R"({"revision":3})");
      }),
  });
  // Arguments that are not an object supply no keys: the first required key fails, the body never runs.
  for (const char* bad : {"null", "[\"setup\"]", "\"setup\"", R"({"page":null})"}) {
    EXPECT_EQ(dispatcher.dispatch("show_page", parse(bad)).error(),
              "Argument `page`: invalid type for `page`: null, expected a string")
        << bad;
  }
  EXPECT_TRUE(pages.empty());
  EXPECT_TRUE(dispatcher.dispatch("show_page", parse(R"({"page":"setup","other":1})")).value().is_null());
  EXPECT_EQ(dispatcher.dispatch("show_page", parse(R"({"page":"nowhere"})")).error(), "Choose a settings page.");
  EXPECT_EQ(pages, std::vector<std::string>{"setup"});

  EXPECT_TRUE(dispatcher.dispatch("save_settings", parse(R"({"settings":{"autoPaste":7}})")).error().starts_with(
      "Argument `settings`: "));
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("save_settings", parse(R"({"settings":{"autoPaste":false}})")).value()),
            R"({"revision":3})");
  EXPECT_EQ(auto_paste, std::vector<bool>{false});
}

TEST(CliDispatcherTest, QuitAnswersAtOnce) {
  int quits = 0;
  const Dispatcher dispatcher = make({quit_app_row([&] { ++quits; }, 1)});
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("quit_app", json::Value()).value()), R"({"quitting":true})");
  EXPECT_EQ(quits, 1);
}

TEST(CliDispatcherTest, MalformedRowListsAreRefused) {
  const auto body = [] { return Result<json::Value>(json::Value()); };
  struct Case {
    std::vector<CommandRow> rows;
    std::string_view error;
  };
  std::vector<Case> cases;
  cases.push_back({{no_argument_row("get_status", body)}, "The command `get_status` is not in the command table."});
  cases.push_back({{no_argument_row("ping", body)}, "The command `ping` is answered by the dispatcher itself."});
  cases.push_back({{no_argument_row("get_state", body), no_argument_row("get_state", body)},
                   "The command `get_state` was given more than one body."});
  cases.push_back({{CommandRow{"get_state", nullptr}}, "The command `get_state` was given no body."});
  for (auto& c : cases) {
    auto created = Dispatcher::create(std::move(c.rows), [] { return true; }, AppIdentity{});
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
  }
}

}  // namespace
}  // namespace vx::cli_server
