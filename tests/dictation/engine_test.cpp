/*
 * Starts and shuts down a real dictation engine without its recognition thread: the test holds the
 * receiving ends of both channels, so it sees the jobs and events that the engine sends. A start
 * goes through refusals, microphone, slot, backlog and level ticker before a job is queued, and
 * these tests break it at several of those points. The slot, an optional session behind a lock, is
 * the state they share; a failed start must leave it empty, or the next one would be refused as
 * already active. Dropping a received job is what ends its capture.
 */
#include "dictation/engine.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "dictation/dictation_support.hpp"
#include "dictation/engine_rig.hpp"
#include "dictation/session.hpp"
#include "platform/scoped_env.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

// An engine whose two channels the test reads itself, with a resource manager, punctuation workers
// and diagnostics records of its own, and a test-file microphone.
class EngineRig {
 public:
  // The environment is set before the engine exists because members are built in declaration
  // order, ahead of this body. A later start then reads `audio_file` instead of a real microphone.
  explicit EngineRig(const std::filesystem::path& audio_file, punctuation::WorkerLaunch launch = {})
      : audio_(audio::kTestAudioVariable, audio_file.string()), punct_dir_("VOXTANE_PUNCT_MODEL_DIR", std::nullopt),
        punctuation(std::move(launch)) {
    EngineOptions options;
    options.resources = &resources;
    options.punctuation = &punctuation;
    options.record_event = records.recorder();
    options.spool_place.folder = dir_.path();
    engine = open_test_engine(dir_ / "models", std::move(options), commands, events);
  }

  DictationSessionConfig config(store::CleanupMode mode = store::CleanupMode::Original) {
    store::Settings settings = store::default_settings();
    settings.cleanupMode = mode;
    return build_session_config(settings, {}, {}, store::StoreContext::create(dir_.path()), resources);
  }
  // Folds both outcomes into one string, so a test compares a started "session 1" and a refusal's
  // message in the same way.
  std::string start_text(DictationSessionConfig session_config) {
    auto started = start_dictation_engine(*engine, std::move(session_config));
    return started ? "session " + std::to_string(*started) : started.error();
  }
  // A lock that cannot be taken counts as not empty, so a failed lock never passes for a cleared
  // slot.
  bool slot_empty() {
    auto slot = engine->slot->lock();
    return slot && !**slot;
  }

 private:
  vx::test::TempDir dir_;
  vx::test::ScopedEnv audio_, punct_dir_;

 public:
  models::ResourceManager resources;
  punctuation::PunctuationWorkers punctuation;
  Records records;
  std::optional<JobChannel::Receiver> commands;
  std::optional<EventChannel::Receiver> events;
  // Declared last so that it is destroyed first: it holds plain pointers to `resources` and
  // `punctuation`, and its recorder writes into `records`.
  std::unique_ptr<DictationEngine> engine;
};

class DictationEngineStart : public ::testing::Test {
 protected:
  DictationEngineStart() { write_tone(dir_ / "tone.wav"); }
  std::filesystem::path tone() const { return dir_ / "tone.wav"; }

  vx::test::TempDir dir_;
};

