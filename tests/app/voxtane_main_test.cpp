/*
 * Runs the real application binary as a child process and checks what its startup registration
 * flag does. run_voxtane points the child at folders under the test's temporary directory, takes
 * away its display, and gathers its exit code and all its output. The tests then compare that
 * outcome with the autostart entry found on disk: registered, failed, or never attempted because
 * the flag was misspelt.
 */
#include <poll.h>
#include "vx_test_paths.h"
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "app/launch_at_login.hpp"
#include "platform/autostart.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Outcome {
  // Stays -1 when the program did not start or its exit status could not be had, so it matches no
  // expected code.
  int code = -1;
  std::string output;  // standard output and standard error together
};

// Runs the real voxtane binary with a configuration folder of the test's own.
Outcome run_voxtane(const std::vector<std::string>& arguments, const fs::path& config_home) {
  platform::ProcessCommand command;
  command.program = VX_VOXTANE_BIN;
  command.arguments = arguments;
  command.set_env("XDG_CONFIG_HOME", config_home.string());
  command.set_env("VOXTANE_DATA_DIR", (config_home.parent_path() / "data").string());
  // Without a display a start that is not --register-startup ends at once instead of opening windows.
  command.remove_env("DISPLAY");
  command.remove_env("WAYLAND_DISPLAY");
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  auto child = platform::start_process(command);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  if (!child) return {};
  Outcome run;
  // Both pipes are polled together, so the child cannot block on a full one while the other is
  // being read.
  std::vector<pollfd> fds = {{child->stdout_pipe().get(), POLLIN, 0}, {child->stderr_pipe().get(), POLLIN, 0}};
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms timeout brings the loop back to its deadline check even when the child stays
    // silent.
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (auto& fd : fds) {
      if (fd.fd < 0 || fd.revents == 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(fd.fd, buffer, sizeof buffer);
      if (got > 0) {
        run.output.append(buffer, static_cast<std::size_t>(got));
      } else {
        // End of file or a read error retires this pipe: poll skips negative descriptors, and the
        // loop ends once both are -1.
        fd.fd = -1;
      }
    }
  }
  auto status = child->wait_for(10s);
  EXPECT_TRUE(status);
  if (status) run.code = status->code;
  return run;
}

class RegisterStartupTest : public ::testing::Test {
 protected:
  fs::path entry() const { return temp_ / "config" / "autostart" / "voxtane.desktop"; }
  test::TempDir temp_;
};

TEST_F(RegisterStartupTest, RegistersTheRunningBinarySilently) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--register-startup"}, std::vector<std::string>{"--startup", "--register-startup"}}) {
    // Clears the entry of the previous round, which would otherwise satisfy the checks even if
    // this run wrote nothing.
    fs::remove_all(temp_ / "config");
    const Outcome run = run_voxtane(arguments, temp_ / "config");
    EXPECT_EQ(run.code, 0) << arguments.back();
    EXPECT_EQ(run.output, "");
    auto registered = platform::read_autostart_entry(entry());
    // The read must succeed and must also have found an entry.
    ASSERT_TRUE(registered && *registered);
    EXPECT_EQ((*registered)->command, login_command(fs::canonical(VX_VOXTANE_BIN)));
  }
}

TEST_F(RegisterStartupTest, AFailedRegistrationExitsWithOneAndPrintsNothing) {
  fs::create_directories(temp_ / "config");
  // A plain file stands where the autostart folder belongs, so the entry cannot be written below
  // it.
  test::write_text_file(temp_ / "config" / "autostart", "not a folder");
  const Outcome run = run_voxtane({"--register-startup"}, temp_ / "config");
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.output, "");
}

TEST_F(RegisterStartupTest, TheFlagIsMatchedExactly) {
  // Wrong case, an attached value and a leading space: each must fail to count as the flag.
  for (const char* argument : {"--REGISTER-STARTUP", "--register-startup=1", " --register-startup"}) {
    const Outcome run = run_voxtane({argument}, temp_ / "config");
    // A near miss is an ordinary desktop start, which cannot open its windows here.
    EXPECT_EQ(run.code, 1) << argument;
    EXPECT_NE(run.output.find("Voxtane could not start"), std::string::npos) << argument << ": " << run.output;
    EXPECT_FALSE(fs::exists(entry())) << argument;
  }
}

}  // namespace
}  // namespace vx::app
