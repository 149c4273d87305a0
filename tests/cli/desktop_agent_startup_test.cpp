// The application's start-up check of the agent integration: the real voxtane and voxtane-cli,
// copied out of the build tree, on a private X server with a temporary profile folder.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DesktopAgentStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home() / ".cursor");
    fs::create_directories(app_folder());
    fs::copy_file(VX_VOXTANE_BIN, app_folder() / "voxtane");
    fs::copy_file(VX_VOXTANE_CLI_BIN, app_folder() / "voxtane-cli");
  }

  fs::path home() const { return folders_.root() / "home"; }
  fs::path app_folder() const { return folders_.root() / "installed"; }
  fs::path marker() const { return folders_.data_dir() / "agent-integration.json"; }

  platform::ProcessCommand command(const fs::path& program, std::vector<std::string> arguments) const {
    auto c = folders_.command(display_, program.string(), std::move(arguments));
    c.set_env("HOME", home().string());
    c.set_env("XDG_CONFIG_HOME", (home() / ".config").string());
    c.set_env("PATH", "/usr/bin:/bin");
    c.remove_env("CODEX_HOME");
    return c;
  }

  // The "agent-integration" lines of the diagnostics log.
  std::vector<nlohmann::json> integration_lines() const {
    std::vector<nlohmann::json> lines;
    std::istringstream log(folders_.diagnostics());
    for (std::string line; std::getline(log, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == "agent-integration") lines.push_back(record);
    }
    return lines;
  }

  // Starts the program, waits until its windows exist, then asks it to quit and waits for its end.
  void run_once(const fs::path& program) {
    auto app = platform::start_process(command(program, {"--startup"}));
    ASSERT_TRUE(app) << app.error().message;
    const std::size_t windows_before = count("\"desktop-windows-created\"");
    const auto deadline = Clock::now() + 60s;
    while (count("\"desktop-windows-created\"") == windows_before && Clock::now() < deadline) {
      ASSERT_FALSE(app->wait_for(50ms)) << "the application ended while starting:\n" << folders_.diagnostics();
    }
    ASSERT_GT(count("\"desktop-windows-created\""), windows_before) << folders_.diagnostics();
    auto quit = platform::run_to_completion(command(app_folder() / "voxtane-cli", {"--no-launch", "quit"}), 60s);
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status.code, 0) << quit->output;
    // The pool drains before the process ends: a running check has finished or stopped by then.
    auto ended = app->wait_for(60s);
    ASSERT_TRUE(ended) << "quit did not end the application";
    EXPECT_EQ(ended->code, 0);
  }

  std::size_t count(std::string_view needle) const {
    const std::string log = folders_.diagnostics();
    std::size_t n = 0;
    for (std::size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
};

TEST_F(DesktopAgentStartup, InstalledCopyRegistersOnceAndTheBuildTreeNever) {
  ASSERT_TRUE(display_.ok());
  // In the build tree nothing registers.
  ASSERT_NO_FATAL_FAILURE(run_once(VX_VOXTANE_BIN));
  EXPECT_TRUE(integration_lines().empty()) << folders_.diagnostics();
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home() / ".local" / "bin" / "voxtane-cli")));

  // A copy outside it registers the client beside it at its first start, and logs the rows.
  ASSERT_NO_FATAL_FAILURE(run_once(app_folder() / "voxtane"));
  auto lines = integration_lines();
  ASSERT_EQ(lines.size(), 1u) << folders_.diagnostics();
  EXPECT_EQ(lines[0].value("summary", ""), "PATH=added Cursor=added");
  EXPECT_EQ(test::read_text_file(marker()),
            "{\n  \"cli\": \"" + (app_folder() / "voxtane-cli").string() + "\",\n  \"removed\": false\n}");
  EXPECT_EQ(fs::read_symlink(home() / ".local" / "bin" / "voxtane-cli"), app_folder() / "voxtane-cli");
  const std::string cursor = test::read_text_file(home() / ".cursor" / "mcp.json");
  EXPECT_NE(cursor.find("\"voxtane\": {\"args\":[\"mcp\"],\"command\":\"" + (app_folder() / "voxtane-cli").string() + "\"}"),
            std::string::npos)
      << cursor;

  // Not again at the next start: the marker names this client.
  fs::remove(home() / ".cursor" / "mcp.json");
  ASSERT_NO_FATAL_FAILURE(run_once(app_folder() / "voxtane"));
  EXPECT_EQ(integration_lines().size(), 1u) << folders_.diagnostics();
  EXPECT_FALSE(fs::exists(home() / ".cursor" / "mcp.json"));
}

}  // namespace
}  // namespace vx::cli
