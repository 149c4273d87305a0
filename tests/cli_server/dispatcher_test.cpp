/*
 * Drives a Dispatcher from a command name and JSON arguments to an answer or an error text. The
 * tests pin the order of its steps: readiness first, then the name, then the arguments, and the
 * row's body last. The command list does not depend on the rows, so a command without a row is
 * still listed and refuses once its arguments are read. The closing test adds detached runs, whose
 * state is attached to the meeting that get_meeting returns.
 */
#include "cli_server/dispatcher.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "commands/row_sets.hpp"

namespace vx::cli_server {
namespace {

json::Value parse(std::string_view text) { return json::parse_strict(text).value(); }

Dispatcher make(std::vector<commands::Row> rows = {}, std::function<bool()> ready = [] { return true; }) {
  auto table = commands::RowTable::create(std::move(rows));
  EXPECT_TRUE(table) << table.error();
  auto dispatcher = Dispatcher::create(std::make_shared<const commands::RowTable>(std::move(*table)), std::move(ready),
                                       AppIdentity{"0.28.8", 4321});
  EXPECT_TRUE(dispatcher) << dispatcher.error();
  return std::move(*dispatcher);
}

// A row that answers with the arguments it was given, keyed as read.
commands::Row echo_row(std::string_view name, std::function<json::Value(const commands::Arguments&)> echo) {
  return {name, [echo = std::move(echo)](const commands::Arguments& args, const commands::Caller&) -> Result<commands::Answer> {
            return commands::Answer(echo(args));
          }};
}

TEST(CliDispatcherTest, TableHoldsEveryCommandInOrder) {
  const auto table = command_table();
  // Stops the test before the lookups below if the size is off. Adding or removing a command means
  // changing this 85 and the two other places that repeat it.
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
  // The check holds ready by reference and the dispatcher asks it again on a later dispatch, so
  // setting the flag further down opens the same dispatcher.
  const Dispatcher dispatcher = make({}, [&] { return ready.load(); });
  // Even no_such_command gets the starting message, which shows that readiness is decided before
  // the name is looked up.
  for (std::string_view name : {"ping", "commands", "no_such_command"}) {
    EXPECT_EQ(dispatcher.dispatch(name, json::Value()).error(), "Voxtane is still starting. Try again in a moment.") << name;
  }
  ready = true;
  EXPECT_TRUE(dispatcher.dispatch("ping", json::Value()));
}

TEST(CliDispatcherTest, OwnRowsAndUnknownNames) {
  const Dispatcher dispatcher = make();
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("ping", parse(R"({"ignored":1})")).value()),
            R"({"version":"0.28.8","protocol":1,"pid":4321})");
  // Names match exactly: another case, a trailing space, a hyphen, an extra underscore or an empty
  // name are all unknown. The error quotes the name as given, and has_command must agree with
  // dispatch.
  for (std::string_view name : {"Ping", "ping ", "get-state", "get_state_", "dismiss_crash", ""}) {
    auto outcome = dispatcher.dispatch(name, json::Value());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Unknown command `" + std::string(name) + "`. Run `voxtane-cli commands` for the list.");
    EXPECT_FALSE(dispatcher.has_command(name));
  }
}

TEST(CliDispatcherTest, CommandListHoldsEveryCommandWhateverTheRows) {
  const Dispatcher with_rows = make(commands::shell_rows(commands::ShellBodies{{}, {}, [](const std::string&) -> Result<> {
    return {};
  }, {}, [] {}, 1}));
  const Dispatcher without_rows = make();
  const json::Value list = without_rows.command_list();
  ASSERT_EQ(list.size(), 85u);
  EXPECT_EQ(list, with_rows.command_list());
  EXPECT_EQ(json::write_compact(list[0]), R"({"command":"ping","args":""})");
  EXPECT_EQ(json::write_compact(list[14]), R"({"command":"set_screen_tab","args":"visible, expanded?, focus?, pinned?"})");
  EXPECT_EQ(without_rows.dispatch("commands", json::Value()).value(), list);
  for (const CommandEntry& entry : command_table()) EXPECT_TRUE(without_rows.has_command(entry.command)) << entry.command;
}

