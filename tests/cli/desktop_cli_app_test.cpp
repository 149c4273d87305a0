// The real voxtane-cli as a child process against the real desktop application on a private X
// server, each test with its own data and runtime folders.
#include <signal.h>
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/version.hpp"
#include "meetings/record.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DesktopCliApp : public ::testing::Test {
 protected:
  ~DesktopCliApp() override {
    // An application the client started is not our child: it is found through its own log.
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
    stop_detached_app();
  }

  fs::path data_dir() const { return folders_.data_dir(); }
  fs::path session_marker() const { return folders_.session_marker(); }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return folders_.command(display_, program, std::move(arguments));
  }

  platform::CompletedProcess cli(std::vector<std::string> arguments) const {
    auto run = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 90s);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : platform::CompletedProcess{};
  }

  // The application as our own child, once its CLI server answers.
  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (cli({"--no-launch", "ping"}).status.code == 0) return;
      ASSERT_FALSE(app_->wait_for(0ms)) << "the application ended while starting";
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the application never answered ping";
  }

  // The process id a detached application wrote into its diagnostics log ("desktop-start").
  std::optional<int> detached_app_pid() const {
    std::istringstream lines(folders_.diagnostics());
    std::string line;
    while (std::getline(lines, line)) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == "desktop-start" && record.contains("pid")) {
        return record["pid"].get<int>();
      }
    }
    return std::nullopt;
  }

  void stop_detached_app() const {
    if (app_) return;
    if (auto pid = detached_app_pid(); pid && platform::process_is_alive(*pid)) ::kill(*pid, SIGKILL);
  }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopCliApp, MainRoadAgainstTheRunningApplication) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());

  auto ping = cli({"ping"});
  EXPECT_EQ(ping.status.code, 0) << ping.output;

  auto commands = cli({"commands"});
  ASSERT_EQ(commands.status.code, 0) << commands.output;
  for (const char* name : {"\"ping\"", "\"get_state\"", "\"save_settings\"", "\"quit_app\""}) {
    EXPECT_NE(commands.output.find(name), std::string::npos) << name << " missing from " << commands.output;
  }

  auto status = cli({"status"});
  ASSERT_EQ(status.status.code, 0) << status.output;
  auto state = nlohmann::json::parse(status.output, nullptr, false);
  ASSERT_TRUE(state.is_object()) << status.output;
  EXPECT_EQ(state.value("version", ""), std::string(vx::kAppVersion));
  EXPECT_EQ(state.value("state", ""), "idle") << status.output;

  // A change made through the client reaches the settings file and reads back.
  auto set = cli({"settings", "set", "audioCues=false", "smartLayout=true"});
  ASSERT_EQ(set.status.code, 0) << set.output;
  auto on_disk = nlohmann::json::parse(test::read_text_file(data_dir() / "settings.json"), nullptr, false);
  ASSERT_TRUE(on_disk.is_object() && on_disk.contains("settings"));
  const auto& saved = on_disk["settings"];
  EXPECT_EQ(saved.value("audioCues", true), false) << on_disk.dump();
  EXPECT_EQ(saved.value("smartLayout", false), true) << on_disk.dump();
  auto get = cli({"settings", "get", "audioCues"});
  ASSERT_EQ(get.status.code, 0) << get.output;
  EXPECT_EQ(nlohmann::json::parse(get.output, nullptr, false), nlohmann::json(false)) << get.output;

  // A bad value is refused and leaves the file as it was. The first look at system audio saves
  // its default once, and the page's first snapshot takes that look whenever the page has
  // loaded; the test takes it first, so that the page's later look writes nothing.
  auto look = cli({"invoke", "system_audio_status"});
  ASSERT_EQ(look.status.code, 0) << look.output;
  const std::string before = test::read_text_file(data_dir() / "settings.json");
  auto bad = cli({"settings", "set", "hotkeyMode=sometimes"});
  EXPECT_EQ(bad.status.code, 1) << bad.output;
  EXPECT_EQ(test::read_text_file(data_dir() / "settings.json"), before);

  auto invoke = cli({"invoke", "get_state", "{not json"});
  EXPECT_EQ(invoke.status.code, 2) << invoke.output;

  auto quit = cli({"quit"});
  EXPECT_EQ(quit.status.code, 0) << quit.output;
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended) << "quit did not end the application";
  EXPECT_EQ(ended->code, 0);
  EXPECT_FALSE(fs::exists(session_marker()));

  auto gone = cli({"--no-launch", "ping"});
  EXPECT_EQ(gone.status.code, 3) << gone.output;
}

