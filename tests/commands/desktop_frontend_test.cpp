// The pages' commands through the real shell and the real dispatcher, over a Runtime on a data
// folder of the test's own: a fixture page calls a table of commands and reports each answer.

#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/app_folders.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Starts a host process that loads a fixture page, lets the page call a table of commands, and
// compares the answers it reports with the expected ones. The host prints plain lines: wait_line
// reads them up to the page's report and keeps each one in a transcript. The test takes the
// answers from the report, the effects of saving and dismissing from the data folder, and the
// thread each command ran on from the transcript. The data folder is prepared before the host
// starts.
constexpr std::string_view kNotYet = "This is not available in this version of Voxtane yet.";

// A file that cannot be opened gives an empty string and no error. The later parse of that text
// then fails to yield an object, which the test reports.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Owns the host process and the lines it has printed. One run of the page supplies all the
// answers, so the test reads a single report and does not send commands itself.
class DesktopFrontendCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    // An unclean end of an earlier run leaves a crash for this one to offer.
    fs::create_directories(folders_.data_dir() / "crash");
    std::ofstream(folders_.data_dir() / "crash" / "session.json") << R"({"pid":1,"version":"0.28.7","startedAt":""})";
    fs::create_directories(folders_.runtime_dir());
    // Replaces whatever the umask left with access for the owner alone, which is mode 0700.
    fs::permissions(folders_.runtime_dir(), fs::perms::owner_all);
    platform::ProcessCommand command =
        folders_.command(display_, (fs::path(VX_TOOLS_DIR) / "desktop_frontend_host").string(),
                         {"--assets", std::string(VX_FIXTURES_DIR) + "/desktop", "--url", "commands.html"});
    // Home and configuration point into the test's own root, so the host neither reads nor changes
    // those of the user running the tests.
    command.set_env("HOME", (folders_.root() / "home").string());
    command.set_env("XDG_CONFIG_HOME", (folders_.root() / "config").string());
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    auto started = platform::start_process(command);
    ASSERT_TRUE(started) << started.error().message;
    host_.emplace(std::move(*started));
  }
  void TearDown() override {
    // SetUp can stop before the host exists, and TearDown still runs after that, hence the check.
    if (host_) host_->stop();
  }

  // Returns the rest of the first line that starts with the prefix, or nothing on a timeout or a
  // failed read. Lines that do not match are consumed but stay in transcript_, so a failure can
  // print them and later checks can search them.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The limit covers the whole search and not each line. If other lines have taken 45 of the
      // 60 seconds, the next read may wait for only the remaining 15.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = test::read_line_within(host_->stdout_pipe(), left);
      if (!line) return std::nullopt;
      transcript_ += *line + "\n";
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  XvfbDisplay display_;
  AppFolders folders_;
  std::optional<platform::ChildProcess> host_;
  std::string transcript_;
};

// The type is part of the comparison: the page must receive the rejection as a plain string, so an
// error object with the same text would not match.
json rejected(std::string_view text) { return {{"error", text}, {"type", "string"}}; }

