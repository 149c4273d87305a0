// The onboarding microphone check on a real capture: a private PulseAudio daemon whose virtual
// microphone is fed espeak-ng speech.
#include "setup/onboarding_microphone.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "audio/audio_signals.hpp"
#include "common/task_pool.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStopped =
    "The microphone check stopped. Check the device and microphone privacy settings, then try again.";

// An active result leaves out its level, which changes with the sound, so that the text can be
// compared; an inactive one shows it.
std::string outcome(const Result<MicrophoneCheckLevel>& r) {
  if (!r) return r.error();
  return r->active ? "active" : fmt::format("level {} inactive", r->level);
}

struct CheckRig {
  // Members are destroyed in reverse order, so the daemon, declared first, outlives the pool, the
  // slot and the host that work with its microphone.
  std::unique_ptr<test::PulseDaemon> daemon = test::PulseDaemon::start();
  // With no value for this variable the capture comes from the daemon's microphone, whatever the
  // environment of the test run holds.
  test::ScopedEnv no_file{audio::kTestAudioVariable, std::nullopt};
  Guarded<dictation::DictationControl> control{"An operation was interrupted. Restart Voxtane before continuing."};
  MicrophoneCheckSlot slot{"An operation was interrupted. Restart Voxtane before continuing."};
  MicrophoneCheckFacts facts;
  models::ResourceManager resources;
  TaskPool pool{4};
  int opened = 0;
  MicrophoneCheckHost host;

  CheckRig() {
    // These facts are enough for a start to be accepted. snapshot copies them on each call, so a
    // test can change them directly and the next action sees it.
    facts.settings = store::default_settings();
    facts.settings.termsAcceptedVersion = 1;
    facts.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    facts.dictation_state = "idle";
    host.operation = &control;
    host.slot = &slot;
    host.snapshot = [this]() -> Result<MicrophoneCheckFacts> { return facts; };
    host.begin_operation = [this] { return resources.begin_tracked_operation(models::ActivityKind::Dictation); };
    host.open_capture = [this](const std::optional<std::string>& device, audio::CaptureInstant start) {
      // Counted before opening, so an attempt that fails counts too.
      ++opened;
      return audio::open_microphone(device, start, false, std::make_shared<std::atomic<bool>>(false));
    };
    host.pool = &pool;
  }
  // Tasks in the pool may still use members of this rig, so they get up to ten seconds to finish
  // before the members are destroyed.
  ~CheckRig() { (void)pool.drain(std::chrono::steady_clock::now() + 10s); }

  Result<MicrophoneCheckLevel> act(std::string_view action) { return run_microphone_check(host, action); }
  std::shared_ptr<OnboardingMicrophoneCheck> running() {
    // The returned pointer shares ownership: holding it keeps the check alive, so a test must let
    // go of it before expecting the check to be gone.
    auto held = slot.lock();
    return held ? **held : nullptr;
  }
  bool marked() {
    auto held = control.lock();
    return held && (*held)->microphone_check.has_value();
  }
  std::uint64_t dictation_activities() {
    auto state = resources.resource_state();
    return state ? (*state)->activity_count(models::ActivityKind::Dictation) : 0;
  }
};

TEST(AudioOnboardingMicrophone, TheLevelRisesWhileSomeoneSpeaks) {
  CheckRig rig;
  ASSERT_TRUE(rig.daemon);
  test::TempDir dir;
  ASSERT_FALSE(audio::test_signals::espeak_speech_16k(dir.path(), "Testing the microphone, one two three.").empty());

  // Asking for the level or stopping before a start is no error; both answer with silence.
  EXPECT_EQ(outcome(rig.act("level")), "level 0 inactive");
  EXPECT_EQ(outcome(rig.act("stop")), "level 0 inactive");
  auto started = rig.act("start");
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->active);
  EXPECT_TRUE(rig.marked());
  EXPECT_EQ(rig.dictation_activities(), 1u);

  auto player = rig.daemon->start_client(
      "paplay", {std::string("--device=") + test::PulseDaemon::kMicrophoneInput, (dir / "speech.wav").string()});
  ASSERT_TRUE(player) << player.error();
  float loudest = 0.0f;
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto level = rig.act("level");
        // The wait also ends when the check fails or stops, so the assertion on loudest reports it
        // at once instead of after twenty seconds.
        if (!level || !level->active) return true;
        loudest = std::max(loudest, level->level);
        return loudest > 0.01f;
      },
      20s));
  EXPECT_GT(loudest, 0.01f);
  EXPECT_LE(loudest, 1.0f);
  EXPECT_EQ(outcome(rig.act("level")), "active");

  EXPECT_EQ(outcome(rig.act("stop")), "level 0 inactive");
  // A stop has to release three things: the mark in the control, the check in the slot and the
  // tracked activity.
  EXPECT_FALSE(rig.marked());
  EXPECT_EQ(rig.running(), nullptr);
  EXPECT_EQ(rig.dictation_activities(), 0u);
}

