// The diagnostics, snapshot, copy, folder, AI-settings and update commands through the real
// client and application.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using test::DictationDesktop;

// Starts the application with a silent recording and sends it commands through the command-line
// client, judging each by exit code, output and error text. One application serves the whole test,
// so later checks see the state that earlier commands left, and quit_app comes last. Output passes
// through parsed, which does not throw: text that is not JSON is recorded as a failure together
// with the output, and the discarded value still goes back to the caller.
nlohmann::json parsed(const test::ClientRun& run) {
  auto value = nlohmann::json::parse(run.out, nullptr, false);
  EXPECT_FALSE(value.is_discarded()) << run.out;
  return value;
}

TEST(DesktopAppCommands, TheConsoleReachesEveryRowOfTheApplication) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  desk.write_settings();
  const fs::path quiet = desk.root() / "quiet.wav";
  // 1600 zero samples at 16000 Hz make a tenth of a second of silence on one channel. The file has
  // to exist before start_app is given its path.
  audio::capture_test::write_wav(quiet, 16000, 1, audio::capture_test::WavKind::pcm16, std::vector<float>(1600, 0.0f));
  ASSERT_NO_FATAL_FAILURE(desk.start_app(quiet));

  // The diagnostics come as one JSON string holding the compact object.
  const test::ClientRun diagnostics = desk.cli({"diagnostics"});
  ASSERT_EQ(diagnostics.code, 0) << diagnostics.err;
  const nlohmann::json text = parsed(diagnostics);
  ASSERT_TRUE(text.is_string()) << diagnostics.out;
  // The ordered type keeps the keys as the text lists them. A plain json object sorts its keys, so
  // the check on the first key would say nothing about the order sent.
  const auto inner = nlohmann::ordered_json::parse(text.get<std::string>());
  EXPECT_EQ(inner.size(), 17u);
  EXPECT_EQ(inner.begin().key(), "asrModel");
  EXPECT_EQ(inner["meetingCount"], 0);
  EXPECT_EQ(inner["state"], "idle");

  // Each snapshot is a fresh one.
  const test::ClientRun first = desk.cli({"snapshot"});
  const test::ClientRun second = desk.cli({"snapshot"});
  ASSERT_EQ(first.code, 0) << first.err;
  ASSERT_EQ(second.code, 0) << second.err;
  // Strictly greater: an answer repeated from the first call would carry an equal revision and
  // fail here.
  EXPECT_GT(parsed(second)["revision"].get<std::uint64_t>(), parsed(first)["revision"].get<std::uint64_t>());
  EXPECT_TRUE(parsed(second)["devices"].is_array());

  // The error is written without the "error: " prefix and the line end, which the loop adds. Rows
  // with code 0 leave it empty, and it is not compared.
  struct Step {
    std::vector<std::string> call;
    int code;
    std::string error;
  } steps[] = {
      {{"copy_text", R"({"original":false})"}, 1,
       "This dictation is no longer current. Review it in Recent dictations."},
      {{"copy_text", R"({"original":true,"resultSessionId":3})"}, 1,
       "This dictation is no longer current. Review it in Recent dictations."},
      {{"open_path", R"({"kind":"Logs"})"}, 1, "Unknown app folder."},
      {{"download_update"}, 1, "Check for updates before downloading."},
      {{"restart_to_update"}, 1, "No update is ready to install."},
      {{"dismiss_update_notice"}, 0, ""},
      {{"disconnect_openrouter"}, 0, ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.call.front());
    std::vector<std::string> arguments = {"invoke"};
    arguments.insert(arguments.end(), step.call.begin(), step.call.end());
    const test::ClientRun run = desk.cli(arguments);
    EXPECT_EQ(run.code, step.code) << run.err;
    if (step.code != 0) {
      EXPECT_EQ(run.err, "error: " + step.error + "\n");
    }
  }
  // The table has already dismissed once. With the update state idle the flag still reads false
  // after a second dismissal.
  const nlohmann::json dismissed = parsed(desk.cli({"invoke", "dismiss_update_notice"}));
  EXPECT_EQ(dismissed["update"]["status"]["state"], "idle");
  EXPECT_EQ(dismissed["update"]["noticeDismissed"], false);
  // This build has no release feed: the requested check answers the snapshot and then fails.
  const test::ClientRun checked = desk.cli({"invoke", "check_for_updates"});
  ASSERT_EQ(checked.code, 0) << checked.err;
  const std::string state = parsed(checked)["update"]["status"]["state"];
  // The check may still be running or may already have failed when the snapshot is taken, so
  // either state is accepted.
  EXPECT_TRUE(state == "checking" || state == "error") << checked.out;
  const nlohmann::json view = parsed(desk.cli({"invoke", "disconnect_openrouter"}));
  EXPECT_EQ(view["backend"], "local");
  EXPECT_EQ(view["connected"], false);
  desk.quit_app();
}

}  // namespace
}  // namespace vx::commands
