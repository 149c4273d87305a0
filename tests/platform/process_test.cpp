/*
 * Starts real helper programs through the process API and checks what the system shows of them:
 * pipe contents, /proc entries, signals and exit statuses. A typical test fills a ProcessCommand,
 * starts it, and reads one line from the child's stdout, which proves the child is running before
 * the test kills or releases it. Tests for leftovers compare a snapshot of this process's children
 * before and after. Waits have deadlines so that a stuck child fails a test, but read_all blocks
 * until end of stream and relies on the child closing its end.
 */
#include "platform/process.hpp"
#include "vx_test_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// The helpers take a mode as their first argument, such as "exit", "pause" or "echo", so one
// binary serves many cases.
const std::string kChild = std::string(VX_TOOLS_DIR) + "/process_child";
const std::string kParent = std::string(VX_TOOLS_DIR) + "/process_parent";

// Polling is needed because a grandchild is not this process's child and cannot be waited for. The
// condition is tested before the clock, so it runs at least once even with a limit of zero.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::poll(nullptr, 0, 5);
  }
  return true;
}

// One line from a pipe, waiting at most `limit`; none on timeout or end of stream.
std::optional<std::string> read_line(const UniqueFd& fd, std::chrono::milliseconds limit = 5s) {
  // One deadline covers the whole line. A limit per byte would let a child that writes slowly
  // stretch the wait without end.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left rounds to 0 and counts as a timeout. The check also keeps a
    // negative number from poll, which would take it as "wait forever".
    if (left.count() <= 0) return std::nullopt;
    pollfd entry{fd.get(), POLLIN, 0};
    // A timeout and an interrupted poll both return to the top, where the deadline decides whether
    // to go on.
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reading single bytes leaves everything after the newline in the pipe, so the next call
    // starts exactly at the next line. Text that ends without a newline is dropped.
    if (::read(fd.get(), &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Returns once all write ends are closed or a read fails. For a child that reads until end of
// input, close its stdin first, or both sides wait for each other.
std::string read_all(const UniqueFd& fd) {
  std::string text;
  char buffer[512];
  ssize_t got;
  while ((got = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// A child that died must fail the test, not end it by SIGPIPE.
void write_all(const UniqueFd& fd, std::string_view text) {
  // The signal disposition belongs to the whole process, so it is put back before the assertion,
  // which returns from this helper on failure.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  ssize_t written = ::write(fd.get(), text.data(), text.size());
  ::signal(SIGPIPE, previous);
  // A short write fails too. The failed assertion leaves only this helper; the calling test
  // carries on.
  ASSERT_EQ(written, static_cast<ssize_t>(text.size()));
}

// Every process whose parent is this test process, with its state letter.
std::map<int, char> children_of_this_process() {
  std::map<int, char> children;
  DIR* proc = ::opendir("/proc");
  // Failure to open /proc gives an empty map, the same as having no children.
  if (proc == nullptr) return children;
  while (dirent* entry = ::readdir(proc)) {
    // Names that are not numbers, such as "self" or "..", become 0 and are skipped.
    int pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A process can end between the listing and this read; it is then left out.
    if (!std::getline(stat, line)) continue;
    // The program name stands in parentheses and may itself hold spaces or a ')', so the split is
    // at the last one. From "12 (a) b) S 7 ..." this leaves "S 7 ...", giving state S and parent
    // 7.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    std::istringstream rest(line.substr(close + 2));
    rest >> state >> ppid;
    // An ended child that nobody has waited for is still listed, with state Z, so comparing two
    // snapshots reveals zombies as well as running leftovers.
    if (ppid == ::getpid()) children[pid] = state;
  }
  ::closedir(proc);
  return children;
}

ProcessCommand child_command(std::vector<std::string> arguments) {
  ProcessCommand command;
  command.program = kChild;
  command.arguments = std::move(arguments);
  return command;
}

// A fatal assertion needs a void function, and there is no child to return after a failed start,
// so the message is recorded and the whole test binary ends.
ChildProcess start_or_fail(const ProcessCommand& command) {
  auto started = start_process(command);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    std::abort();
  }
  return std::move(*started);
}

std::map<std::string, std::string> read_report(const std::filesystem::path& file) {
  std::map<std::string, std::string> values;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    // Splits at the first '=', so a value may contain more of them. Without any '=', npos + 1
    // wraps to 0 and the whole line becomes both key and value.
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

TEST(ProcessTest, ChildInheritsOnlyWhatWasAskedFor) {
  test::TempDir temp;
  // A descriptor some library opened without close-on-exec, and an ignored SIGPIPE:
  // neither may reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  // An ignored signal stays ignored across exec, so the child reports "default" below only if the
  // start resets it.
  auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);

  struct Case {
    Stdio mode;
    std::string stdio_prefix;
  };
  for (const Case& c : {Case{Stdio::null, "/dev/null"}, Case{Stdio::pipe, "pipe:"}}) {
    SCOPED_TRACE(c.stdio_prefix);
    auto report = temp / "report.txt";
    auto command = child_command({"report", report.string()});
    command.working_directory = temp.path();
    command.stdin_mode = command.stdout_mode = command.stderr_mode = c.mode;
    auto child = start_or_fail(command);
    auto status = child.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());

    auto values = read_report(report);
    // Searching backwards from position 0 is a prefix test: "pipe:[81]" matches "pipe:". A key
    // absent from the report reads as empty text and fails.
    for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ(values[fd].rfind(c.stdio_prefix, 0), 0u) << values[fd];
    // The descriptor opened above would appear here as a further number if it were inherited.
    EXPECT_EQ(values["open"], "0,1,2,");
    EXPECT_EQ(values["cwd"], temp.path().string());
    EXPECT_EQ(values["own_group"], "yes");
    EXPECT_EQ(values["death_signal"], std::to_string(SIGKILL));
    EXPECT_EQ(values["blocked"], "no");
    EXPECT_EQ(values["sigpipe"], "default");
  }
  ::signal(SIGPIPE, previous_pipe);
  ::close(leaked);
}

TEST(ProcessTest, PipesCarryTheStandardStreams) {
  auto command = child_command({"echo"});
  command.stdin_mode = command.stdout_mode = command.stderr_mode = Stdio::pipe;
  auto child = start_or_fail(command);
  write_all(child.stdin_pipe(), "hello\nworld\n");
  // Closing stdin gives the child its end of input; without it read_all would wait on a stdout
  // that stays open.
  child.stdin_pipe().reset();
  // Reading stdout to its end before touching stderr works because the output is tiny. A child
  // that filled the stderr pipe would block while this side still waited on stdout.
  EXPECT_EQ(read_all(child.stdout_pipe()), "hello\nworld\n");
  EXPECT_EQ(read_all(child.stderr_pipe()), "err:hello\nerr:world\n");
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ProcessTest, ExitStatusIsPolledWithoutBlocking) {
  auto command = child_command({"pause"});
  command.stdout_mode = Stdio::pipe;
  auto child = start_or_fail(command);
  // The first line shows that the helper is up, so the empty try_wait below speaks of a running
  // child.
  ASSERT_TRUE(read_line(child.stdout_pipe()));
  EXPECT_FALSE(child.try_wait());
  EXPECT_TRUE(process_is_alive(child.pid()));
  child.kill_group();
  auto killed = child.wait_for(10s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  // The status stays readable until the handle lets go.
  EXPECT_EQ(child.try_wait()->signal, SIGKILL);

  struct Case {
    std::vector<std::string> arguments;
    int code;
    int signal;
  };
  // A normal exit carries its code and signal 0; death by a signal carries code -1 and the signal,
  // so "signal 15" gives -1 and SIGTERM.
  for (const Case& c : {Case{{"exit", "3"}, 3, 0}, Case{{"exit", "0"}, 0, 0}, Case{{"signal", "15"}, -1, SIGTERM}}) {
    auto ended = start_or_fail(child_command(c.arguments));
    auto status = ended.wait_for(10s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->signal, c.signal);
    // Stopping a child that has already ended must hand back the recorded status, not that of a
    // new kill.
    EXPECT_EQ(ended.stop().code, c.code);
  }
}

TEST(ProcessTest, FailedStartsSayWhyAndLeaveNoChild) {
  test::TempDir temp;
  test::write_text_file(temp / "not-executable", "#!/bin/sh\n");
  const auto before = children_of_this_process();

  struct Case {
    ProcessCommand command;
    std::string message;
  };
  ProcessCommand missing;
  missing.program = "no-such-program-vx";
  ProcessCommand missing_path;
  missing_path.program = temp / "absent";
  ProcessCommand not_executable;
  not_executable.program = temp / "not-executable";
  auto bad_folder = child_command({"exit", "0"});
  bad_folder.working_directory = temp / "no-such-folder";
  // The explicit length keeps the zero byte inside the argument. Program arguments end at the
  // first zero byte, so "a\0b" would arrive as "a"; the start must be refused instead.
  auto nul_argument = child_command({std::string("a\0b", 3)});
  // Messages name the last part of the program's path only, so temp / "absent" appears as
  // "absent". A bad working folder is also reported under the program's name.
  const Case cases[] = {
      {missing, "Cannot start no-such-program-vx: No such file or directory"},
      {missing_path, "Cannot start absent: No such file or directory"},
      {not_executable, "Cannot start not-executable: Permission denied"},
      {bad_folder, "Cannot start process_child: No such file or directory"},
      {nul_argument, "Cannot start process_child: Invalid argument"},
  };
  for (const Case& c : cases) {
    auto started = start_process(c.command);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().stage, StartError::Stage::start);
    EXPECT_EQ(started.error().message, c.message);
  }
  // A start that fails after a process was created must also have reaped it, or the map would hold
  // one more entry.
  EXPECT_EQ(children_of_this_process(), before);
}

TEST(ProcessTest, BareNamesAreFoundOnTheChildsPath) {
  ProcessCommand command;
  command.program = "process_child";
  command.arguments = {"exit", "7"};
  // The lookup must use the PATH given to the child, and must go on past a folder that does not
  // exist.
  command.set_env("PATH", std::string("/nonexistent:") + VX_TOOLS_DIR);
  auto child = start_or_fail(command);
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);

  // Empty entries do not stand for the working folder.
  command.set_env("PATH", ":");
  // The program does exist in this folder, so treating either empty side of ":" as the working
  // folder would make the start succeed and the test fail.
  command.working_directory = VX_TOOLS_DIR;
  auto refused = start_process(command);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Cannot start process_child: No such file or directory");
}

TEST(ProcessTest, TokenTravelsInTheEnvironmentAndNeverOnTheCommandLine) {
  std::random_device random;
  // A random value cannot turn up by chance in the command line checked below.
  const std::string token = "tok" + std::to_string(random()) + std::to_string(random());
  auto command = child_command({"token", "VOXTANE_TEST_TOKEN"});
  command.set_env("VOXTANE_TEST_TOKEN", "replaced");
  // Setting a name twice must leave only the last value; the child would otherwise print
  // "replaced".
  command.set_env("VOXTANE_TEST_TOKEN", token);
  command.stdin_mode = command.stdout_mode = Stdio::pipe;
  auto child = start_or_fail(command);

  EXPECT_EQ(read_line(child.stdout_pipe()), "value=" + token);
  // After the worker took it, no copy is left where other tools could look.
  EXPECT_EQ(read_line(child.stdout_pipe()), "environ=clean");
  EXPECT_EQ(read_line(child.stdout_pipe()), "getenv=absent");
  // Stdin is still open here, so the child has not been told to finish; an ended process shows an
  // empty cmdline.
  std::ifstream cmdline_file("/proc/" + std::to_string(child.pid()) + "/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  // Finding the variable's name proves that the command line was really read, which gives the
  // absence of the token its meaning.
  EXPECT_NE(cmdline.find("VOXTANE_TEST_TOKEN"), std::string::npos);
  EXPECT_EQ(cmdline.find(token), std::string::npos);
  child.stdin_pipe().reset();
  EXPECT_TRUE(child.wait_for(10s));
}

TEST(ProcessTest, RemovedVariablesDoNotReachTheChild) {
  ::setenv("VX_PARENT_ONLY", "parent", 1);
  struct Case {
    bool remove;
    std::string expected;
  };
  // The first case is the control: the variable does reach a child by default, so its absence in
  // the second comes from remove_env.
  for (const Case& c : {Case{false, "value=parent"}, Case{true, "value=<absent>"}}) {
    auto command = child_command({"token", "VX_PARENT_ONLY"});
    if (c.remove) command.remove_env("VX_PARENT_ONLY");
    command.stdout_mode = Stdio::pipe;
    auto child = start_or_fail(command);
    EXPECT_EQ(read_line(child.stdout_pipe()), c.expected);
  }
  ::unsetenv("VX_PARENT_ONLY");
}

TEST(ProcessTest, TakingAVariableRemovesIt) {
  ::setenv("VX_TAKE_ME", "secret-value", 1);
  EXPECT_EQ(take_environment_variable("VX_TAKE_ME"), "secret-value");
  EXPECT_EQ(std::getenv("VX_TAKE_ME"), nullptr);
  // An absent variable is nullopt, which callers can tell apart from one set to an empty text.
  EXPECT_EQ(take_environment_variable("VX_TAKE_ME"), std::nullopt);
}

TEST(ProcessTest, ReleasingTheHandleKillsGrandchildren) {
  auto command = child_command({"grandchild", kChild});
  command.stdout_mode = Stdio::pipe;
  // The optional lets the test destroy the handle at a chosen point and look at the processes
  // afterwards.
  std::optional<ChildProcess> child = start_or_fail(command);
  auto line = read_line(child->stdout_pipe());
  ASSERT_TRUE(line);
  const int grandchild = std::stoi(*line);
  const int pid = child->pid();
  EXPECT_TRUE(process_is_alive(grandchild));
  child.reset();
  // Checked once without polling, so releasing the handle must not return before the child is
  // gone. The grandchild is reaped by another process, hence the wait for it.
  EXPECT_FALSE(process_is_alive(pid));
  EXPECT_TRUE(wait_until([&] { return !process_is_alive(grandchild); }));
}

TEST(ProcessTest, NoZombiesAfterAHundredStartsAndStops) {
  const auto before = children_of_this_process();
  // Even rounds release a running child and odd rounds one that has already ended and been waited
  // for, 50 of each.
  for (int i = 0; i < 100; ++i) {
    if (i % 2 == 0) {
      // Released while running.
      auto command = child_command({"pause"});
      command.stdout_mode = Stdio::pipe;
      auto child = start_or_fail(command);
      ASSERT_TRUE(read_line(child.stdout_pipe()));
    } else {
      // Released after it ended by itself.
      auto child = start_or_fail(child_command({"exit", "0"}));
      ASSERT_TRUE(child.wait_for(10s));
    }
  }
  EXPECT_EQ(children_of_this_process(), before);
}

TEST(ProcessTest, ChildOutlivesTheThreadThatStartedIt) {
  auto command = child_command({"echo"});
  command.stdin_mode = command.stdout_mode = Stdio::pipe;
  std::optional<ChildProcess> child;
  long starter_tid = 0;
  // On Linux a parent-death signal fires when the thread that created the child ends, not the
  // whole process. A child forked directly on this short-lived thread would be killed with it.
  std::thread starter([&] {
    starter_tid = ::syscall(SYS_gettid);
    child.emplace(start_or_fail(command));
  });
  starter.join();
  ASSERT_TRUE(child);
  // Once the thread is fully gone, a death signal tied to it would already be pending.
  const std::string task = "/proc/self/task/" + std::to_string(starter_tid);
  // A join can return slightly before the kernel removes the thread's entry, so the test waits for
  // the entry to vanish.
  ASSERT_TRUE(wait_until([&] { return !std::filesystem::exists(task); }));
  write_all(child->stdin_pipe(), "ping\n");
  EXPECT_EQ(read_line(child->stdout_pipe()), "ping");
}

TEST(ProcessTest, ChildDiesWhenItsParentIsKilled) {
  ProcessCommand command;
  command.program = kParent;
  command.arguments = {"hold", kChild, "pause"};
  command.stdout_mode = Stdio::pipe;
  auto parent = start_or_fail(command);
  auto line = read_line(parent.stdout_pipe());
  ASSERT_TRUE(line);
  const auto says = line->find(" says=");
  ASSERT_NE(says, std::string::npos) << *line;
  // The line has the form "child=41 says=41": the number the parent got from the start, then the
  // child's own first line. The 6 skips " says=", and the next check demands that both numbers
  // agree.
  const int child = std::stoi(line->substr(says + 6));
  EXPECT_EQ(line->substr(0, says), "child=" + std::to_string(child));
  EXPECT_TRUE(process_is_alive(child));

  // Kills the parent alone, not its group, and gives it no chance to clean up, so the child must
  // die through its own death signal.
  ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
  auto status = parent.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(wait_until([&] { return !process_is_alive(child); }));
}

TEST(ProcessTest, ApplicationExitKillsEveryChildGroup) {
  ProcessCommand command;
  command.program = kParent;
  command.arguments = {"exit", kChild, "grandchild", kChild};
  command.stdout_mode = Stdio::pipe;
  auto parent = start_or_fail(command);
  auto line = read_line(parent.stdout_pipe());
  ASSERT_TRUE(line);
  const int grandchild = std::stoi(line->substr(line->find(" says=") + 6));
  auto status = parent.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  // The grandchild has no death signal of its own: only the group kill at exit ends it.
  EXPECT_TRUE(wait_until([&] { return !process_is_alive(grandchild); }));
}

TEST(ProcessTest, KillAllChildProcessesEndsLiveChildren) {
  auto command = child_command({"pause"});
  command.stdout_mode = Stdio::pipe;
  auto child = start_or_fail(command);
  ASSERT_TRUE(read_line(child.stdout_pipe()));
  kill_all_child_processes();
  // The handle still owns the child after the global kill, so the status is collected here as
  // usual.
  auto status = child.wait_for(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessTest, RunToCompletionCapturesOutputAndEnforcesTheTimeout) {
  auto finished = run_to_completion(child_command({"exit", "4"}), 10s);
  // A non-zero exit code is still a finished run. The error side is for a program that could not
  // be started, as in the last case below.
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_FALSE(finished->timed_out);
  EXPECT_EQ(finished->status.code, 4);
  EXPECT_EQ(finished->output, "");

  // A timeout is also a value, not an error: it carries the kill signal and the output gathered
  // until then.
  auto hung = run_to_completion(child_command({"pause"}), 300ms);
  ASSERT_TRUE(hung) << hung.error();
  EXPECT_TRUE(hung->timed_out);
  EXPECT_EQ(hung->status.signal, SIGKILL);
  EXPECT_FALSE(hung->output.empty());
  EXPECT_EQ(hung->output.back(), '\n');

  // The last argument caps the captured output, here at 2 bytes of the line that "pause" prints.
  auto capped = run_to_completion(child_command({"pause"}), 300ms, 2);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->output.size(), 2u);

  ProcessCommand missing;
  missing.program = "no-such-program-vx";
  auto failed = run_to_completion(missing, 1s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Cannot start no-such-program-vx: No such file or directory");
}

TEST(ProcessTest, CurrentExecutableIsTheTestBinary) {
  auto path = current_executable_path();
  ASSERT_TRUE(path) << path.error();
  // Tied to the name of the test binary; renaming the build target breaks this check.
  EXPECT_EQ(path->filename(), "voxtane_tests");
  EXPECT_TRUE(path->is_absolute());
}

}  // namespace
}  // namespace vx::platform
