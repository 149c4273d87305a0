#include <fcntl.h>
#include "vx_test_paths.h"
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/tray_menu.hpp"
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

TEST_F(DesktopAppTest, WorkerFlagWithoutItsPathsEndsWithCodeTwo) {
  // The speaker-labelling worker needs its three paths; it ends before anything of the desktop.
  auto run = platform::run_to_completion(command(VX_VOXTANE_BIN, {"--diarization-worker"}), 30s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status.code, 2);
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
  // The pixels are read from a file of this test's own; only the kept picture goes to the build
  // folder's artefacts, which every run shares.
  const fs::path artefacts = fs::path(VX_ARTEFACTS_DIR) / "desktop";
  fs::create_directories(artefacts);
  const fs::path ppm = folders_.root() / "voxtane-main-window.ppm";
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
                  "termsAcceptedAt=2026-01-01T00:00:00Z", "setupProfile=balanced"});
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

// The console's meeting start against the real application: its refusals come in order as each
// condition is met, then a blank title records "Untitled meeting" from both sources, once.
TEST_F(DesktopAppTest, ConsoleMeetingStartRefusesInOrderThenRecordsAnUntitledMeeting) {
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
  const auto set = [&](std::vector<std::string> pairs) {
    pairs.insert(pairs.begin(), {"settings", "set"});
    auto done = cli(std::move(pairs));
    EXPECT_EQ(done.status.code, 0) << done.output;
  };
  // The client writes a refusal to its standard error: a shell joins it to the captured output.
  const auto refused = [&](std::string_view args, std::string_view sentence) {
    auto ran = platform::run_to_completion(
        command("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", VX_VOXTANE_CLI_BIN, "invoke", "start_meeting",
                            std::string(args)}),
        60s);
    ASSERT_TRUE(ran);
    const platform::CompletedProcess& done = *ran;
    EXPECT_NE(done.status.code, 0) << done.output;
    EXPECT_NE(done.output.find(sentence), std::string::npos) << done.output;
  };
  refused(R"({"title":"Weekly","source":"system"})",
          "MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.");
  set({"meetingConsentAcknowledged=true"});
  refused(R"({"title":"Weekly","source":"system"})", "Meeting audio source changed. Review Record from before starting.");
  refused(R"({"title":"Weekly"})", "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
  set({"termsAcceptedVersion=1", "termsAcceptedAt=2026-01-01T00:00:00Z"});
  refused(R"({"title":"Weekly"})", "SETUP_INCOMPLETE: Finish setup to record meetings.");
  set({"setupProfile=balanced"});

  auto started = cli({"invoke", "start_meeting", R"({"title":"   "})"});
  ASSERT_EQ(started.status.code, 0) << started.output;
  auto meeting = nlohmann::json::parse(started.output, nullptr, false);
  ASSERT_TRUE(meeting.is_object() && meeting.contains("id")) << started.output;
  EXPECT_EQ(meeting.value("title", ""), "Untitled meeting");
  EXPECT_EQ(meeting.value("source", ""), "both");
  EXPECT_EQ(meeting.value("status", ""), "recording");
  refused(R"({"title":"Again"})", "A meeting is already recording.");
  // It records: a second of audio on the timeline (16-bit samples), then a clean stop.
  const std::string id = meeting["id"].get<std::string>();
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto layout = audio::open_saved_meeting_audio(data_dir() / "meetings" / (id + ".wav"));
        return layout && layout->data_len >= 2 * audio::kMeetingSampleRate;
      },
      20s));
  auto stopped = platform::run_to_completion(
      command("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", VX_VOXTANE_CLI_BIN, "invoke", "stop_meeting"}), 60s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status.code, 0) << stopped->output;
  quit(*app);
}

