// The real voxtane-cli as a child process against the real CLI server, run by the stand-in
// application tests/tools/cli_host.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli/command_line.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kCli = VX_VOXTANE_CLI_BIN;
const std::filesystem::path kHost = std::filesystem::path(VX_TOOLS_DIR) / "cli_host";

// The code stays at -1 if the client does not start or does not end in time.
struct CliRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Polls `done` until it holds or the deadline passes.
template <typename Condition>
bool wait_until(Condition done, std::chrono::milliseconds limit = 20s) {
  // The condition is tested before the clock, so it is evaluated at least once even with a limit
  // of zero.
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Client and host meet through env_: both receive the same XDG_RUNTIME_DIR and USER, from which
// the entry Voxtane-cli-e2e below runtime_ follows. Tests append further variables to env_ to
// steer a host that the client itself starts, so they must do it before run_cli().
class CliEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(runtime_);
    ::chmod(runtime_.c_str(), 0700);
    env_ = {{"XDG_RUNTIME_DIR", runtime_.string()}, {"USER", "e2e"}};
  }

  void TearDown() override {
    // A host started by the client is not our child; end it if a test left it running.
    if (auto pid = read_pid(); pid > 0 && platform::process_is_alive(pid)) ::kill(pid, SIGKILL);
  }

  // Applies env_ as it stands at the time of the call; variables added afterwards do not reach a
  // command already built.
  platform::ProcessCommand command(const std::filesystem::path& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand cmd;
    cmd.program = program;
    cmd.arguments = std::move(arguments);
    for (const auto& [name, value] : env_) cmd.set_env(name, value);
    return cmd;
  }

  // Collects both streams while the client runs. Reading them one after the other could hang,
  // because a child blocks once the pipe that nobody reads is full.
  CliRun run_cli(std::vector<std::string> arguments, const std::filesystem::path& program = kCli) const {
    auto cmd = command(program, std::move(arguments));
    cmd.stdout_mode = platform::Stdio::pipe;
    cmd.stderr_mode = platform::Stdio::pipe;
    auto child = platform::start_process(cmd);
    EXPECT_TRUE(child) << child.error().message;
    CliRun run;
    if (!child) return run;
    // The two arrays run in parallel: index 0 is standard output, index 1 standard error.
    // Resetting a descriptor marks its stream as finished, and the loop ends when both are reset.
    platform::UniqueFd* pipes[2] = {&child->stdout_pipe(), &child->stderr_pipe()};
    std::string* sinks[2] = {&run.out, &run.err};
    const auto deadline = Clock::now() + 120s;
    while ((*pipes[0] || *pipes[1]) && Clock::now() < deadline) {
      pollfd entries[2];
      nfds_t count = 0;
      // Maps a poll entry back to its stream, since closed pipes are left out of the list. Once
      // standard output has ended, entry 0 is standard error and which[0] is 1.
      int which[2];
      for (int i = 0; i < 2; ++i) {
        if (*pipes[i]) {
          entries[count] = {pipes[i]->get(), POLLIN, 0};
          which[count++] = i;
        }
      }
      // The wait of one second lets the loop look at the overall deadline even when the client is
      // silent; a timeout or an interrupted call just goes round again.
      if (::poll(entries, count, 1000) <= 0) continue;
      for (nfds_t k = 0; k < count; ++k) {
        // Takes any event, not just POLLIN: a hang-up without data must also reach read(), whose 0
        // then closes the stream.
        if (entries[k].revents == 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(entries[k].fd, buffer, sizeof buffer);
        if (got <= 0) {
          pipes[which[k]]->reset();
        } else {
          sinks[which[k]]->append(buffer, static_cast<std::size_t>(got));
        }
      }
    }
    // Closed pipes do not yet mean a finished process, so the client gets another ten seconds to
    // exit.
    auto status = child->wait_for(10s);
    EXPECT_TRUE(status) << "voxtane-cli did not end";
    run.exit_code = status ? status->code : -1;
    return run;
  }

  // The stand-in application as our own child, once it answers.
  platform::ChildProcess start_host() {
    // The host's pid file doubles as the ready signal, so no test talks to a host before it has
    // written one. Its variables are set on this command alone and not in env_, so clients run by
    // the test do not see them. The caller owns the returned process and can wait for its exit
    // code.
    auto cmd = command(kHost, {});
    cmd.set_env("VX_CLI_HOST_PID_FILE", pid_file_.string());
    cmd.set_env("VX_CLI_HOST_LOG_DIR", log_dir_.string());
    auto host = platform::start_process(cmd);
    EXPECT_TRUE(host) << host.error().message;
    EXPECT_TRUE(wait_until([&] { return read_pid() > 0; })) << "the host never answered";
    return std::move(*host);
  }

  // Returns 0 when the file does not exist yet or holds no number, which callers take as not
  // running.
  int read_pid() const {
    std::ifstream stream(pid_file_);
    int pid = 0;
    stream >> pid;
    return pid;
  }

  // A folder holding a copy of the client and, when asked, the host under the application's name.
  std::filesystem::path install(std::optional<std::string_view> app_name) {
    // The client looks for the application in its own folder, so what is copied here decides
    // whether it can start one. Passing no name leaves the client alone in the folder.
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    std::filesystem::copy_file(kCli, bin / "voxtane-cli", std::filesystem::copy_options::overwrite_existing);
    if (app_name) std::filesystem::copy_file(kHost, bin / *app_name, std::filesystem::copy_options::overwrite_existing);
    return bin / "voxtane-cli";
  }

  // Must stay ahead of the paths below: members are initialised in declaration order, and those
  // initialisers already use dir_.
  test::TempDir dir_;
  std::filesystem::path runtime_ = dir_ / "runtime";
  std::filesystem::path pid_file_ = dir_ / "host.pid";
  std::filesystem::path log_dir_ = dir_.path();
  std::vector<std::pair<std::string, std::string>> env_;
};

