#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/meeting_wav.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/record.hpp"
#include "platform/process.hpp"
#include "support/pulse_daemon.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DesktopAppTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return folders_.data_dir(); }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return folders_.command(display_, program, std::move(arguments));
  }

  std::string diagnostics() const { return folders_.diagnostics(); }

  bool wait_for_log(std::string_view event, std::chrono::milliseconds timeout, std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count_in_log(event) >= times) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::size_t count_in_log(std::string_view event) const {
    const std::string log = diagnostics();
    std::size_t count = 0;
    for (std::size_t at = log.find(event); at != std::string::npos; at = log.find(event, at + 1)) ++count;
    return count;
  }

  // Starts the application and waits until its set-up has ended for the `run`-th time.
  std::optional<platform::ChildProcess> start_app(std::size_t run = 1) const {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    EXPECT_TRUE(app) << app.error().message;
    if (!app) return std::nullopt;
    EXPECT_TRUE(wait_for_log("\"desktop-windows-created\"", 60s, run)) << diagnostics();
    return std::move(*app);
  }

  // Quits through the console client and expects a clean end.
  void quit(platform::ChildProcess& app) const {
    auto quit = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, {"quit"}), 30s);
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->status.code, 0) << quit->output;
    auto ended = app.wait_for(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
  }

  test::AppFolders folders_;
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

TEST_F(DesktopAppTest, ScreenshotOfTheMainWindowShowsTheFrontEnd) {
  ASSERT_TRUE(display_.ok());
  auto app = start_app();
  ASSERT_TRUE(app);
  auto window = display_.wait_for_window("^Voxtane$", 30s);
  ASSERT_TRUE(window);

  // The heading is the only thing drawn in the front end's pine colour: enough of it shows the
  // embedded page, its style sheet and its text in the real application's window.
  const fs::path artefacts = fs::path(VX_ARTEFACTS_DIR) / "desktop";
  fs::create_directories(artefacts);
  const fs::path ppm = artefacts / "voxtane-main-window.ppm";
  std::size_t pine = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (pine < 400 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(display_.screenshot(*window, ppm));
    auto image = test::RgbImage::read_ppm(ppm);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 1220);
    pine = image->count_near(0x2f, 0x5d, 0x4a, 6);
  }
  EXPECT_GE(pine, 400u) << "the front end's heading did not show";
  ASSERT_TRUE(display_.screenshot(*window, artefacts / "voxtane-main-window.png"));
  fs::remove(ppm);
  quit(*app);
}

TEST_F(DesktopAppTest, KilledRunLeavesItsMarkerAndTheNextStartReportsIt) {
  ASSERT_TRUE(display_.ok());
  auto first = start_app();
  ASSERT_TRUE(first);
  const fs::path crash = data_dir() / "crash";
  ASSERT_TRUE(fs::exists(crash / "session.json"));
  first->kill_group();
  auto killed = first->wait_for(30s);
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->signal, SIGKILL);
  EXPECT_TRUE(fs::exists(crash / "session.json")) << "a forced end leaves the session marker";
  EXPECT_FALSE(fs::exists(crash / "pending.json"));

  // The next start turns the marker into a pending crash and opens the main window for it.
  auto second = start_app(2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(fs::exists(crash / "pending.json")) << diagnostics();
  EXPECT_TRUE(display_.wait_for_window("^Voxtane$", 30s));
  quit(*second);
  EXPECT_FALSE(fs::exists(crash / "session.json"));
}

TEST_F(DesktopAppTest, ClosingTheMainWindowKeepsTheAppInTheTray) {
  ASSERT_TRUE(display_.ok());
  auto app = start_app();
  ASSERT_TRUE(app);
  auto window = display_.wait_for_window("^Voxtane$", 30s);
  ASSERT_TRUE(window);

  platform::ProcessCommand close = command((fs::path(VX_TOOLS_DIR) / "x11_close_request").string(), {*window});
  auto closed = platform::run_to_completion(close, 10s);
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->status.code, 0) << closed->output;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!display_.windows_named("^Voxtane$").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(display_.windows_named("^Voxtane$").empty()) << "the close request must close the window";
  EXPECT_FALSE(app->wait_for(0ms)) << "the application must keep running without its window";

  // A second start, as "Open Voxtane" does, opens a fresh main window.
  auto second = platform::run_to_completion(command(VX_VOXTANE_BIN, {}), 30s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status.code, 0);
  EXPECT_TRUE(display_.wait_for_window("^Voxtane$", 30s));
  quit(*app);
}

