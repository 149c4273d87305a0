// Dictation from the console client to text in another application's window, with the real
// programs: voxtane-cli, voxtane --startup, its recognition worker on the stand-in Moonshine, and a
// GTK window in front on a private X server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/capture_helpers.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DictationDesktop;

constexpr const char* kSpeech = "Please send the report to the whole team before Friday.";

// A text member, empty when it is missing or null.
template <typename Json>
std::string text_of(const Json& object, const char* key) {
  // A parse that failed without throwing gives a discarded value, which is no object and so also
  // ends here. Tests can therefore read a broken record and fail on a comparison instead of an
  // exception.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].template get<std::string>();
}

bool is_state(const nlohmann::json& state, std::string_view name) { return text_of(state, "state") == name; }

// Starts a dictation and stops it once the stand-in has heard the whole file.
void dictate(DictationDesktop& desk, const std::string& expected) {
  // The fatal assertions in here leave this function alone, so tests call it inside
  // ASSERT_NO_FATAL_FAILURE; otherwise they would go on after a failed start.
  const test::ClientRun started = desk.cli({"invoke", "start_dictation"});
  ASSERT_EQ(started.code, 0) << started.err;
  // Stopping before the full text is heard could cut the recording short, and the comparison with
  // the expected text would then depend on timing.
  auto heard = desk.wait_for_state(
      [&](const nlohmann::json& s) { return text_of(s, "interimText") == expected; }, 60s);
  ASSERT_TRUE(heard);
  const test::ClientRun stopped = desk.cli({"invoke", "stop_dictation"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
}

std::vector<std::string> event_names(const std::vector<nlohmann::json>& records) {
  std::vector<std::string> names;
  // A record without an event name adds an empty string, so positions in the list match those of
  // the records.
  for (const auto& record : records) names.push_back(text_of(record, "event"));
  return names;
}

TEST(DesktopDictation, TheSpokenTextLandsInTheFocusedWindowAndInTheHistory) {
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());
  const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", kSpeech);
  const std::string expected = DictationDesktop::expected_text(wav);
  ASSERT_FALSE(expected.empty());
  desk.write_settings();
  // The target comes last, so that it is the window in front when the dictation starts.
  ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());

  // Once this returns the stop has been accepted, but the text may still be on its way. The idle
  // state and the target's text are awaited separately.
  ASSERT_NO_FATAL_FAILURE(dictate(desk, expected));
  auto idle = desk.wait_for_state([](const nlohmann::json& s) { return is_state(s, "idle"); }, 60s);
  ASSERT_TRUE(idle);
  const std::string pasted = desk.wait_for_target_text(30s);

  const auto files = desk.dictation_files();
  ASSERT_EQ(files.size(), 1u);
  // ordered_json keeps the members in the order of the file. Plain json would sort them, and the
  // comparison of keys below could not see a changed order.
  const auto record = nlohmann::ordered_json::parse(test::read_text_file(files[0]), nullptr, false);
  ASSERT_TRUE(record.is_object());
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "createdAt", "raw", "published", "targetApp", "preModelText",
                                            "publicationStage", "guardReason", "cleanupStatus",
                                            "recognitionCompleteness", "recognitionWarnings"}));
  EXPECT_EQ(files[0].filename().string(), text_of(record, "id") + ".json");
  EXPECT_EQ(text_of(record, "raw"), expected);
  EXPECT_EQ(text_of(record, "targetApp"), "delivery_target");
  EXPECT_EQ(text_of(record, "recognitionCompleteness"), "complete");
  EXPECT_EQ(pasted, text_of(record, "published")) << "the window holds exactly the published text";
  // The same text is checked in three places: the window, the history record and the application's
  // state.
  EXPECT_EQ(text_of(*idle, "outputText"), text_of(record, "published"));

  // The road's records, in order.
  const std::vector<std::string> names = event_names(desk.diagnostics());
  // Each search begins just behind the last find, so the names must come in this order, with
  // others allowed in between. If "load-start" is found at 3, "load-complete" is looked for from 4
  // on.
  std::size_t at = 0;
  for (const char* wanted : {"capture-start", "load-start", "load-complete", "first-result", "finish-result",
                             "stop-to-result"}) {
    auto found = std::find(names.begin() + static_cast<std::ptrdiff_t>(at), names.end(), wanted);
    ASSERT_NE(found, names.end()) << wanted << " missing or out of order";
    at = static_cast<std::size_t>(found - names.begin()) + 1;
  }
  desk.quit_app();
}

