/*
 * Checks what happens to a meeting between the end of its recording and the end of the
 * transcription that follows. One rig builds a meeting that is already "finalizing" and calls the
 * finish step directly; a second one extends it with a private sound daemon and makes a real
 * recording first. Both note the stored status at each publication of the watched meeting, and can
 * run a step at the moment it becomes "ready", just before the automatic transcription starts. The
 * tests use this to cover the normal course, a pending restart, an operation of the user's that
 * gets in first, and a quit in the middle of the work.
 */
#include "meetings/finish.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "meetings/library_fixture.hpp"
#include "meetings/operations.hpp"
#include "meetings/recording.hpp"
#include "meetings/recovery.hpp"
#include "meetings/transcription_fixtures.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::meetings::test {
namespace {

// Used in the settings and as the expected model in the records, which shows that the automatic
// start takes its model from the settings.
constexpr const char* kModel = "moonshine-medium";

// The rig with the application's recording host around it, the statuses the host saw at each of
// its publications, and an optional step at the first publication of a "ready" meeting.
struct FinishRig {
  explicit FinishRig(vx::test::recognition::Environment environment = {}) : rig(std::move(environment)) {
    // The callback captures this, so the rig has to stay at one address; its mutex member already
    // rules out copying and moving.
    host->on_publish = [this] {
      std::optional<std::string> id;
      {
        std::lock_guard lock(mutex);
        id = watched;
      }
      // Publications before watch() are ignored, so the list of statuses starts at the point each
      // test chooses.
      if (!id) return;
      auto detail = load_meeting_locked(rig.library(), *id);
      if (!detail) return;
      std::function<void()> step;
      {
        std::lock_guard lock(mutex);
        seen.push_back(detail->summary.status);
        // The step is taken out of at_ready while the lock is held, so it runs once even if
        // "ready" is published again.
        if (detail->summary.status == status::kReady && at_ready) step = std::exchange(at_ready, nullptr);
      }
      // Runs after the lock is released, because a step may take the same mutex: the racing test
      // below does so to read the watched id, and would otherwise deadlock.
      if (step) step();
    };
    rig.settings([](store::Settings& s) {
      s.asrModel = kModel;
      s.meetingConsentAcknowledged = true;
      s.termsAcceptedVersion = 1;
      s.termsAcceptedAt = "2026-01-01T00:00:00Z";
      s.setupProfile = store::SetupProfile::Balanced;
    });
  }

  void watch(const std::string& id) {
    std::lock_guard lock(mutex);
    watched = id;
  }
  // Returns a copy made under the lock, so a test can compare it while further publications
  // arrive.
  std::vector<std::string> statuses() {
    std::lock_guard lock(mutex);
    return seen;
  }
  // A meeting the recorder has just left: "finalizing", with its mixed file saved.
  std::string finalizing(const fs::path& mixed) {
    const std::string id = rig.meeting("microphone", mixed);
    rig.change(id, [](MeetingRecord& r) { r.detail.summary.status = "finalizing"; });
    // Comes after the status change, so that the noted statuses begin with what the finish step
    // publishes.
    watch(id);
    return id;
  }
  // Stands in for the recorder: hands over the meeting with empty warning and issue lists and a
  // successful result. transcribe_afterwards is true for a stop by command and false for a quit.
  Result<MeetingDetail> finish(const std::string& id, bool transcribe_afterwards) {
    StoppedRecording stopped{id, host,
                             std::make_shared<Guarded<std::vector<std::string>>>("The warning list failed."),
                             std::make_shared<Guarded<std::vector<audio::IssueRecord>>>("The issue list failed."),
                             nullptr, transcribe_afterwards};
    return finish_meeting_recording(std::move(stopped), Result<>{});
  }
  // Waits for the meeting to leave "transcribing"; its status then.
  std::string settled_status(const std::string& id, std::chrono::milliseconds limit = 120s) {
    std::string last;
    // If the limit passes, "transcribing" itself is returned, so the caller's comparison fails and
    // shows the status it was stuck in.
    vx::test::wait_until(
        [&] {
          last = rig.record(id).detail.summary.status;
          return last != "transcribing";
        },
        limit);
    return last;
  }
  // Looks for an entry under the meeting's id in the library's operations; the tests use it to see
  // that a finished or refused transcription left none behind.
  bool registered(const std::string& id) {
    auto operations = rig.library().operations.lock();
    return operations && (*operations)->contains(id);
  }

