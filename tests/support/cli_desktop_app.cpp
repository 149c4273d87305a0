/*
 * Runs the real application on a test display and talks to it through its command-line client.
 * Starting returns once the client's ping succeeds, so later calls meet an application that has
 * answered, and the destructor kills a process that is still running.
 */
#include "support/cli_desktop_app.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace vx::test {

using namespace std::chrono_literals;

CliDesktopApp::~CliDesktopApp() {
  if (app_ && !app_->wait_for(0ms)) app_->kill_group();
}

void CliDesktopApp::start() {
  ASSERT_TRUE(display_.ok());
  std::filesystem::create_directories(meetings());
  platform::ProcessCommand command = folders_.command(display_, VX_VOXTANE_BIN, {});
  // Set last, so a test's own values win over those of the folders.
  for (const auto& [name, value] : env_) command.set_env(name, value);
  auto app = platform::start_process(command);
  ASSERT_TRUE(app) << app.error().message;
  app_ = std::move(*app);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cli({"ping"}).code == 0) return;
    ASSERT_FALSE(app_->wait_for(0ms)) << "the application ended while starting";
    std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
  }
  FAIL() << "the application never answered ping";
}

std::optional<int> CliDesktopApp::wait_for_exit(std::chrono::milliseconds limit) {
  if (!app_) return std::nullopt;
  auto ended = app_->wait_for(limit);
  if (!ended) return std::nullopt;
  return ended->code;
}

CliDesktopApp::Run CliDesktopApp::cli(std::vector<std::string> arguments) const {
  // The first word after the script becomes $0, so "$@" holds only the client's arguments. exec
  // makes the shell's exit code the client's own, and both output streams arrive as one.
  std::vector<std::string> shell = {"-c", "exec \"$0\" --no-launch \"$@\" 2>&1", VX_VOXTANE_CLI_BIN};
  shell.insert(shell.end(), arguments.begin(), arguments.end());
  auto run = platform::run_to_completion(folders_.command(display_, "/bin/sh", std::move(shell)), 90s);
  EXPECT_TRUE(run) << run.error();
  return run ? Run{run->status.code, run->output} : Run{};
}

}  // namespace vx::test
