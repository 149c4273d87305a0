/*
 * Drives the parent's side of the punctuation worker against a scripted peer, so that each start,
 * request and release can be made to go well or badly on demand. The fixture builds a package in a
 * temporary folder and passes the script, a log path and a marks folder to the peer through
 * environment variables. Tests start a worker for a selection, send predictions, then compare
 * process ids, marks and logged requests. Every step takes the slot's lock for itself. Idle time
 * comes from a clock the tests set, while waits for the peer use the real steady clock.
 */
#include "punctuation/worker_client.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "punctuation/model_package.hpp"
#include "store/diagnostics.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using F = PunctuationFailure;
using store::ModelRetention;
using namespace std::chrono_literals;

constexpr auto kDeadline = 10s;

// Replaces the content of a file that exists, which the changed-file test relies on. The stream is
// a temporary, so it is closed before the caller goes on.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Waits for a file the peer creates; its content is the peer's process id.
int wait_for_mark(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream in(path);
    int pid = 0;
    // A file that is absent or still empty gives no number, so the loop opens it afresh and tries
    // again.
    if (in >> pid) return pid;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "no mark " << path;
  // reaped() is false for 0, so a mark that did not come also fails the caller's check.
  return 0;
}

// Gone for good: neither running nor left as a zombie.
bool reaped(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// One entry of the peer's log. The equality lets a test compare the whole log with a list, so a
// surplus request fails it as much as a wrong one.
struct LoggedRequest {
  int pid = 0;
  std::uint64_t number = 0;
  std::string op;
  bool operator==(const LoggedRequest&) const = default;
};

// A models folder with the shared runtime library and an override package, and a client that
// starts the scripted peer in place of the worker.
class PunctuationClient : public ::testing::Test {
 protected:
  PunctuationClient() {
    write_file(onnx_runtime_dll_path(root()), "runtime");
    for (std::string_view name : {kModelFile, kTokenizerFile, kConfigFile}) write_file(package() / name, name);
    fs::create_directories(marks());
  }

  fs::path root() const { return tmp_ / "models"; }
  fs::path package() const { return tmp_ / "package"; }
  fs::path marks() const { return tmp_ / "marks"; }
  fs::path log() const { return tmp_ / "requests.log"; }
  // Built anew on each call: a selection taken after a file was rewritten or removed differs from
  // one taken before, so call it at the moment whose state is wanted.
  Selection selection() const { return find_punctuation_model(root(), package()); }

  // The callbacks capture the fixture and run after this function has returned, hence the script
  // is held by copy. An empty script gives a peer that loads and predicts normally.
  WorkerLaunch launch(std::string script) {
    WorkerLaunch launch;
    launch.locate_executable = [] { return Result<fs::path>(fs::path(VX_TOOLS_DIR) / "punctuation_peer"); };
    launch.prepare_command = [this, script](platform::ProcessCommand& command) {
      command.set_env("VX_PEER_SCRIPT", script);
      command.set_env("VX_PEER_LOG", log().string());
      command.set_env("VX_PEER_MARK", marks().string());
    };
    launch.limits.start = 5s;
    launch.limits.request = 5s;
    // Reads now_, which moves only when a test stores to it, so idle times are exact however long
    // the test runs.
    launch.clock = [this] { return WorkerClock::time_point(now_.load()); };
    return launch;
  }

  std::vector<LoggedRequest> logged() const {
    std::vector<LoggedRequest> out;
    std::ifstream in(log());
    for (LoggedRequest r; in >> r.pid >> r.number >> r.op;) out.push_back(r);
    return out;
  }

  // Holds the lock for the whole start and hands over the slot's optional itself, so the call can
  // fill, keep or replace the worker in it. The lock is free again on return.
  static PunctuationResult<void> start(PunctuationWorkers& workers, const Selection& wanted,
                                       const StopPredicate& stop = nullptr) {
    auto guard = workers.slot().lock();
    EXPECT_TRUE(guard);
    return workers.start_punctuation_worker(**guard, wanted, stop);
  }

  // Call it only after a start that succeeded: the request goes to the worker already in the slot,
  // and no stop flag is given.
  static PunctuationResult<Reply> predict(PunctuationWorkers& workers, std::string text) {
    auto guard = workers.slot().lock();
    EXPECT_TRUE(guard && (*guard)->has_value());
    return workers.write_punctuation_request(***guard, PredictOperation{std::move(text)}, nullptr);
  }

  // Returns 0 for an empty slot. It takes the lock itself, so no guard may be held by the caller.
  static int worker_pid(PunctuationWorkers& workers) {
    auto guard = workers.slot().lock();
    return (*guard)->has_value() ? (**guard)->process.pid() : 0;
  }

  test::TempDir tmp_;
  // Atomic because the clock may be read on another thread, such as the resource manager's idle
  // thread.
  std::atomic<WorkerClock::duration> now_{WorkerClock::duration(1h)};
};

// The second start must leave the running process alone. The log shows it: one Load as number 1,
// then both predictions as 2 and 3 from the same process id.
TEST_F(PunctuationClient, OneWorkerServesEqualSelections) {
  PunctuationWorkers workers(launch(""));
  ASSERT_TRUE(start(workers, selection()));
  const int pid = worker_pid(workers);
  auto labels = predict(workers, "hello there");
  ASSERT_TRUE(labels);
  EXPECT_EQ(std::get<LabelsReply>(*labels).labels, (std::vector{PunctuationLabel::None, PunctuationLabel::Period}));
  ASSERT_TRUE(start(workers, selection()));
  EXPECT_EQ(worker_pid(workers), pid);
  ASSERT_TRUE(predict(workers, "again"));
  EXPECT_EQ(logged(), (std::vector<LoggedRequest>{{pid, 1, "Load"}, {pid, 2, "Predict"}, {pid, 3, "Predict"}}));
  {
    // The id the worker reported about itself must match the one the parent got when starting it.
    auto guard = workers.slot().lock();
    EXPECT_EQ((**guard)->evidence->pid, static_cast<std::uint32_t>(pid));
  }
}

TEST_F(PunctuationClient, AChangedFileOrAnEndedWorkerIsReplaced) {
  PunctuationWorkers workers(launch(""));
  ASSERT_TRUE(start(workers, selection()));
  const int first = worker_pid(workers);
  ASSERT_TRUE(predict(workers, "one"));

  // Folder and file names stay the same, so only the recorded state of the file can tell the new
  // selection from the first.
  write_file(package() / kTokenizerFile, "a rewritten tokenizer");
  ASSERT_TRUE(start(workers, selection()));
  const int second = worker_pid(workers);
  EXPECT_NE(second, first);
  EXPECT_TRUE(reaped(first));

  ::kill(second, SIGKILL);
  // The kill returns before the process is gone. Without this wait the next start could still find
  // it running and keep it.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (platform::process_is_alive(second) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(start(workers, selection()));
  const int third = worker_pid(workers);
  EXPECT_NE(third, second);
  EXPECT_TRUE(reaped(second));
  // Numbering starts again with each worker, and the killed one was never asked again.
  EXPECT_EQ(logged(), (std::vector<LoggedRequest>{
                          {first, 1, "Load"}, {first, 2, "Predict"}, {second, 1, "Load"}, {third, 1, "Load"}}));
}

// The refusal comes before any launch: the error is Missing, the peer left no mark and the slot
// stays empty.
TEST_F(PunctuationClient, ASelectionWithANullStampStartsNothing) {
  PunctuationWorkers workers(launch(""));
  fs::remove(package() / kConfigFile);
  const Selection missing = selection();
  EXPECT_EQ(start(workers, missing).error(), F::Missing);
  EXPECT_FALSE(fs::exists(marks() / "started"));
  EXPECT_EQ(worker_pid(workers), 0);
}

// Each script breaks the start at another point. A failure named in the reply comes through as it
// is (Config), a reply with the wrong number counts as Output, and the token and evidence cases
// count as Runtime.
TEST_F(PunctuationClient, FailedStartsLeaveNoProcess) {
  struct Case {
    std::string script;
    F failure;
  } cases[] = {
      {"bad-token", F::Runtime},        {"exit-after-token", F::Runtime},  {"evidence=parent", F::Runtime},
      {"evidence=two", F::Runtime},     {"evidence=elsewhere", F::Runtime}, {"err=1:Config", F::Config},
      {"wrong-number=1", F::Output},
  };
  for (const Case& c : cases) {
    // A mark left by the previous case would hand over that peer's id, already reaped, and the
    // check below would pass without looking at this case's process.
    fs::remove_all(marks());
    fs::create_directories(marks());
    PunctuationWorkers workers(launch(c.script));
    EXPECT_EQ(start(workers, selection()).error(), c.failure) << c.script;
    EXPECT_EQ(worker_pid(workers), 0);
    // The slot is empty by now, so the mark is the only source of the process id.
    EXPECT_TRUE(reaped(wait_for_mark(marks() / "started"))) << c.script;
  }
}

// A second thread raises the flag once the peer has left a given mark, while start() blocks this
// one. The moment of the stop thus follows the peer's progress, not a guessed sleep.
TEST_F(PunctuationClient, StopFlagAndDeadlines) {
  struct Case {
    std::string script;
    std::string stop_at;  // the mark after which the stop flag is raised; empty: never
    F failure;
    std::chrono::milliseconds request_limit = 5s;
  } cases[] = {
      {"silent", "started", F::Cancelled},
      // A stopped wait for the token is a failed start, not a cancellation.
      {"no-token", "connected", F::Runtime},
      // The reply comes complete after the flag; the flag wins.
      {"delay=1:300", "request-1", F::Cancelled},
      // A complete and correct reply after the deadline.
      {"delay=1:800", "", F::Runtime, 300ms},
  };
  for (const Case& c : cases) {
    fs::remove_all(marks());
    fs::create_directories(marks());
    WorkerLaunch settings = launch(c.script);
    // In the last case the limit is 300 ms and the reply is held back for 800 ms. The start limit
    // stays at five seconds, so a slow launch does not end the case early.
    settings.limits.request = c.request_limit;
    PunctuationWorkers workers(std::move(settings));
    std::atomic<bool> stop = false;
    std::thread raiser;
    if (!c.stop_at.empty()) {
      raiser = std::thread([&] {
        wait_for_mark(marks() / c.stop_at);
        stop = true;
      });
    }
    EXPECT_EQ(start(workers, selection(), [&] { return stop.load(); }).error(), c.failure) << c.script;
    // The thread refers to the flag, the case and the marks folder, so it must end before the next
    // round replaces them.
    if (raiser.joinable()) raiser.join();
    EXPECT_TRUE(reaped(wait_for_mark(marks() / "started"))) << c.script;
  }
}

TEST_F(PunctuationClient, ReleaseByRetentionAndIdleTime) {
  struct Case {
    ModelRetention retention;
    int idle_seconds;
    bool released;
  };
  // Both limits are inclusive: ten minutes keeps the worker at 599 s and releases it at 600,
  // thirty minutes keeps it at 1,799 and releases it at 1,800. Exit keeps it even after 1,000,000
  // s.
  std::vector<Case> cases = {{ModelRetention::Immediately, 0, true}, {ModelRetention::Exit, 1'000'000, false}};
  // Every code against the idle times either side of both limits.
  for (const int idle : {599, 600, 1'799, 1'800}) {
    cases.push_back({ModelRetention::Immediately, idle, true});
    cases.push_back({ModelRetention::TenMinutes, idle, idle >= 600});
    cases.push_back({ModelRetention::ThirtyMinutes, idle, idle >= 1'800});
    cases.push_back({ModelRetention::Exit, idle, false});
  }
  PunctuationWorkers workers(launch(""));
  for (const Case& c : cases) {
    ASSERT_TRUE(start(workers, selection()));
    const int pid = worker_pid(workers);
    const auto base = now_.load();
    now_ = base + std::chrono::seconds(c.idle_seconds);
    workers.release_idle_punctuation_worker(c.retention);
    EXPECT_EQ(worker_pid(workers) == 0, c.released) << static_cast<int>(c.retention) << " " << c.idle_seconds;
    // Set back before the next request or start, so that use is stamped with the base time and the
    // next case idles for exactly its own number of seconds.
    now_ = base;
    if (c.released) {
      EXPECT_TRUE(reaped(pid));
    } else {
      // A completed request counts as use.
      ASSERT_TRUE(predict(workers, "use"));
    }
  }

  // While a dictation holds the worker, nothing releases it.
  ASSERT_TRUE(start(workers, selection()));
  workers.in_use() = 1;
  workers.release_idle_punctuation_worker(ModelRetention::Immediately);
  EXPECT_FALSE(workers.release_punctuation_worker());
  EXPECT_NE(worker_pid(workers), 0);
  workers.in_use() = 0;
  EXPECT_TRUE(workers.release_punctuation_worker());
  // The result tells whether a worker was let go: false while in use, true for the release, false
  // again now that the slot is empty.
  EXPECT_FALSE(workers.release_punctuation_worker());
}

TEST_F(PunctuationClient, TheResourceManagerReleasesThroughItsHooks) {
  // Declared before the manager, so the manager is destroyed first and its hooks do not outlive
  // the workers they act on.
  PunctuationWorkers workers(launch(""));
  models::ResourceManagerOptions options;
  options.idle_interval = 20ms;
  models::ResourceManager resources(std::move(options));
  resources.set_release_hooks(punctuation_release_hooks(workers));

  // At once: the quit task, the removal of a model and admission's release pass.
  for (const auto& release : std::vector<std::function<void()>>{[&] { resources.release_punctuation_worker(); },
                                                                 [&] { resources.release_idle_models(); }}) {
    ASSERT_TRUE(start(workers, selection()));
    const int pid = worker_pid(workers);
    release();
    EXPECT_EQ(worker_pid(workers), 0);
    EXPECT_TRUE(reaped(pid));
  }

  // By the retention the settings set, on the idle thread.
  ASSERT_TRUE(start(workers, selection()));
  const int pid = worker_pid(workers);
  store::Settings settings = store::default_settings();
  // The test clock stands still here, so a retention with a time limit would see no idle time pass
  // and keep the worker.
  settings.modelRetention = ModelRetention::Immediately;
  resources.apply_resource_settings(settings);
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (worker_pid(workers) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(worker_pid(workers), 0);
  EXPECT_TRUE(reaped(pid));
}

TEST_F(PunctuationClient, PrewarmRecordsItsOutcomeAndHoldsTheWorkerForTheSession) {
  store::RecognitionLog diagnostics;
  diagnostics.configure(tmp_ / "diagnostics");
  fs::create_directories(tmp_ / "diagnostics");
  WorkerLaunch settings = launch("");
  // The callback refers to the log above, which is declared before the workers and so outlives
  // them.
  settings.record_event = [&](std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t ms) {
    diagnostics.record(event, model, pid, 0, ms, 0);
  };
  PunctuationWorkers workers(std::move(settings));
  ::setenv("VOXTANE_PUNCT_MODEL_DIR", package().c_str(), 1);
  auto session = std::make_shared<CancelFlag>(false);
  auto prewarm = prewarm_punctuation(workers, root(), session);
  ASSERT_TRUE(prewarm);
  // The hold is counted by the time the call returns, whether or not the worker is ready yet.
  EXPECT_EQ(workers.in_use().load(), 1u);
  wait_for_mark(marks() / "request-1");
  // The prewarm ends on its own once the worker is ready; the session still holds it.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (worker_pid(workers) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  // This retention releases a worker at any idle time, so only the session's hold can keep it
  // here.
  workers.release_idle_punctuation_worker(ModelRetention::Immediately);
  EXPECT_NE(worker_pid(workers), 0);
  end_punctuation_prewarm(std::move(*prewarm), ModelRetention::TenMinutes);
  EXPECT_EQ(workers.in_use().load(), 0u);
  EXPECT_NE(worker_pid(workers), 0);  // kept: idle for less than ten minutes

  // A cancelled session lets the worker go at once.
  session->store(true);
  // The worker kept from the first prewarm is still in the slot. Exit would keep it too, so its
  // release below is due to the cancelled flag.
  auto cancelled = prewarm_punctuation(workers, root(), session);
  ASSERT_TRUE(cancelled);
  end_punctuation_prewarm(std::move(*cancelled), ModelRetention::Exit);
  EXPECT_EQ(worker_pid(workers), 0);
  ::unsetenv("VOXTANE_PUNCT_MODEL_DIR");

  std::ifstream in(tmp_ / "diagnostics" / "recognition.jsonl");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u);
  // The recorded id is that of this process, not of the worker.
  const std::string pid = "\"pid\":" + std::to_string(::getpid());
  EXPECT_NE(lines[0].find("\"event\":\"punctuation-prewarm-ready\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"punctuation-prewarm-unavailable\""), std::string::npos) << lines[1];
  for (const auto& line : lines) {
    EXPECT_NE(line.find("\"model\":\"voxtane-punct-v1\""), std::string::npos) << line;
    EXPECT_NE(line.find(pid), std::string::npos) << line;
  }
}

TEST_F(PunctuationClient, APoisonedSlotIsNeverUsedAgain) {
  PunctuationWorkers workers(launch(""));
  ASSERT_TRUE(start(workers, selection()));
  const int pid = worker_pid(workers);
  // The exception has to leave with_locked() while the lock is held, for that is what poisons the
  // slot.
  try {
    (void)workers.slot().with_locked([](std::optional<PunctuationWorker>&) -> int { throw std::runtime_error("panic"); });
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(workers.slot().poisoned());
  std::atomic<bool> own = false;
  std::atomic<bool> session = false;
  EXPECT_FALSE(workers.run_punctuation_prewarm(selection(), own, session));
  EXPECT_FALSE(workers.release_punctuation_worker());
  workers.release_idle_punctuation_worker(ModelRetention::Immediately);
  // The id was taken before the poisoning. The process still running shows that neither release
  // touched it.
  EXPECT_TRUE(platform::process_is_alive(pid));
}

}  // namespace
}  // namespace vx::punctuation