TEST_F(CliEndToEndTest, PingCommandsInvokeAndQuitAgainstTheRealServer) {
  auto host = start_host();
  const int pid = read_pid();

  const CliRun ping = run_cli({"ping"});
  EXPECT_EQ(ping.exit_code, 0) << ping.err;
  EXPECT_EQ(ping.out, "{\n  \"pid\": " + std::to_string(pid) + ",\n  \"protocol\": 1,\n  \"version\": \"0.28.8\"\n}\n");
  EXPECT_EQ(ping.err, "");

  const CliRun commands = run_cli({"commands"});
  EXPECT_EQ(commands.exit_code, 0) << commands.err;
  // Every command is listed, whether or not its body is in this build.
  EXPECT_TRUE(commands.out.starts_with("[\n  {\n    \"args\": \"\",\n    \"command\": \"ping\"\n  },\n  {\n"
                                       "    \"args\": \"\",\n    \"command\": \"commands\"\n  },\n"))
      << commands.out;
  EXPECT_TRUE(commands.out.ends_with("  {\n    \"args\": \"\",\n    \"command\": \"quit_app\"\n  }\n]\n")) << commands.out;
  // Counts the key with its colon and blank, so a command whose name is `commands` is not counted
  // twice. Adding or dropping a command changes the expected 85.
  std::size_t listed = 0;
  for (std::size_t at = commands.out.find("\"command\": "); at != std::string::npos;
       at = commands.out.find("\"command\": ", at + 1)) {
    ++listed;
  }
  EXPECT_EQ(listed, 85u);

  // Both texts are prefixes. An empty err_start therefore accepts any error output, whereas an
  // empty out is checked strictly in the loop.
  struct Case {
    std::vector<std::string> arguments;
    int exit_code;
    std::string out;
    std::string err_start;
  };
  const Case cases[] = {
      {{"invoke", "ping", "{"}, 2, "", "error: Arguments must be a JSON object: EOF while parsing an object at line 1 column 2\n"
                                      "Run `voxtane-cli help` for usage.\n"},
      {{"invoke", "get_meeting", "{\"id\":\"x\"}"}, 1, "", "error: This is not available in this version of Voxtane yet.\n"},
      {{"invoke", "get_meeting", "{}"}, 1, "", "error: Argument `id`: invalid type: null, expected a string\n"},
      {{"invoke", "ping", "[1]", "--no-launch"}, 0, "{\n  \"pid\": " + std::to_string(pid), ""},
      {{"--detach", "ping"}, 0, "{\n  \"started\": true\n}\n", ""},
      {{"invoke", "nope", "--detach"}, 1, "", "error: Unknown command `nope`. Run `voxtane-cli commands` for the list.\n"},
      // Not served by this build yet: the server says so rather than answering with a stand-in.
      {{"status"}, 1, "", "error: This is not available in this version of Voxtane yet.\n"},
      {{"status", "now"}, 2, "", "error: Unknown command: status now\n"},
      {{"settings", "list"}, 2, "", "error: Use `settings get [key]` or `settings set key=value ...`.\n"},
  };
  for (const auto& c : cases) {
    const CliRun run = run_cli(c.arguments);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments[0] << " " << run.err;
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
    // starts_with("") holds for any text, so cases that expect no output need this exact
    // comparison.
    if (c.out.empty()) {
      EXPECT_EQ(run.out, "");
    }
  }

  // Comes last because the server is gone afterwards. The reply must still reach the client before
  // the host ends.
  const CliRun quit = run_cli({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  EXPECT_EQ(quit.out, "{\n  \"quitting\": true\n}\n");
  // The host is our own child here, so its exit code can be collected; 0 shows an orderly end
  // rather than a kill.
  auto ended = host.wait_for(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  const std::string log = test::read_text_file(log_dir_ / "recognition.jsonl");
  EXPECT_NE(log.find("\"event\":\"cli-quit-requested\""), std::string::npos) << log;
  // An orderly end also takes away the entry in the runtime folder.
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "Voxtane-cli-e2e"));
}

// No host runs and no --no-launch is given, so exit code 0 means the client answered by itself
// instead of looking for the application, which would end in code 3.
TEST_F(CliEndToEndTest, HelpAndVersionNeedNoApplication) {
  for (std::vector<std::string> arguments : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help"}}) {
    const CliRun run = run_cli(arguments);
    EXPECT_EQ(run.exit_code, 0);
    // Compares against the function linked into the test; the wording itself is checked in the
    // command line tests.
    EXPECT_EQ(run.out, help_text());
  }
  for (std::vector<std::string> arguments : {std::vector<std::string>{"-V"}, {"version"}, {"--version"}}) {
    const CliRun run = run_cli(arguments);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "voxtane-cli 0.28.8 (protocol 1)\n");
  }
  const CliRun guide = run_cli({"help", "agents"});
  EXPECT_EQ(guide.exit_code, 0);
  // The client names the file it runs from, every link resolved; the build folder may be reached
  // through one.
  EXPECT_NE(guide.out.find("\nCLI: " + std::filesystem::canonical(kCli).string() + "\n"), std::string::npos)
      << guide.out;
}

