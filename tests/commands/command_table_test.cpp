/*
 * Checks the table of commands a page can call and the dispatcher that runs them. The table tests
 * compare each entry's mode and rendered arguments with a literal list, and require lookup to
 * match whole names. The dispatcher tests share a fixture: a test hands over bodies, the fixture
 * builds a dispatcher on them and a thread pool, calls enter through invoke_handler, and answers
 * return through two callbacks into one mutex-guarded list. A test has to call start before its
 * first call, because the dispatcher does not exist until then. The last test covers body lists
 * that must be refused.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "common/task_pool.hpp"

namespace vx::commands {
namespace {

using namespace std::chrono_literals;

// A command's run mode and arguments in the words of the command list the front end was written
// against: "(Runtime); id: text; model: optional text".
std::string describe_arguments(const CommandEntry& entry) {
  std::string out;
  for (const ArgumentRule& a : entry.arguments()) {
    // The separator goes in front of every argument but the first, so an entry without arguments
    // leaves the text empty and is reported as "none".
    if (!out.empty()) out += "; ";
    const std::string key = std::string(a.key) + ": ";
    // There is no default branch, so a kind without a case adds no text of its own. A new
    // ArgumentKind needs a line here, or the rows that use it can't be described.
    switch (a.kind) {
      // Runtime, crash reports and the calling window are printed without their key, unlike the
      // other kinds. The one key that shows is "runtime", as in prepare_report, whose text starts
      // with (Runtime as "runtime"); any other key on a runtime argument gives plain (Runtime).
      case ArgumentKind::runtime: out += a.key == "runtime" ? "(Runtime as \"runtime\")" : "(Runtime)"; break;
      case ArgumentKind::crash_reports: out += "(CrashReports)"; break;
      case ArgumentKind::calling_window: out += "calling window"; break;
      case ArgumentKind::text: out += key + "text"; break;
      case ArgumentKind::optional_text: out += key + "optional text"; break;
      case ArgumentKind::boolean: out += key + "boolean"; break;
      case ArgumentKind::optional_boolean: out += key + "optional boolean"; break;
      case ArgumentKind::count: out += key + "unsigned integer"; break;
      case ArgumentKind::optional_count: out += key + "optional unsigned integer"; break;
      case ArgumentKind::texts: out += key + "list of texts"; break;
      case ArgumentKind::optional_texts: out += key + "optional list of texts"; break;
      case ArgumentKind::setup_profile: out += key + "setup profile"; break;
      case ArgumentKind::notes_preset: out += key + "notes preset"; break;
      case ArgumentKind::report_kind: out += key + "report kind"; break;
      case ArgumentKind::settings: out += key + "Settings record"; break;
      case ArgumentKind::ai_settings: out += key + "AiSettings record"; break;
      case ArgumentKind::report: out += key + "Report record"; break;
      case ArgumentKind::vocabulary_entries: out += key + "list of VocabularyEntry"; break;
      case ArgumentKind::learned_entries: out += key + "list of LearnedEntry"; break;
      case ArgumentKind::acknowledgments: out += key + "list of records {id, version}"; break;
    }
  }
  // For transcribe_meeting the loop appends "(Runtime)", then "; id: text", then "; model:
  // optional text", which is exactly the text in its row below.
  return out.empty() ? "none" : out;
}

// Gives the wording of the "runs" column. A pool command reads "task, pool" while a plain task
// reads "task", so the two can't be confused in a comparison.
std::string_view describe_mode(RunMode mode) {
  switch (mode) {
    case RunMode::call: return "call";
    case RunMode::task: return "task";
    case RunMode::pool: return "task, pool";
  }
  // Reached only by a value outside the three modes above, since each case returns; the "?" then
  // matches no expected row.
  return "?";
}

// Looks up each expected row by name and compares the entry's mode and arguments as text. The
// names in the list are distinct and both sizes must equal kFrontendCommandCount, so once every
// row is found there is no room for an entry the list does not mention.
TEST(FrontendCommandTable, EveryCommandWithItsModeAndArguments) {
  struct Row {
    std::string_view name;
    std::string_view runs;
    std::string_view arguments;
  };
  // The rows are sorted by name for the reader; the test does not depend on that, because it looks
  // each one up. The order of arguments inside a row does matter, as they are rendered in the
  // order the entry holds them. Adding, removing or changing a command means editing its row and
  // the totals at the end of the test.
  const Row expected[] = {
      {"acknowledge_download_terms", "task", "(Runtime); acknowledgments: list of records {id, version}"},
      {"apply_setup_profile", "task, pool", "(Runtime); profile: setup profile"},
      {"begin_onboarding", "call", "(Runtime)"},
      {"cancel_ai_connect", "call", "none"},
      {"cancel_dictation", "task, pool", "(Runtime)"},
      {"cancel_meeting", "call", "(Runtime); id: text"},
      {"cancel_model_install", "task, pool", "(Runtime); id: text"},
      {"cancel_vocabulary_suggestions", "call", "none"},
      {"check_ai_model", "task, pool", "model: text"},
      {"check_for_updates", "call", "(Runtime)"},
      {"clean_meeting", "task, pool", "(Runtime); id: text"},
      {"complete_setup", "call", "(Runtime)"},
      {"confirm_onboarding_profile", "task, pool", "(Runtime); profile: setup profile; skip: optional list of texts"},
      {"connect_openrouter", "task, pool", "(Runtime)"},
      {"copy_history", "task, pool", "(Runtime); id: text; original: boolean"},
      {"copy_history_pre_model", "task, pool", "(Runtime); id: text"},
      {"copy_last_dictation", "task, pool", "(Runtime)"},
      {"copy_report", "task, pool", "report: Report record"},
      {"copy_smart_original", "task, pool", "(Runtime); resultSessionId: unsigned integer"},
      {"copy_text", "task, pool", "(Runtime); original: boolean; resultSessionId: optional unsigned integer"},
      {"count_dictations", "call", "(Runtime)"},
      {"delete_all_dictations", "call", "(Runtime); confirmed: boolean"},
      {"delete_dictation", "call", "(Runtime); id: text; confirmed: boolean"},
      {"delete_meeting", "call", "(Runtime); id: text"},
      {"disconnect_openrouter", "call", "(Runtime)"},
      {"dismiss_crash", "call", "(CrashReports); id: text"},
      {"dismiss_update_notice", "call", "(Runtime)"},
      {"download_update", "call", "(Runtime)"},
      {"drag_screen_tab", "task", "calling window"},
      {"export_meeting", "task, pool", "(Runtime); id: text; path: text; format: text; transcriptVersion: optional text"},
      {"export_meeting_audio", "task, pool", "(Runtime); id: text; path: text"},
      {"finish_onboarding", "task", "(Runtime)"},
      {"generate_notes", "task, pool", "(Runtime); id: text; preset: notes preset; instructions: text"},
      {"get_ai_settings", "call", "(Runtime)"},
      {"get_diagnostics", "call", "(Runtime)"},
      {"get_download_requirements", "task", "(Runtime); ids: list of texts"},
      {"get_hardware_profile", "task, pool", "(Runtime)"},
      {"get_learning", "call", "(Runtime)"},
      {"get_meeting", "call", "(Runtime); id: text"},
      {"get_model_acceleration", "task, pool", "(Runtime)"},
      {"get_model_library", "task, pool", "(Runtime)"},
      {"get_pending_crash", "call", "(CrashReports)"},
      {"get_setup", "task, pool", "(Runtime)"},
      {"get_snapshot", "task, pool", "(Runtime)"},
      {"get_vocabulary", "call", "(Runtime)"},
      {"import_media", "task, pool", "(Runtime); path: text"},
      {"install_asr_model", "task, pool", "(Runtime); id: text"},
      {"install_media_support", "task, pool", "(Runtime)"},
      {"install_text_model", "task, pool", "(Runtime); id: text"},
      {"join_meetings", "task, pool", "(Runtime); ids: list of texts; title: optional text"},
      {"learn_correction", "call", "(Runtime); id: text; heard: text; written: text"},
      {"list_ai_catalog", "task, pool", "(Runtime)"},
      {"list_ai_models", "task, pool", "(Runtime)"},
      {"list_dictations", "call", "(Runtime); limit: unsigned integer"},
      {"list_meetings", "call", "(Runtime)"},
      {"locate_converter", "task, pool", "(Runtime); path: text"},
      {"locate_models", "task, pool", "(Runtime); path: text"},
      {"meeting_speakers", "call", "(Runtime); id: text"},
      {"onboarding_microphone", "task, pool", "(Runtime); action: text"},
      {"onboarding_paste_permission", "call", "none"},
      {"open_download_license", "task, pool", "group: text; index: unsigned integer"},
      {"open_legal_link", "task, pool", "url: text"},
      {"open_model_license", "task, pool", "id: text"},
      {"open_openrouter_privacy", "task, pool", "none"},
      {"open_path", "call", "(Runtime); kind: text"},
      {"open_permission_settings", "call", "kind: text"},
      {"open_punctuation_model_page", "task, pool", "(Runtime); id: optional text"},
      {"open_report_issues", "task, pool", "none"},
      {"permission_assistant", "task", "kind: text; action: text"},
      {"permission_drag", "call", "calling window"},
      {"permission_reset", "task", "kind: text"},
      {"permission_status", "call", "kind: text"},
      {"prepare_report", "task, pool", "(Runtime as \"runtime\"); (CrashReports); kind: report kind; includeDiagnostics: boolean"},
      {"queue_onboarding_download", "task, pool", "(Runtime); id: text"},
      {"remove_model", "task, pool", "(Runtime); id: text; confirmed: boolean"},
      {"rename_meeting_speaker", "call", "(Runtime); id: text; from: text; to: text"},
      {"reset_learning", "call", "(Runtime); confirmed: boolean"},
      {"restart_to_update", "call", "(Runtime)"},
      {"save_ai_settings", "call", "(Runtime); settings: AiSettings record"},
      {"save_dictation_correction", "call", "(Runtime); id: text; text: text; scope: optional text"},
      {"save_learning", "call", "(Runtime); entries: list of LearnedEntry"},
      {"save_meeting", "call", "(Runtime); id: text; title: text; transcript: text; notes: text; cleanedTranscript: optional text"},
      {"save_settings", "task, pool", "(Runtime); settings: Settings record"},
      {"save_vocabulary", "call", "(Runtime); entries: list of VocabularyEntry"},
      {"screen_tab_meeting", "task, pool", "(Runtime)"},
      {"screen_tab_record", "task, pool", "(Runtime)"},
      {"send_report", "task", "report: Report record"},
      {"set_meeting_speaker_labels", "call", "(Runtime); id: text; enabled: boolean; confirmed: boolean"},
      {"set_screen_tab", "task, pool", "(Runtime); visible: boolean; expanded: optional boolean; focus: optional boolean; pinned: optional boolean"},
      {"show_page", "task, pool", "page: text"},
      {"start_dictation", "task, pool", "(Runtime)"},
      {"start_meeting", "task, pool", "(Runtime); title: text; source: text"},
      {"start_model_install", "task, pool", "(Runtime); id: text"},
      {"stop_cleanup", "task, pool", "(Runtime)"},
      {"stop_dictation", "task, pool", "(Runtime)"},
      {"stop_meeting", "task, pool", "(Runtime)"},
      {"suggest_vocabulary", "task, pool", "(Runtime)"},
      {"system_audio_status", "task, pool", "(Runtime)"},
      {"test_microphone", "task, pool", "(Runtime)"},
      {"transcribe_meeting", "task, pool", "(Runtime); id: text; model: optional text"},
  };
  ASSERT_EQ(std::size(expected), kFrontendCommandCount);
  ASSERT_EQ(frontend_commands().size(), kFrontendCommandCount);
  std::size_t calls = 0, tasks = 0, pool = 0;
  for (const Row& row : expected) {
    const CommandEntry* entry = find_frontend_command(row.name);
    // Has to be an ASSERT: the lines after it dereference the entry, so a missing name must end
    // the test here.
    ASSERT_NE(entry, nullptr) << row.name;
    EXPECT_EQ(entry->name, row.name);
    EXPECT_EQ(describe_mode(entry->mode), row.runs) << row.name;
    EXPECT_EQ(describe_arguments(*entry), row.arguments) << row.name;
    // Each comparison adds 1 or 0, so every entry raises at most one of the three counters.
    calls += entry->mode == RunMode::call;
    tasks += entry->mode == RunMode::task;
    pool += entry->mode == RunMode::pool;
  }
  // 38 + 7 + 55 = 100, the number of rows above. The totals fail when a mode is changed in both
  // the table and its row, a case the row comparison alone would accept.
  EXPECT_EQ(calls, 38u);
  EXPECT_EQ(tasks, 7u);
  EXPECT_EQ(pool, 55u);
}

// The first names are near misses of get_meeting: other case, a space at either end, one letter
// more or less, a dash for the underscore. A lookup that trimmed, folded case or matched prefixes
// would find one of them. The others are the empty name and whole names that the page's table does
// not hold.
TEST(FrontendCommandTable, OnlyWholeExactNamesMatch) {
  for (std::string_view name : {"Get_meeting", "get_meeting ", " get_meeting", "get_meetingX", "get_meetin", "GET_MEETING",
                                "get-meeting", "", "ping", "commands", "get_state", "quit_app", "consent_install_asr_model",
                                "consent_install_text_model", "plugin:dialog|open"}) {
    EXPECT_EQ(find_frontend_command(name), nullptr) << name;
  }
  // Shows that the base name is in the table, so the near misses above fail because of their
  // spelling and not because the command is absent.
  EXPECT_NE(find_frontend_command("get_meeting"), nullptr);
}

// What one page call received: its answers, in order, and on which threads the body ran.
struct Answers {
  // Guards the list, since an answer can be added on a pool thread while the test thread waits for
  // it or reads it.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> answers;

  // Appends under the lock and then wakes the waiter, which checks the size again itself, so
  // answers that arrive before anyone waits are not lost.
  void add(std::string answer) {
    std::lock_guard lock(mutex);
    answers.push_back(std::move(answer));
    changed.notify_all();
  }
  // Waits until the list holds at least this many answers in total, not this many new ones, and
  // returns false if ten seconds pass first. It returns at once when the count is already reached.
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return answers.size() >= count; });
  }
};

// Holds what a dispatcher test needs: the pool, the dispatcher built by start, and the list its
// callbacks fill. GoogleTest makes a new fixture object for each test, so no answers or closed
// pool carry over from one test to the next.
class FrontendDispatcherTest : public ::testing::Test {
 protected:
  // Fills dispatcher_, which both call helpers dereference. The rows supply bodies and need not
  // cover the whole table: a command without one is still recognised by name and answers with an
  // error, which is why several tests can start with an empty list.
  void start(std::vector<Row> rows) {
    auto table = RowTable::create(std::move(rows));
    ASSERT_TRUE(table) << table.error();
    dispatcher_.emplace(std::make_shared<const RowTable>(std::move(*table)), pool_);
  }

  // Calls like a page does; the answers land in `answers` as "ok JSON" or "error TEXT".
  bool call(std::string command, std::string payload, std::string window = "main") {
    // Both callbacks write to the same list and differ only in the prefix, so one string
    // comparison checks the kind of answer as well as its content, and the list keeps the order in
    // which they came.
    PageCall page{std::move(command), std::move(payload), std::move(window),
                  [this](std::string json) { answers_.add("ok " + json); },
                  [this](std::string text) { answers_.add("error " + text); }};
    // The result says whether the name was recognised, not whether the command succeeded.
    // Arguments that can't be parsed still return true and put an error in the list.
    return dispatcher_->invoke_handler(page);
  }

  // Calls, waits for the answer and returns it; the call must be one answered once.
  std::string answer_of(std::string command, std::string payload, std::string window = "main") {
    // The number of earlier answers is the index of the new one. With two answers already there,
    // the helper waits for a third and reads answers[2]. That holds only while no other call is
    // outstanding.
    std::size_t before = 0;
    {
      // The lock must be released before the call is made, because the callbacks take the same
      // mutex; an answer given on this thread would otherwise deadlock.
      std::lock_guard lock(answers_.mutex);
      before = answers_.answers.size();
    }
    EXPECT_TRUE(call(std::move(command), std::move(payload), std::move(window)));
    EXPECT_TRUE(answers_.wait_for(before + 1));
    std::lock_guard lock(answers_.mutex);
    // The expectations above do not stop the function, so after a timeout the index could lie past
    // the end; the placeholder then fails the caller's comparison instead.
    return answers_.answers.size() > before ? answers_.answers[before] : "<no answer>";
  }

  // Several threads are needed for the run mode test, where one body blocks until another has run.
  // Declared before the dispatcher that is built on it, so it is destroyed after it.
  TaskPool pool_{8};
  std::optional<FrontendDispatcher> dispatcher_;
  Answers answers_;
};

TEST_F(FrontendDispatcherTest, UnknownNamesAreNotHandled) {
  start({});
  for (std::string_view name : {"get_meeting ", "Get_meeting", "quit_app", "ping"}) {
    EXPECT_FALSE(call(std::string(name), "{}")) << name;
  }
  // An unknown name is reported by the return value alone; neither callback may run for it.
  EXPECT_TRUE(answers_.answers.empty());
}

TEST_F(FrontendDispatcherTest, ArgumentsBodiesAndAnswers) {
  // One body covers three things: "gone" shows that a failure text reaches the page unchanged,
  // "zeta" set before "alpha" would come out reversed if keys were sorted, and the NaN has no JSON
  // form of its own.
  start({{"get_meeting", [](const Arguments& args, const Caller&) -> Result<Answer> {
            if (args.get<std::string>("id") == "gone") return fail("SETUP_INCOMPLETE: Finish setup to record meetings.");
            json::Value out = json::Value::object();
            out["zeta"] = args.get<std::string>("id");
            out["alpha"] = std::numeric_limits<double>::quiet_NaN();
            return Answer(std::move(out));
          }},
         {"get_snapshot", [](const Arguments&, const Caller&) -> Result<Answer> {
            // The value is an empty object but the expected answer is {"revision":7}, so text
            // passed as the second argument is what gets sent in place of the value.
            return Answer(json::Value::object(), std::string(R"({"revision":7})"));
          }},
         {"permission_drag", [](const Arguments&, const Caller& caller) -> Result<Answer> {
            // Echoes the label that travels from the call's third argument through PageCall into
            // Caller.
            return Answer(json::Value(caller.window_label));
          }}});
  struct Case {
    const char* command;
    const char* payload;
    std::string_view answer;
  };
  // The rows fix the argument rules. Undeclared keys are ignored, an array reads like an object
  // without keys, and a missing key is worded differently from a null or wrongly typed one.
  // Optional arguments may be null or absent, while a count accepts 0 and refuses 1.5. Broken JSON
  // is refused with a text that names no command.
  const Case cases[] = {
      // Keys in the body's order, a non-finite number as null.
      {"get_meeting", R"({"id":"m-1"})", R"(ok {"zeta":"m-1","alpha":null})"},
      {"get_meeting", R"({"id":"m-1","extra":{"x":1}})", R"(ok {"zeta":"m-1","alpha":null})"},
      {"get_meeting", "{}",
       "error invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"get_meeting", "[]",
       "error invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"get_meeting", R"({"id":5})",
       "error invalid args `id` for command `get_meeting`: invalid type: integer `5`, expected a string"},
      {"get_meeting", R"({"id":null})",
       "error invalid args `id` for command `get_meeting`: invalid type: null, expected a string"},
      {"get_meeting", R"({"id":"gone"})", "error SETUP_INCOMPLETE: Finish setup to record meetings."},
      {"get_meeting", "{", "error The command's arguments are not valid JSON."},
      {"get_snapshot", "{}", R"(ok {"revision":7})"},
      {"permission_drag", "{}", R"(ok "permission-helper")"},
      // Rows without a body read their arguments, then refuse.
      {"transcribe_meeting", R"({"id":"m"})", "error This is not available in this version of Voxtane yet."},
      {"transcribe_meeting", R"({"id":"m","model":null})", "error This is not available in this version of Voxtane yet."},
      {"transcribe_meeting", R"({"model":"x"})",
       "error invalid args `id` for command `transcribe_meeting`: command transcribe_meeting missing required key id"},
      {"list_dictations", R"({"limit":1.5})",
       "error invalid args `limit` for command `list_dictations`: invalid type: floating point `1.5`, expected u64"},
      {"list_dictations", R"({"limit":0})", "error This is not available in this version of Voxtane yet."},
      {"set_screen_tab", R"({"visible":true})", "error This is not available in this version of Voxtane yet."},
  };
  for (const Case& c : cases) {
    // Every case is sent from "permission-helper" and not the default "main", so the
    // permission_drag row fails if the label is dropped on the way.
    EXPECT_EQ(answer_of(c.command, c.payload, "permission-helper"), c.answer) << c.command << " " << c.payload;
  }
}

// Call commands run one at a time in arrival order, never on the caller's thread; task commands
// run beside them. Each call is answered once.
TEST_F(FrontendDispatcherTest, RunModesAndOneAnswerPerCall) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running = 0;
  std::atomic<int> overlap = 0;
  std::atomic<bool> on_caller = false;
  const std::thread::id caller = std::this_thread::get_id();
  // Links two bodies: get_setup fulfils the promise and count_dictations waits for it. A promise
  // can be set only once, so the test may call get_setup only once.
  std::promise<void> task_ran;
  std::shared_future<void> task_done = task_ran.get_future().share();
  start({{"get_meeting", [&](const Arguments& args, const Caller&) -> Result<Answer> {
            if (std::this_thread::get_id() == caller) on_caller = true;
            // fetch_add returns the value before the addition, so anything but 0 means another
            // get_meeting body was still between this line and the fetch_sub. The flag stays set
            // once an overlap is seen.
            if (running.fetch_add(1) != 0) overlap = 1;
            {
              std::lock_guard lock(mutex);
              order.push_back(std::stoi(args.get<std::string>("id")));
            }
            running.fetch_sub(1);
            return Answer::null();
          }},
         // A task command is not held behind the call lane: it runs while a call waits for it.
         {"get_setup", [&](const Arguments&, const Caller&) -> Result<Answer> {
            if (std::this_thread::get_id() == caller) on_caller = true;
            task_ran.set_value();
            return Answer::null();
          }},
         {"count_dictations", [&](const Arguments&, const Caller&) -> Result<Answer> {
            // Keeps the call lane occupied until get_setup has run. If tasks were queued behind
            // calls, this wait would time out and the answer would be an error in place of "ok 1".
            if (task_done.wait_for(10s) != std::future_status::ready) return fail("the task did not run");
            return Answer(json::Value(1));
          }}});
  // The scenario rests on these two modes. Were get_setup a call command, it would queue behind
  // count_dictations, which is waiting for it.
  ASSERT_EQ(find_frontend_command("get_setup")->mode, RunMode::pool);
  ASSERT_EQ(find_frontend_command("count_dictations")->mode, RunMode::call);
  // Goes first so that the forty get_meeting calls queue up behind a body that is still blocked.
  ASSERT_TRUE(call("count_dictations", "{}"));
  constexpr int kCalls = 40;
  // The doubled braces are fmt's escape for literal ones, so i = 3 sends {"id":"3"} and the body
  // appends 3 to the order.
  for (int i = 0; i < kCalls; ++i) ASSERT_TRUE(call("get_meeting", fmt::format(R"({{"id":"{}"}})", i)));
  ASSERT_TRUE(call("get_setup", "{}"));
  // 42 answers are due: forty from get_meeting and one each from count_dictations and get_setup.
  ASSERT_TRUE(answers_.wait_for(kCalls + 2));
  // Nothing answers twice: the count stays where it is.
  pool_.drain(std::chrono::steady_clock::now() + 10s);
  std::lock_guard lock(answers_.mutex);
  EXPECT_EQ(answers_.answers.size(), static_cast<std::size_t>(kCalls + 2));
  // Only count_dictations answers with 1, so a single match shows that its wait ended because the
  // task ran.
  EXPECT_EQ(std::count(answers_.answers.begin(), answers_.answers.end(), "ok 1"), 1);
  std::vector<int> expected(kCalls);
  for (int i = 0; i < kCalls; ++i) expected[i] = i;
  // Comparing with 0 to 39 in sequence catches a lost or repeated call as well as one that ran out
  // of turn.
  EXPECT_EQ(order, expected);
  EXPECT_EQ(overlap.load(), 0);
  EXPECT_FALSE(on_caller.load());
}

TEST_F(FrontendDispatcherTest, AClosedPoolStillAnswers) {
  start({});
  // Closes the pool before any call is made. The two calls below cover both a call command and a
  // pool command; each is still recognised and gets the shutdown text, not the one for a command
  // without a body.
  pool_.drain(std::chrono::steady_clock::now() + 10s);
  EXPECT_EQ(answer_of("get_meeting", R"({"id":"m"})"), "error Voxtane is shutting down.");
  EXPECT_EQ(answer_of("get_setup", "{}"), "error Voxtane is shutting down.");
}

// Covers the two ways a list of bodies is refused. The name used is not in the page's table, yet
// each error is about the duplicate or the absent body, not about the name.
TEST(FrontendRowTable, MalformedRowListsAreRefused) {
  const Body body = [](const Arguments&, const Caller&) -> Result<Answer> { return Answer::null(); };
  struct Case {
    std::vector<Row> rows;
    std::string_view error;
  };
  std::vector<Case> cases;
  // Both rows carry the same body, so a repeated name is refused even when the two rows agree.
  cases.push_back({{{"get_state", body}, {"get_state", body}}, "The command `get_state` was given more than one body."});
  cases.push_back({{{"get_state", nullptr}}, "The command `get_state` was given no body."});
  // The loop variable is not const because the rows are moved out of each case; only the error
  // text is read afterwards.
  for (auto& c : cases) {
    auto created = RowTable::create(std::move(c.rows));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), c.error);
  }
}

}  // namespace
}  // namespace vx::commands
