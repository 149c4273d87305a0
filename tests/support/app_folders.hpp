#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {

// The real application's own folders for one test, inside a fresh temporary folder: a private
// runtime folder (0700, where its sockets go) and a data folder.
class AppFolders {
 public:
  AppFolders();

  const std::filesystem::path& root() const { return temp_.path(); }
  std::filesystem::path runtime_dir() const { return temp_ / "run"; }
  std::filesystem::path data_dir() const { return temp_ / "data"; }
  std::filesystem::path session_marker() const { return data_dir() / "crash" / "session.json"; }

  // `program` (the application or its client) on the display with these folders, without the
  // accessibility bridge and without a session bus (a test that wants one sets it).
  platform::ProcessCommand command(const XvfbDisplay& display, const std::string& program,
                                   std::vector<std::string> arguments) const;

  // The diagnostics log so far; empty before the application has written it.
  std::string diagnostics() const;
  // Waits until the application has written "desktop-windows-created"; false when `limit` passes first.
  bool wait_for_windows(std::chrono::milliseconds limit) const;

 private:
  TempDir temp_;
};

}  // namespace vx::test