TEST_F(DesktopFrontendCommands, ThePagesCommandsAnswerAsTheTableSays) {
  // Reading stops at the report, so the transcript checked at the end holds the lines printed up
  // to it.
  auto report = wait_line("report main ");
  ASSERT_TRUE(report) << transcript_;
  const json results = json::parse(*report);

  const json null_answer = {{"ok", nullptr}};
  // The error names the resolved path. The canonical form is needed for the texts to match when
  // the temporary folder is reached through a symbolic link.
  const std::string no_meeting_m = "Cannot read " +
                                   (fs::canonical(folders_.data_dir()) / "meetings" / "m.json").string() +
                                   ": No such file or directory";
  // The keys are the names under which the page reports its calls, not command names; several of
  // them try the same command with different arguments. Besides plain answers the table pins the
  // exact wording for missing, null and wrongly typed arguments, and for names that differ by
  // case, a blank or one letter.
  const json expected = {
      // The library's own answer for a meeting it does not hold.
      {"getMeeting", rejected("Cannot read " + (fs::canonical(folders_.data_dir()) / "meetings" / "x.json").string() +
                              ": No such file or directory")},
      {"getMeetingEmpty", rejected("invalid args `id` for command `get_meeting`: command get_meeting missing required key id")},
      {"getMeetingNumber", rejected("invalid args `id` for command `get_meeting`: invalid type: integer `5`, expected a string")},
      {"getMeetingNull", rejected("invalid args `id` for command `get_meeting`: invalid type: null, expected a string")},
      {"letterCase", rejected("Command Get_meeting not found")},
      {"trailingBlank", rejected("Command get_meeting  not found")},
      {"addedLetter", rejected("Command get_meetings not found")},
      {"consoleOnly", rejected("Command get_state not found")},
      // The transcription's own answer for a meeting the library does not hold.
      {"transcribeOnlyId", rejected(no_meeting_m)},
      {"transcribeNullModel", rejected(no_meeting_m)},
      {"limitNegative",
       rejected("invalid args `limit` for command `list_dictations`: invalid value: integer `-1`, expected u64")},
      {"limitFraction",
       rejected("invalid args `limit` for command `list_dictations`: invalid type: floating point `1.5`, expected u64")},
      {"limitZero", {{"ok", json::array()}}},
      {"screenTabVisibleOnly", rejected(kNotYet)},
      {"cancelAiConnect", null_answer},
      {"cancelVocabulary", null_answer},
      {"permissionDrag", rejected("Drag the icon from the Voxtane helper.")},
      {"dragScreenTab", rejected("Drag the screen tab using its logo.")},
      {"startMeetingNoSource",
       rejected("invalid args `source` for command `start_meeting`: command start_meeting missing required key source")},
      {"saveAiSettingsBad", rejected("invalid args `settings` for command `save_ai_settings`: invalid length 1, expected "
                                     "struct Fields with 4 elements")},
      {"snapshotIsObject", true},
      {"pendingHasId", true},
      {"dismissWrong", null_answer},
      {"stillPending", true},
      {"dismissRight", null_answer},
      {"afterDismiss", null_answer},
      {"dismissAgain", null_answer},
      {"twoStarts", json::array({rejected(kNotYet), rejected(kNotYet)})},
  };
  // Goes through the expected names only. Answers outside the table, such as those of the two
  // settings saves, are checked separately below.
  for (const auto& [name, want] : expected.items()) EXPECT_EQ(results[name], want) << name;

  // The settings save answered with the snapshot and wrote the file; the bad record wrote nothing.
  EXPECT_TRUE(results["saveSettingsBad"]["error"].get<std::string>().starts_with(
      "invalid args `settings` for command `save_settings`: "))
      << results["saveSettingsBad"];
  // Fatal, because the next line reads inside the answer and needs it to be there.
  ASSERT_TRUE(results["saveSettings"].contains("ok")) << results["saveSettings"];
  EXPECT_EQ(results["saveSettings"]["ok"]["settings"]["theme"], "slate");
  // Read from disk and not from the answer, so a save that only changed the state in memory would
  // fail. Text that does not parse is discarded without throwing, and the next check then prints
  // the file.
  const json stored = json::parse(read_file(folders_.data_dir() / "settings.json"), nullptr, false);
  ASSERT_TRUE(stored.is_object()) << read_file(folders_.data_dir() / "settings.json");
  EXPECT_EQ(stored["settings"]["theme"], "slate");
  EXPECT_EQ(stored["settings"]["autoPaste"], false);
  // The pending crash is gone from disk as well, once the page has dismissed it with the right id.
  EXPECT_FALSE(fs::exists(folders_.data_dir() / "crash" / "pending.json"));

  // Every body ran away from the window's thread, the synchronous ones included.
  std::size_t answered = 0;
  std::istringstream lines(transcript_);
  for (std::string line; std::getline(lines, line);) {
    // The transcript also holds other output, such as the report itself, which says nothing about
    // threads.
    if (!line.starts_with("answered ")) continue;
    ++answered;
    EXPECT_TRUE(line.ends_with(" off-window-thread")) << line;
  }
  // Without a lower bound the loop would pass on a transcript that has no answered lines at all.
  EXPECT_GE(answered, 25u) << transcript_;
}

}  // namespace
}  // namespace vx::test