// Each case runs on a new desktop, so the history starts empty and the number of records belongs
// to that case alone.
TEST(DesktopDictation, VariantsOfOneDictation) {
  enum class Road { Dictate, Silent, Cancel, StopTwice };
  struct Case {
    const char* name;
    Road road;
    bool do_not_save;
    // Whether text must reach the window, and how many history files must exist afterwards. The
    // two are independent: with saving off, the text is pasted and no file is written.
    bool pasted;
    std::size_t records;
  } cases[] = {
      {"not saving dictations", Road::Dictate, true, true, 0},
      {"a silent file", Road::Silent, false, false, 0},
      {"cancelled while listening", Road::Cancel, false, false, 0},
      {"a stop sent twice", Road::StopTwice, false, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationDesktop desk;
    ASSERT_TRUE(desk.ok());
    fs::path wav = desk.root() / "audio.wav";
    std::string expected;
    if (c.road == Road::Silent) {
      // 16000 zero samples at 16000 per second make one second of silence.
      audio::capture_test::write_wav(wav, 16000, 1, audio::capture_test::WavKind::pcm16, std::vector<float>(16000, 0.0f));
    } else {
      DictationDesktop::speak(wav, kSpeech);
      expected = DictationDesktop::expected_text(wav);
    }
    desk.write_settings([&](store::Settings& s) { s.doNotSaveDictations = c.do_not_save; });
    ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
    ASSERT_NO_FATAL_FAILURE(desk.start_target());

    switch (c.road) {
      case Road::Dictate:
        ASSERT_NO_FATAL_FAILURE(dictate(desk, expected));
        break;
      case Road::Silent: {
        ASSERT_EQ(desk.cli({"invoke", "start_dictation"}).code, 0);
        // The whole second of quiet has played once the capture is listening past it.
        ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return is_state(s, "listening"); }, 60s));
        ASSERT_EQ(desk.cli({"invoke", "stop_dictation"}).code, 0);
        break;
      }
      case Road::Cancel: {
        ASSERT_EQ(desk.cli({"invoke", "start_dictation"}).code, 0);
        // Waits until some text has been recognised, so that the cancel has something to throw
        // away. An earlier cancel would pass without proving much.
        ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return !text_of(s, "interimText").empty(); },
                                        60s));
        const test::ClientRun cancelled = desk.cli({"invoke", "cancel_dictation"});
        ASSERT_EQ(cancelled.code, 0) << cancelled.err;
        // The client prints the state it got back, and that answer must already say idle.
        const auto answer = nlohmann::json::parse(cancelled.out, nullptr, false);
        EXPECT_TRUE(is_state(answer, "idle")) << cancelled.out;
        break;
      }
      case Road::StopTwice: {
        ASSERT_NO_FATAL_FAILURE(dictate(desk, expected));
        // The dictation has been stopped once inside dictate. The extra stop must succeed and add
        // neither a second record nor an error.
        const test::ClientRun again = desk.cli({"invoke", "stop_dictation"});
        EXPECT_EQ(again.code, 0) << again.err;
        break;
      }
    }
    auto idle = desk.wait_for_state([](const nlohmann::json& s) { return is_state(s, "idle"); }, 60s);
    ASSERT_TRUE(idle);
    if (c.pasted) {
      EXPECT_EQ(desk.wait_for_target_text(30s), text_of(*idle, "outputText"));
      // Without this, two empty texts would count as equal in the check above.
      EXPECT_FALSE(text_of(*idle, "outputText").empty());
    } else {
      // Read once the application is idle again and without waiting, since no text is expected to
      // come.
      EXPECT_EQ(desk.target_text(), "");
    }
    EXPECT_EQ(desk.dictation_files().size(), c.records);
    desk.quit_app();
  }
}

TEST(DesktopDictation, TheGatesAnswerThroughTheClient) {
  // Each case leaves one gate closed and the other open, so the sentence can be traced to a single
  // cause.
  struct Case {
    const char* name;
    bool terms;
    bool profile;
    std::string sentence;
  } cases[] = {
      {"terms not accepted", false, true, "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."},
      {"setup not finished", true, false, "SETUP_INCOMPLETE: Finish setup to start dictating."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DictationDesktop desk;
    ASSERT_TRUE(desk.ok());
    const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", "Hello.");
    desk.write_settings([&](store::Settings& s) {
      if (!c.terms) {
        // Both the version and the time are cleared, so that no half of an acceptance is left.
        s.termsAcceptedVersion = 0;
        s.termsAcceptedAt.reset();
      }
      if (!c.profile) s.setupProfile.reset();
    });
    // No target window is started, because a refused dictation has nothing to paste.
    ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
    const test::ClientRun refused = desk.cli({"invoke", "start_dictation"});
    // A refusal gives exit code 1, the sentence on the error stream and nothing on standard
    // output, so a script can tell it from an answer.
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.err, "error: " + c.sentence + "\n");
    EXPECT_EQ(refused.out, "");
    const auto state = desk.state();
    EXPECT_TRUE(is_state(state, "idle")) << state.dump();
    // The same sentence is also kept in the state, although the application stays idle.
    EXPECT_EQ(text_of(state, "error"), c.sentence);
    desk.quit_app();
  }
}

}  // namespace
}  // namespace vx::dictation