// A command whose body is not in this version reads its arguments first, then refuses.
TEST(CliDispatcherTest, UnbuiltCommandsReadTheirArgumentsThenRefuse) {
  const Dispatcher dispatcher = make();
  struct Case {
    const char* command;
    const char* args;
    std::string_view error;
  };
  // Where a command appears twice, a faulty argument first gives its own error, then a complete
  // set reaches kNotAvailableYet, so the arguments are read before the refusal. An array such as
  // [] supplies no keys, and a null limit counts as left out. These messages lack the "for `id`"
  // part that the decoders in arguments_test.cpp give, so the two wordings are not
  // interchangeable.
  const Case cases[] = {
      {"get_meeting", "{}", "Argument `id`: invalid type: null, expected a string"},
      {"get_meeting", R"({"id":"m-1"})", commands::kNotAvailableYet},
      {"save_meeting", R"({"id":"m","title":"t","transcript":"x"})", "Argument `notes`: invalid type: null, expected a string"},
      {"save_meeting", R"({"id":"m","title":"t","transcript":"x","notes":""})", commands::kNotAvailableYet},
      {"list_dictations", R"({"limit":-1})", "Argument `limit`: invalid value: integer `-1`, expected u64"},
      {"list_dictations", R"({"limit":null})", commands::kNotAvailableYet},
      {"consent_install_asr_model", "[]", "Argument `id`: invalid type: null, expected a string"},
      {"apply_setup_profile", R"({"profile":{"balanced":null}})",
       "Argument `profile`: invalid type: map, expected enum SetupProfile"},
      {"save_ai_settings", R"({"settings":{"backend":"local","model":"m","notes":1}})",
       "Argument `settings`: unknown field `notes`, expected one of `backend`, `model`, `speechModel`, `quickModels`"},
      {"get_snapshot", R"({"id":"x"})", commands::kNotAvailableYet},
  };
  for (const Case& c : cases) {
    auto outcome = dispatcher.dispatch(c.command, parse(c.args));
    ASSERT_FALSE(outcome) << c.command << " " << c.args;
    EXPECT_EQ(outcome.error(), c.error) << c.command << " " << c.args;
  }
}

// The keys the console lets a caller leave out reach the body with the console's values.
TEST(CliDispatcherTest, ConsoleFallbacksFillAbsentKeys) {
  // The echo returns what the body received, so the fallbacks show up in the answer: {} gives
  // title "" and source "both".
  const Dispatcher dispatcher = make({echo_row("start_meeting", [](const commands::Arguments& args) {
    json::Value out = json::Value::array();
    out.push_back(args.get<std::string>("title"));
    out.push_back(args.get<std::string>("source"));
    return out;
  })});
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("start_meeting", parse("{}")).value()), R"(["","both"])");
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("start_meeting", parse(R"({"title":null,"source":"microphone"})")).value()),
            R"(["","microphone"])");
  // A fallback covers absence only; the wrong type 3 is refused, not replaced by "both".
  EXPECT_EQ(dispatcher.dispatch("start_meeting", parse(R"({"source":3})")).error(),
            "Argument `source`: invalid type: integer `3`, expected a string");
  for (std::string_view command : {"list_dictations", "set_meeting_speaker_labels", "generate_notes"}) {
    bool has_fallback = false;
    for (const auto& rule : console_arguments(command)) has_fallback = has_fallback || !rule.fallback.empty();
    EXPECT_TRUE(has_fallback) << command;
  }
}

// The console's argument summaries name the keys its reading takes, in that order.
TEST(CliDispatcherTest, SummariesMatchTheKeysRead) {
  for (const CommandEntry& entry : command_table()) {
    std::string keys;
    for (const auto& rule : console_arguments(entry.command)) {
      if (!keys.empty()) keys += ", ";
      keys += rule.key;
      // A key gets the question mark only when its kind is optional and it has no fallback. In
      // "visible, expanded?, focus?, pinned?" the last three are optional kinds whose fallback is
      // empty.
      if (rule.fallback.empty() && (rule.kind == commands::ArgumentKind::optional_text ||
                                    rule.kind == commands::ArgumentKind::optional_boolean ||
                                    rule.kind == commands::ArgumentKind::optional_count)) {
        keys += "?";
      }
    }
    EXPECT_EQ(keys, entry.args) << entry.command;
  }
}

