#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopAppTest : public ::testing::Test {
 protected:
  DesktopAppTest() {
    fs::create_directories(runtime_dir());
    ::chmod(runtime_dir().c_str(), 0700);
  }
  fs::path runtime_dir() const { return temp_.path() / "run"; }
  fs::path data_dir() const { return temp_.path() / "data"; }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand c;
    c.program = program;
    c.arguments = std::move(arguments);
    c.set_env("DISPLAY", display_.display());
    c.set_env("XDG_RUNTIME_DIR", runtime_dir().string());
    c.set_env("VOXTANE_DATA_DIR", data_dir().string());
    c.set_env("NO_AT_BRIDGE", "1");
    c.remove_env("DBUS_SESSION_BUS_ADDRESS");
    return c;
  }

  std::string diagnostics() const {
    std::ifstream in(data_dir() / "diagnostics" / "recognition.jsonl");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  bool wait_for_log(std::string_view event, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (diagnostics().find(event) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  test::TempDir temp_;
  test::XvfbDisplay display_;
};

TEST_F(DesktopAppTest, StartsHandsOverSecondStartsAndQuitsCleanly) {
  ASSERT_TRUE(display_.ok());
  auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(display_.wait_for_window("^Voxtane$", 60s)) << diagnostics();
  ASSERT_TRUE(wait_for_log("\"desktop-windows-created\"", 30s)) << diagnostics();
  EXPECT_NE(diagnostics().find("\"desktop-start\""), std::string::npos);
  EXPECT_TRUE(fs::exists(data_dir() / "crash" / "session.json"));

  auto second = platform::run_to_completion(command(VX_VOXTANE_BIN, {}), 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 0);
  EXPECT_FALSE(app->wait_for(0ms)) << "the first instance must keep running";

  auto quit = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, {"quit"}), 30s);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status.code, 0) << quit->output;
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(fs::exists(data_dir() / "crash" / "session.json"));
}

TEST_F(DesktopAppTest, WorkerFlagEndsWithCodeOne) {
  auto run = platform::run_to_completion(command(VX_VOXTANE_BIN, {"--recognition-worker"}), 30s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 1);
  EXPECT_FALSE(fs::exists(data_dir()));
}

}  // namespace
}  // namespace vx::app
