// The meeting job commands of the real application on a private X server: through the real
// voxtane-cli over meetings written into the test's data folder, and from a page of the real shell.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "meetings/library_fixture.hpp"
#include "meetings/record.hpp"
#include "support/app_folders.hpp"
#include "support/cli_desktop_app.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"
#include "vx_test_paths.h"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class DesktopMeetingJobCommands : public ::testing::Test {
 protected:
  fs::path meetings() const { return app_.meetings(); }

  test::CliDesktopApp::Run invoke(const std::string& command, const json& args) const {
    return app_.cli({"invoke", command, args.dump()});
  }
  json ok(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 0) << command << ": " << run.output;
    return json::parse(run.output, nullptr, false);
  }
  std::string refused(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 1) << command << ": " << run.output;
    return run.output;
  }
  std::uint64_t revision() const { return ok("get_state", json::object()).value("meetingsRevision", std::uint64_t{0}); }

  void write_record(const std::string& id, std::string transcript) const {
    meetings::MeetingRecord r;
    r.detail.summary.id = id;
    r.detail.summary.title = "Meeting " + id;
    r.detail.summary.created_at = "2026-01-02T03:04:05Z";
    r.detail.summary.status = "transcribed";
    r.detail.summary.has_audio = true;
    r.detail.summary.duration_seconds = 1.5;
    r.detail.transcript = std::move(transcript);
    r.detail.source = "microphone";
    r.outages_recorded = true;
    meetings::test::write_meeting_wav(meetings() / (id + ".wav"), 24'000);
    test::write_text_file(meetings() / (id + ".json"), *meetings::write_meeting_record(r));
  }
  std::string bytes(const fs::path& path) const { return test::read_text_file(path); }

  test::CliDesktopApp app_;
};

TEST_F(DesktopMeetingJobCommands, AudioExportIsTheRecordingAndRefusalsLeaveTheRecordAsItWas) {
  ASSERT_NO_FATAL_FAILURE(app_.start());
  write_record("m1", "Hello there.");
  const fs::path out = app_.folders().root() / "out";
  fs::create_directories(out);
  const std::string wav = bytes(meetings() / "m1.wav");
  EXPECT_EQ(ok("export_meeting", {{"id", "m1"}, {"path", (out / "a.wav").string()}, {"format", "audio"}}), json());
  EXPECT_EQ(bytes(out / "a.wav"), wav);
  EXPECT_EQ(ok("export_meeting_audio", {{"id", "m1"}, {"path", (out / "b.wav").string()}}), json());
  EXPECT_EQ(bytes(out / "b.wav"), wav);

  const std::string before = bytes(meetings() / "m1.json");
  const std::uint64_t rev = revision();
  std::vector<std::string> many(33);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "m" + std::to_string(i + 1);
  for (const json& ids : {json::array({"m1"}), json(many)}) {
    EXPECT_EQ(refused("join_meetings", {{"ids", ids}}), "error: Choose 2–32 meetings to join.\n");
  }
  const json too_long = {{"id", "m1"}, {"preset", "summary"}, {"instructions", std::string(16'385, 'a')}};
  EXPECT_EQ(refused("generate_notes", too_long), "error: Note instructions are limited to 16 KiB.\n");
  EXPECT_EQ(bytes(meetings() / "m1.json"), before);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(ok("list_meetings", json::object()).size(), 1u);
}

// Every job command a page calls runs away from the window's thread and answers there.
TEST_F(DesktopMeetingJobCommands, APagesJobsRunOffTheWindowThread) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  test::AppFolders folders;
  platform::ProcessCommand command =
      folders.command(display, (fs::path(VX_TOOLS_DIR) / "desktop_frontend_host").string(),
                      {"--assets", VX_FIXTURES_DIR "/desktop", "--url", "meeting_jobs.html"});
  command.set_env("HOME", (folders.root() / "home").string());
  command.set_env("XDG_CONFIG_HOME", (folders.root() / "config").string());
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(command);
  ASSERT_TRUE(started) << started.error().message;
  platform::ChildProcess host = std::move(*started);

  std::optional<json> results;
  std::string transcript;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (!results && std::chrono::steady_clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = test::read_line_within(host.stdout_pipe(), left);
    if (!line) break;
    transcript += *line + "\n";
    if (line->starts_with("report main ")) results = json::parse(line->substr(12), nullptr, false);
  }
  host.stop();
  ASSERT_TRUE(results && results->is_object()) << transcript;
  const std::string missing = "Cannot read " + (fs::canonical(folders.data_dir()) / "meetings" / "x.json").string() +
                              ": No such file or directory";
  const auto rejected = [](std::string_view text) { return json{{"error", text}, {"type", "string"}}; };
  const json expected = {
      {"importMissing", rejected("Cannot open the selected media file: No such file or directory")},
      {"joinOne", rejected("Choose 2–32 meetings to join.")},
      {"cleanMissing", rejected(missing)},
      {"notesTooLong", rejected("Note instructions are limited to 16 KiB.")},
      {"notesMissing", rejected(missing)},
      {"exportMissing", rejected(missing)},
      {"exportAudioMissing", rejected(missing)},
  };
  for (const auto& [name, want] : expected.items()) EXPECT_EQ((*results)[name], want) << name;

  std::vector<std::string> answered;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("answered ")) continue;
    answered.push_back(line);
    EXPECT_TRUE(line.ends_with(" off-window-thread")) << line;
  }
  EXPECT_EQ(answered.size(), expected.size()) << transcript;
}

}  // namespace
}  // namespace vx::commands
