#include "meetings/recording.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

#include "app/meeting_host.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "audio/meeting_wav.hpp"
#include "meetings/finish.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::meetings {
namespace {

using namespace std::chrono_literals;

struct Recorder {
  app::test::TestRuntime runtime;
  std::shared_ptr<app::Runtime> shared = runtime.shared();
  std::shared_ptr<app::EventBus> events = std::make_shared<app::EventBus>();
  std::shared_ptr<RecordingHost> host = app::make_recording_host(shared, events);

  void settings(const std::function<void(store::Settings&)>& change) {
    auto main = runtime->main.lock();
    ASSERT_TRUE(main);
    change((*main)->settings);
  }
  void ready_to_record() {
    settings([](store::Settings& s) {
      s.meetingConsentAcknowledged = true;
      s.termsAcceptedVersion = 1;
      s.termsAcceptedAt = "2026-01-01T00:00:00Z";
      s.setupProfile = store::SetupProfile::Balanced;
    });
  }
  std::size_t meetings() {
    auto listed = list_meetings(runtime->meetings());
    EXPECT_TRUE(listed) << listed.error();
    return listed ? listed->meetings.size() : 0;
  }
};

TEST(MeetingRecordingStart, ChecksComeInOrderAndARefusalLeavesNothingBehind) {
  Recorder r;
  const auto start = [&](std::string_view source) {
    auto started = start_meeting_recording(r.host, "Weekly", source);
    return started ? std::string("started") : started.error();
  };
  EXPECT_EQ(start("both"), "MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.");
  r.settings([](store::Settings& s) { s.meetingConsentAcknowledged = true; });
  EXPECT_EQ(start("system"), "Meeting audio source changed. Review Record from before starting.");
  // The terms refusal is shown in the state and on the expanded screen tab, even when the tab fails.
  int tab_shown = 0;
  RecordingScreenTab tab;
  tab.show_expanded = [&]() -> Result<> {
    ++tab_shown;
    return fail("The tab cannot be shown.");
  };
  tab.refresh_overlay = [] { return Result<>{}; };
  auto refused = start_meeting_recording(r.host, "Weekly", "both", audio::open_meeting_capture_source, tab);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::string("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."));
  EXPECT_EQ(tab_shown, 1);
  {
    auto main = r.runtime->main.lock();
    EXPECT_EQ((*main)->error, std::string("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."));
  }
  // Past the terms, the setup gate asks for a chosen setup profile.
  r.settings([](store::Settings& s) {
    s.termsAcceptedVersion = 1;
    s.termsAcceptedAt = "2026-01-01T00:00:00Z";
  });
  EXPECT_EQ(start_meeting_recording(r.host, "Weekly", "both", audio::open_meeting_capture_source, tab).error(),
            "SETUP_INCOMPLETE: Finish setup to record meetings.");
  EXPECT_EQ(tab_shown, 2);
  r.ready_to_record();
  {
    auto main = r.runtime->main.lock();
    (*main)->state = app::DictationState::Listening;
  }
  EXPECT_EQ(start("both"), "Finish dictation before recording a meeting.");
  {
    auto control = r.runtime->dictation_control.lock();
    (*control)->delivering = true;
  }
  EXPECT_EQ(start("both"), "Wait for the current copy or delivery to finish before recording.");
  EXPECT_EQ(r.meetings(), 0u);

  auto stopped = stop_meeting_recording(r.host, false);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "No meeting is recording.");

  EXPECT_EQ(parse_meeting_source("Both").error(), "Choose a meeting audio source.");
  EXPECT_EQ(create_recording_meeting(r.runtime->meetings(), "x", "mic").error(),
            "Choose microphone, system audio, or both.");
  auto untitled = create_recording_meeting(r.runtime->meetings(), "   ", "both");
  ASSERT_TRUE(untitled) << untitled.error();
  EXPECT_EQ(untitled->summary.title, "Untitled meeting");
  EXPECT_EQ(untitled->summary.status, "recording");
}

// Writes `seconds` of a tone into a meeting's mixed file.
void write_mix(Recorder& r, const std::string& id, double seconds) {
  auto paths = meeting_audio_paths(r.runtime->store(), id);
  ASSERT_TRUE(paths);
  auto writer = audio::MeetingWavWriter::create(paths->mixed);
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_block(0, std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.25f)));
  ASSERT_TRUE(writer->rewrite_header_retry());
}

