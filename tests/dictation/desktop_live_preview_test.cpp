/*
 * Runs two dictations of the same spoken file in one running application, the first with the live
 * preview off and the second with it on, and compares the stored records. The fixture's dictate
 * drives the client, follows the state and returns the record file that was added. The setting is
 * changed between the two runs through the client, so the second also shows that no restart is
 * needed. The diagnostics tell whether the preview was ready.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "audio/resample.hpp"
#include "engines/engine_fixtures.hpp"
#include "engines/qwen_section.hpp"
#include "support/dictation_desktop.hpp"
#include "support/temp_dir.hpp"
#include "tools/tool_wav.hpp"

// The live preview in the whole application: a Parakeet dictation through `voxtane-cli` shows the
// tiny streaming model's text while the user speaks, and stores what it stores without it.
namespace vx::dictation {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

bool has_record(const std::vector<json>& records, std::string_view event) {
  return std::any_of(records.begin(), records.end(), [&](const json& r) { return r.value("event", "") == event; });
}

// A stored dictation without what differs between any two: its id and its time.
json comparable(const std::filesystem::path& file) {
  // The file is parsed without a fallback, so a broken record throws and fails the test.
  json record = json::parse(test::read_text_file(file));
  record.erase("id");
  record.erase("createdAt");
  return record;
}

class DesktopLivePreview : public ::testing::Test {
 protected:
  // One dictation of the microphone file; the record file it added.
  std::filesystem::path dictate(bool watch_preview) {
    // The files present beforehand are remembered, because the second dictation finds the first
    // one's record already there. The new file is the one not in this list.
    const auto before = desk_.dictation_files();
    EXPECT_EQ(desk_.cli({"invoke", "start_dictation"}).code, 0);
    if (watch_preview) {
      auto previewed = desk_.wait_for_state(
          [](const json& s) {
            // The preview must show while the state is still "listening"; text that came later
            // would not count. Asking for a string first covers a missing or null member, which
            // could not be read as text.
            return s.value("state", "") == "listening" && s.value("previewText", json()).is_string() &&
                   !s["previewText"].get<std::string>().empty();
          },
          90s);
      EXPECT_TRUE(previewed) << "no preview text while listening";
    }
    auto heard = desk_.wait_for_state(
        [&](const json& s) { return s.value("interimText", json()).is_string() && s["interimText"] == kExpected; },
        90s);
    EXPECT_TRUE(heard) << "the interim text never showed both sentences";
    EXPECT_EQ(desk_.cli({"invoke", "stop_dictation"}).code, 0);
    EXPECT_TRUE(desk_.wait_for_state([](const json& s) { return s.value("state", "") == "idle"; }, 60s));
    for (const auto& file : desk_.dictation_files()) {
      if (std::find(before.begin(), before.end(), file) == before.end()) return file;
    }
    ADD_FAILURE() << "no dictation was stored";
    return {};
  }

  static constexpr const char* kExpected = "voxtane test sentence voxtane test sentence";
  test::DictationDesktop desk_;
};

TEST_F(DesktopLivePreview, ParakeetDictationShowsThePreviewAndStoresTheSameRecord) {
  ASSERT_TRUE(desk_.ok());
  // The models are made inside the desktop's own folder and before the application starts.
  test::engines::run_tool(test::engines::kToolsDir / "make_test_models", {desk_.models_dir().string(), "parakeet"});
  const test::TempDir tmp;
  auto spoken = test::read_mono_wav(test::engines::espeak_wav(tmp / "two.wav", test::engines::kTwoSentences));
  ASSERT_TRUE(spoken) << spoken.error();
  std::vector<float> audio = audio::resample_to_16k(spoken->samples, spoken->rate);
  // 24,000 zero samples at 16 kHz add 1.5 seconds of silence behind the speech.
  audio.resize(audio.size() + 24'000, 0.0f);
  auto wav = engines::encode_section_wav(audio);
  ASSERT_TRUE(wav) << wav.error();
  const std::filesystem::path microphone = desk_.root() / "microphone.wav";
  test::write_text_file(microphone, *wav);
  desk_.write_settings([](store::Settings& settings) {
    settings.asrModel = "parakeet-tdt-0.6b-v2";
    settings.livePreview = false;
  });
  ASSERT_NO_FATAL_FAILURE(desk_.start_app(microphone));
  ASSERT_NO_FATAL_FAILURE(desk_.start_target());

  const std::filesystem::path without = dictate(false);
  ASSERT_FALSE(without.empty());
  EXPECT_FALSE(has_record(desk_.diagnostics(), "preview-ready")) << "no preview with the setting off";

  // The whole settings object is taken from the state and sent back with one member changed, so
  // the two runs differ in nothing else.
  json settings = desk_.state()["settings"];
  settings["livePreview"] = true;
  const test::ClientRun saved = desk_.cli({"invoke", "save_settings", json{{"settings", settings}}.dump()});
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;

  const std::filesystem::path with = dictate(true);
  ASSERT_FALSE(with.empty());
  EXPECT_TRUE(has_record(desk_.diagnostics(), "preview-ready"));
  EXPECT_FALSE(has_record(desk_.diagnostics(), "preview-load-failed"));
  EXPECT_EQ(comparable(with), comparable(without));
  // Two records could agree and both be wrong, so the text itself is checked too.
  EXPECT_EQ(comparable(with).value("raw", ""), kExpected);
  desk_.quit_app();
}

}  // namespace
}  // namespace vx::dictation