TEST_F(CliEndToEndTest, NoLaunchWithoutAnApplication) {
  const CliRun run = run_cli({"--no-launch", "ping"});
  // Code 3 is reserved for an application that is not running, so scripts can tell it from a
  // failed command (1) and wrong usage (2).
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "error: Voxtane is not running (No such file or directory (os error 2)).\n");
  EXPECT_FALSE(std::filesystem::exists(runtime_ / "Voxtane-cli-e2e"));
}

TEST_F(CliEndToEndTest, HiddenStartWaitsThroughASlowStartAndLeavesTheAppRunning) {
  const auto cli = install("voxtane");
  // The client starts the host, which inherits these variables through it. The pid file is also
  // what lets TearDown find and end a process that is not our child.
  env_.emplace_back("VX_CLI_HOST_PID_FILE", pid_file_.string());
  env_.emplace_back("VX_CLI_HOST_START_DELAY_MS", "700");
  // Answers "still starting" for a while after the socket is up: the client goes on pinging.
  env_.emplace_back("VX_CLI_HOST_READY_DELAY_MS", "700");
  // Must return the finished answer, not an error, although the host needs 700 ms to start and
  // answers as still starting for a while after that.
  const CliRun ping = run_cli({"ping"}, cli);
  ASSERT_EQ(ping.exit_code, 0) << ping.err;
  const int pid = read_pid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(ping.out.find("\"pid\": " + std::to_string(pid) + ","), std::string::npos) << ping.out;
  EXPECT_TRUE(platform::process_is_alive(pid)) << "the application outlives the client";

  // Once it runs, no second copy is started.
  const CliRun again = run_cli({"ping"}, cli);
  EXPECT_EQ(again.exit_code, 0);
  // The variable is still set for this run, so a newly started host would have put its own pid in
  // the file.
  EXPECT_EQ(read_pid(), pid);

  const CliRun quit = run_cli({"quit"}, cli);
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  // Polls by pid because wait_for() needs a child of the test, and this host was started by the
  // client.
  EXPECT_TRUE(wait_until([&] { return !platform::process_is_alive(pid); }));
}

