#pragma once

#include <optional>
#include <string>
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

  // Starts the application as this test's child and waits until it answers ping; a test failure
  // when the display, the start or the answer fails.
  void start();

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
};

}  // namespace vx::test