TEST(AudioOnboardingMicrophone, ASecondStartReplacesTheFirstCapture) {
  CheckRig rig;
  ASSERT_TRUE(rig.daemon);
  ASSERT_TRUE(rig.act("start"));
  // A weak pointer watches the first check without keeping it alive; a shared one would make the
  // expiry test below fail.
  std::weak_ptr<OnboardingMicrophoneCheck> first = rig.running();
  ASSERT_FALSE(first.expired());
  ASSERT_TRUE(rig.act("start"));
  EXPECT_TRUE(first.expired()) << "the first check must be gone before the second starts";
  EXPECT_NE(rig.running(), nullptr);
  EXPECT_EQ(rig.opened, 2);
  EXPECT_EQ(rig.dictation_activities(), 1u);
  EXPECT_EQ(outcome(rig.act("stop")), "level 0 inactive");
}

TEST(AudioOnboardingMicrophone, TheTimerEndsTheCheckAndTheNextLevelSaysSo) {
  CheckRig rig;
  ASSERT_TRUE(rig.daemon);
  // One second lets the timer fire well inside the wait below; the test itself sends no stop.
  rig.host.limit = 1s;
  ASSERT_TRUE(rig.act("start"));
  std::string last;
  ASSERT_TRUE(test::wait_until(
      [&] {
        last = outcome(rig.act("level"));
        return last != "active";
      },
      20s));
  EXPECT_EQ(last, kStopped);
  EXPECT_FALSE(rig.marked());
  // The stop message is given once. After the call that received it, the level reads as if no
  // check had been started.
  EXPECT_EQ(outcome(rig.act("level")), "level 0 inactive");
  EXPECT_EQ(rig.dictation_activities(), 0u);
}

TEST(AudioOnboardingMicrophone, RefusalsLeaveTheRunningCheckAlone) {
  CheckRig rig;
  ASSERT_TRUE(rig.daemon);
  EXPECT_EQ(outcome(rig.act("pause")), "Unknown microphone check action.");
  rig.facts.settings.termsAcceptedVersion = 0;
  EXPECT_EQ(outcome(rig.act("start")), "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.");
  rig.facts.settings.termsAcceptedVersion = 1;
  EXPECT_EQ(rig.opened, 0);

  ASSERT_TRUE(rig.act("start"));
  std::shared_ptr<OnboardingMicrophoneCheck> running = rig.running();
  struct Case {
    std::string name;
    bool recording;
    std::string dictation;
    bool copying;
    std::string expected;
  };
  const std::string recording = "Finish recording before locating models or the converter.";
  // The third row sets two obstacles at once, cleaning up and copying, and expects the recording
  // message, so that one takes precedence.
  const std::vector<Case> cases = {
      {"a meeting records", true, "idle", false, recording},
      {"a dictation listens", false, "listening", false, recording},
      {"a dictation cleans up", false, "cleaning", true, recording},
      {"a copy is in progress", false, "idle", true, "Wait for copying to finish."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.facts.meeting_recording = c.recording;
    rig.facts.dictation_state = c.dictation;
    (*rig.control.lock())->delivering = c.copying;
    EXPECT_EQ(outcome(rig.act("start")), c.expected);
    // The same pointer shows that the refusal came before the running capture was replaced.
    EXPECT_EQ(rig.running(), running);
    EXPECT_TRUE(rig.marked());
  }
  EXPECT_EQ(outcome(rig.act("pause")), "Unknown microphone check action.");
  EXPECT_EQ(rig.running(), running);
  EXPECT_EQ(rig.opened, 1);

  // A capture that cannot open leaves no check and no handle behind.
  running.reset();
  // With the facts back to idle and copying cleared below, the next start gets as far as opening
  // the device.
  rig.facts = MicrophoneCheckFacts{rig.facts.settings, false, "idle"};
  (*rig.control.lock())->delivering = false;
  rig.facts.settings.microphone = "no-such-source";
  EXPECT_EQ(outcome(rig.act("start")), "The selected microphone is unavailable: no-such-source");
  // The earlier check is gone as well: a start that passes the refusals gives up the old capture
  // even when the new one fails to open.
  EXPECT_EQ(rig.running(), nullptr);
  EXPECT_FALSE(rig.marked());
  EXPECT_EQ(rig.dictation_activities(), 0u);
}

}  // namespace
}  // namespace vx::setup