TEST_F(DesktopAppTest, StartRecoversInterruptedMeetingsPastABrokenRecord) {
  ASSERT_TRUE(display_.ok());
  const fs::path meetings = data_dir() / "meetings";
  fs::create_directories(meetings);
  test::write_text_file(meetings / "a-broken.json", "{ not json");
  meetings::MeetingRecord left;
  left.detail.summary.id = "b-recording";
  left.detail.summary.title = "Stand-up";
  left.detail.summary.created_at = "2026-01-02T03:04:05Z";
  left.detail.summary.status = "recording";
  left.outages_recorded = true;
  test::write_text_file(meetings / "b-recording.json", *meetings::write_meeting_record(left));
  meetings::test::write_meeting_wav(meetings / "b-recording.wav", 90 * audio::kMeetingSampleRate);

  auto app = start_app();
  ASSERT_TRUE(app);
  auto recovered = meetings::parse_meeting_record(test::read_text_file(meetings / "b-recording.json"));
  ASSERT_TRUE(recovered);
  EXPECT_EQ(recovered->detail.summary.status, "ready");
  EXPECT_EQ(recovered->detail.summary.duration_seconds, 90.0);
  EXPECT_EQ(recovered->detail.recording_warnings,
            std::vector<std::string>{"Recording was interrupted; saved audio was recovered."});
  EXPECT_EQ(test::read_text_file(meetings / "a-broken.json"), "{ not json");

  // The broken record's failure is the state's error, for the user to see.
  auto state = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, {"invoke", "get_state"}), 30s);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->status.code, 0) << state->output;
  const auto value = nlohmann::json::parse(state->output, nullptr, false);
  ASSERT_TRUE(value.is_object()) << state->output;
  EXPECT_EQ(value.value("error", ""), "Invalid data in a-broken.json at line 1, column 3. The original file was preserved.");
  EXPECT_EQ(value.value("meetingsRevision", 0), 1);
  quit(*app);
}

// Quitting during a meeting ends the dictation threads and finishes the recording, so the meeting
// is saved as "ready" rather than left for the next start to recover.
TEST_F(DesktopAppTest, QuitFinishesARunningRecording) {
  ASSERT_TRUE(display_.ok());
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  auto app = start_app();
  ASSERT_TRUE(app);
  const auto cli = [&](std::vector<std::string> arguments) {
    auto done = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 60s);
    EXPECT_TRUE(done);
    return done ? *done : platform::CompletedProcess{};
  };
  auto set = cli({"settings", "set", "meetingConsentAcknowledged=true", "termsAcceptedVersion=1",
                  "termsAcceptedAt=2026-01-01T00:00:00Z"});
  ASSERT_EQ(set.status.code, 0) << set.output;
  auto started = cli({"invoke", "start_meeting", R"({"title":"Quit test","source":"both"})"});
  ASSERT_EQ(started.status.code, 0) << started.output;
  auto meeting = nlohmann::json::parse(started.output, nullptr, false);
  ASSERT_TRUE(meeting.is_object() && meeting.contains("id")) << started.output;
  const std::string id = meeting["id"].get<std::string>();
  // A second of audio on the timeline (16-bit samples) before the quit.
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto layout = audio::open_saved_meeting_audio(data_dir() / "meetings" / (id + ".wav"));
        return layout && layout->data_len >= 2 * audio::kMeetingSampleRate;
      },
      20s));

  quit(*app);
  EXPECT_EQ(count_in_log("\"shutdown-complete\""), 1u) << diagnostics();
  auto saved = meetings::parse_meeting_record(test::read_text_file(data_dir() / "meetings" / (id + ".json")));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->detail.summary.status, "ready");
  EXPECT_TRUE(saved->detail.summary.has_audio);
  EXPECT_GT(saved->detail.summary.duration_seconds, 0.5);
}

}  // namespace
}  // namespace vx::app