StoppedRecording stopped_of(Recorder& r, const std::string& id, std::vector<audio::IssueRecord> issues,
                            std::vector<std::string> warnings) {
  StoppedRecording s;
  s.meeting_id = id;
  s.host = r.host;
  s.warnings = std::make_shared<Guarded<std::vector<std::string>>>("poisoned", std::move(warnings));
  s.issues = std::make_shared<Guarded<std::vector<audio::IssueRecord>>>("poisoned", std::move(issues));
  return s;
}

TEST(MeetingRecordingFinish, FailedRecordersKeepTheirAudioAndSilentOnesFail) {
  Recorder r;
  audio::IssueRecord outage;
  outage.state = audio::IssueState::open;
  outage.source = audio::IssueSource::system;
  outage.start = 6;
  outage.count = 1;
  outage.note = "System audio disconnected at 0:06; recording continued.";

  // Ten seconds of audio, then a failure, with a capture issue: ready, stopped early, with the outage.
  auto a = create_recording_meeting(r.runtime->meetings(), "A", "both");
  ASSERT_TRUE(a);
  write_mix(r, a->summary.id, 10);
  auto ready = finish_meeting_recording(stopped_of(r, a->summary.id, {outage}, {outage.note}),
                                        fail(std::string("Cannot write meeting audio x: disk full")));
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->summary.status, "ready");
  EXPECT_DOUBLE_EQ(ready->summary.duration_seconds, 10);
  EXPECT_EQ(ready->recording_warnings,
            (std::vector<std::string>{outage.note, "Recording stopped early: Cannot write meeting audio x: disk full"}));
  // The capture issue's outage, then the early stop read back from its warning.
  ASSERT_EQ(ready->audio_outages.size(), 2u);
  EXPECT_EQ(ready->audio_outages[0],
            (AudioOutage{"system", 6, 10, "System audio disconnected and did not recover before recording ended"}));
  EXPECT_EQ(ready->audio_outages[1], (AudioOutage{"recording", 10, 10, "Recording ended early"}));
  EXPECT_DOUBLE_EQ(ready->missing_seconds, 4);

  // The same without capture issues: still ready, through the failed-recording path.
  auto b = create_recording_meeting(r.runtime->meetings(), "B", "both");
  write_mix(r, b->summary.id, 10);
  auto early = finish_meeting_recording(stopped_of(r, b->summary.id, {}, {}), fail(std::string("boom")));
  ASSERT_TRUE(early) << early.error();
  EXPECT_EQ(early->summary.status, "ready");
  EXPECT_EQ(early->recording_warnings, std::vector<std::string>{"Recording stopped early: boom"});

  // No audio at all: failed with the recorder's text.
  auto c = create_recording_meeting(r.runtime->meetings(), "C", "both");
  auto failed = finish_meeting_recording(stopped_of(r, c->summary.id, {}, {}),
                                         fail(std::string(audio::kNoAudioReceivedText)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No audio was received. Check the meeting sources and try again.");
  auto stored = load_meeting_locked(r.runtime->meetings(), c->summary.id);
  EXPECT_EQ(stored->summary.status, "failed");
  EXPECT_EQ(stored->error, std::string("No audio was received. Check the meeting sources and try again."));

  // A record another path already finished is left alone.
  EXPECT_EQ(finish_meeting_recording(stopped_of(r, a->summary.id, {}, {}), {}).error(),
            "This meeting is no longer recording.");
}

// No capture device opens: the recorder still reports ready at once and records silence.
Result<std::unique_ptr<audio::MeetingCaptureSource>> no_device(const audio::MeetingSourceKind&, audio::CaptureInstant,
                                                               std::shared_ptr<std::atomic<bool>>) {
  return fail("No capture device in this test.");
}

// A start holds no lock while it creates the meeting and launches the recorder: here its record
// cannot be written (the data store is held), and the tray, the close, a second start and a
// dictation start still get their answers at once, while a stop waits for the start to settle.
TEST(MeetingRecordingStart, AStartInProgressHoldsOnlyItsReservation) {
  Recorder r;
  r.ready_to_record();
  std::optional<Result<vx::Guarded<vx::Unit>::Guard>> store_held;
  store_held.emplace(store::lock_data_store(r.runtime->store().data_store_lock()));
  ASSERT_TRUE(*store_held);
  auto starting = std::async(std::launch::async, [&] { return start_meeting_recording(r.host, "Blocked", "both", no_device); });
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto slot = r.runtime->active_recording.lock();
        return slot && **slot && (**slot)->starting;
      },
      10s));

  // The tray and the close take the active-dictation section without waiting.
  auto closing = std::async(std::launch::async, [&] { return app::take_dictation_slot(*r.runtime); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "the close waited for the meeting start";
  EXPECT_TRUE(closing.get());
  auto second = std::async(std::launch::async, [&] { return start_meeting_recording(r.host, "Second", "both", no_device); });
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "A meeting is already recording.");
  EXPECT_EQ(meeting_recording_busy(*r.host), Result<bool>(true)) << "a dictation start refuses as during a recording";
  {
    auto main = r.runtime->main.lock();
    EXPECT_FALSE((*main)->meetingRecording) << "the state shows the recording only once it runs";
  }
  auto stopping = std::async(std::launch::async, [&] { return stop_meeting_recording(r.host, false); });
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout) << "a stop waits for the start to settle";

  store_held.reset();
  ASSERT_EQ(starting.wait_for(30s), std::future_status::ready);
  auto started = starting.get();
  ASSERT_TRUE(started) << started.error();
  // The waiting stop then stops the recording the start installed.
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  auto stopped = stopping.get();
  if (!stopped) {
    EXPECT_NE(stopped.error(), "No meeting is recording.");
    EXPECT_NE(stopped.error(), "The meeting is still starting. Try again in a moment.");
  }
  EXPECT_FALSE(*r.runtime->active_recording.lock().value());
  EXPECT_EQ(meeting_recording_busy(*r.host), Result<bool>(false));
  auto record = load_meeting_locked(r.runtime->meetings(), started->summary.id);
  ASSERT_TRUE(record);
  EXPECT_NE(record->summary.status, "recording");
}

