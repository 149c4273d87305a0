// The OpenRouter sign-in end to end: the real application under Xvfb with a private keyring,
// OpenRouter and the maker's relay played by the stand-in (reached through the test seam), and the
// browser stand-in as the xdg-open the application starts.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/sign_in.hpp"
#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Shared by the scripted reply and the lookup of received requests, which must name the same path.
constexpr std::string_view kChatPath = "/api/v1/chat/completions";

class DesktopSignInTest : public ::testing::Test {
 protected:
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return folders_.command(display_, program, std::move(arguments));
  }

  // The client's exit code and standard output.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    // The limit is longer than a plain query needs, because connecting keeps the client waiting
    // until the browser's round trip is over.
    auto done = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 120s);
    // The error may be read only when there is no result, so the message is chosen first.
    EXPECT_TRUE(done) << (done ? "" : done.error());
    if (!done) return {-1, ""};
    EXPECT_FALSE(done->timed_out);
    return {done->status.code, done->output};
  }

  bool wait_for_start() const { return folders_.wait_for_windows(60s); }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
};

TEST_F(DesktopSignInTest, TheConsoleConnectsOpenRouterThroughTheBrowserAndUsesTheKey) {
  ASSERT_TRUE(display_.ok());
  // Started before the application, whose environment is then pointed at it; the key is sealed and
  // opened again by that process, not by this one.
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  test::TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  test::OpenRouterStandIn openrouter(ca);
  fs::create_directories(tmp / "bin");
  // The link's name makes it the opener the application finds. The report is looked for beside the
  // link, under the link's name, and not in the tools folder.
  fs::create_symlink(fs::path(VX_TOOLS_DIR) / "browser_standin", tmp / "bin" / "xdg-open");

  auto app_command = command(VX_VOXTANE_BIN, {});
  keyring->apply(app_command);
  const char* path = std::getenv("PATH");
  app_command.set_env("PATH", (tmp / "bin").string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  app_command.set_env("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").string());
  app_command.set_env("VOXTANE_TEST_CONNECT_TO", openrouter.connect_to());
  app_command.remove_env("VX_BROWSER_STANDIN");
  auto app = platform::start_process(app_command);
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(wait_for_start()) << folders_.diagnostics();

  const auto [connected_code, connected] = cli({"invoke", "connect_openrouter"});
  ASSERT_EQ(connected_code, 0) << connected;
  const Json view = Json::parse(connected);
  EXPECT_EQ(view["connected"], true) << connected;
  // Connecting stores a key but does not switch the backend, so the settings file written later
  // has to select OpenRouter itself.
  EXPECT_EQ(view["backend"], "local");

  // The browser went /auth, the relay, then the callback, which said the sign-in was received.
  const fs::path report = tmp / "bin" / "xdg-open.json";
  const auto until = std::chrono::steady_clock::now() + 20s;
  // The connect call can return before the browser has written its report, so the file is awaited
  // separately.
  while (!fs::exists(report) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);  // polling interval of a condition with a deadline
  }
  ASSERT_TRUE(fs::exists(report));
  const Json browser = Json::parse(test::read_text_file(report));
  ASSERT_EQ(browser["visits"].size(), 3u) << browser.dump();
  // Only the start is compared, as the port after it is not known to the test.
  EXPECT_TRUE(browser["visits"][2]["url"].get<std::string>().starts_with("http://localhost:")) << browser.dump();
  EXPECT_EQ(browser["visits"][2]["status"], 200);

  // The challenge OpenRouter saw is base64url(SHA-256(verifier)) of the verifier sent with the code.
  const auto auth = openrouter.requests_to("/auth");
  const auto exchanged = openrouter.requests_to("/api/v1/auth/keys");
  // Exactly one request each: this shows that nothing was sent twice and makes the index 0 used
  // below valid.
  ASSERT_EQ(auth.size(), 1u);
  ASSERT_EQ(exchanged.size(), 1u);
  const Json body = Json::parse(exchanged[0].body);
  // Base64url needs no escaping, so the challenge stands in the query as it is.
  const std::string challenge = pkce_code_challenge(body["code_verifier"].get<std::string>());
  EXPECT_NE(auth[0].query.find("&code_challenge=" + challenge + "&code_challenge_method=S256"), std::string::npos)
      << auth[0].query;
  // The exchange is what yields the key, so there is none to send yet.
  EXPECT_EQ(exchanged[0].headers.count("authorization"), 0u);

  const std::string key_file = test::read_text_file(folders_.data_dir() / "openrouter-key.dpapi.json");
  EXPECT_FALSE(key_file.empty());
  EXPECT_EQ(key_file.find(test::kStandInConnectionKey), std::string::npos) << "the key is never kept in the clear";
  EXPECT_FALSE(fs::exists(folders_.data_dir() / "ai-settings.json")) << "a sign-in leaves the AI settings alone";

  const auto [settings_code, settings] = cli({"invoke", "get_ai_settings"});
  ASSERT_EQ(settings_code, 0);
  EXPECT_EQ(Json::parse(settings)["connected"], true) << settings;

  // The stored key opens for the cloud review the stand-in answers.
  test::write_text_file(folders_.data_dir() / "ai-settings.json", R"({"backend": "openrouter", "model": "x-ai/grok-4.7"})");
  test::write_text_file(folders_.data_dir() / "dictations" / "r-1.json", R"({
  "id": "r-1",
  "createdAt": "2026-01-02T03:04:05Z",
  "raw": "we use gpt daily",
  "published": "We use gpt daily.",
  "targetApp": null,
  "preModelText": null,
  "publicationStage": null,
  "guardReason": null,
  "cleanupStatus": null,
  "recognitionCompleteness": "complete",
  "recognitionWarnings": []
})");
  // In these nested lists a pair that begins with a string becomes an object field. The content is
  // a string that itself holds JSON, so the application has to parse twice: the reply, then the
  // text of the message.
  const Json completion = {
      {"id", "gen-1"},
      {"choices",
       Json::array({{{"index", 0},
                     {"finish_reason", "stop"},
                     {"message",
                      {{"role", "assistant"},
                       {"content", R"([{"heard":"gpt","written":"GPT","reason":"the model's own"}])"}}}}})}};
  test::ScriptedReply reply;
  reply.body = completion.dump();
  // Must be in place before the client call that causes the chat request.
  openrouter.script(std::string(kChatPath), reply);
  const auto [review_code, review] = cli({"invoke", "suggest_vocabulary"});
  ASSERT_EQ(review_code, 0) << review;
  // The reason differs from the scripted one: the application puts its own wording in place of the
  // model's. Plain json is used here because its comparison ignores the order of fields, while the
  // ordered type does not.
  EXPECT_EQ(nlohmann::json::parse(review),
            nlohmann::json::parse(R"([{"heard":"gpt","written":"GPT","reason":"Casing for a word in recent dictations."}])"))
      << review;
  const auto chats = openrouter.requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 1u);
  // Closes the circle: the key handed out at sign-in was sealed, stored, opened again and sent
  // unchanged.
  EXPECT_EQ(chats[0].headers.at("authorization"), "Bearer " + std::string(test::kStandInConnectionKey));

  const auto [quit_code, quit] = cli({"quit"});
  EXPECT_EQ(quit_code, 0) << quit;
  // Waits for the process itself, since the client's exit code alone does not show that the
  // application has ended.
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::ai