// The real application quitting with work in flight, its standard error and any sanitizer report
// collected: it ends with code 0 within the shutdown limit, and with a task that never ends it
// still ends in time, naming that task.
class DesktopAppQuit : public ::testing::Test {
 protected:
  struct Running {
    explicit Running(platform::ChildProcess started) : child(std::move(started)) {}
    // First, so that it is joined after the child has gone and its pipe has ended.
    std::jthread reader;
    platform::ChildProcess child;
    std::shared_ptr<std::string> errors = std::make_shared<std::string>();
    std::shared_ptr<std::mutex> errors_mutex = std::make_shared<std::mutex>();

    std::string standard_error() const {
      std::lock_guard lock(*errors_mutex);
      return *errors;
    }
  };

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand c = folders_.command(display_, program, std::move(arguments));
    c.set_env("XDG_CONFIG_HOME", (folders_.root() / "config").string());
    c.set_env("XDG_DATA_HOME", (folders_.root() / "share").string());
    c.set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    return c;
  }

  // The application, with sanitizer reports (in a sanitizer build), leaks included, written to
  // files of the test's own.
  std::optional<Running> start_app() {
    platform::ProcessCommand c = command(VX_VOXTANE_BIN, {"--startup"});
    const auto with = [&](const char* name, const std::string& extra) {
      const char* current = std::getenv(name);
      c.set_env(name, (current != nullptr && *current != '\0' ? std::string(current) + ":" : std::string()) + extra);
    };
    fs::create_directories(sanitizer_dir());
    with("ASAN_OPTIONS", "log_path=" + (sanitizer_dir() / "asan").string());
    with("UBSAN_OPTIONS", "print_stacktrace=1:log_path=" + (sanitizer_dir() / "ubsan").string());
    c.stderr_mode = platform::Stdio::pipe;
    auto child = platform::start_process(c);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (!child) return std::nullopt;
    Running app(std::move(*child));
    app.reader = std::jthread([fd = app.child.stderr_pipe().get(), errors = app.errors, mutex = app.errors_mutex] {
      char buffer[4096];
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return;
        std::lock_guard lock(*mutex);
        errors->append(buffer, static_cast<std::size_t>(got));
      }
    });
    EXPECT_TRUE(test::wait_until(
        [&] { return folders_.diagnostics().find("\"desktop-windows-created\"") != std::string::npos; }, 60s))
        << folders_.diagnostics();
    return app;
  }

  platform::CompletedProcess cli(std::vector<std::string> arguments) {
    auto done = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 60s);
    EXPECT_TRUE(done);
    return done ? *done : platform::CompletedProcess{};
  }

  // Quits through the console client; how long the application took to end after the request.
  std::optional<std::chrono::steady_clock::duration> quit(Running& app) {
    const auto began = std::chrono::steady_clock::now();
    auto quit = cli({"quit"});
    EXPECT_EQ(quit.status.code, 0) << quit.output;
    auto ended = app.child.wait_for(60s);
    EXPECT_TRUE(ended);
    if (!ended) return std::nullopt;
    EXPECT_EQ(ended->code, 0) << app.standard_error();
    app.reader.join();
    return std::chrono::steady_clock::now() - began;
  }

  void expect_no_sanitizer_report(const Running& app) const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(sanitizer_dir(), ec)) {
      ADD_FAILURE() << "sanitizer report " << entry.path() << ":\n" << test::read_text_file(entry.path());
    }
    const std::string errors = app.standard_error();
    for (const char* mark : {"AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
      EXPECT_EQ(errors.find(mark), std::string::npos) << errors;
    }
  }

  fs::path sanitizer_dir() const { return folders_.root() / "sanitizer"; }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
  test::SessionBus bus_;
};

