/*
 * Runs the crash_child tool in a separate process, lets it crash, exit or be killed, and checks
 * the files it leaves in a temporary data folder. The test process then calls init_crash_reports
 * on the same folder, as the next start would, and checks the pending crash made from those files.
 * CrashChild carries the child's output through a pipe, which also tells when the child has ended.
 * The remaining tests call the location, thread label and guard functions directly, without a
 * child.
 */
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/time.hpp"
#include "reports/crash_reports.hpp"
#include "reports/panic_hook.hpp"
#include "reports/report_records.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

// Limits one read_until call; finish() starts a new period of its own.
constexpr auto kChildDeadline = std::chrono::seconds(30);

// One run of tests/tools/crash_child: its standard output and how it ended.
struct ChildRun {
  std::string output;
  int status = 0;  // as waitpid gives it
};

// Owns the child process and the read end of its output pipe. A positive pid_ means a child that
// has not been waited for yet; finish() resets it once the child is reaped.
class CrashChild {
 public:
  CrashChild(const fs::path& data_dir, std::string_view mode) {
    int fds[2];
    // Both pipe ends close on exec, while the copy that dup2 makes on standard output does not, so
    // the child keeps just that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string tool = (fs::path(VX_TOOLS_DIR) / "crash_child").string();
    const std::string data = data_dir.string(), mode_arg(mode);
    // posix_spawn wants pointers to mutable characters and a null at the end. The strings are
    // named locals because the array only points into them.
    char* argv[] = {const_cast<char*>(tool.c_str()), const_cast<char*>(data.c_str()),
                    const_cast<char*>(mode_arg.c_str()), nullptr};
    // A failed spawn leaves the pid unspecified, so it is set back to -1 to keep the destructor
    // from signalling an unrelated process.
    if (::posix_spawn(&pid_, tool.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    // The parent's own write end has to be closed as well: while it stays open, the pipe does not
    // report end of output after the child exits.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~CrashChild() {
    // Ends a child that a failed assertion or an expired deadline left running, and waits for it
    // so that no zombie remains. After finish() the pid is -1, because the system may already have
    // given the number to another process.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  // A copy would kill the same child and close the same descriptor a second time.
  CrashChild(const CrashChild&) = delete;
  CrashChild& operator=(const CrashChild&) = delete;

  // Reads standard output until `marker` arrives or the output ends, within the deadline.
  bool read_until(std::string_view marker) {
    // The end time is fixed once, so output arriving in small pieces does not extend the wait.
    const auto end = steady_clock::now() + kChildDeadline;
    // The search covers all output so far, since a marker can be split between two reads. An empty
    // marker would be found at once, so it is tested first and means reading to the end.
    while (marker.empty() || output_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupting signal goes back to the loop head, where the remaining time
      // decides whether to go on.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[1024];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      // End of output is the goal when the marker is empty, but a failure when a marker was still
      // awaited.
      if (n <= 0) return marker.empty();
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the child to end after its output has ended.
  ChildRun finish() {
    ChildRun run;
    // The output is drained before waiting, because a child blocked on a full pipe could not exit.
    // If time runs out, pid_ stays set and the destructor kills the child.
    if (!read_until("")) return run;
    ::waitpid(pid_, &run.status, 0);
    pid_ = -1;
    run.output = output_;
    return run;
  }

  void kill_hard() { ::kill(pid_, SIGKILL); }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
};

ChildRun run_child(const fs::path& data_dir, std::string_view mode) {
  CrashChild child(data_dir, mode);
  EXPECT_TRUE(child.started());
  return child.finish();
}

// Every path and user name that a record of the child could leak.
void expect_no_private_text(std::string_view text, const fs::path& data_dir) {
  std::vector<std::string> secrets = {"alice", "secret-notes"};
  secrets.push_back(data_dir.string());
  // The source and build folders of this checkout.
  secrets.push_back(fs::path(VX_TOOLS_DIR).parent_path().parent_path().string());
  secrets.push_back(fs::path(__FILE__).parent_path().string());
  // A home folder of "/" is left out, as it would match any text that contains a slash.
  if (const char* home = std::getenv("HOME"); home != nullptr && std::string_view(home).size() > 1) {
    secrets.emplace_back(home);
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(text.find(secret), std::string_view::npos) << secret << " in " << text;
  }
}

struct PanicCase {
  std::string_view mode;
  int signal;  // 0: a normal exit with status 0
  std::string_view category;
  std::string_view thread;
  std::string_view frame;  // the function that panicked, as the backtrace names it
};

TEST(PanicHookTest, RealCrashesLeaveClassifiedRedactedRecords) {
  // An exception text outside the list of known messages is replaced by kPanicMessageOmitted,
  // while "bad optional access" is on that list and stays readable. The guarded case exits
  // normally because run_guarded catches the exception, yet it must still leave a record.
  const PanicCase cases[] = {
      {"thread-throw", SIGABRT, kPanicMessageOmitted, "app-thread", "throw_with_private_text"},
      {"main-throw", SIGABRT, "bad optional access", "main", "take_absent_value"},
      {"guarded-throw", 0, kPanicMessageOmitted, "task-worker", "run_guarded"},
      {"abort", SIGABRT, "fatal signal SIGABRT", "main", "abort"},
      {"null", SIGSEGV, "fatal signal SIGSEGV", "main", "write_through_null"},
  };
  for (const PanicCase& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    const ChildRun run = run_child(dir.path(), c.mode);
    // Shows that the child got through its start before it ended, so a crash during setup is not
    // mistaken for the requested one.
    ASSERT_NE(run.output.find("ready\n"), std::string::npos) << run.output;
    if (c.signal != 0) {
      ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
      EXPECT_EQ(WTERMSIG(run.status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(run.status));
      EXPECT_EQ(WEXITSTATUS(run.status), 0);
      EXPECT_NE(run.output.find("completed: no\n"), std::string::npos) << run.output;
    }

    const fs::path record_path = dir.path() / "crash" / "last-panic.json";
    const std::string bytes = test::read_text_file(record_path);
    // Checks the raw bytes rather than the parsed fields, so text in a member that the reader
    // ignores would be caught too.
    expect_no_private_text(bytes, dir.path());
    const std::optional<PanicEvidence> record = read_panic_evidence(record_path);
    ASSERT_TRUE(record) << bytes;
    EXPECT_EQ(record->category, c.category);
    EXPECT_EQ(record->thread, c.thread);
    EXPECT_EQ(record->version, "0.28.8");
    EXPECT_EQ(record->platform, "linux");
    EXPECT_TRUE(parse_rfc3339(record->at)) << record->at;
    EXPECT_TRUE(record->location.starts_with("crash_child.cpp:")) << record->location;
    EXPECT_NE(record->backtrace.find(c.frame), std::string::npos) << record->backtrace;
    EXPECT_NE(record->backtrace.find("\n    at crash_child.cpp:"), std::string::npos) << record->backtrace;
    // Written already in the redacted form.
    EXPECT_EQ(redact_text(record->backtrace), record->backtrace);
    EXPECT_LE(record->backtrace.size(), 16'384u);

    // The next start turns the record into the pending crash and removes it.
    auto reports = init_crash_reports(dir.path(), nullptr);
    ASSERT_TRUE(reports);
    const auto pending = *crash_reports_state(**reports);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->reason, CrashReason::Panic);
    EXPECT_EQ(pending->crash.summary, c.category);
    EXPECT_EQ(pending->crash.location, record->location);
    EXPECT_EQ(pending->crash.backtrace, record->backtrace);
    // The record has to go once it has become the pending crash, or a later start would pick it up
    // again.
    EXPECT_FALSE(fs::exists(record_path));
  }
}

// A clean exit removes the session marker. SIGKILL cannot be caught, so the killed child leaves
// the marker but no panic record, and the next start can only report an unexpected exit.
TEST(PanicHookTest, SessionMarkerLifeCycle) {
  test::TempDir dir;
  const fs::path marker = dir.path() / "crash" / "session.json";

  const ChildRun clean = run_child(dir.path(), "clean");
  ASSERT_TRUE(WIFEXITED(clean.status));
  EXPECT_EQ(WEXITSTATUS(clean.status), 0);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir.path() / "crash" / "pending.json"));

  {
    CrashChild killed(dir.path(), "hang");
    // Waiting for this line gives the child time to write its marker; a child killed earlier might
    // leave none.
    ASSERT_TRUE(killed.read_until("ready\n"));
    killed.kill_hard();
    const ChildRun run = killed.finish();
    ASSERT_TRUE(WIFSIGNALED(run.status));
  }
  ASSERT_TRUE(fs::exists(marker));
  auto reports = init_crash_reports(dir.path(), nullptr);
  ASSERT_TRUE(reports);
  const auto pending = *crash_reports_state(**reports);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->reason, CrashReason::UnexpectedExit);
  EXPECT_EQ(pending->crash.summary, "Previous session did not exit cleanly; a crash, forced quit or power loss may have caused this.");
  EXPECT_FALSE(fs::exists(dir.path() / "crash" / "last-panic.json"));
}

TEST(PanicHookTest, LocationText) {
  struct Case {
    std::string_view path;
    std::uint32_t line;
    std::string_view expected;
  };
  // One character over the longest name that is kept: 161 gives "unknown", while the 160 left by
  // substr(1) pass. Both strings are named because the cases hold views into them.
  const std::string long_name(161, 'a');
  const std::string longest_kept = long_name.substr(1).append(":4");
  // The name is what follows the last slash or backslash. A space or a non-ASCII byte in it gives
  // "unknown", and so does an empty path, but a path that ends in a slash gives an empty name.
  const Case cases[] = {
      {"C:\\Users\\alice\\voxtane\\src\\dictation\\session.cpp", 120, "session.cpp:120"},
      {"/home/alice/voxtane/src/app/store.hpp", 9, "store.hpp:9"},
      {"/home/alice/my file.cpp", 7, "unknown:7"},
      {"store.cpp", 1, "store.cpp:1"},
      {"/home/alice/src/", 3, ":3"},
      {"", 5, "unknown:5"},
      {"caf\xC3\xA9.cpp", 2, "unknown:2"},
      {long_name, 4, "unknown:4"},
      {std::string_view(long_name).substr(1), 4, longest_kept},
  };
  for (const Case& c : cases) EXPECT_EQ(panic_location_text(c.path, c.line), c.expected) << c.path;
}

// The main-thread flag wins over the name. Otherwise "main" and the worker name given as third
// argument are kept and other names become "app-thread"; an empty name does too, even when the
// worker name is also empty.
TEST(PanicHookTest, ThreadLabels) {
  EXPECT_EQ(panic_thread_label("voxtane", true, "task-worker"), "main");
  EXPECT_EQ(panic_thread_label("main", false, "task-worker"), "main");
  EXPECT_EQ(panic_thread_label("dictation-recog", false, "task-worker"), "app-thread");
  EXPECT_EQ(panic_thread_label("voxtane", false, "task-worker"), "app-thread");
  EXPECT_EQ(panic_thread_label("task-worker", false, "task-worker"), "task-worker");
  EXPECT_EQ(panic_thread_label("", false, ""), "app-thread");
}

TEST(PanicHookTest, GuardedWorkWithoutTheHookOnlyFails) {
  // Test processes never install the hook: the catch still turns the escape into a failure.
  int ran = 0;
  EXPECT_TRUE(run_guarded([&] { ++ran; }));
  // An int does not derive from std::exception, so the guard has to catch values of every type.
  EXPECT_FALSE(run_guarded([] { throw 42; }));
  EXPECT_FALSE(run_guarded([] { throw std::string("text payload"); }));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace vx::reports
