// The real application on a private X server prewarms the local text server at start-up; the
// stand-in llama-server sits where a downloaded CPU build would.
#include <signal.h>
#include "vx_test_paths.h"
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// Reads to the end of the stream because files under /proc report no useful size. Binary mode and
// std::string keep the NUL bytes that separate the entries of "cmdline" and "environ". A file that
// cannot be opened gives an empty string.
std::string proc_file(int pid, std::string_view name) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / name, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The process group of a live process (field 5 of /proc/PID/stat).
int process_group(int pid) {
  const std::string stat = proc_file(pid, "stat");
  // The process name in field 2 stands in parentheses and may itself hold spaces or ')', so
  // parsing starts after the last ')'. For "42 (a) b) S 1 42" the rest is "S 1 42": state S,
  // parent 1, group 42.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string state;
  int parent = 0, group = 0;
  rest >> state >> parent >> group;
  return group;
}

class DesktopTextEngine : public ::testing::Test {
 protected:
  DesktopTextEngine() {
    fs::create_directories(tmp());
    test::install_fake_llama_server(cpu_exe());
    fs::create_directories(models() / "llama.cpp/models");
    test::write_text_file(models() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF small");
    fs::create_directories(folders_.data_dir());
    const json settings = {{"schemaVersion", 1},
                           {"settings",
                            {{"termsAcceptedVersion", 1},
                             {"termsAcceptedAt", "2026-01-01T00:00:00Z"},
                             {"setupProfile", "balanced"},
                             {"modelRetention", "exit"},
                             {"cleanupModel", "lfm2.5-1.2b"}}}};
    test::write_text_file(folders_.data_dir() / "settings.json", settings.dump(2));
  }
  ~DesktopTextEngine() override {
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
    for (const auto& start : test::fake_llama_calls(cpu_exe(), "start")) {
      const int pid = start["pid"].get<int>();
      if (platform::process_is_alive(pid)) ::kill(pid, SIGKILL);
    }
  }

  fs::path models() const { return folders_.root() / "models"; }
  fs::path tmp() const { return folders_.root() / "tmp"; }
  fs::path cpu_exe() const { return models() / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand c = folders_.command(display_, program, std::move(arguments));
    c.set_env("VOXTANE_MODELS", models().string());
    c.set_env("TMPDIR", tmp().string());
    return c;
  }

  std::vector<fs::path> slot_folders() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(tmp())) {
      if (entry.path().filename().string().starts_with("voxtane-slot-erase-")) found.push_back(entry.path());
    }
    return found;
  }

  // Starts the application and waits until its prewarm's server answered a health probe.
  int start_app_and_its_server() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {"--startup"}));
    EXPECT_TRUE(app) << app.error().message;
    if (!app) return 0;
    // Stored before the wait, so the destructor can end the application even if no probe ever
    // arrives.
    app_ = std::move(*app);
    EXPECT_TRUE(eventually(
        [&] {
          for (const auto& request : test::fake_llama_calls(cpu_exe(), "request")) {
            if (request["path"] == "/health" && request["authorized"] == true) return true;
          }
          return false;
        },
        60s))
        << folders_.diagnostics();
    const auto starts = test::fake_llama_calls(cpu_exe(), "start");
    EXPECT_EQ(starts.size(), 1u);
    // Failures here are EXPECTs because gtest's ASSERT macros need a void function. The 0 makes
    // the caller's ASSERT_GT stop the test.
    return starts.empty() ? 0 : starts.back()["pid"].get<int>();
  }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
  // Declared last and so destroyed first, while the display and folders it uses still exist.
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopTextEngine, StartUpPrewarmStartsOneContainedServerThatQuitEnds) {
  ASSERT_TRUE(display_.ok());
  const int server = start_app_and_its_server();
  ASSERT_GT(server, 0);
  const auto start = test::fake_llama_calls(cpu_exe(), "start").back();

  // Its own process group, started by the application, in the executable's folder.
  EXPECT_EQ(process_group(server), server);
  EXPECT_NE(process_group(server), process_group(app_->pid()));
  EXPECT_EQ(start["cwd"], fs::canonical(cpu_exe().parent_path()).string());
  const auto args = start["args"].get<std::vector<std::string>>();
  // Checked with ASSERT because the fixed positions 1 and 15 are read below.
  ASSERT_EQ(args.size(), 25u);
  EXPECT_EQ(args[1], fs::canonical(models() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf").string());
  EXPECT_EQ(args[15], "0");
  EXPECT_EQ(args.back(), "--no-webui");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--api-key"), 0);

  // The key is in the server's environment and on no command line.
  const std::string environ = proc_file(server, "environ");
  const std::string marker = std::string("LLAMA_API_KEY=");
  // Entries have the form NAME=value. The marker is 14 characters long, so with a match at 100 the
  // key is read from 114 on.
  const std::size_t at = environ.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string key = environ.substr(at + marker.size(), 36);
  EXPECT_EQ(proc_file(server, "cmdline").find(key), std::string::npos);
  EXPECT_EQ(proc_file(app_->pid(), "cmdline").find(key), std::string::npos);
  // One folder must exist now, or finding none after the quit would prove nothing.
  ASSERT_EQ(slot_folders().size(), 1u);

  auto quit = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, {"quit"}), 60s);
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_EQ(quit->status.code, 0) << quit->output;
  ASSERT_TRUE(app_->wait_for(30s)) << "quit did not end the application";
  // Checked once without polling: an orderly quit has to end the server before the application
  // itself exits.
  EXPECT_FALSE(platform::process_is_alive(server));
  EXPECT_TRUE(slot_folders().empty());
}

// SIGKILL cannot be caught, so the application runs no shutdown code and the server has to end
// without its help.
TEST_F(DesktopTextEngine, AKilledApplicationTakesItsServerAlong) {
  ASSERT_TRUE(display_.ok());
  const int server = start_app_and_its_server();
  ASSERT_GT(server, 0);
  // Only the application's own process: the server is in a group of its own.
  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  ASSERT_TRUE(app_->wait_for(30s));
  // Polled, unlike after a quit, because the server may outlive the application briefly.
  EXPECT_TRUE(eventually([&] { return !platform::process_is_alive(server); }, 10s));
}

}  // namespace
}  // namespace vx::cleanup