TEST_F(DesktopAppQuit, WithDetachedRequestsTrayActionsAndAMeetingFinishInFlight) {
  ASSERT_TRUE(display_.ok());
  ASSERT_FALSE(bus_.address().empty());
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  auto app = start_app();
  ASSERT_TRUE(app);
  auto set = cli({"settings", "set", "meetingConsentAcknowledged=true", "termsAcceptedVersion=1",
                  "termsAcceptedAt=2026-01-01T00:00:00Z", "setupProfile=balanced"});
  ASSERT_EQ(set.status.code, 0) << set.output;
  auto started = cli({"invoke", "start_meeting", R"({"title":"Quit in flight","source":"both"})"});
  ASSERT_EQ(started.status.code, 0) << started.output;
  auto meeting = nlohmann::json::parse(started.output, nullptr, false);
  ASSERT_TRUE(meeting.is_object() && meeting.contains("id")) << started.output;
  const std::string id = meeting["id"].get<std::string>();
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto layout = audio::open_saved_meeting_audio(folders_.data_dir() / "meetings" / (id + ".wav"));
        return layout && layout->data_len >= 2 * audio::kMeetingSampleRate;
      },
      20s));
  const test::TrayMenu tray(bus_);
  ASSERT_TRUE(tray.found());

  // The meeting's stop and finish run as a detached job; more jobs and the tray's actions beside it.
  auto stopping = cli({"invoke", "stop_meeting", "--detach"});
  ASSERT_EQ(stopping.status.code, 0) << stopping.output;
  EXPECT_NE(stopping.output.find("\"started\": true"), std::string::npos) << stopping.output;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cli({"invoke", "get_state", "--detach"}).status.code, 0);
  for (const char* entry : {"Show screen tab", "Copy original dictation", "Start / stop dictation"}) tray.click(entry);

  auto took = quit(*app);
  ASSERT_TRUE(took);
  // The quit stops the recording (at most 15 s for the recorder), then the loop ends and the
  // shutdown limit (10 s) bounds the rest.
  EXPECT_LT(*took, 30s);
  expect_no_sanitizer_report(*app);
  auto saved = meetings::parse_meeting_record(test::read_text_file(folders_.data_dir() / "meetings" / (id + ".json")));
  ASSERT_TRUE(saved);
  // The recording is saved; the stop by command went on to its transcription, which the quit
  // stopped where it was (a meeting left "transcribing" is recovered at the next start), or which
  // had already failed for want of the speech model.
  EXPECT_THAT(saved->detail.summary.status, testing::AnyOf("ready", "transcribing", "failed"));
  EXPECT_TRUE(saved->detail.summary.has_audio);
  EXPECT_FALSE(fs::exists(folders_.session_marker()));
}

TEST_F(DesktopAppQuit, ATaskThatNeverEndsStillLetsTheQuitEndInTime) {
  ASSERT_TRUE(display_.ok());
  ASSERT_FALSE(bus_.address().empty());
  auto app = start_app();
  ASSERT_TRUE(app);
  // A dictation record that is a named pipe: the tray's "Copy original dictation" reads the history
  // and waits in that read for as long as a writer holds the pipe open without writing.
  const fs::path pipe = folders_.data_dir() / "dictations" / "stuck.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const test::TrayMenu tray(bus_);
  ASSERT_TRUE(tray.found());
  tray.click("Copy original dictation");
  int writer = -1;
  ASSERT_TRUE(test::wait_until(
      [&] {
        writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return writer >= 0;
      },
      20s))
      << "the copy never opened the pipe";

  auto took = quit(*app);
  ::close(writer);
  ASSERT_TRUE(took);
  EXPECT_GE(*took, 9s) << "the shutdown waited for the task until its limit";
  EXPECT_LT(*took, 25s);
  // The line names every task still running then; on a slow machine a command's task may be among them.
  const std::string err = app->standard_error();
  const std::string_view lead = "still running when the shutdown limit passed, ending anyway: ";
  const std::size_t at = err.find(lead);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string tasks = err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
  EXPECT_NE((", " + tasks + ",").find(", copy original dictation,"), std::string::npos) << err;
  expect_no_sanitizer_report(*app);
  EXPECT_FALSE(fs::exists(folders_.session_marker()));
}

}  // namespace
}  // namespace vx::app
