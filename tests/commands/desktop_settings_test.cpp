// The settings save, the pages and the acceleration report through the real application on a
// private X server, driven by the real `voxtane-cli`.
#include <signal.h>
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/app_folders.hpp"
#include "support/dictation_desktop.hpp"
#include "support/fixture_page.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::DictationDesktop;

void xdotool(std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = "xdotool";
  command.arguments = std::move(arguments);
  auto done = platform::run_to_completion(command, 10s);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(done->status.success()) << done->output;
}

// A stand-in "xdg-open" first on the PATH the application inherits: it writes its arguments.
class StandInOpener {
 public:
  StandInOpener() : path_("PATH", (temp_ / "bin").string() + ":" + std::getenv("PATH")) {
    fs::create_directories(temp_ / "bin");
    test::write_text_file(temp_ / "bin" / "xdg-open",
                          "#!/bin/sh\n{ echo \"argc $#\"; for a in \"$@\"; do echo \"arg $a\"; done; } > '" +
                              record().string() + ".tmp' && mv '" + record().string() + ".tmp' '" + record().string() +
                              "'\n");
    fs::permissions(temp_ / "bin" / "xdg-open", fs::perms::owner_all);
  }
  fs::path record() const { return temp_ / "record"; }

 private:
  test::TempDir temp_;
  test::ScopedEnv path_;
};

class DesktopSettingsCommands : public ::testing::Test {
 protected:
  fs::path cpu_server() const { return desk_.models_dir() / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }
  fs::path settings_file() const { return desk_.data_dir() / "settings.json"; }

  // The settings of a fresh snapshot, changed and sent back; the client's run.
  test::ClientRun save(const std::function<void(json&)>& change) {
    json settings = desk_.state()["settings"];
    change(settings);
    return desk_.cli({"invoke", "save_settings", json{{"settings", settings}}.dump()});
  }
  // Presses the shortcut and waits for the dictation it starts, then cancels that dictation.
  void shortcut_starts_dictation() {
    xdotool({"key", "ctrl+space"});
    auto started = desk_.wait_for_state([](const json& s) { return s["state"] != "idle"; }, 30s);
    ASSERT_TRUE(started) << "the shortcut started nothing";
    ASSERT_EQ(desk_.cli({"invoke", "cancel_dictation"}).code, 0);
    ASSERT_TRUE(desk_.wait_for_state([](const json& s) { return s["state"] == "idle"; }, 30s));
  }

  DictationDesktop desk_;
};

