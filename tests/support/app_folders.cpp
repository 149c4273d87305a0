#include "support/app_folders.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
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
  return c;
}

std::string AppFolders::diagnostics() const {
  std::ifstream in(data_dir() / "diagnostics" / "recognition.jsonl");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vx::test
