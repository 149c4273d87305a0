// The real application started over a user's former product folder: what it carries over is seen
// through the real voxtane-cli and in the data folder's files, and a second start adds nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "store/legacy_import.hpp"
#include "support/app_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

class DesktopLegacyImport : public ::testing::Test {
 protected:
  DesktopLegacyImport() { fs::create_directories(former()); }
  // quit_app() resets app_, so the handle is still set here only when a test stopped early.
  // wait_for(0ms) asks without blocking whether the process has ended; one still running is killed
  // as a group, so that it does not outlive the test's folders and display.
  ~DesktopLegacyImport() override {
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  fs::path home() const { return folders_.root() / "home"; }
  fs::path former() const { return home() / ".local" / "share" / "BrindlecourtData"; }
  fs::path data() const { return folders_.data_dir(); }

  void former_file(const fs::path& relative, const std::string& content) const {
    fs::create_directories((former() / relative).parent_path());
    test::write_text_file(former() / relative, content);
  }

  // The user's own home folder, so that the former folder is found where the user has it.
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    // The order counts: folders_ builds the environment first and the lines below override it.
    // With HOME redirected and both XDG variables removed, the base-directory defaults apply,
    // which puts the user's data under home()/.local/share, just where former() lies.
    platform::ProcessCommand c = folders_.command(display_, program, std::move(arguments));
    c.set_env("HOME", home().string());
    c.remove_env("XDG_DATA_HOME");
    c.remove_env("XDG_CONFIG_HOME");
    return c;
  }

  struct Run {
    // -1 stands for a command that could not be run to completion; as it differs from 0, it cannot
    // pass for an answered ping or a successful command.
    int code = -1;
    std::string output;
  };
  Run cli(std::vector<std::string> arguments) const {
    // sh -c takes the first argument after the script as $0 and the rest as $@, so the client
    // binary is $0 and the test's arguments follow unsplit. exec replaces the shell, so the exit
    // code is the client's own, and 2>&1 puts its error text into the same output.
    std::vector<std::string> shell = {"-c", "exec \"$0\" --no-launch \"$@\" 2>&1", VX_VOXTANE_CLI_BIN};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto run = platform::run_to_completion(command("/bin/sh", std::move(shell)), 90s);
    EXPECT_TRUE(run) << run.error();
    return run ? Run{run->status.code, run->output} : Run{};
  }
  json cli_json(std::vector<std::string> arguments) const {
    const Run run = cli(arguments);
    EXPECT_EQ(run.code, 0) << run.output;
    // Parsing without exceptions gives a discarded value for output that is not JSON, which the
    // is_object() and is_array() checks in the test catch. Error text shares the stream, so a
    // stray message also makes the output unreadable.
    return json::parse(run.output, nullptr, false);
  }