TEST(CliDispatcherTest, RowsReadArgumentsBeforeTheBodyRuns) {
  // These record what each body received. The bodies capture them by reference, so they are
  // declared before the dispatcher and outlive it.
  std::vector<std::string> pages;
  std::vector<bool> auto_paste;
  commands::ShellBodies shell;
  shell.show_page = [&](const std::string& page) -> Result<> {
    if (page == "nowhere") return fail("Choose a settings page.");
    pages.push_back(page);
    return {};
  };
  shell.save_settings = [&](const store::Settings& settings) -> Result<commands::Answer> {
    auto_paste.push_back(settings.autoPaste);
    return commands::Answer(parse(R"({"revision":3})"));
  };
  const Dispatcher dispatcher = make(commands::shell_rows(std::move(shell)));
  // Arguments that are not an object supply no keys: the first required key fails, the body never runs.
  for (const char* bad : {"null", "[\"setup\"]", "\"setup\"", R"({"page":null})"}) {
    EXPECT_EQ(dispatcher.dispatch("show_page", parse(bad)).error(), "Argument `page`: invalid type: null, expected a string")
        << bad;
  }
  EXPECT_TRUE(pages.empty());
  // A body that succeeds with nothing to return answers JSON null, and the extra key other is
  // ignored.
  EXPECT_TRUE(dispatcher.dispatch("show_page", parse(R"({"page":"setup","other":1})")).value().is_null());
  EXPECT_EQ(dispatcher.dispatch("show_page", parse(R"({"page":"nowhere"})")).error(), "Choose a settings page.");
  EXPECT_EQ(pages, std::vector<std::string>{"setup"});

  EXPECT_TRUE(dispatcher.dispatch("save_settings", parse(R"({"settings":{"autoPaste":7}})")).error().starts_with(
      "Argument `settings`: "));
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("save_settings", parse(R"({"settings":{"autoPaste":false}})")).value()),
            R"({"revision":3})");
  // A single entry proves that the call with autoPaste 7 failed while its arguments were read and
  // never reached the body.
  EXPECT_EQ(auto_paste, std::vector<bool>{false});
}

TEST(CliDispatcherTest, QuitAnswersAtOnce) {
  int quits = 0;
  commands::ShellBodies shell;
  shell.start_quit = [&] { ++quits; };
  shell.pid = 1;
  const Dispatcher dispatcher = make(commands::shell_rows(std::move(shell)));
  EXPECT_EQ(json::write_compact(dispatcher.dispatch("quit_app", json::Value()).value()), R"({"quitting":true})");
  // By the time dispatch returns, start_quit has been called exactly once.
  EXPECT_EQ(quits, 1);
}

TEST(CliDispatcherTest, WithoutRowsEveryCommandIsListedAndRefuses) {
  // The row table may be null: the dispatcher is still created, lists all commands and refuses as
  // if no row matched.
  auto created = Dispatcher::create(nullptr, [] { return true; }, AppIdentity{});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->command_list().size(), 85u);
  EXPECT_EQ(created->dispatch("get_state", json::Value()).error(), "This is not available in this version of Voxtane yet.");
}

}  // namespace
}  // namespace vx::cli_server

