// The shortcut pressed while a dictation's clean-up runs, through the X server as a user presses
// it: the clean-up on the bundled model is held open by the stand-in llama-server, the press stops
// it, and the text so far lands in the window in front and in one history record.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DictationDesktop;
using test::text_of;

constexpr const char* kSpeech = "Please send the report to the whole team before Friday.";
constexpr const char* kHotkey = "ctrl+alt+d";


bool is_state(const nlohmann::json& state, std::string_view name) { return text_of(state, "state") == name; }

TEST(DesktopDictationCleanupShortcut, ThePressDuringCleaningDeliversTheTextOnceInBothModes) {
  for (const store::HotkeyMode mode : {store::HotkeyMode::Toggle, store::HotkeyMode::Hold}) {
    SCOPED_TRACE(mode == store::HotkeyMode::Toggle ? "toggle" : "hold");
    DictationDesktop desk;
    ASSERT_TRUE(desk.ok());
    // The bundled clean-up model, whose every chat the stand-in answers only after a minute.
    const fs::path server = desk.models_dir() / "llama.cpp/runtime/linux-x64-cpu/llama-server";
    fs::create_directories(desk.models_dir() / "llama.cpp/models");
    test::write_text_file(desk.models_dir() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF");
    test::install_fake_llama_server(
        server, {{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"content", "Too late."},
                                                                                  {"delayMs", 60'000}}})}}}});
    const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", kSpeech);
    const std::string expected = DictationDesktop::expected_text(wav);
    ASSERT_FALSE(expected.empty());
    desk.write_settings([mode](store::Settings& s) {
      s.cleanupMode = store::CleanupMode::Clean;
      s.cleanupModel = "lfm2.5-1.2b";
      s.hotkey = "Ctrl+Alt+D";
      s.hotkeyMode = mode;
    });
    ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
    ASSERT_NO_FATAL_FAILURE(desk.start_target());
    const auto key = [&](std::vector<std::string> arguments) {
      EXPECT_EQ(desk.run("xdotool", std::move(arguments), 10s).code, 0);
    };

    key({mode == store::HotkeyMode::Toggle ? "key" : "keydown", kHotkey});
    ASSERT_TRUE(desk.wait_for_state([&](const nlohmann::json& s) { return text_of(s, "interimText") == expected; }, 60s));
    if (mode == store::HotkeyMode::Toggle) {
      key({"key", kHotkey});
    } else {
      key({"keyup", kHotkey});
    }
    ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return is_state(s, "cleaning"); }, 60s));
    // Pressed while the model holds the clean-up open: its request has reached the stand-in.
    ASSERT_TRUE(test::eventually(
        [&] {
          for (const auto& call : test::fake_llama_calls(server, "request")) {
            if (call["path"] == "/v1/chat/completions") return true;
          }
          return false;
        },
        60s));
    key({"key", kHotkey});
    const auto idle = desk.wait_for_state([](const nlohmann::json& s) { return is_state(s, "idle"); }, 30s);
    ASSERT_TRUE(idle);
    const std::string pasted = desk.wait_for_target_text(30s);
    EXPECT_FALSE(pasted.empty());
    const auto files = desk.dictation_files();
    ASSERT_EQ(files.size(), 1u);
    const auto record = nlohmann::json::parse(test::read_text_file(files[0]), nullptr, false);
    EXPECT_EQ(text_of(record, "raw"), expected);
    EXPECT_EQ(pasted, text_of(record, "published"));
    EXPECT_EQ(text_of(*idle, "outputText"), pasted);
    // The model's late answer never replaces what was delivered.
    EXPECT_EQ(pasted.find("Too late."), std::string::npos);
    EXPECT_EQ(text_of(record, "cleanupStatus"), "cleanup_stopped");
    // No second dictation was started by the press.
    EXPECT_EQ(desk.state()["state"], "idle");
    desk.quit_app();
  }
}

}  // namespace
}  // namespace vx::dictation