  // Returns nothing because the ASSERT_ macros need a void function. Their failure leaves only
  // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A started process may not answer yet, so readiness is a ping that exits with 0. The
      // process is checked after each failed ping, so that a crash at start is reported at once
      // and not after the full minute.
      if (cli({"ping"}).code == 0) return;
      ASSERT_FALSE(app_->wait_for(0ms)) << "the application ended while starting";
      std::this_thread::sleep_for(100ms);  // polling interval of a condition with a deadline
    }
    FAIL() << "the application never answered ping";
  }

  void quit_app() {
    const Run quit = cli({"quit"});
    EXPECT_EQ(quit.code, 0) << quit.output;
    // The quit command returning is not yet the end of the process; waiting for it keeps two
    // instances from sharing the data folder when the next start begins. reset() then leaves the
    // destructor nothing to kill.
    auto ended = app_->wait_for(30s);
    ASSERT_TRUE(ended) << "the application did not end";
    app_.reset();
  }

  // Every file the import writes to, with its modification time.
  std::map<std::string, fs::file_time_type> written_files() const {
    // The keys are paths relative to the data folder and the values modification times, so
    // comparing two snapshots shows an added, removed or rewritten file alike. directory_iterator
    // throws for a missing folder, so all three must exist by then.
    std::map<std::string, fs::file_time_type> files;
    for (const char* folder : {"meetings", "dictations", "migrations"}) {
      for (const auto& entry : fs::directory_iterator(data() / folder)) {
        files[entry.path().lexically_relative(data()).string()] = entry.last_write_time();
      }
    }
    files["vocabulary.json"] = fs::last_write_time(data() / "vocabulary.json");
    return files;
  }

  json data_file(const fs::path& relative) const {
    return json::parse(test::read_text_file(data() / relative), nullptr, false);
  }

  test::XvfbDisplay display_;
  test::AppFolders folders_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopLegacyImport, TheFormerProductsDataIsCarriedOverOnce) {
  ASSERT_TRUE(display_.ok());
  former_file("config.json", R"({"Hotkey": "Ctrl + Alt + D", "HotkeyMode": 1, "PlayAudioCues": false,
      "EnableTextCleanup": false, "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 45,
      "CustomVocabulary": "kay eight=K8; vox tane = Voxtane ;no equals"})");
  former_file("glossary.json", R"({"entries": [
      {"heard": "Kay Eight", "meant": "K-8", "status": "active"},
      {"heard": "brindle", "meant": "Brindle", "status": "Approved"},
      {"heard": "scoped", "meant": "Scoped", "status": "active", "scope": "code"}]})");
  // The two meetings differ in how the status is written, a number and a name, and in whether the
  // audio exists: only weekly-1.wav is created below. The first runs for 45 minutes and 30.25
  // seconds, which is the 2730.25 expected later.
  former_file("meetings/sessions.json", R"([
      {"Id": "weekly-1", "Title": "Weekly sync", "StartedAtUtc": "2026-01-05T09:00:00Z",
       "EndedAtUtc": "2026-01-05T09:45:30.25Z", "RawTranscript": "we met", "ProcessedNotes": "- notes",
       "Status": 2, "AudioPath": "weekly-1.wav"},
      {"Id": "review-2", "Title": "Design review", "StartedAtUtc": "2026-01-06T14:00:00Z",
       "EndedAtUtc": "2026-01-06T14:10:00Z", "RawTranscript": "half of it", "Status": "Transcribing",
       "AudioPath": "recordings/review-2.wav"}])");
  former_file("meetings/weekly-1.wav", "RIFF");
  former_file("training/sessions/first.json",
              R"({"Raw": "first raw", "Refined": "First published.", "TimestampUtc": "2026-01-02T08:00:00Z"})");
  former_file("training/sessions/second.json",
              R"({"Raw": "second raw", "Refined": "Second published.", "TimestampUtc": "yesterday"})");
  const fs::path odd = former() / "training" / "sessions" / "second.json";
  // 1767225600 seconds after 1970 is 2026-01-01T00:00:00Z. second.json has no readable time, so
  // this fixed modification time makes its createdAt predictable. The first element is the access
  // time, the second the modification time.
  const struct timespec times[2] = {{1767225600, 0}, {1767225600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, odd.c_str(), times, 0), 0);
  fs::create_directories(data());

  ASSERT_NO_FATAL_FAILURE(start_app());
  const json status = cli_json({"status"});
  EXPECT_TRUE(status.is_object() && status["error"].is_null()) << status.dump();

  const json settings = data_file("settings.json")["settings"];
  EXPECT_EQ(settings["hotkey"], "Ctrl+Alt+D");
  EXPECT_EQ(settings["hotkeyMode"], "hold");
  EXPECT_EQ(settings["audioCues"], false);
  EXPECT_EQ(settings["cleanupMode"], "original");
  // 45 seconds lies above the upper bound of 30 and is clamped to it.
  EXPECT_EQ(settings["autoStopSeconds"], 30);

  // The glossary's "Kay Eight" repeats a config piece; a scoped entry comes over disabled.
  json vocabulary = cli_json({"invoke", "get_vocabulary"});
  if (vocabulary.is_object() && vocabulary.contains("entries")) vocabulary = vocabulary["entries"];
  ASSERT_TRUE(vocabulary.is_array()) << vocabulary.dump();
  std::vector<std::tuple<std::string, std::string, bool>> entries;
  for (const json& entry : vocabulary) entries.emplace_back(entry["heard"], entry["written"], entry["enabled"]);
  EXPECT_EQ(entries, (std::vector<std::tuple<std::string, std::string, bool>>{{"kay eight", "K8", true},
                                                                               {"vox tane", "Voxtane", true},
                                                                               {"brindle", "Brindle", true},
                                                                               {"scoped", "Scoped", false}}));

  // Imported paths are built on the canonical source folder, so the expectation resolves links the
  // same way; a temporary folder reached through a link would otherwise compare unequal.
  const fs::path meetings_folder = fs::canonical(former()) / "meetings";
  const json weekly = data_file(fs::path("meetings") / ("legacy-" + legacy_hash("weekly-1") + ".json"));
  EXPECT_EQ(weekly["detail"]["title"], "Weekly sync");
  EXPECT_EQ(weekly["detail"]["durationSeconds"], 2730.25);
  EXPECT_EQ(weekly["detail"]["status"], "processed");
  EXPECT_EQ(weekly["detail"]["hasAudio"], true);
  EXPECT_EQ(weekly["legacyAudio"], (meetings_folder / "weekly-1.wav").string());
  const json review = data_file(fs::path("meetings") / ("legacy-" + legacy_hash("review-2") + ".json"));
  EXPECT_EQ(review["detail"]["title"], "Design review");
  EXPECT_EQ(review["detail"]["durationSeconds"], 600.0);
  EXPECT_EQ(review["detail"]["status"], "interrupted");
  EXPECT_EQ(review["detail"]["error"], "Legacy operation was interrupted. Retry using the original audio.");
  EXPECT_EQ(review["detail"]["hasAudio"], false);
  EXPECT_EQ(review["legacyAudio"], (meetings_folder / "recordings" / "review-2.wav").string());

  // The session whose time the history could not read carries its file's time instead.
  const json dictations = cli_json({"invoke", "list_dictations"});
  ASSERT_TRUE(dictations.is_array()) << dictations.dump();
  std::map<std::string, std::string> listed;
  for (const json& record : dictations) listed[record.value("raw", "")] = record.value("createdAt", "");
  EXPECT_EQ(listed, (std::map<std::string, std::string>{{"first raw", "2026-01-02T08:00:00Z"},
                                                        {"second raw", "2026-01-01T00:00:00Z"}}));

  const json marker =
      data_file(fs::path("migrations") / ("legacy-v1-" + legacy_hash(fs::canonical(former()).string()) + ".json"));
  EXPECT_EQ(marker["report"]["meetingsImported"], 2);
  EXPECT_EQ(marker["report"]["settingsImported"], true);
  EXPECT_EQ(marker["report"]["trainingSessionsImported"], 2);
  EXPECT_EQ(marker["report"]["vocabularyImported"], 4);

  // The marker ends the import: the next start neither adds nor rewrites a record.
  const auto before = written_files();
  // Two meetings, two dictations, one marker and vocabulary.json.
  EXPECT_EQ(before.size(), 6u);
  ASSERT_NO_FATAL_FAILURE(quit_app());
  ASSERT_NO_FATAL_FAILURE(start_app());
  EXPECT_TRUE(cli_json({"status"})["error"].is_null());
  EXPECT_EQ(written_files(), before);
  ASSERT_NO_FATAL_FAILURE(quit_app());
}

}  // namespace
}  // namespace vx::store
