// Dictation through the real capture path: a private PulseAudio whose virtual microphone plays
// espeak-ng speech into the real `voxtane --startup`. The microphone goes away mid-dictation: the
// words said so far stay copyable and in the history, nothing is pasted, and the next dictation
// works in the same run.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/dictation_desktop.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"
#include "vx_test_paths.h"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DictationDesktop;
using test::text_of;
using test::PulseDaemon;

constexpr const char* kSpeech = "Please send the report to the whole team before Friday.";


nlohmann::json record_of(const fs::path& file) {
  return nlohmann::json::parse(test::read_text_file(file), nullptr, false);
}

// The speech played into the virtual microphone, as a person speaking into it.
platform::ChildProcess speak_into_microphone(PulseDaemon& daemon, const fs::path& wav) {
  auto player = daemon.start_client("paplay", {std::string("--device=") + PulseDaemon::kMicrophoneInput, wav.string()});
  EXPECT_TRUE(player) << (player ? "" : player.error());
  return std::move(*player);
}

TEST(DesktopDictationMicrophone, AMicrophoneLostMidSentenceKeepsTheWordsAndTheNextDictationWorks) {
  auto daemon = PulseDaemon::start();
  ASSERT_TRUE(daemon);
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", kSpeech, 20);
  desk.write_settings();
  ASSERT_NO_FATAL_FAILURE(desk.start_app_with_microphone(daemon->server()));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());

  // Unplugged while words are arriving.
  ASSERT_EQ(desk.cli({"invoke", "start_dictation"}).code, 0);
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "listening"; }, 60s));
  platform::ChildProcess first = speak_into_microphone(*daemon, wav);
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return !text_of(s, "interimText").empty(); }, 60s));
  ASSERT_TRUE(daemon->unplug_microphone());
  const auto failed = desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "error"; }, 30s);
  ASSERT_TRUE(failed);
  (void)first.wait_for(60s);
  const std::string partial = text_of(*failed, "outputText");
  ASSERT_FALSE(partial.empty()) << failed->dump();
  EXPECT_EQ(text_of(*failed, "recognitionCompleteness"), "incomplete");
  EXPECT_EQ(text_of(*failed, "deliveryNotice"), "Recognition incomplete. Review the text before copying it.");
  // The page's Copy button stands on this. The words are offered once the failure's own state is
  // out, so a look at the first "error" may come just before it.
  const auto copyable = desk.wait_for_state([](const nlohmann::json& s) {
    return text_of(s, "state") == "error" && s.value("canCopyLast", false);
  }, 10s);
  EXPECT_TRUE(copyable) << failed->dump();

  // Never pasted by itself; copied on request; kept in the history marked incomplete.
  EXPECT_EQ(desk.target_text(), "");
  const test::ClientRun copied = desk.cli({"invoke", "copy_last_dictation"});
  ASSERT_EQ(copied.code, 0) << copied.out << copied.err;
  const test::ClientRun clipboard = desk.run("/usr/bin/xclip", {"-selection", "clipboard", "-o"}, 10s);
  EXPECT_EQ(clipboard.out, partial);
  auto files = desk.dictation_files();
  ASSERT_EQ(files.size(), 1u);
  const nlohmann::json kept = record_of(files[0]);
  EXPECT_EQ(text_of(kept, "published"), partial);
  EXPECT_EQ(text_of(kept, "raw"), partial);
  EXPECT_EQ(text_of(kept, "recognitionCompleteness"), "incomplete");

  // The dictation page shows the kept words with their Copy button: an artefact to look at. The
  // paste target comes back in front afterwards.
  ASSERT_EQ(desk.cli({"open", "dictation"}).code, 0);
  std::string window;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const test::ClientRun found = desk.run("xdotool", {"search", "--onlyvisible", "--name", "^Voxtane$"}, 10s);
        window = found.out.substr(0, found.out.find('\n'));
        return found.code == 0 && !window.empty();
      },
      60s));
  ASSERT_TRUE(test::wait_until(
      [&] {
        for (const auto& record : desk.diagnostics()) {
          if (text_of(record, "event") == "main-window-loaded") return true;
        }
        return false;
      },
      60s));
  const fs::path shot = desk.root() / "microphone-lost.png";
  // The page has its state once the content below its heading is drawn.
  EXPECT_TRUE(test::wait_until(
      [&] {
        if (desk.run("import", {"-window", window, shot.string()}, 30s).code != 0) return false;
        const test::ClientRun colours =
            desk.run("convert", {shot.string(), "-crop", "900x600+260+100", "+repage", "-format", "%k", "info:"}, 30s);
        return colours.code == 0 && std::atoi(colours.out.c_str()) > 20;
      },
      60s));
  EXPECT_TRUE(test::keep_artefact(shot, fs::path(VX_ARTEFACTS_DIR) / "desktop" / "dictation" / "microphone-lost.png"));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());

  // The microphone back: the next dictation needs no restart, and what is pasted is the text the
  // history keeps for it, after its text stages.
  ASSERT_TRUE(daemon->pactl({"load-module", "module-remap-source", std::string("source_name=") + PulseDaemon::kMicrophone,
                             std::string("master=") + PulseDaemon::kMicrophoneInput + ".monitor"}));
  ASSERT_TRUE(daemon->pactl({"set-default-source", PulseDaemon::kMicrophone}));
  ASSERT_EQ(desk.cli({"invoke", "start_dictation"}).code, 0);
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "listening"; }, 60s));
  platform::ChildProcess second = speak_into_microphone(*daemon, wav);
  ASSERT_TRUE(second.wait_for(60s));
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return !text_of(s, "interimText").empty(); }, 60s));
  ASSERT_EQ(desk.cli({"invoke", "stop_dictation"}).code, 0);
  const auto idle = desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "idle"; }, 90s);
  ASSERT_TRUE(idle);
  const std::string pasted = desk.wait_for_target_text(30s);
  files = desk.dictation_files();
  ASSERT_EQ(files.size(), 2u);
  std::optional<nlohmann::json> newest;
  for (const fs::path& file : files) {
    nlohmann::json record = record_of(file);
    if (text_of(record, "recognitionCompleteness") == "complete") newest = std::move(record);
  }
  ASSERT_TRUE(newest);
  EXPECT_FALSE(text_of(*newest, "published").empty());
  EXPECT_EQ(pasted, text_of(*newest, "published"));
  EXPECT_EQ(text_of(*idle, "outputText"), pasted);
  desk.quit_app();
}

}  // namespace
}  // namespace vx::dictation
