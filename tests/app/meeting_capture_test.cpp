#include "app/meeting_capture.hpp"

#include <gtest/gtest.h>

#include "app/meeting_host.hpp"
#include "app/runtime.hpp"
#include "app/test_runtime.hpp"
#include "meetings/recording.hpp"
#include "store/settings_file.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;

struct Watched {
  test::TestRuntime runtime;
  std::shared_ptr<Runtime> shared = runtime.shared();
  std::shared_ptr<EventBus> events = std::make_shared<EventBus>();
  int published = 0;
  Watched() {
    events->listen(std::string(kAppStateEvent), [this](std::string_view) { ++published; });
  }
};

TEST(SystemAudioStatus, TheFirstReadyAnswerAppliesTheDefaultOnceOutsideARecording) {
  Watched w;
  {
    auto main = w.runtime->main.lock();
    (*main)->meetingRecording = true;
  }
  auto during = system_audio_status(*w.runtime, *w.events);
  ASSERT_TRUE(during) << during.error();
  EXPECT_EQ(system_audio_status_label(*during), "ready");
  EXPECT_FALSE(store::load_settings_locked(w.runtime->store().data_dir(), w.runtime->store().data_store_lock())
                   ->systemAudioDefaultApplied);
  EXPECT_EQ(w.published, 0);  // nothing changed
  {
    auto main = w.runtime->main.lock();
    (*main)->meetingRecording = false;
  }
  ASSERT_TRUE(system_audio_status(*w.runtime, *w.events));
  EXPECT_EQ(w.published, 1);
  EXPECT_TRUE(store::load_settings_locked(w.runtime->store().data_dir(), w.runtime->store().data_store_lock())
                  ->systemAudioDefaultApplied);
  ASSERT_TRUE(system_audio_status(*w.runtime, *w.events));
  EXPECT_EQ(w.published, 1);
  EXPECT_EQ(meeting_system_audio_text(1), "lost");
  EXPECT_FALSE(meeting_system_audio_text(255));
}

TEST(AudioMeetingCapture, TheRefresherMirrorsTheRecordingAndStopsItOnARecorderError) {
  auto daemon = vx::test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  Watched w;
  MeetingCaptureMemory memory;
  EXPECT_EQ(refresh_meeting_capture(w.shared, w.events, memory), CapturePass::idle);
  {
    auto main = w.runtime->main.lock();
    (*main)->settings.meetingConsentAcknowledged = true;
    (*main)->settings.termsAcceptedVersion = 1;
    (*main)->settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    (*main)->settings.setupProfile = store::SetupProfile::Balanced;
  }
  auto started = meetings::start_meeting_recording(make_recording_host(w.shared, w.events), "", "both");
  ASSERT_TRUE(started) << started.error();
  const int before = w.published;
  int tab_shown = 0;
  const std::function<void()> show_tab = [&] { ++tab_shown; };
  EXPECT_EQ(refresh_meeting_capture(w.shared, w.events, memory, show_tab), CapturePass::published);
  EXPECT_EQ(w.published, before + 1);
  // A changed system-audio status brings the tab up once; the same status again does not.
  {
    auto slot = w.runtime->active_recording.lock();
    auto texts = (**slot)->handle.status->texts.lock();
    ASSERT_TRUE(texts);
    (*texts)->system_audio = 1;
  }
  EXPECT_EQ(refresh_meeting_capture(w.shared, w.events, memory, show_tab), CapturePass::published);
  EXPECT_EQ(refresh_meeting_capture(w.shared, w.events, memory, show_tab), CapturePass::published);
  EXPECT_EQ(tab_shown, 1);
  EXPECT_EQ(memory.system_audio_code, 1);
  {
    auto main = w.runtime->main.lock();
    EXPECT_TRUE((*main)->meetingLevels.has_value());  // both sources share their levels
  }

  // A recorder error ends the recording at the next pass, without transcription.
  {
    auto slot = w.runtime->active_recording.lock();
    audio::record_first_error(*(**slot)->handle.first_error, "Cannot write meeting audio x: disk full");
  }
  EXPECT_EQ(refresh_meeting_capture(w.shared, w.events, memory), CapturePass::stopped);
  EXPECT_FALSE(*w.runtime->active_recording.lock().value());
  auto main = w.runtime->main.lock();
  EXPECT_FALSE((*main)->meetingRecording);
}

// The loop rests while nothing records (holding only the wake signal, never the Runtime), a
// recording's install wakes it at once rather than at the end of its rest, and the Runtime's end
// lets it go.
TEST(AudioMeetingCapture, TheLoopRestsUntilARecordingIsInstalledAndEndsWithTheRuntime) {
  auto daemon = vx::test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  std::weak_ptr<meetings::WakeSignal> signal;
  {
    Watched w;
    signal = w.runtime->recording_installed;
    {
      auto main = w.runtime->main.lock();
      (*main)->settings.meetingConsentAcknowledged = true;
      (*main)->settings.termsAcceptedVersion = 1;
      (*main)->settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
      (*main)->settings.setupProfile = store::SetupProfile::Balanced;
    }
    ASSERT_TRUE(watch_meeting_capture(w.events, w.shared));
    // Resting: the task holds the signal and nothing else of the Runtime.
    ASSERT_TRUE(vx::test::wait_until([&] { return signal.use_count() == 2; }, 5s));
    EXPECT_EQ(w.shared.use_count(), 2);  // the test's two handles

    const int before = w.published;
    auto started = meetings::start_meeting_recording(make_recording_host(w.shared, w.events), "", "both");
    ASSERT_TRUE(started) << started.error();
    const auto installed = std::chrono::steady_clock::now();
    ASSERT_TRUE(vx::test::wait_until([&] { return w.published > before + 1; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - installed, kMeetingCaptureIdleRest / 10);

    // Nothing played into the sources, so the stop reports that no audio came; the slot is empty
    // either way.
    (void)meetings::stop_meeting_recording(make_recording_host(w.shared, w.events), false);
    ASSERT_FALSE(*w.runtime->active_recording.lock().value());
    EXPECT_TRUE(vx::test::wait_until([&] { return signal.use_count() == 2; }, 5s)) << "it rests again";
  }
  EXPECT_TRUE(vx::test::wait_until([&] { return signal.expired(); }, 5s));
}

}  // namespace
}  // namespace vx::app
