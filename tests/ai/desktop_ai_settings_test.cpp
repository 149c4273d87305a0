// The AI settings as the console client reads them from the real application under Xvfb.
#include <unistd.h>
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

using namespace std::chrono_literals;

// Compared with the whole help field, so a change of wording in the application has to be made
// here too. The literals are joined without a separator, which makes the space at the end of each
// line part of the text.
constexpr std::string_view kNote =
    "Local processing stays on this computer. OpenRouter sends the requested audio or text to your selected model "
    "and bills your OpenRouter account. Voxtane excludes providers that collect data, so some models may be "
    "unavailable. ChatGPT subscriptions do not include OpenRouter usage.";

struct CliRun {
  // Stays -1 when the client did not start or did not end in time, so a check for 0 or 1 fails in
  // both cases.
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string drain(platform::UniqueFd& fd) {
  std::string text;
  char buffer[4096];
  // Ends at end of file, when read gives 0, and on an error, when it gives -1. End of file comes
  // only after every write end is closed, so a call made while the client runs would block.
  for (ssize_t got; (got = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

// Runs the application and the console client as separate processes. Both get their command from
// the same folders and display, so a file a test writes into the data folder is the one the
// application reads.
class DesktopAiSettingsTest : public ::testing::Test {
 protected:
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return folders_.command(display_, program, std::move(arguments));
  }

  // The answers are a few hundred bytes, far below a pipe's buffer: read once the client has ended.
  CliRun run_cli(std::vector<std::string> arguments) const {
    auto cmd = command(VX_VOXTANE_CLI_BIN, std::move(arguments));
    cmd.stdout_mode = platform::Stdio::pipe;
    cmd.stderr_mode = platform::Stdio::pipe;
    auto child = platform::start_process(cmd);
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value; the early return below does its work.
    EXPECT_TRUE(child) << child.error().message;
    CliRun run;
    if (!child) return run;
    // With output larger than the pipe can hold, the client would block while writing and this
    // wait would run its full 60 seconds.
    auto status = child->wait_for(60s);
    EXPECT_TRUE(status) << "voxtane-cli did not end";
    run.exit_code = status ? status->code : -1;
    run.out = drain(child->stdout_pipe());
    run.err = drain(child->stderr_pipe());
    return run;
  }

  // Has to succeed before the first client call, which needs a running application to answer it.
  bool wait_for_start() const { return folders_.wait_for_windows(60s); }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
};

TEST_F(DesktopAiSettingsTest, TheConsoleGetsTheSevenFieldsFromTheRunningApplication) {
  ASSERT_TRUE(display_.ok());
  auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_for_start()) << folders_.diagnostics();

  // No file and no key: the defaults, not connected, and the note word for word.
  CliRun fresh = run_cli({"invoke", "get_ai_settings"});
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  auto view = nlohmann::ordered_json::parse(fresh.out);
  // The count rules out extra fields, as the seven checks below name one field each.
  EXPECT_EQ(view.size(), 7u) << fresh.out;
  EXPECT_EQ(view["backend"], "local");
  EXPECT_EQ(view["model"], "");
  EXPECT_EQ(view["speechModel"], "");
  EXPECT_EQ(view["quickModels"], nlohmann::ordered_json::array());
  EXPECT_EQ(view["connected"], false);
  EXPECT_EQ(view["supported"], true);
  EXPECT_EQ(view["help"], kNote);

  // A file written by hand is read again at the next call; its missing list is derived.
  test::write_text_file(folders_.data_dir() / "ai-settings.json", R"({"backend": "local", "model": "openai/gpt-4o"})");
  // The short form of the command must give the same view as invoke with the method name.
  CliRun derived = run_cli({"ai", "settings"});
  ASSERT_EQ(derived.exit_code, 0) << derived.err;
  view = nlohmann::ordered_json::parse(derived.out);
  EXPECT_EQ(view["model"], "openai/gpt-4o");
  // The file has no quickModels, so its one model becomes a list of one entry with the role text.
  // Comparing the dumped text also pins the order id, then role.
  EXPECT_EQ(view["quickModels"].dump(), R"([{"id":"openai/gpt-4o","role":"text"}])");

  test::write_text_file(folders_.data_dir() / "ai-settings.json",
                        "{\n  \"backend\": \"local\",\n  \"model\": \"\",\n  \"colour\": \"red\"\n}");
  CliRun refused = run_cli({"invoke", "get_ai_settings"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("Invalid data in ai-settings.json at line 4, column 11. The original file was preserved."),
            std::string::npos)
      << refused.err;

  // Quitting through the client and then waiting for exit code 0 shows that the application ended
  // by itself and in order, even after the refused file.
  CliRun quit = run_cli({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

TEST_F(DesktopAiSettingsTest, TheConsoleListsAndChecksOpenRouterModels) {
  ASSERT_TRUE(display_.ok());
  test::TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  test::OpenRouterStandIn openrouter(ca);
  // A stand-in browser opener first on the PATH, writing down what it was asked to open.
  std::filesystem::create_directories(tmp / "bin");
  // The script writes the argument count, then one argument per line, into a temporary file and
  // renames it. The rename makes the final name appear only with its full content, so the polling
  // loop below cannot read half a file.
  test::write_text_file(tmp / "bin" / "xdg-open",
                        "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$0.args.tmp\" && mv \"$0.args.tmp\" \"$0.args\"\n");
  // The script must be executable to be found as a command on the PATH.
  std::filesystem::permissions(tmp / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  auto app_command = command(VX_VOXTANE_BIN, {});
  const char* path = std::getenv("PATH");
  // Placed in front so that this opener wins over an installed one, with the rest kept for other
  // programs. The fallback is needed because getenv gives null for an unset variable, which cannot
  // be made into a string.
  app_command.set_env("PATH", (tmp / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  app_command.set_env("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").string());
  app_command.set_env("VOXTANE_TEST_CONNECT_TO", openrouter.connect_to());
  auto app = platform::start_process(app_command);
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_for_start()) << folders_.diagnostics();

  // The stand-in's maker site has no recommendations: the seven built-in ones, in their order.
  CliRun listed = run_cli({"invoke", "list_ai_models"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto models = nlohmann::ordered_json::parse(listed.out);
  ASSERT_EQ(models.size(), 7u) << listed.out;
  EXPECT_EQ(models[0]["id"], "z-ai/glm-5.3-flash");
  EXPECT_EQ(models[0]["reasoningEffort"], "high");
  EXPECT_EQ(models[6]["id"], "x-ai/grok-4.7");
  // Listing the models also leaves this file in the data folder. The match includes the space
  // after the colon, so it holds for indented JSON and not for the compact form.
  const std::string policy = test::read_text_file(folders_.data_dir() / "model-policy.json");
  EXPECT_NE(policy.find("\"recommendedEfforts\": {"), std::string::npos) << policy;

  // An identifier that is refused ends the client with 1 and the reason on standard error.
  CliRun bad = run_cli({"invoke", "check_ai_model", R"({"model":"bad"})"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("Choose a model identifier from the OpenRouter catalog."), std::string::npos) << bad.err;

  CliRun checked = run_cli({"invoke", "check_ai_model", R"({"model":"x-ai/grok-4.7"})"});
  ASSERT_EQ(checked.exit_code, 0) << checked.err;
  const auto check = nlohmann::ordered_json::parse(checked.out);
  EXPECT_EQ(check["availability"], "listed");
  EXPECT_EQ(check["privacy"], "zdrListed");

  CliRun privacy = run_cli({"invoke", "open_openrouter_privacy"});
  ASSERT_EQ(privacy.exit_code, 0) << privacy.err;
  const auto opened = tmp / "bin" / "xdg-open.args";
  // The client may return before the opener has run, hence the wait of up to 20 seconds. The
  // steady clock keeps the deadline right if the system time is changed.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!std::filesystem::exists(opened) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // polling interval of a condition with a deadline
  }
  ASSERT_TRUE(std::filesystem::exists(opened));
  // The leading 1 is the argument count: the address must arrive as a single argument with nothing
  // beside it.
  EXPECT_EQ(test::read_text_file(opened), "1\nhttps://openrouter.ai/settings/privacy\n");

  CliRun quit = run_cli({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

// The vocabulary review through the console: nothing to review, then a cloud review without a key.
TEST_F(DesktopAiSettingsTest, TheConsoleReviewsVocabularyWithTheRunningApplication) {
  ASSERT_TRUE(display_.ok());
  test::TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  test::OpenRouterStandIn openrouter(ca);
  auto app_command = command(VX_VOXTANE_BIN, {});
  app_command.set_env("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").string());
  app_command.set_env("VOXTANE_TEST_CONNECT_TO", openrouter.connect_to());
  auto app = platform::start_process(app_command);
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_for_start()) << folders_.diagnostics();

  // With no dictations there is nothing to send, so the answer is an empty list and exit code 0,
  // even with no key.
  CliRun empty = run_cli({"invoke", "suggest_vocabulary"});
  ASSERT_EQ(empty.exit_code, 0) << empty.err;
  EXPECT_EQ(nlohmann::ordered_json::parse(empty.out), nlohmann::ordered_json::array()) << empty.out;

  // Written while the application runs; the next call has to pick it up without a restart.
  test::write_text_file(folders_.data_dir() / "dictations" / "r-1.json", R"({
  "id": "r-1",
  "createdAt": "2026-01-02T03:04:05Z",
  "raw": "we use gpt daily",
  "published": "We use GPT daily.",
  "targetApp": null,
  "preModelText": null,
  "publicationStage": null,
  "guardReason": null,
  "cleanupStatus": null,
  "recognitionCompleteness": "complete",
  "recognitionWarnings": []
})");
  // Selecting the cloud backend is what makes the missing key matter.
  test::write_text_file(folders_.data_dir() / "ai-settings.json", R"({"backend": "openrouter", "model": "vendor/model"})");
  CliRun unsigned_in = run_cli({"invoke", "suggest_vocabulary"});
  EXPECT_EQ(unsigned_in.exit_code, 1);
  // One short dictation fits in one part, hence "part 1 of 1" before the reason itself.
  EXPECT_NE(unsigned_in.err.find("Vocabulary review part 1 of 1 failed: Connect to OpenRouter before using a cloud model."),
            std::string::npos)
      << unsigned_in.err;
  EXPECT_TRUE(openrouter.requests().empty()) << "no request leaves without a key";

  CliRun quit = run_cli({"quit"});
  EXPECT_EQ(quit.exit_code, 0) << quit.err;
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::ai