namespace vx::cli_server {
namespace {

// A library of one meeting behind get_meeting, and a transcription that refuses, fails after
// changing the meeting, or succeeds, as the test says.
struct DetachedRig {
  json::Value record = parse(R"({"id":"m1","status":"ready","error":null,"transcript":""})");
  std::string transcribe = "refuse";
  // The bodies hold this and look at record and transcribe when called, so a test can change
  // either between dispatches. Moving a rig would leave them pointing at the old one.
  Dispatcher dispatcher = make({
      {"get_meeting",
       [this](const commands::Arguments& args, const commands::Caller&) -> Result<commands::Answer> {
         if (args.get<std::string>("id") != "m1") return fail("Cannot read the meeting.");
         return commands::Answer(record);
       }},
      {"transcribe_meeting",
       [this](const commands::Arguments&, const commands::Caller&) -> Result<commands::Answer> {
         if (transcribe == "refuse") return fail("This meeting already has an active operation.");
         // Unlike the refusal above, a failure writes status and error into record first; by that
         // change a job that began differs from one that was turned away.
         if (transcribe == "fail") {
           record["status"] = "failed";
           record["error"] = "The model returned no text.";
           return fail("The model returned no text.");
         }
         record["status"] = "transcribed";
         return commands::Answer(record);
       }},
  });
  std::shared_ptr<const json::Value> m1 = std::make_shared<const json::Value>(parse(R"({"id":"m1"})"));

  // Reads the meeting back through get_meeting and returns the mark that dispatch adds under
  // detachedJob. The rig's own record never holds that key, so "none" means the dispatcher
  // attached nothing.
  std::string job() {
    auto answer = dispatcher.dispatch("get_meeting", *m1);
    EXPECT_TRUE(answer) << answer.error();
    if (!answer) return "";
    const auto it = answer->find("detachedJob");
    return it == answer->end() ? "none" : json::write_compact(*it);
  }
};

TEST(CliDispatcherTest, ADetachedRefusalStaysOnItsMeetingUntilTheMeetingChanges) {
  DetachedRig rig;
  EXPECT_EQ(rig.job(), "none");
  // Preparing already marks the meeting as running, before run is called, so a job still waiting
  // to start is visible.
  auto run = rig.dispatcher.prepare_detached("transcribe_meeting", rig.m1);
  EXPECT_EQ(rig.job(), R"({"state":"running"})");
  run->run();
  EXPECT_EQ(rig.job(), R"({"state":"refused","error":"This meeting already has an active operation."})");
  EXPECT_EQ(rig.job(), R"({"state":"refused","error":"This meeting already has an active operation."})");
  // Once the meeting moves on, the old refusal no longer describes it, even when it moves back.
  rig.record["status"] = "transcribed";
  // The dispatcher sees record only through the get_meeting row, so this read is what lets it
  // notice the change and drop the refusal. Without it the status would go from ready to
  // transcribed and back unseen.
  EXPECT_EQ(rig.job(), "none");
  rig.record["status"] = "ready";
  EXPECT_EQ(rig.job(), "none");

  // A job that began and failed left its outcome on the meeting; a successful one leaves nothing.
  rig.transcribe = "fail";
  rig.dispatcher.prepare_detached("transcribe_meeting", rig.m1)->run();
  EXPECT_EQ(rig.job(), "none");
  rig.transcribe = "succeed";
  rig.dispatcher.prepare_detached("transcribe_meeting", rig.m1)->run();
  EXPECT_EQ(rig.job(), "none");

  // A run that never ran (the pool refused it) takes its mark away; a newer run's mark wins.
  rig.transcribe = "refuse";
  auto older = rig.dispatcher.prepare_detached("transcribe_meeting", rig.m1);
  auto newer = rig.dispatcher.prepare_detached("transcribe_meeting", rig.m1);
  // older is refused, but the meeting's mark now belongs to newer, so this refusal must not
  // replace the running state.
  older->run();
  EXPECT_EQ(rig.job(), R"({"state":"running"})");
  // Destroying a prepared run that was never run is what clears its mark, so a holder that cannot
  // start it has to release it.
  newer.reset();
  EXPECT_EQ(rig.job(), "none");

  // A request naming no stored meeting marks nothing.
  auto other = rig.dispatcher.prepare_detached("transcribe_meeting", std::make_shared<const json::Value>(parse(R"({"id":"m2"})")));
  // m2 is not in the library, and this run is refused as well; its refusal must not land on m1,
  // the meeting that job reads.
  other->run();
  EXPECT_EQ(rig.job(), "none");
}

}  // namespace
}  // namespace vx::cli_server