  // The order of these members matters: the host's initializer uses rig and events, so both have
  // to be declared, and therefore built, before it.
  TranscriptionRig rig;
  std::shared_ptr<app::EventBus> events = std::make_shared<app::EventBus>();
  // Wraps the application's own host and passes its transcription services through the rig's
  // adjust, so that the automatic start works with the rig's setup too.
  std::shared_ptr<RigRecordingHost> host = std::make_shared<RigRecordingHost>(
      app::make_recording_host(rig.shared(), events), [this](TranscriptionServices& s) { rig.adjust(s); });
  std::mutex mutex;
  std::optional<std::string> watched;
  std::vector<std::string> seen;
  std::function<void()> at_ready;
};

TEST(MeetingFinish, AStopByCommandLeavesTheTranscriptionRunning) {
  FinishRig f;
  fs::path voices = f.rig.temp() / "voices.wav";
  vx::test::alternating_voices(f.rig.temp(), voices, 10.0);
  const std::string id = f.finalizing(voices);
  auto finished = f.finish(id, true);
  ASSERT_TRUE(finished) << finished.error();
  // The finish step returns while the transcription is still under way, and the test then waits
  // for its end separately.
  EXPECT_EQ(finished->summary.status, "transcribing");
  EXPECT_EQ(f.settled_status(id), "transcribed");
  const MeetingRecord record = f.rig.record(id);
  EXPECT_EQ(record.detail.transcription_model, std::string(kModel));
  EXPECT_EQ(record.detail.speaker_count, 2u);
  // The later change to "transcribed" is in the record but not among the host's publications, so
  // only two statuses are expected.
  EXPECT_THAT(f.statuses(), testing::ElementsAre("ready", "transcribing"));
  EXPECT_FALSE(f.registered(id));
}

TEST(MeetingFinish, ARefusedPreparationFailsTheMeetingAndKeepsItsAudio) {
  struct Case {
    const char* what;
    bool transcribe_afterwards;
    std::string status;
    std::optional<std::string> error;
    std::vector<std::string> published;
  };
  // The restart is pending in both cases. Only the stop by command tries to prepare a
  // transcription and meets the refusal; the quit never tries, so its meeting stays "ready"
  // without an error.
  const std::vector<Case> cases = {
      {"stopped by command", true, "failed", "Voxtane is restarting to install an update.", {"ready", "failed"}},
      {"stopped by the quit", false, "ready", std::nullopt, {"ready"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FinishRig f;
    const fs::path wav = f.rig.temp() / "tone.wav";
    write_meeting_wav(wav, 3 * 16'000);
    const std::string id = f.finalizing(wav);
    ASSERT_TRUE(models::resource_manager().begin_update_restart());
    auto finished = f.finish(id, c.transcribe_afterwards);
    // Cleared before the first assertion, because a failing ASSERT leaves the test and the flag
    // would stay set for later ones that use the same resource manager.
    models::resource_manager().clear_update_restart();
    ASSERT_TRUE(finished) << finished.error();
    EXPECT_EQ(finished->summary.status, c.status);
    EXPECT_EQ(finished->error, c.error);
    EXPECT_TRUE(finished->summary.has_audio);
    EXPECT_TRUE(fs::exists(meeting_audio_paths(f.rig.library().store, id)->mixed));
    // The returned detail and the stored record have to agree, so the status is checked in both.
    EXPECT_EQ(f.rig.record(id).detail.summary.status, c.status);
    EXPECT_EQ(f.statuses(), c.published);
    EXPECT_FALSE(f.registered(id));
  }
}

TEST(MeetingFinish, AnOperationBegunBeforeTheAutomaticStartKeepsTheMeeting) {
  struct Case {
    const char* what;
    bool cancel_it;  // the user's operation is cancelled but has not finished yet
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a transcription the user started", false, "transcribing"},
      {"a cancelled one still stopping", true, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FinishRig f;
    const fs::path wav = f.rig.temp() / "one.wav";
    vx::test::write_mono(wav, vx::test::espeak(f.rig.temp(), "one", {"-p", "10"}, "words of the user's own run").samples,
                         22'050);
    const std::string id = f.finalizing(wav);
    std::optional<Result<TranscriptionJob>> theirs;
    // Runs inside finish(), between the "ready" publication and the automatic start, so the user's
    // operation is registered first and the automatic one finds it there.
    f.at_ready = [&] {
      theirs.emplace(prepare_meeting_transcription(f.rig.services(), id, std::string(kModel)));
      if (c.cancel_it) {
        // Cancelling only requests the end: the operation stays registered until its job has run,
        // which is the state the second case needs.
        ASSERT_TRUE(cancel_meeting_operation(f.rig.library(), id));
      }
    };
    auto finished = f.finish(id, true);
    ASSERT_TRUE(finished) << finished.error();
    // The outer value tells whether the step ran at all, the inner one whether the preparation
    // succeeded.
    ASSERT_TRUE(theirs && *theirs) << (theirs ? theirs->error() : "not started");
    EXPECT_EQ(finished->summary.status, c.status);
    // Not the automatic start's refusal: the meeting shows what the user's operation left.
    EXPECT_NE(finished->error, std::optional<std::string>("This meeting already has an active operation."));
    EXPECT_NE(finished->error, std::optional<std::string>("The previous meeting operation is still stopping."));
    EXPECT_EQ(f.rig.record(id).detail.summary.status, c.status);
    // The registration is the user's operation's, which ends as its own.
    {
      auto operations = f.rig.library().operations.lock();
      ASSERT_TRUE(operations);
      ASSERT_TRUE((*operations)->contains(id));
      // The same token shows that the entry still belongs to the user's operation and was not
      // replaced by the automatic start. It has to be read before the job is moved away below.
      EXPECT_EQ((*operations)->at(id), (*theirs)->token);
    }
    // The job runs only now, so the status checks above cannot race with its end. The lock on the
    // operations was released with the block before it.
    auto ran = run_meeting_transcription(std::move(**theirs));
    if (c.cancel_it) {
      EXPECT_EQ(ran.error(), "Meeting operation cancelled.");
    } else {
      ASSERT_TRUE(ran) << ran.error();
      EXPECT_EQ(ran->transcript, moonshine_words(wav));
    }
  }
}

// A real recording: the test's voices played into the private daemon's microphone.
struct RecordingRig : FinishRig {
  explicit RecordingRig(vx::test::recognition::Environment environment = {}) : FinishRig(std::move(environment)) {
    voices = rig.temp() / "voices.wav";
    vx::test::alternating_voices(rig.temp(), voices, 6.0);
  }

  // Starts a recording from both sources, plays the voices into the microphone and waits for them.
  std::string record() {
    // Failures are reported with EXPECT and an empty id, because ASSERT cannot be used in a
    // function that returns a value.
    auto started = start_meeting_recording(host, "Standup", "both");
    EXPECT_TRUE(started) << started.error();
    if (!started) return {};
    // The id is known only after the start, so the statuses noted begin with those published at
    // the stop.
    watch(started->summary.id);
    auto player = daemon->start_client("paplay", {std::string("--device=") + vx::test::PulseDaemon::kMicrophoneInput,
                                                  voices.string()});
    EXPECT_TRUE(player) << player.error();
    if (player) {
      // The player's exit means the voices have been played, so the stop that follows does not cut
      // the recording short.
      EXPECT_TRUE(vx::test::wait_until([&] { return player->try_wait().has_value(); }, 60s));
    }
    return started->summary.id;
  }

  // start() may give no daemon and record() uses it without a check, so each test asserts it
  // first.
  std::unique_ptr<vx::test::PulseDaemon> daemon = vx::test::PulseDaemon::start();
  fs::path voices;
};

TEST(AudioMeetingTranscription, StopMeetingLeadsToATranscript) {
  RecordingRig r;
  ASSERT_TRUE(r.daemon);
  const std::string id = r.record();
  auto stopped = stop_meeting_recording(r.host, true);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->summary.status, "transcribing");
  EXPECT_EQ(r.settled_status(id), "transcribed");
  const MeetingRecord record = r.rig.record(id);
  EXPECT_FALSE(record.detail.transcript.empty());
  EXPECT_EQ(record.detail.transcription_model, std::string(kModel));
  // One finished transcription leaves one history file.
  EXPECT_EQ(r.rig.history_files(id).size(), 1u);
}

TEST(AudioMeetingTranscription, AnUpdateRestartFailsTheAutomaticStartAndAQuitTranscribesNothing) {
  struct Case {
    const char* what;
    bool by_command;
    std::string status;
    std::vector<std::string> published;
  };
  const std::vector<Case> cases = {{"stop_meeting", true, "failed", {"finalizing", "ready", "failed"}},
                                   {"the quit", false, "ready", {"finalizing", "ready"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingRig r;
    ASSERT_TRUE(r.daemon);
    const std::string id = r.record();
    // The recording holds its own activity, so a restart could not begin while it runs: the flag
    // is set as a restart that began at the stop would leave it.
    {
      // The lock on the resource state lasts only for this block, so it is released before the
      // stop, which has to read the same state.
      auto state = models::resource_manager().resource_state();
      ASSERT_TRUE(state);
      (*state)->update_restart = c.by_command;
    }
    auto stopped = stop_meeting_recording(r.host, c.by_command);
    // Reset before anything is asserted, so that a failed check cannot leave the flag to other
    // tests.
    models::resource_manager().clear_update_restart();
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped->summary.status, c.status);
    const MeetingRecord record = r.rig.record(id);
    EXPECT_EQ(record.detail.summary.status, c.status);
    EXPECT_TRUE(record.detail.summary.has_audio);
    // A lower bound only, since the exact length depends on how long playback and the start and
    // stop take.
    EXPECT_GT(record.detail.summary.duration_seconds, 3.0);
    if (c.by_command) {
      EXPECT_EQ(record.detail.error, "Voxtane is restarting to install an update.");
    }
    EXPECT_EQ(r.statuses(), c.published);
    EXPECT_FALSE(r.registered(id));
    EXPECT_TRUE(r.rig.history_files(id).empty());
  }
}

TEST(AudioMeetingTranscription, ATranscribeThatRacesTheAutomaticStartStaysTranscribing) {
  RecordingRig r;
  ASSERT_TRUE(r.daemon);
  std::optional<Result<TranscriptionJob>> theirs;
  // Set before recording, since the "ready" publication comes during the stop. The id is read from
  // the rig because record() has not yet returned it when this lambda is written.
  r.at_ready = [&] {
    std::optional<std::string> id;
    {
      std::lock_guard lock(r.mutex);
      id = r.watched;
    }
    theirs.emplace(prepare_meeting_transcription(r.rig.services(), *id, std::string(kModel)));
  };
  const std::string id = r.record();
  auto stopped = stop_meeting_recording(r.host, true);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(theirs && *theirs);
  EXPECT_EQ(stopped->summary.status, "transcribing");
  EXPECT_EQ(r.rig.record(id).detail.summary.status, "transcribing");
  // The automatic start was turned away by the user's operation, but that refusal must not appear
  // as the meeting's error.
  EXPECT_FALSE(r.rig.record(id).detail.error);
  auto ran = run_meeting_transcription(std::move(**theirs));
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->summary.status, "transcribed");
  // A single history file shows that only the user's transcription ran.
  EXPECT_EQ(r.rig.history_files(id).size(), 1u);
}

TEST(AudioMeetingTranscription, AQuitDuringTheTranscriptionLeavesNoWorkerAndTheNextStartShowsItInterrupted) {
  // Declared before the rig so that it is destroyed after it: the folder stays while workers can
  // still write their log there.
  vx::test::TempDir logs;
  // The delay of 60000 ms holds the model load for a minute, so the quit surely falls within the
  // transcription.
  RecordingRig r({{"VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", "60000"},
                  {"VOXTANE_MOONSHINE_STANDIN_LOG", (logs / "loads").string()}});
  ASSERT_TRUE(r.daemon);
  const std::string id = r.record();
  ASSERT_EQ(stop_meeting_recording(r.host, true)->summary.status, "transcribing");
  // The appearance of the log file is the sign that a worker has begun its load; cancelling
  // earlier would not test a running one.
  ASSERT_TRUE(vx::test::wait_until([&] { return fs::exists(logs / "loads"); }, 60s));
  // What the quit does to meeting work before the exit.
  r.rig.library().operations.cancel_all();
  // The limit of 30 seconds is below the load delay of 60, so the operation can end in time only
  // through the cancellation and not by the load completing.
  ASSERT_TRUE(vx::test::wait_until([&] { return !r.registered(id); }, 30s));
  for (const auto& event : r.rig.workers().log->all()) {
    // Events without a process id have no process to look for.
    if (event.pid != 0) {
      EXPECT_TRUE(vx::test::recognition::process_gone(event.pid));
    }
  }
  // Cancelling by the quit leaves the stored status alone, and it is this leftover "transcribing"
  // that the recovery below turns into "interrupted".
  EXPECT_EQ(r.rig.record(id).detail.summary.status, "transcribing");
  EXPECT_TRUE(r.rig.history_files(id).empty());
  // The next start recovers it.
  const MeetingRecovery recovery = recover_interrupted_meetings(r.rig.library());
  EXPECT_EQ(recovery.interrupted, 1u);
  EXPECT_EQ(r.rig.record(id).detail.summary.status, "interrupted");
}

}  // namespace
}  // namespace vx::meetings::test