TEST_F(DesktopSettingsCommands, SavePagesAndAccelerationThroughTheClient) {
  ASSERT_TRUE(desk_.ok());
  test::install_fake_llama_server(cpu_server());
  fs::create_directories(desk_.models_dir() / "llama.cpp/models");
  test::write_text_file(desk_.models_dir() / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF small");
  desk_.write_settings();
  const fs::path wav = DictationDesktop::speak(desk_.root() / "speech.wav", "Hello there.");
  ASSERT_NO_FATAL_FAILURE(desk_.start_app(wav));
  ASSERT_TRUE(desk_.wait_for_state([](const json& s) { return s["capabilities"]["globalShortcut"] == true; }, 30s));

  // A refused hotkey changes neither the file nor the shortcut.
  const std::string file_before = test::read_text_file(settings_file());
  test::ClientRun refused = save([](json& s) { s["hotkey"] = std::string(129, 'A'); });
  EXPECT_NE(refused.code, 0);
  EXPECT_NE((refused.out + refused.err).find("Choose a valid shortcut (up to 128 characters)."), std::string::npos)
      << refused.out << refused.err;
  EXPECT_EQ(test::read_text_file(settings_file()), file_before);
  ASSERT_NO_FATAL_FAILURE(shortcut_starts_dictation());

  // Spaces alone are the same keys: stored as written, and the shortcut keeps working.
  test::ClientRun spaced = save([](json& s) { s["hotkey"] = "Ctrl + Space"; });
  ASSERT_EQ(spaced.code, 0) << spaced.err;
  EXPECT_EQ(desk_.state()["settings"]["hotkey"], "Ctrl + Space");
  ASSERT_NO_FATAL_FAILURE(shortcut_starts_dictation());

  test::ClientRun cloud = save([](json& s) { s["cleanupModel"] = "openrouter"; });
  EXPECT_NE(cloud.code, 0);
  EXPECT_NE((cloud.out + cloud.err)
                .find("Choose an installed local model or configure OpenRouter before selecting remote Notes."),
            std::string::npos)
      << cloud.out << cloud.err;

  // Terms, a profile, models kept until exit and a local clean-up model: the save prewarms it.
  // The cancelled dictation's recognition may still be winding down: that refusal is right, and the
  // save goes through once it has ended.
  test::ClientRun prewarming;
  ASSERT_TRUE(test::eventually(
      [&] {
        prewarming = save([](json& s) {
          s["termsAcceptedVersion"] = 2;
          s["termsAcceptedAt"] = "2026-12-16T09:00:00Z";
          s["setupProfile"] = "balanced";
          s["modelRetention"] = "exit";
          s["cleanupModel"] = "lfm2.5-1.2b";
        });
        return prewarming.err.find(
                   "Local inference is busy. Wait for dictation or notes to finish before changing models.") ==
               std::string::npos;
      },
      30s));
  ASSERT_EQ(prewarming.code, 0) << prewarming.err;
  std::optional<json> runtime;
  ASSERT_TRUE(test::eventually(
      [&] {
        const test::ClientRun report = desk_.cli({"invoke", "get_model_acceleration"});
        if (report.code != 0) return false;
        const json value = json::parse(report.out, nullptr, false);
        // The layer figures come from the server's log on a reader thread, so they may follow readiness.
        if (!value.is_object() || !value["textRuntime"].is_object() || value["textRuntime"]["loading"] != false ||
            !value["textRuntime"]["totalLayers"].is_number()) {
          return false;
        }
        runtime = value["textRuntime"];
        return true;
      },
      60s));
  const auto starts = test::fake_llama_calls(cpu_server(), "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ((*runtime)["pid"], starts[0]["pid"]);
  EXPECT_EQ((*runtime)["modelId"], "lfm2.5-1.2b");
  EXPECT_EQ((*runtime)["backend"], "cpu");
  EXPECT_EQ((*runtime)["gpuLayers"], 0);
  EXPECT_EQ((*runtime)["totalLayers"], 17);

  test::ClientRun page = desk_.cli({"invoke", "show_page", R"({"page":"Setup"})"});
  EXPECT_NE(page.code, 0);
  EXPECT_NE((page.out + page.err).find("Choose a settings page."), std::string::npos) << page.out << page.err;

  desk_.quit_app();
  for (const auto& start : test::fake_llama_calls(cpu_server(), "start")) {
    const int pid = start["pid"].get<int>();
    if (platform::process_is_alive(pid)) ::kill(pid, SIGKILL);
  }
}

// The page commands from a page of the real shell: the settings pages by their exact names, and
// the punctuation page handed to the browser.
TEST(DesktopPageCommands, PagesAndThePunctuationPageFromAPage) {
  StandInOpener opener;
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  test::AppFolders folders;
  const test::FixturePageRun run = test::run_fixture_page(display, folders, "pages.html", 60s,
                                                          {{"VOXTANE_MODELS", (folders.root() / "models").string()}});
  const std::optional<json>& results = run.results;
  const std::string& transcript = run.transcript;
  ASSERT_TRUE(results && results->is_object()) << transcript;
  const json refused_page = {{"error", "Choose a settings page."}};
  EXPECT_EQ((*results)["capitalSetup"], refused_page);
  EXPECT_EQ((*results)["report"], refused_page);
  EXPECT_EQ((*results)["dictation"], (json{{"ok", nullptr}}));
  EXPECT_EQ((*results)["navigations"], (json::array({"dictation"})));
  EXPECT_EQ((*results)["unknownPackage"], (json{{"error", "Unknown punctuation package."}}));
  EXPECT_EQ((*results)["nullPackage"], (json{{"ok", nullptr}}));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(opener.record()); }, 10s));
  EXPECT_EQ(test::read_text_file(opener.record()), "argc 1\narg https://huggingface.co/Voxtane/voxtane-punct-v2\n");
}

}  // namespace
}  // namespace vx::commands
