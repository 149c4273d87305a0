#include "support/app_folders.hpp"
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace vx::test {

AppFolders::AppFolders() {
  std::filesystem::create_directories(runtime_dir());
  ::chmod(runtime_dir().c_str(), 0700);
}

platform::ProcessCommand AppFolders::command(const XvfbDisplay& display, const std::string& program,
                                             std::vector<std::string> arguments) const {
  platform::ProcessCommand c;
  c.program = program;
  c.arguments = std::move(arguments);
  c.set_env("DISPLAY", display.display());
  c.set_env("XDG_RUNTIME_DIR", runtime_dir().string());
  c.set_env("VOXTANE_DATA_DIR", data_dir().string());
  c.set_env("NO_AT_BRIDGE", "1");
  c.remove_env("DBUS_SESSION_BUS_ADDRESS");
  // A sanitizer build reports every leak at exit but the toolkit's own, and says nothing when that
  // is all there was; other builds ignore this.
  const char* leaks = std::getenv("LSAN_OPTIONS");
  c.set_env("LSAN_OPTIONS", (leaks != nullptr && *leaks != '\0' ? std::string(leaks) + ":" : std::string()) +
                                "print_suppressions=0:suppressions=" VX_LSAN_SUPPRESSIONS);
  return c;
}

std::string AppFolders::diagnostics() const {
  std::ifstream in(data_dir() / "diagnostics" / "recognition.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool AppFolders::wait_for_windows(std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (diagnostics().find("\"desktop-windows-created\"") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval of a condition with a deadline
  }
  return false;
}

}  // namespace vx::test