TEST_F(CliEndToEndTest, HandOverToACopyWithoutServerEndsTheWait) {
  const auto cli = install("voxtane");
  // The started process ends immediately without serving, as an application does that hands over
  // to a copy already running.
  env_.emplace_back("VX_CLI_HOST_EXIT_AT_ONCE", "1");
  const auto started = Clock::now();
  const CliRun run = run_cli({"ping"}, cli);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err,
            "error: Voxtane is running but does not accept CLI commands. Update Voxtane, or quit and reopen it, then "
            "try again.\n");
  // The client has to notice the early exit and give up, not sit out a long wait for a server that
  // will not come.
  EXPECT_LT(Clock::now() - started, 30s);
}

TEST_F(CliEndToEndTest, NoApplicationBesideTheClient) {
  const auto cli = install(std::nullopt);
  const CliRun run = run_cli({"ping"}, cli);
  EXPECT_EQ(run.exit_code, 3);
  // The message names the client's full path, which tells the user where the application was
  // expected.
  EXPECT_EQ(run.err, "error: Voxtane is not running, and the app was not found beside " + cli.string() + ".\n");
}

TEST_F(CliEndToEndTest, QuitNeverStartsTheApplication) {
  const auto cli = install("Voxtane");
  // An application is available beside the client, so nothing but the `quit` rule prevents a
  // start. Had it been started, it would have left its pid in this file.
  env_.emplace_back("VX_CLI_HOST_PID_FILE", pid_file_.string());
  const CliRun run = run_cli({"quit"}, cli);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.err, "error: Voxtane is not running (No such file or directory (os error 2)).\n");
  EXPECT_FALSE(std::filesystem::exists(pid_file_));
}

TEST_F(CliEndToEndTest, SecondApplicationRunsWithoutServerAndLogsWhy) {
  auto first = start_host();
  const auto second_log = dir_ / "second";
  std::filesystem::create_directory(second_log);
  auto cmd = command(kHost, {});
  // A log folder of its own keeps the event checked below from being mixed with the first host's
  // log. No pid file is set either, so read_pid() goes on naming the first host for TearDown.
  cmd.set_env("VX_CLI_HOST_LOG_DIR", second_log.string());
  auto second = platform::start_process(cmd);
  ASSERT_TRUE(second);
  auto ended = second->wait_for(20s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 1);
  EXPECT_NE(test::read_text_file(second_log / "recognition.jsonl").find("\"event\":\"cli-server-stopped\""),
            std::string::npos);
  // With --no-launch the answer can come from nothing but a copy that is already running, which
  // proves that the second start did not disturb the first one's socket.
  EXPECT_EQ(run_cli({"--no-launch", "ping"}).exit_code, 0) << "the first copy keeps serving";
}

}  // namespace
}  // namespace vx::cli
