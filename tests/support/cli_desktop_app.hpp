#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {

// The real application on an X server of the test's own, with folders of its own, driven through
// the real voxtane-cli.
class CliDesktopApp {
 public:
  CliDesktopApp() = default;
  CliDesktopApp(const CliDesktopApp&) = delete;
  CliDesktopApp& operator=(const CliDesktopApp&) = delete;
  // An application still running is ended with its process group.
  ~CliDesktopApp();

  const AppFolders& folders() const { return folders_; }
  std::filesystem::path meetings() const { return folders_.data_dir() / "meetings"; }

  // An environment variable the application is started with (set before start()).
  void set_env(std::string name, std::string value) { env_.emplace_back(std::move(name), std::move(value)); }
  // Starts the application as this test's child and waits until it answers ping; a test failure
  // when the display, the start or the answer fails.
  void start();
  // The application's exit code once it has ended, or nothing when `limit` passes first.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

  struct Run {
    int code = -1;
    std::string output;  // standard output, then what the client wrote to standard error
  };
  // `voxtane-cli --no-launch` with these arguments, to its end.
  Run cli(std::vector<std::string> arguments) const;

 private:
  XvfbDisplay display_;
  AppFolders folders_;
  std::optional<platform::ChildProcess> app_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace vx::test