// A start that fails after reserving the slot (here the record refuses its title) gives the
// reservation back: nothing records, and the next start runs.
TEST(MeetingRecordingStart, AStartThatFailsAfterItsReservationClearsIt) {
  Recorder r;
  r.ready_to_record();
  auto refused = start_meeting_recording(r.host, "bad\x01title", "both", no_device);
  ASSERT_FALSE(refused);
  EXPECT_FALSE(*r.runtime->active_recording.lock().value());
  EXPECT_EQ(stop_meeting_recording(r.host, false).error(), "No meeting is recording.");
  auto next = start_meeting_recording(r.host, "Next", "both", no_device);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE((*r.runtime->active_recording.lock().value())->starting == nullptr);
  (void)stop_meeting_recording(r.host, false);
  EXPECT_FALSE(*r.runtime->active_recording.lock().value());
}

// Capture devices whose reads hang: the recorder thread stops inside its first poll until the
// test lets it go, as a recorder stuck in a device driver would.
class HungDevices {
 public:
  audio::SourceOpener opener() {
    return [self = shared()](const audio::MeetingSourceKind&, audio::CaptureInstant,
                             std::shared_ptr<std::atomic<bool>>) -> Result<std::unique_ptr<audio::MeetingCaptureSource>> {
      return std::unique_ptr<audio::MeetingCaptureSource>(std::make_unique<Device>(self));
    };
  }
  bool wait_until_stuck() {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, 20s, [&] { return state_->stuck; });
  }
  void release() {
    {
      std::lock_guard lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool stuck = false;
    bool released = false;
  };
  class Device : public audio::MeetingCaptureSource {
   public:
    explicit Device(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::optional<audio::CaptureEvent> poll() override {
      std::unique_lock lock(state_->mutex);
      state_->stuck = true;
      state_->changed.notify_all();
      // Bounded, so that a failing test still ends.
      state_->changed.wait_for(lock, 60s, [&] { return state_->released; });
      if (stopped_) return audio::CaptureEvent(audio::CaptureClosed{});
      return std::nullopt;
    }
    void stop() override { stopped_ = true; }

   private:
    std::shared_ptr<State> state_;
    bool stopped_ = false;
  };
  std::shared_ptr<State> shared() const { return state_; }
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A stop whose recorder hangs waits for it with no section held: the tray and the close take the
// active-dictation section at once, and a second stop is answered at once.
TEST(MeetingRecordingStop, AHungRecorderHoldsNoSectionWhileTheStopWaitsForIt) {
  Recorder r;
  r.ready_to_record();
  HungDevices devices;
  auto started = start_meeting_recording(r.host, "Hung", "both", devices.opener());
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(devices.wait_until_stuck());

  auto stopping = std::async(std::launch::async, [&] { return stop_meeting_recording(r.host, false); });
  ASSERT_TRUE(test::wait_until(
      [&] {
        auto record = load_meeting_locked(r.runtime->meetings(), started->summary.id);
        return record && record->summary.status == "finalizing";
      },
      10s));
  EXPECT_EQ(stopping.wait_for(0ms), std::future_status::timeout) << "the stop waits for the hung recorder";
  auto closing = std::async(std::launch::async, [&] { return app::take_dictation_slot(*r.runtime); });
  ASSERT_EQ(closing.wait_for(2s), std::future_status::ready) << "the close waited for the recorder";
  EXPECT_TRUE(closing.get());
  auto held = std::async(std::launch::async, [&] { return r.host->hold_dictation().has_value(); });
  ASSERT_EQ(held.wait_for(2s), std::future_status::ready) << "the tray waited for the recorder";
  EXPECT_TRUE(held.get());
  auto second = std::async(std::launch::async, [&] { return stop_meeting_recording(r.host, false); });
  ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(second.get().error(), "No meeting is recording.");
  {
    auto main = r.runtime->main.lock();
    EXPECT_FALSE((*main)->meetingRecording);
  }

  devices.release();
  ASSERT_EQ(stopping.wait_for(30s), std::future_status::ready);
  // The hung devices gave no audio: the finish records that, and the meeting no longer records.
  auto stopped = stopping.get();
  EXPECT_FALSE(stopped);
  auto record = load_meeting_locked(r.runtime->meetings(), started->summary.id);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->summary.status, "failed");
}

TEST(AudioMeetingRecording, StartRecordStopAndStartAgain) {
  auto daemon = test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Recorder r;
  r.ready_to_record();
  auto started = start_meeting_recording(r.host, "  Standup ", "both");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->summary.status, "recording");
  {
    auto main = r.runtime->main.lock();
    EXPECT_TRUE((*main)->meetingRecording);
    EXPECT_EQ((*main)->activeMeetingId, started->summary.id);
    EXPECT_TRUE((*main)->tabVisible && (*main)->tabExpanded);
  }
  auto second = start_meeting_recording(r.host, "", "both");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "A meeting is already recording.");
  auto paths = meeting_audio_paths(r.runtime->store(), started->summary.id);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(std::filesystem::exists(paths->mixed) && std::filesystem::exists(paths->microphone) &&
              std::filesystem::exists(paths->system));

  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::wait_until([&] { return std::chrono::steady_clock::now() - began >= 2s; }, 5s));
  // Stopped as the quit stops it, without the transcription a stop by command starts.
  auto stopped = stop_meeting_recording(r.host, false);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->summary.status, "ready");
  // Up to the moment the files were finalised, after the devices' last audio.
  EXPECT_GE(stopped->summary.duration_seconds, 2.0);
  EXPECT_LT(stopped->summary.duration_seconds, 4.0);
  EXPECT_TRUE(stopped->summary.has_audio);
  EXPECT_TRUE(stopped->recording_warnings.empty());
  for (const auto& path : {paths->mixed, paths->microphone, paths->system}) {
    auto layout = audio::open_saved_meeting_audio(path);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_NEAR(static_cast<double>(layout->data_len) / 32000.0, stopped->summary.duration_seconds, 1e-9);
  }
  {
    auto main = r.runtime->main.lock();
    EXPECT_FALSE((*main)->meetingRecording);
    EXPECT_FALSE((*main)->activeMeetingId);
  }

  // A stop that finds the record changed by another path is refused once, and still frees the slot.
  auto again = start_meeting_recording(r.host, "", "both");
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(mark_meeting_failed(r.runtime->meetings(), again->summary.id, "Interrupted elsewhere."));
  auto refused = stop_meeting_recording(r.host, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This meeting is no longer recording.");
  EXPECT_FALSE(*r.runtime->active_recording.lock().value());
  EXPECT_EQ(stop_meeting_recording(r.host, false).error(), "No meeting is recording.");
  auto third = start_meeting_recording(r.host, "", "microphone");
  ASSERT_FALSE(third);  // the saved source is "both"
  EXPECT_EQ(third.error(), "Meeting audio source changed. Review Record from before starting.");
  // A screen tab that cannot follow is the start's error, but the recording runs on.
  RecordingScreenTab failing_tab;
  failing_tab.refresh_overlay = [] { return Result<>(fail("The screen tab could not be updated.")); };
  auto fourth = start_meeting_recording(r.host, "", "both", audio::open_meeting_capture_source, failing_tab);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error(), "The screen tab could not be updated.");
  EXPECT_TRUE(*r.runtime->active_recording.lock().value());
  const auto fourth_began = std::chrono::steady_clock::now();
  // The sources of the previous recording may still be closing: they are retried 1.5 s later.
  ASSERT_TRUE(test::wait_until([&] { return std::chrono::steady_clock::now() - fourth_began >= 4s; }, 8s));
  auto last = stop_meeting_recording(r.host, false);
  EXPECT_TRUE(last) << last.error();
}

}  // namespace
}  // namespace vx::meetings