TEST_F(DesktopCliApp, ClientStartsTheApplicationHiddenWhenItIsNotRunning) {
  ASSERT_TRUE(display_.ok());
  // Setup is done, so the hidden start has no page to open.
  store::Settings settings;
  settings.termsAcceptedVersion = 1;
  settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
  settings.setupProfile = store::SetupProfile::Balanced;
  fs::create_directories(data_dir());
  ASSERT_TRUE(store::store_settings(store::StoreContext::create(fs::canonical(data_dir())), settings));
  auto status = cli({"status"});
  ASSERT_EQ(status.status.code, 0) << status.output;
  EXPECT_TRUE(nlohmann::json::parse(status.output, nullptr, false).is_object()) << status.output;

  // Started with "--startup": running, with its session marker, but no main window once its
  // start page is decided (the screen tab shows then, after any main window would have).
  const auto set_up = Clock::now() + 30s;
  while (display_.windows_named("^Voxtane screen tab$").empty() && Clock::now() < set_up) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_FALSE(display_.windows_named("^Voxtane screen tab$").empty());
  ASSERT_TRUE(detached_app_pid().has_value());
  EXPECT_TRUE(fs::exists(session_marker()));
  EXPECT_TRUE(display_.windows_named("^Voxtane$").empty());
  EXPECT_EQ(cli({"--no-launch", "ping"}).status.code, 0);

  auto quit = cli({"quit"});
  EXPECT_EQ(quit.status.code, 0) << quit.output;
  const auto deadline = Clock::now() + 30s;
  while (fs::exists(session_marker()) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(fs::exists(session_marker())) << "quit did not end the hidden application cleanly";
}


// The screen tab's meeting button through the client: the recording reminder is a real modal box
// on the display; while it is up a second press ends at once, and Escape closes it without
// storing anything.
TEST_F(DesktopCliApp, TheScreenTabsRecordingReminderIsAskedOnceAtATime) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());
  auto set = cli({"settings", "set", "termsAcceptedVersion=1", "termsAcceptedAt=2026-01-01T00:00:00Z",
                  "setupProfile=balanced"});
  ASSERT_EQ(set.status.code, 0) << set.output;

  // The client's errors go to its standard error, here joined to what is captured.
  const auto press = [&] {
    auto run = platform::run_to_completion(
        command("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", VX_VOXTANE_CLI_BIN, "invoke", "screen_tab_meeting"}), 90s);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : platform::CompletedProcess{};
  };
  auto first = std::async(std::launch::async, press);
  auto box = display_.wait_for_window("^Before you record$", 60s);
  ASSERT_TRUE(box) << folders_.diagnostics();

  const auto second_began = Clock::now();
  auto second = press();
  EXPECT_EQ(second.status.code, 1) << second.output;
  EXPECT_EQ(second.output, "error: MEETING_START_CANCELLED\n");
  EXPECT_LT(Clock::now() - second_began, 20s);
  EXPECT_EQ(first.wait_for(0ms), std::future_status::timeout) << "the first press still waits for its answer";

  display_.xdotool({"windowfocus", *box});
  display_.xdotool({"key", "Escape"});
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  auto closed = first.get();
  EXPECT_EQ(closed.status.code, 1) << closed.output;
  EXPECT_EQ(closed.output, "error: MEETING_START_CANCELLED\n");
  EXPECT_TRUE(test::wait_until([&] { return display_.windows_named("^Before you record$").empty(); }, 10s));
  auto on_disk = nlohmann::json::parse(test::read_text_file(data_dir() / "settings.json"), nullptr, false);
  ASSERT_TRUE(on_disk.is_object() && on_disk.contains("settings")) << on_disk.dump();
  EXPECT_EQ(on_disk["settings"].value("meetingConsentAcknowledged", true), false) << on_disk.dump();
}

// A library with a broken record and a stray ".json" file: the real application's report counts
// the two readable meetings and leaves both files as they were.
TEST_F(DesktopCliApp, DiagnosticsCountsTheMeetingsPastBadRecordFiles) {
  ASSERT_TRUE(display_.ok());
  const fs::path meetings = data_dir() / "meetings";
  fs::create_directories(meetings);
  for (const char* id : {"standup", "review"}) {
    vx::meetings::MeetingRecord record;
    record.detail.summary.id = id;
    record.detail.summary.title = id;
    record.detail.summary.created_at = "2026-01-02T03:04:05Z";
    record.detail.summary.status = "transcribed";
    record.detail.transcript = "Hello.";
    record.detail.source = "microphone";
    record.outages_recorded = true;
    auto bytes = vx::meetings::write_meeting_record(record);
    ASSERT_TRUE(bytes) << bytes.error();
    test::write_text_file(meetings / (std::string(id) + ".json"), *bytes);
  }
  const std::string broken = "{\"schemaVersion\": 1, \"id\": ";
  test::write_text_file(meetings / "broken.json", broken);
  test::write_text_file(meetings / "notes.old.json", "{}");
  ASSERT_NO_FATAL_FAILURE(start_app());

  auto report = cli({"diagnostics"});
  ASSERT_EQ(report.status.code, 0) << report.output;
  // The report is one JSON text, printed as a JSON string.
  auto printed = nlohmann::json::parse(report.output, nullptr, false);
  ASSERT_TRUE(printed.is_string()) << report.output;
  auto value = nlohmann::json::parse(printed.get<std::string>(), nullptr, false);
  ASSERT_TRUE(value.is_object()) << report.output;
  EXPECT_EQ(value["meetingCount"], 2) << report.output;
  EXPECT_EQ(test::read_text_file(meetings / "broken.json"), broken);
  EXPECT_EQ(test::read_text_file(meetings / "notes.old.json"), "{}");
}

}  // namespace
}  // namespace vx::cli