TEST_F(DictationEngineStart, RefusalsComeBeforeTheMicrophone) {
  // The microphone's file does not exist: a refusal that opened it would name the file instead.
  EngineRig rig(dir_ / "missing.wav");
  {
    // The guard lives only inside these braces; the start below needs the same lock to see the
    // session.
    auto slot = rig.engine->slot->lock();
    ASSERT_TRUE(slot);
    **slot = ActiveSession{};
  }
  EXPECT_EQ(rig.start_text(rig.config()), "Dictation is already active.");
  { (**rig.engine->slot->lock()).reset(); }
  ASSERT_TRUE(rig.resources.begin_update_restart());
  EXPECT_EQ(rig.start_text(rig.config()), "Voxtane is restarting to install an update.");
  rig.resources.clear_update_restart();
  EXPECT_NE(rig.start_text(rig.config()).find("missing.wav"), std::string::npos) << "the microphone is opened now";
  EXPECT_TRUE(rig.slot_empty());

  rig.engine->shutting_down = true;
  EXPECT_EQ(rig.start_text(rig.config()), "Dictation engine is shutting down.");
  rig.engine->shutting_down = false;
  // Leaving the scope by an exception while the guard is held marks the lock as failed, which is
  // what the next start reports.
  try {
    auto slot = rig.engine->slot->lock();
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(rig.start_text(rig.config()), "Dictation state lock failed.");
  // One look at the end covers all five starts above, since a job sent by any of them would still
  // be queued.
  EXPECT_FALSE(rig.commands->receive_for(0ms)) << "no job was sent";
}

TEST_F(DictationEngineStart, FailedStartsLeaveTheSlotEmptyAndSendNoJob) {
  struct Case {
    std::string label;
    bool cancel_before_backlog = false;
    std::optional<std::string> ticker_refusal;
    bool recognition_gone = false;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a cancel between the microphone and the backlog", true, std::nullopt, false, "Dictation cancelled."},
      {"a level ticker that cannot start", false, "no threads left", false,
       "Dictation input level could not start its worker: no threads left"},
      {"a recognition thread that is gone", false, std::nullopt, true, std::string(kDictationWorkerUnavailable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EngineRig rig(tone());
    // A shared copy of the session's flag, kept because the slot is already cleared by the time it
    // is checked.
    std::shared_ptr<std::atomic<bool>> cancel;
    rig.engine->seams.before_backlog = [&](const ActiveSession& session) {
      cancel = session.cancel;
      if (c.cancel_before_backlog) session.cancel->store(true);
    };
    if (c.ticker_refusal) rig.engine->seams.refuse_level_ticker = [&] { return c.ticker_refusal; };
    // With the receiver destroyed, the send is the step that fails, after capture and ticker have
    // started.
    if (c.recognition_gone) rig.commands.reset();
    EXPECT_EQ(rig.start_text(rig.config()), c.expected);
    EXPECT_TRUE(rig.slot_empty());
    if (rig.commands) {
      EXPECT_FALSE(rig.commands->receive_for(0ms)) << "no job was sent";
    }
    // The capture was released: its cancel flag is the one the session watched.
    ASSERT_TRUE(cancel);
    // In the first case the test set this flag itself; in the other two only the failing start can
    // have done so.
    EXPECT_TRUE(cancel->load());
  }
}

TEST_F(DictationEngineStart, ReleasingTheJobEndsTheCaptureAndTheLevels) {
  EngineRig rig(tone());
  ASSERT_EQ(rig.start_text(rig.config()), "session 1");
  ASSERT_EQ(rig.start_text(rig.config()), "Dictation is already active.") << "a second start meets the active one";
  auto job = receive_job(*rig.commands);
  ASSERT_TRUE(job);
  // The copy shares the job's flags and capture state, so they can still be read after the job is
  // destroyed.
  const ActiveSession session = job->session;
  EXPECT_EQ(session.session_id, 1u);
  EXPECT_FALSE(session.cancel->load());
  EXPECT_EQ(rig.records.named("capture-start"), (std::vector<Record>{{"capture-start", "parakeet-tdt-0.6b-v2", 1, 0}}));
  job.reset();
  EXPECT_TRUE(session.cancel->load());
  EXPECT_TRUE(session.capture_stop->load());
  EXPECT_NE(session.capture_state->stop_slot.load(), 0u) << "the stop time is stamped";
  // The ticker ends within one interval of the release.
  auto events = receive_events(*rig.events, 1s, [](const auto&) { return false; });
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<engine_event::Loading>(events.front()));
  // `std::get` throws if the last event is of another type, so this checks both that it is a level
  // and that it is zero.
  EXPECT_EQ(std::get<engine_event::Level>(events.back()).level, 0.0f);
  EXPECT_FALSE(rig.events->receive_for(300ms)) << "the ticker ended with its last level";
}

TEST_F(DictationEngineStart, OnlyACleanUpModeOtherThanOriginalPrewarmsPunctuation) {
  for (const auto mode : {store::CleanupMode::Original, store::CleanupMode::Clean}) {
    SCOPED_TRACE(std::string(store::to_text(mode)));
    // The prewarm says how it ended through the worker set's own recorder.
    auto prewarms = std::make_shared<Records>();
    punctuation::WorkerLaunch launch;
    // Adapts the worker set's four arguments to the six of `Records`, with 0 as the session
    // because a prewarm's record carries none.
    launch.record_event = [prewarms](std::string_view event, std::string_view model, std::uint32_t pid,
                                     std::uint64_t ms) { prewarms->recorder()(event, model, pid, 0, ms, 0); };
    EngineRig rig(tone(), std::move(launch));
    ASSERT_EQ(rig.start_text(rig.config(mode)), "session 1");
    auto job = receive_job(*rig.commands);
    ASSERT_TRUE(job);
    const auto names = thread_names();
    // The names cover the whole process, so a backlog thread left over from the first round would
    // make this 2 in the second.
    EXPECT_EQ(names.count("audio-backlog"), 1u);
    if (mode == store::CleanupMode::Original) {
      EXPECT_EQ(names.count("punct-prewarm"), 0u);
      EXPECT_FALSE(job->prewarm);
    } else {
      EXPECT_TRUE(job->prewarm);
      EXPECT_TRUE(vx::test::wait_until([&] { return !prewarms->named("punctuation-prewarm-unavailable").empty(); }, 5s))
          << "without a punctuation model the prewarm ends unavailable";
    }
    job.reset();
    if (mode == store::CleanupMode::Original) {
      // Checked only after the job is released, so a record written at any time during the session
      // would count.
      EXPECT_TRUE(prewarms->named("punctuation-prewarm-unavailable").empty());
    }
  }
}

TEST(DictationEngineShutdown, WaitsAtMostFiveSecondsAndWritesOneRecord) {
  for (const bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "acknowledged" : "not acknowledged");
    vx::test::TempDir dir;
    EngineRig rig(dir / "unused.wav");
    {
      // A session still active is cancelled on the way.
      auto slot = rig.engine->slot->lock();
      ActiveSession session;
      session.session_id = 4;
      session.cancel = std::make_shared<std::atomic<bool>>(false);
      **slot = session;
    }
    // Plays the recognition thread. It takes the shutdown command in both rounds, so in the second
    // the wait runs out only because nobody acknowledges.
    std::jthread recognition([&] {
      auto command = rig.commands->receive_for(3s);
      ASSERT_TRUE(command);
      EXPECT_TRUE(std::holds_alternative<recognition_command::Shutdown>(*command));
      if (answer) rig.engine->shutdown->acknowledge();
    });
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_dictation_shutdown(*rig.engine), answer);
    const auto waited = std::chrono::steady_clock::now() - began;
    recognition.join();
    if (answer) {
      EXPECT_LT(waited, 2s);
    } else {
      // The full limit really elapses here, so this round takes over five seconds.
      EXPECT_GE(waited, 5s);
      EXPECT_LT(waited, 6s);
    }
    EXPECT_EQ(rig.records.named("shutdown-complete").size(), answer ? 1u : 0u);
    EXPECT_EQ(rig.records.named("shutdown-timeout").size(), answer ? 0u : 1u);
    EXPECT_TRUE(rig.slot_empty());
    auto events = receive_events(*rig.events, 1s, [](const auto& received) { return !received.empty(); });
    ASSERT_EQ(events.size(), 1u);
    // The 4 put into the slot above comes back, which ties the event to the session that was
    // cancelled.
    EXPECT_EQ(event_session(events.front()), 4u);
    EXPECT_TRUE(std::holds_alternative<engine_event::Cancelled>(events.front()));
    // Starts stay refused after a shutdown, even one that timed out.
    EXPECT_EQ(rig.start_text(rig.config()), "Dictation engine is shutting down.");
  }
}

}  // namespace
}  // namespace vx::dictation
