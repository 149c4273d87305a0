/*
 * Runs the punctuation and written form stage end to end and checks the returned text, the outcome
 * and the events left in the diagnostics log. The fixture builds its folders in one temporary
 * directory and hands the stage workers that start a scripted peer process; a derived fixture
 * swaps in the built application and a real runtime. Calls go through the fixture's run, and the
 * log is drained afterwards, since events left in it would show up in the next check. Tests of
 * label mapping, candidate merging and protected ranges call those functions directly, with no
 * process. Folders, cancel flag, event hook and address finder are shared by all calls of one
 * test.
 */
#include "punctuation/proposal_stage.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cleanup/spoken_address.hpp"
#include "common/unicode.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/written_form/words.hpp"
#include "punctuate.hpp"
#include "store/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using F = PunctuationFailure;
using store::ModelRetention;
using written_form::SpanClass;
using written_form::WrittenFormCandidate;
using namespace std::chrono_literals;

// Bounds the loops that poll for a mark or hold the slot, so a broken run ends in a failed check
// instead of a hang. It is not a time that any step is expected to take.
constexpr auto kDeadline = 10s;

// The unnamed stream is destroyed at the end of its statement, so the file is flushed and closed
// before the function returns and another process can read it at once. Parent folders are made
// first because a stream does not create them.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The content of a mark the scripted peer writes: its process id.
int wait_for_mark(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    int pid = 0;
    // A file that is absent or still empty fails the extraction and is tried again 5 ms later, so
    // only a number that could be read ends the wait.
    if (in >> pid) return pid;
    std::this_thread::sleep_for(5ms);
  }
  // Marks the test as failed without throwing. The 0 returned next is refused by reaped, so the
  // caller's own check fails too.
  ADD_FAILURE() << "no mark " << path;
  return 0;
}

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not waited for still exists in this sense, so ESRCH shows that it was collected as well. The
// test for a positive pid comes first because 0 and negative values address process groups, and
// errno means something only after kill has failed.
bool reaped(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// The override variable for one test, gone again afterwards.
class OverrideFolder {
 public:
  // setenv copies the string, so the folder path need not outlive the constructor. The variable
  // belongs to the whole process, and the object has to stay alive for as long as calls should see
  // the override.
  explicit OverrideFolder(const fs::path& folder) { ::setenv("VOXTANE_PUNCT_MODEL_DIR", folder.c_str(), 1); }
  ~OverrideFolder() { ::unsetenv("VOXTANE_PUNCT_MODEL_DIR"); }
  // With copies, the first one destroyed would unset the variable while another still stood for
  // it.
  OverrideFolder(const OverrideFolder&) = delete;
  OverrideFolder& operator=(const OverrideFolder&) = delete;
};

// What remains of a log line once take_events has checked its other fields.
struct Event {
  std::string name;
  std::uint64_t ms = 0;
};

// A models folder, a diagnostics log of its own, and workers that start the scripted peer.
class PunctuationStage : public ::testing::Test {
 protected:
  // The package folder is deliberately not made here: without it a call finds no model, which is
  // the starting point of the rule tests. Tests that need a package create it themselves.
  PunctuationStage() {
    fs::create_directories(root());
    fs::create_directories(diagnostics());
    fs::create_directories(marks());
    log_.configure(diagnostics());
  }

  fs::path root() const { return tmp_ / "models"; }
  fs::path package() const { return tmp_ / "package"; }
  fs::path marks() const { return tmp_ / "marks"; }
  fs::path diagnostics() const { return tmp_ / "diagnostics"; }

  // The shared runtime library and a complete override package.
  void install_override_package() {
    // The runtime belongs under the models root and not in the package, so an override package
    // alone is not complete. The files hold only placeholder text, which is enough for the
    // scripted peer but could not be loaded by a real runtime.
    write_file(onnx_runtime_dll_path(root()), "runtime");
    for (std::string_view name : {kModelFile, kTokenizerFile, kConfigFile}) write_file(package() / name, name);
  }

  // The callbacks keep a pointer to the fixture, so workers built from this launch must be gone
  // before it. Tests keep them as locals, which ensures that. The script is captured by value and
  // outlives this call.
  WorkerLaunch launch(std::string script) {
    WorkerLaunch launch;
    launch.locate_executable = [] { return Result<fs::path>(fs::path(VX_TOOLS_DIR) / "punctuation_peer"); };
    // Script and marks folder reach the peer through the environment of its own command, so the
    // environment of the test process stays as it was.
    launch.prepare_command = [this, script](platform::ProcessCommand& command) {
      command.set_env("VX_PEER_SCRIPT", script);
      command.set_env("VX_PEER_MARK", marks().string());
    };
    launch.limits.start = 5s;
    launch.limits.request = 5s;
    // The event is logged before the hook runs, so a hook that raises the cancel flag cannot keep
    // that event out of the log. The hook is looked up at each event, which lets a test set it
    // after the workers were built. The two zeros are the session and value that take_events
    // expects.
    launch.record_event = [this](std::string_view event, std::string_view model, std::uint32_t pid,
                                 std::uint64_t ms) {
      log_.record(event, model, pid, 0, ms, 0);
      if (on_event) on_event(event);
    };
    return launch;
  }

  // Makes one call of the stage with the fixture's current finder and cancel flag. The flag is not
  // lowered here: once raised, it also cancels later calls until the test resets it. The default
  // retention keeps a worker for the next call, and the default slot wait is far longer than a
  // test should need.
  PunctuationStageResult run(PunctuationWorkers& workers, std::string_view text, std::uint8_t mode = 2,
                             std::span<const VocabularyEntry> vocabulary = {},
                             ModelRetention retention = ModelRetention::TenMinutes,
                             std::chrono::milliseconds slot_wait = 30s) {
    ProposalStageServices services{.find_address_spans = finder, .workers = workers,
                                   .retention = [retention] { return retention; }, .slot_wait = slot_wait};
    return propose_punctuation_and_written_form(root(), text, vocabulary, cancel_, mode, services);
  }

  // The events of the log, checked for the fields every punctuation event carries; the log is
  // emptied for the next call.
  std::vector<Event> take_events() {
    std::vector<Event> events;
    {
      // The inner block closes this stream before the file is removed. If there is no file, the
      // loop reads no line and the list is empty.
      std::ifstream in(diagnostics() / "recognition.jsonl");
      for (std::string line; std::getline(in, line);) {
        const auto json = nlohmann::json::parse(line);
        EXPECT_EQ(json.at("model"), "voxtane-punct-v1") << line;
        // The pid is that of the test process, which runs the stage, and not that of the worker.
        EXPECT_EQ(json.at("pid"), ::getpid()) << line;
        EXPECT_EQ(json.at("session"), 0) << line;
        EXPECT_EQ(json.at("value"), 0) << line;
        events.push_back({json.at("event").get<std::string>(), json.at("ms").get<std::uint64_t>()});
      }
    }
    fs::remove(diagnostics() / "recognition.jsonl");
    return events;
  }

  // Empties the log as well, so the events of a call can be fetched only once, either here or
  // through take_events.
  std::vector<std::string> take_event_names() {
    std::vector<std::string> names;
    for (const Event& e : take_events()) names.push_back(e.name);
    return names;
  }

  // Gives 0 both when the lock yields no guard and when the slot holds no worker. The guard lives
  // until the pid has been read, so the worker cannot be released in between.
  static int worker_pid(PunctuationWorkers& workers) {
    auto guard = workers.slot().lock();
    return guard && (*guard)->has_value() ? (**guard)->process.pid() : 0;
  }

  // Declared first and therefore destroyed last: the log goes before the folder it writes to.
  test::TempDir tmp_;
  store::RecognitionLog log_;
  // Also written from a second thread while a call is running, in the test of the slot wait.
  CancelFlag cancel_{false};
  // Empty by default. It runs on whichever thread records the event, so it must not touch
  // unsynchronised state of another thread.
  std::function<void(std::string_view)> on_event;
  // The real address scan by default. A test can wrap it to count the scans or to act at one of
  // them.
  AddressSpanFinder finder = cleanup::spoken_address_protected_spans;
};

using Events = std::vector<std::string>;

// The events in the order they are logged: the source of the package, the reason the model was not
// used, and the outcome. Even an empty text gives all three.
const Events kMissingByRules = {"punctuation-source-installed", "punctuation-fallback-missing", "punctuation_rules"};

TEST_F(PunctuationStage, TheRuleRoadWithoutAModel) {
  // The entry shares only the word "twenty" with the first amount, yet that whole amount stays
  // spoken, while the second one, which it does not touch, becomes $25.
  const std::vector<VocabularyEntry> vocabulary = {{"costs twenty", "costs twenty", {}, true}};
  struct Case {
    std::string label;
    std::string text;
    std::uint8_t mode;
    std::string expected;
    Events events = kMissingByRules;
    bool with_vocabulary = false;
  };
  // One byte below the limit. With one space added the text has exactly kMaxModelTextBytes bytes
  // and still gets to the start, which reports the missing package; with two it is one byte too
  // long and ends with the output reason instead.
  const std::string limit(kMaxModelTextBytes - 1, 'a');
  // The rule marks, as the placement gives them for the text itself.
  const std::string kRuleMarks = "<rule marks>";
  // Most rows on protected text hold an amount twice, once protected and once free. The converted
  // second amount shows that the written form did run, so the spoken first one was really spared
  // and not just overlooked.
  const std::vector<Case> cases = {
      {"empty", "", 2, ""},
      {"no letters or digits", " ?! -- ... ", 2, " ?! -- ... "},
      // The source words are there: the start reports that no package is installed.
      {"no package", "hello there how are you", 0, "Hello there how are you"},
      {"at the limit, on to the start", limit + " ", 0, kRuleMarks},
      {"one byte over", limit + "  ", 0, kRuleMarks,
       {"punctuation-source-installed", "punctuation-fallback-output", "punctuation_rules"}},
      {"mode 0 writes nothing", "it costs twenty five dollars", 0, "It costs twenty five dollars"},
      {"mode 1: rules", "it costs twenty five dollars", 1, "It costs $25"},
      {"mode 2 without span labels: rules", "it costs twenty five dollars", 2, "It costs $25"},
      {"a quotation", "he said \"twenty five dollars\" but paid twenty five dollars", 2,
       "He said \"twenty five dollars\" but paid $25"},
      {"a backtick span", "type `twenty five dollars` or twenty five dollars", 2,
       "Type `twenty five dollars` or $25"},
      {"a fence", "```\ntwenty five dollars\n``` then twenty five dollars", 2,
       "```\ntwenty five dollars\n``` then $25"},
      {"an apostrophe opens nothing", "it's twenty five dollars", 2, "It's $25"},
      {"a token with a slash", "pay twenty/five dollars or five dollars", 2, "Pay twenty/five dollars or $5"},
      {"a vocabulary occurrence", "it costs twenty five dollars and pays twenty five dollars", 2,
       "It costs twenty five dollars and pays $25", kMissingByRules, true},
      // A hedged address stays spoken, capitals included.
      {"a spoken address", "email me at twenty at example dot com maybe and pay twenty dollars", 2,
       "email me at twenty at example dot com maybe and pay $20"},
      {"a line break in the span", "it costs twenty\nfive dollars and pays twenty five dollars", 2,
       "It costs twenty\nfive dollars and pays $25"},
  };
  PunctuationWorkers workers(launch(""));
  for (const Case& c : cases) {
    const auto result = run(workers, c.text, c.mode, c.with_vocabulary ? vocabulary : std::vector<VocabularyEntry>{});
    EXPECT_EQ(result.text, c.expected == kRuleMarks ? test::punctuate(c.text, true) : c.expected) << c.label;
    EXPECT_EQ(result.outcome, kOutcomeRules) << c.label;
    // Fetching the names also clears the log, which has to happen in every round or the next case
    // would see these events too.
    EXPECT_EQ(take_event_names(), c.events) << c.label;
  }
  // The marks folder is not cleared between the cases, so this one check covers all of them.
  EXPECT_FALSE(fs::exists(marks() / "started")) << "no package: no process";
}

TEST_F(PunctuationStage, AnOverrideFolderIsNamedButTheModelIdStays) {
  // The folder exists but is empty, so the source event changes to override while the reason stays
  // "missing". That the model id does not change is checked in take_events, which expects the same
  // model name on each line.
  fs::create_directories(package());
  OverrideFolder override_folder(package());
  PunctuationWorkers workers(launch(""));
  const auto result = run(workers, "hello there", 0);
  EXPECT_EQ(result.text, "Hello there");
  EXPECT_EQ(take_event_names(), (Events{"punctuation-source-override", "punctuation-fallback-missing",
                                        "punctuation_rules"}));
}

TEST_F(PunctuationStage, EventsCarryTheElapsedMilliseconds) {
  PunctuationWorkers workers(launch(""));
  const auto result = run(workers, "hello");
  const auto events = take_events();
  // Stops the test here on a wrong count, since the next lines index the list.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ms, 0u) << "the source event";
  // Both later events carry the elapsed time of the result, passed through the same rounding, so
  // they can be compared exactly and without a tolerance.
  EXPECT_EQ(events[1].ms, event_milliseconds(result.elapsedMs));
  EXPECT_EQ(events[2].ms, event_milliseconds(result.elapsedMs));
  EXPECT_GT(result.elapsedMs, 0.0);

  // Halves round up, so 2.5 gives 3 and not the even neighbour 2, while 0.49 gives 0. Negative
  // values and NaN give 0. 1e30 and infinity lie above the 64-bit range and stop at its maximum;
  // converting such a double directly would be undefined behaviour.
  const struct {
    double elapsed;
    std::uint64_t ms;
  } cases[] = {
      {-3.7, 0}, {0.0, 0}, {0.49, 0}, {0.5, 1}, {2.5, 3}, {41.6, 42}, {std::nan(""), 0},
      {1e30, std::numeric_limits<std::uint64_t>::max()}, {INFINITY, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) EXPECT_EQ(event_milliseconds(c.elapsed), c.ms) << c.elapsed;
}

// The flag raised at one point of the call: the source text comes back, the reason settled so
// far stays.
TEST_F(PunctuationStage, AFlagSeenAtAnyPhaseGivesTheSourceText) {
  const std::string text = "it costs twenty five dollars";
  {
    // The control run: with the flag down the same text is converted, so the unchanged text in the
    // cases below can only come from the flag.
    PunctuationWorkers workers(launch(""));
    ASSERT_EQ(run(workers, text).text, "It costs $25");
    take_events();
  }

  // The events show where each scan lies. A flag raised at scan 1 leaves the reason "cancelled",
  // so the start had not yet given one. At scans 2 and 3 the reason "missing" is already settled
  // and stays, though the text still goes back to the source.
  struct Case {
    std::string at;
    Events events;
  } cases[] = {
      {"source event", {"punctuation-source-installed", "punctuation-fallback-cancelled", "punctuation_rules"}},
      {"address scan 1", {"punctuation-source-installed", "punctuation-fallback-cancelled", "punctuation_rules"}},
      // After the marks are placed the reason the start gave stays.
      {"address scan 2", kMissingByRules},
      {"address scan 3", kMissingByRules},
  };
  for (const Case& c : cases) {
    // The case before left the flag raised. The hook and the finder below refer to locals of this
    // round, so both are set anew before each run as well.
    cancel_ = false;
    int scans = 0;
    on_event = [&](std::string_view event) {
      if (c.at == "source event" && event == "punctuation-source-installed") cancel_ = true;
    };
    finder = [&](std::string_view t, std::span<const SourceToken> tokens, const CancelFlag& flag) {
      // The counter goes up on each scan, whether or not the case matches. The flag is raised
      // before the real scan starts, so that scan already receives a raised flag.
      if (c.at == "address scan " + std::to_string(++scans)) cancel_ = true;
      return cleanup::spoken_address_protected_spans(t, tokens, flag);
    };
    PunctuationWorkers workers(launch(""));
    const auto result = run(workers, text);
    EXPECT_EQ(result.text, text) << c.at;
    EXPECT_EQ(result.outcome, kOutcomeRules) << c.at;
    EXPECT_EQ(take_event_names(), c.events) << c.at;
  }
}

TEST_F(PunctuationStage, ASlotHeldPastTheWaitGivesRuntimeNeverEarlier) {
  PunctuationWorkers workers(launch(""));
  // The main thread waits for this before it calls the stage. Otherwise the stage could take the
  // slot first and would have nothing to wait for.
  std::atomic<bool> held = false;
  std::atomic<bool> done = false;
  std::thread holder([&] {
    auto guard = workers.slot().lock();
    held = true;
    // Frees the slot after the deadline even if the main thread never sets done.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  const auto result = run(workers, "hello there", 0, {}, ModelRetention::TenMinutes, 300ms);
  const auto waited = std::chrono::steady_clock::now() - before;
  // Has to come before the join, or the holder would keep the slot, and the test, until its
  // deadline.
  done = true;
  holder.join();
  // Only the lower bound is checked: a loaded machine can make the wait longer, but a stage that
  // gives up early is wrong.
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(result.text, "Hello there");
  EXPECT_EQ(take_event_names(),
            (Events{"punctuation-source-installed", "punctuation-fallback-runtime", "punctuation_rules"}));
}

TEST_F(PunctuationStage, TheFlagEndsTheSlotWaitAtOnce) {
  PunctuationWorkers workers(launch(""));
  std::atomic<bool> source_recorded = false;
  // The hook runs inside the call and tells the holder thread that the stage has begun, so the
  // flag is not raised before the source event.
  on_event = [&](std::string_view event) {
    if (event == "punctuation-source-installed") source_recorded = true;
  };
  std::atomic<bool> held = false;
  std::atomic<bool> done = false;
  std::atomic<std::chrono::steady_clock::time_point> raised{};
  std::thread holder([&] {
    auto guard = workers.slot().lock();
    held = true;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!source_recorded && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // The stage is in its wait by now; were it not yet, the flag would still end it, so only
    // the strength of the test, never its outcome, depends on this pause.
    std::this_thread::sleep_for(50ms);
    // Stored before the flag goes up. In the other order the stage could return first, and the
    // main thread would measure its latency from an unset time.
    raised = std::chrono::steady_clock::now();
    cancel_ = true;
    while (!done && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  });
  while (!held) std::this_thread::sleep_for(1ms);
  const auto result = run(workers, "hello there", 0);
  const auto latency = std::chrono::steady_clock::now() - raised.load();
  done = true;
  holder.join();
  // Cancelling gives back the source text without a capital, unlike the slot timeout, which still
  // places the rule marks.
  EXPECT_EQ(result.text, "hello there");
  // The holder pauses 50 ms between seeing the source event and raising the flag, and the call
  // spans that whole pause.
  EXPECT_GE(result.elapsedMs, 50.0);
  // One 10 ms sleep and the fall back to the source text; a stage deaf to the flag would wait
  // 30 s. The bound leaves room for a loaded machine.
  EXPECT_LT(latency, 500ms) << std::chrono::duration<double, std::milli>(latency).count() << " ms";
  EXPECT_EQ(take_event_names(),
            (Events{"punctuation-source-installed", "punctuation-fallback-cancelled", "punctuation_rules"}));
}

TEST_F(PunctuationStage, APoisonedSlotIsBusy) {
  PunctuationWorkers workers(launch(""));
  // An exception that leaves the callback while the slot is locked poisons the slot. It also
  // travels on to the caller, so it is caught here to let the test continue.
  try {
    (void)workers.slot().with_locked([](std::optional<PunctuationWorker>&) -> int { throw std::runtime_error("panic"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(workers.slot().poisoned());
  // A poisoned slot has a reason of its own, "busy", where a slot that is merely held too long
  // gives "runtime". Either way the rule marks are still placed.
  const auto result = run(workers, "hello there", 0);
  EXPECT_EQ(result.text, "Hello there");
  EXPECT_EQ(take_event_names(), (Events{"punctuation-source-installed", "punctuation-fallback-busy", "punctuation_rules"}));
}

TEST_F(PunctuationStage, TheModelsMarksComeThroughTheWorker) {
  // The files alone are not enough: the variable set on the next line is what points the stage to
  // this package.
  install_override_package();
  OverrideFolder override_folder(package());
  PunctuationWorkers workers(launch(""));
  // The peer puts a period after the last word only.
  auto result = run(workers, "hello there", 0);
  EXPECT_EQ(result.text, "Hello there.");
  EXPECT_EQ(result.outcome, kOutcomeModel);
  // A call served by the model logs two events, with no fallback reason between them.
  EXPECT_EQ(take_event_names(), (Events{"punctuation-source-override", "punctuation_model"}));
  const int pid = worker_pid(workers);
  EXPECT_NE(pid, 0) << "the worker stays for the next call";

  // With written form the last recasing settles the capitals.
  result = run(workers, "we paid twenty five dollars", 2);
  EXPECT_EQ(result.text, "We paid $25.");
  EXPECT_EQ(result.outcome, kOutcomeModel);
  // An equal pid shows that the second call used the running process and did not start another.
  EXPECT_EQ(worker_pid(workers), pid);
  take_events();

  // Released at the end of the call with the retention "immediately".
  result = run(workers, "hello again", 0, {}, ModelRetention::Immediately);
  EXPECT_EQ(result.outcome, kOutcomeModel);
  EXPECT_EQ(worker_pid(workers), 0);
  // Checked at once and without polling, so the process must have ended and been collected before
  // run returned. The pid was saved earlier because the emptied slot can no longer give it.
  EXPECT_TRUE(reaped(pid));
}

TEST_F(PunctuationStage, FailuresOfTheWorkerFallBackToTheRuleMarks) {
  install_override_package();
  OverrideFolder override_folder(package());
  // The first case needs no scripted error: "it costs 3.5 dollars" has four white-space tokens but
  // five words, so four labels come back where five are needed, and the answer is refused as bad
  // output.
  struct Case {
    std::string script;
    std::string text;
    std::string event;
  };
  // The peer gives one label per white-space token, so "3.5" (two words) leaves one out.
  std::vector<Case> cases = {{"", "it costs 3.5 dollars", "punctuation-fallback-output"}};
  for (const F kind : {F::Cancelled, F::Missing, F::Config, F::Tokenizer, F::Runtime, F::Load, F::Inference,
                       F::Output, F::Invariant, F::Busy, F::Unsupported}) {
    // Each failure the peer names must reach the log under its own name in lower case, so F::Busy
    // ends as "punctuation-fallback-busy".
    const std::string name(failure_name(kind));
    cases.push_back({"err=2:" + name, "hello there", "punctuation-fallback-" + text::ascii_lower(name)});
  }
  for (const Case& c : cases) {
    // A mark left by an earlier case would hold the pid of a process that is already gone, and the
    // last check would then pass without looking at this case's worker.
    fs::remove_all(marks());
    fs::create_directories(marks());
    // New workers for each case, because the script is fixed when the launch is made.
    PunctuationWorkers workers(launch(c.script));
    const auto result = run(workers, c.text, 0);
    EXPECT_EQ(result.text, test::punctuate(c.text, true)) << c.script;
    EXPECT_EQ(result.outcome, kOutcomeRules) << c.script;
    EXPECT_EQ(take_event_names(), (Events{"punctuation-source-override", c.event, "punctuation_rules"})) << c.script;
    // A worker that failed is not kept, whatever the retention says. The pid for the next check
    // therefore comes from the peer's mark and not from the slot.
    EXPECT_EQ(worker_pid(workers), 0) << c.script;
    EXPECT_TRUE(reaped(wait_for_mark(marks() / "request-2"))) << c.script;
  }
}

SpanLabel O() { return {}; }
SpanLabel B(SpanClass c) { return {SpanLabel::Tag::B, c}; }
SpanLabel I(SpanClass c) { return {SpanLabel::Tag::I, c}; }

// Keeps a refused list, "dropped", apart from an accepted empty one, which gives an empty string.
// Labels are joined by single spaces, as in "O B-PERCENT".
std::string describe(const std::optional<std::vector<SpanLabel>>& labels) {
  if (!labels) return "dropped";
  std::string out;
  for (const SpanLabel& l : *labels) out += (out.empty() ? "" : " ") + span_label_text(l);
  return out;
}

TEST(WrittenFormSpanGuidance, WordLabelsBecomeTokenLabels) {
  constexpr SpanClass kMoney = SpanClass::MONEY;
  constexpr SpanClass kPercent = SpanClass::PERCENT;
  const struct {
    std::string text;
    std::vector<SpanLabel> words;
    std::string expected;
  } cases[] = {
      // "3.5" is two words of one token.
      {"up 3.5 percent", {O(), B(kPercent), I(kPercent), I(kPercent)}, "O B-PERCENT I-PERCENT"},
      {"up 3.5 percent", {O(), I(kPercent), I(kPercent), I(kPercent)}, "O I-PERCENT I-PERCENT"},
      {"up 3.5 percent", {O(), B(kPercent), I(kMoney), I(kPercent)}, "O O I-PERCENT"},
      {"up 3.5 percent", {O(), B(kPercent), B(kPercent), I(kPercent)}, "O O I-PERCENT"},
      {"up 3.5 percent", {O(), O(), B(kPercent), I(kPercent)}, "O O I-PERCENT"},
      // A token without words takes no label.
      {"paid -- twenty dollars", {O(), B(kMoney), I(kMoney)}, "O O B-MONEY I-MONEY"},
      {"up 3.5 percent", {O(), B(kPercent), I(kPercent)}, "dropped"},
      {"up 3.5 percent", {O(), B(kPercent), I(kPercent), I(kPercent), O()}, "dropped"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    const auto tokens = written_form_tokens(c.text);
    EXPECT_EQ(describe(token_span_labels(tokens, c.words)), c.expected) << c.text << " / " << c.expected;
  }
}

// Writes each candidate as its class name and its tokens, with " | " between them. The start is
// included and the end is not: {1, 4} covers tokens 1, 2 and 3. The tokens are views into the
// text, and a range beyond them must not be passed in.
std::string describe(std::string_view text, const std::vector<WrittenFormCandidate>& candidates) {
  const auto tokens = written_form_tokens(text);
  std::string out;
  for (const WrittenFormCandidate& c : candidates) {
    if (!out.empty()) out += " | ";
    out += std::string(written_form::span_class_name(c.span_class)) + " " +
           written_form::join_with_spaces(std::span<const std::string_view>(tokens).subspan(c.start, c.end - c.start));
  }
  return out.empty() ? "none" : out;
}

TEST(WrittenFormSpanGuidance, ModelRunsMergeWithRuleCandidates) {
  constexpr SpanClass kMoney = SpanClass::MONEY;
  const struct {
    std::string label;
    std::string text;
    std::vector<SpanLabel> tokens;
    std::string expected;
  } cases[] = {
      {"a rule number needs a label other than O", "it costs twenty five dollars", {O(), O(), O(), O(), O()}, "none"},
      {"a rule name class needs none", "install python three point twelve", {O(), O(), O(), O(), O()},
       "VERSION python three point twelve"},
      // "dollars" alone does not convert, so the rule's span stays.
      {"a marked rule candidate is kept", "it costs twenty five dollars", {O(), O(), O(), O(), B(kMoney)},
       "MONEY twenty five dollars"},
      {"a converted run wins over the rule's longer span", "it costs twenty five dollars",
       {O(), O(), O(), B(kMoney), I(kMoney)}, "MONEY five dollars"},
      {"a token of another class keeps the rule candidate out", "it costs twenty five dollars",
       {O(), O(), B(SpanClass::TIME), O(), O()}, "TIME twenty"},
      {"a rule name class takes its tokens first", "install python three point twelve",
       {O(), O(), B(SpanClass::CARDINAL), O(), O()}, "VERSION python three point twelve"},
      {"a run of a name class is never applied", "we hired twelve people", {O(), O(), B(SpanClass::MODEL), O()},
       "none"},
      {"an I after another class starts nothing", "we hired some people",
       {O(), B(kMoney), I(SpanClass::CARDINAL), O()}, "MONEY hired"},
      // The label lets the rule's own candidate in.
      {"a rule number under an I label", "we hired twelve people", {O(), B(kMoney), I(SpanClass::CARDINAL), O()},
       "MONEY hired | CARDINAL twelve"},
      {"in token order", "twelve people paid twenty five dollars",
       {B(SpanClass::CARDINAL), O(), O(), O(), O(), B(kMoney)}, "CARDINAL twelve | MONEY twenty five dollars"},
      {"labels not one per token: the rules alone", "it costs twenty five dollars", {O(), O()},
       "MONEY twenty five dollars"},
  };
  for (const auto& c : cases) {
    const auto tokens = written_form_tokens(c.text);
    EXPECT_EQ(describe(c.text, merge_written_form_candidates(tokens, c.tokens)), c.expected) << c.label;
  }
}

TEST(WrittenFormSpanGuidance, GuidedWrittenForm) {
  // A flag that nobody raises, so each call runs to its end.
  static const CancelFlag never{false};
  constexpr SpanClass kMoney = SpanClass::MONEY;
  const std::string text = "It costs twenty five dollars.";
  // No guidance and guidance that marks nothing are different things. Without labels the rules
  // convert the amount; with five O labels for the five words it stays spoken. Four labels do not
  // fit the five words and count as no guidance.
  const struct {
    std::string label;
    std::optional<std::vector<SpanLabel>> words;
    std::string expected;
  } cases[] = {
      {"no guidance: the rules", std::nullopt, "It costs $25."},
      {"the model marked the money", std::vector{O(), O(), B(kMoney), I(kMoney), I(kMoney)}, "It costs $25."},
      {"the model marked nothing", std::vector{O(), O(), O(), O(), O()}, text},
      {"one label short: the guidance is dropped", std::vector{O(), O(), O(), O()}, "It costs $25."},
  };
  for (const auto& c : cases) {
    // Stays empty when the case has no labels. Otherwise it only views the vector in the case,
    // which outlives the call.
    std::optional<std::span<const SpanLabel>> labels;
    if (c.words) labels = std::span<const SpanLabel>(*c.words);
    auto written = apply_written_form(text, labels, {}, never, cleanup::spoken_address_protected_spans);
    ASSERT_TRUE(written) << c.label;
    EXPECT_EQ(*written, c.expected) << c.label;
  }
}

TEST(WrittenFormCandidates, OverlappingCandidatesApplyNoneAndTheTextIsRecased) {
  static const CancelFlag never{false};
  // The tokens are paid, twenty, five, "dollars.", then, twelve, people, came, numbered 0 to 7.
  // {1, 4} is thus the amount, with its period kept after conversion, and {6, 9} ends past the
  // eight tokens.
  const std::string text = "paid twenty five dollars. then twelve people came";
  const auto tokens = written_form_tokens(text);
  // Candidates count tokens, kept ranges count bytes. {1, 4} and {3, 6} share token 3, so neither
  // applies, yet the capitals are still set. The kept range {30, 36} overlaps bytes 17 to 37 of
  // the second candidate but not bytes 5 to 25 of the first, so only the second is left out and
  // the amount converts.
  const struct {
    std::string label;
    std::vector<WrittenFormCandidate> candidates;
    std::vector<ByteRange> kept;
    std::string expected;
  } cases[] = {
      {"apart", {{1, 4, SpanClass::MONEY}, {5, 6, SpanClass::CARDINAL}}, {}, "Paid $25. Then 12 people came"},
      {"overlapping", {{1, 4, SpanClass::MONEY}, {3, 6, SpanClass::CARDINAL}}, {}, "Paid twenty five dollars. Then twelve people came"},
      {"an empty one and one past the end are skipped",
       {{1, 1, SpanClass::MONEY}, {1, 4, SpanClass::MONEY}, {6, 9, SpanClass::CARDINAL}}, {}, "Paid $25. Then twelve people came"},
      // A kept span is not protected text: a candidate that overlaps it is left out before
      // the overlap test, so the rest still applies.
      {"a kept span", {{1, 4, SpanClass::MONEY}, {3, 6, SpanClass::CARDINAL}}, {{30, 36}}, "Paid $25. Then twelve people came"},
  };
  for (const auto& c : cases) {
    auto written = apply_written_form_candidates(text, tokens, c.candidates, c.kept, {}, never,
                                                 cleanup::spoken_address_protected_spans);
    ASSERT_TRUE(written) << c.label;
    EXPECT_EQ(*written, c.expected) << c.label;
  }
}

TEST(WrittenFormCandidates, ProtectedRanges) {
  // An opening double quote without its partner protects nothing, while an open backtick protects
  // to the end of the text. Three backticks are closed only by three, so the single one inside
  // stays part of the span. An address, path or name with an underscore is protected as a whole
  // token, including a comma that hangs on it.
  const struct {
    std::string text;
    std::vector<std::string> expected;
  } cases[] = {
      {"a \u201Cquote\u201D and \u2018single\u2019 one", {"\u201Cquote\u201D", "\u2018single\u2019"}},
      {"say \"one two\" and 'three four' please", {"\"one two\"", "'three four'"}},
      // The closing straight single quote is the one not followed by a letter or digit.
      {"so 'it's fine' then", {"'it's fine'"}},
      {"don't and won't", {}},
      {"an \"open quote only", {}},
      {"code `a b` and ```x ` y``` and `open", {"`a b`", "```x ` y```", "`open"}},
      {"see example.com, www.x.org, a/b, c_d, me@x, c:\\d and https://q", {"example.com,", "www.x.org,", "a/b,", "c_d,", "me@x,", "c:\\d", "https://q"}},
  };
  for (const auto& c : cases) {
    const auto tokens = written_form_tokens(c.text);
    std::vector<std::string> found;
    for (const ByteRange& r : written_form_protected_ranges(c.text, tokens)) {
      // Ranges are in bytes with the end excluded, so a curly quote counts as its three UTF-8
      // bytes and is cut out whole.
      found.emplace_back(c.text.substr(r.start, r.end - r.start));
    }
    EXPECT_EQ(found, c.expected) << c.text;
  }
}

// The stage with the real worker: the built application started with its worker flag, loading
// the tiny packages through the real ONNX Runtime of the models folder.
class PunctuationStageWithTheWorker : public PunctuationStage {
 protected:
  PunctuationStageWithTheWorker() {
    // copy_file does not create folders, so the parent of the target must exist first.
    fs::create_directories(onnx_runtime_dll_path(root()).parent_path());
    fs::copy_file(fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64" / "libonnxruntime.so",
                  onnx_runtime_dll_path(root()));
  }

  // A copy of a tiny package as the override folder.
  fs::path use_package(const std::string& variant) {
    // A copy, so a test may rewrite its files without changing the package other tests use. Call
    // it once per variant in a test: copying onto existing files is an error.
    const fs::path folder = tmp_ / ("package-" + variant);
    fs::copy(fs::path(VX_PUNCT_MODELS_DIR) / variant, folder, fs::copy_options::recursive);
    return folder;
  }

  WorkerLaunch real_launch() {
    // The explicit this is needed because the local variable hides the method of the same name.
    // Event recording is kept from the base launch.
    WorkerLaunch launch = this->launch("");
    launch.locate_executable = [] { return Result<fs::path>(fs::path(VX_VOXTANE_BIN)); };
    // The script and marks variables are meant for the peer, so the real worker is started without
    // them.
    launch.prepare_command = nullptr;
    launch.limits.start = 20s;
    launch.limits.request = 20s;
    return launch;
  }

  // The worker's process id and the number of its last request.
  static std::pair<int, std::uint64_t> worker_state(PunctuationWorkers& workers) {
    // Pid and counter are read under one lock, so both belong to the same worker.
    auto guard = workers.slot().lock();
    if (!guard || !(*guard)->has_value()) return {0, 0};
    return {(**guard)->process.pid(), (**guard)->counter};
  }
};

TEST_F(PunctuationStageWithTheWorker, TheModelPunctuatesAndItsWorkerIsReused) {
  const fs::path folder = use_package("plain");
  OverrideFolder override_folder(folder);
  PunctuationWorkers workers(real_launch());
  // " hello" ends in "o" (question), " there" in "e" (period), " friend" in "d" (none).
  auto result = run(workers, "hello there friend", 0);
  EXPECT_EQ(result.outcome, kOutcomeModel);
  EXPECT_EQ(result.text, "Hello? There. Friend");
  EXPECT_EQ(take_event_names(), (Events{"punctuation-source-override", "punctuation_model"}));
  const auto [pid, requests] = worker_state(workers);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(requests, 2u) << "Load and Predict";

  // The same files: the same worker, and only a Predict.
  result = run(workers, "hello there", 0);
  EXPECT_EQ(result.outcome, kOutcomeModel);
  // The count goes from 2 to 3 with the same pid: the loaded model was used again and only a
  // Predict was sent.
  EXPECT_EQ(worker_state(workers), std::make_pair(pid, std::uint64_t{3}));

  // A rewritten tokenizer is another selection: a new worker, which loads it.
  {
    std::ifstream in(folder / kTokenizerFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // The whole file is in memory before it is closed and truncated. The added space changes the
    // content but leaves a tokenizer that still loads, so the only effect should be a new
    // selection.
    in.close();
    std::ofstream(folder / kTokenizerFile, std::ios::binary | std::ios::trunc) << text << " ";
  }
  result = run(workers, "hello there", 0);
  EXPECT_EQ(result.outcome, kOutcomeModel);
  const auto [new_pid, new_requests] = worker_state(workers);
  EXPECT_NE(new_pid, pid);
  EXPECT_NE(new_pid, 0);
  // The counter starts again with the new worker: one Load and one Predict.
  EXPECT_EQ(new_requests, 2u);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(PunctuationStageWithTheWorker, ThePrewarmReadiesTheWorkerForTheNextCall) {
  const fs::path folder = use_package("plain");
  OverrideFolder override_folder(folder);
  PunctuationWorkers workers(real_launch());
  const CancelFlag own_stop{false};
  const CancelFlag session_cancel{false};
  // The folder is passed in directly here, while the later call finds it through the variable.
  // Both must lead to the same selection, or the call would replace the worker that was just
  // readied.
  ASSERT_TRUE(workers.run_punctuation_prewarm(find_punctuation_model(root(), folder), own_stop, session_cancel));
  const auto [pid, requests] = worker_state(workers);
  ASSERT_NE(pid, 0);
  EXPECT_EQ(requests, 1u);
  EXPECT_EQ(run(workers, "hello there", 0).outcome, kOutcomeModel);
  // One request from the prewarm and one Predict from the call. A count of 3 would mean that the
  // model had been loaded twice.
  EXPECT_EQ(worker_state(workers), std::make_pair(pid, std::uint64_t{2}));
}

TEST_F(PunctuationStageWithTheWorker, TheModelsSpanLabelsGuideTheWrittenForm) {
  OverrideFolder override_folder(use_package("span-money"));
  PunctuationWorkers workers(real_launch());
  // "twenty" ends in "y" (B-MONEY), "five" in "e" and "dollars" in "s" (I-MONEY).
  const std::string text = "we paid twenty five dollars";
  // The labels form one MONEY run over "twenty five dollars", which becomes $25. Only the amount
  // is searched for, so the marks around it do not matter.
  auto guided = run(workers, text, 2);
  EXPECT_EQ(guided.outcome, kOutcomeModel);
  EXPECT_NE(guided.text.find("$25"), std::string::npos) << guided.text;
  auto plain = run(workers, text, 0);
  EXPECT_EQ(plain.outcome, kOutcomeModel);
  EXPECT_NE(plain.text.find("twenty five dollars"), std::string::npos) << plain.text;
  // Where the model marks no span ("seven" and "hundred" are O), the rules' reading is left out;
  // the rules alone take it.
  const std::string unmarked = "we hired seven hundred people";
  // Mode 2 follows the model's O labels and leaves the number spoken; mode 1 goes by the rules
  // alone and writes 700 for the same words.
  EXPECT_NE(run(workers, unmarked, 2).text.find("seven hundred"), std::string::npos);
  EXPECT_NE(run(workers, unmarked, 1).text.find("700"), std::string::npos);
}

TEST_F(PunctuationStageWithTheWorker, RetentionImmediatelyLeavesNoWorker) {
  OverrideFolder override_folder(use_package("plain"));
  PunctuationWorkers workers(real_launch());
  // The second round starts from a slot that the first one emptied, so it shows that a call works
  // again after the release.
  for (int call = 0; call < 2; ++call) {
    auto result = run(workers, "hello there", 0, {}, ModelRetention::Immediately);
    EXPECT_EQ(result.outcome, kOutcomeModel);
    EXPECT_EQ(worker_state(workers).first, 0);
  }
}

}  // namespace
}  // namespace vx::punctuation
