/*
 * Mirrors a running meeting recording into the main state and publishes it. A background task
 * repeats refresh_meeting_capture: each pass copies a view of the recorder under the recording's
 * lock, releases it, and then writes the view under the main state's lock. The result of the pass
 * tells the task whether to go on polling or to rest until a recording is installed. Apart from
 * that loop, system_audio_status settles the system audio capability and its one-time default.
 */
#include "app/meeting_capture.hpp"

#include <algorithm>

#include "app/meeting_host.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"
#include "meetings/recording.hpp"

namespace vx::app {

namespace {

// What one pass takes from the recorder, held by value so that the recording's lock is released
// before the main state is locked or the recording is stopped.
struct RecordingView {
  std::string meeting_id;
  std::optional<std::string> first_error;
  float mix_level = 0;
  std::optional<MeetingLevels> levels;
  std::vector<std::string> status_texts;
  std::uint8_t system_audio_code = 255;
};

std::optional<RecordingView> view_recording(Runtime& runtime) {
  auto slot = runtime.active_recording.lock();
  // A start's reservation has no recorder to mirror yet.
  if (!slot || !**slot || (**slot)->starting) return std::nullopt;
  const meetings::ActiveRecording& active = ***slot;
  RecordingView view;
  view.meeting_id = active.meeting_id;
  view.first_error = audio::read_first_error(*active.handle.first_error);
  view.mix_level = active.handle.mix_level->load();
  if (active.handle.source_levels) {
    // Source levels are limited to 0 to 1, so 1.3 is passed on as 1; the mix level above is not
    // limited.
    view.levels = MeetingLevels{std::clamp(active.handle.source_levels->microphone.load(), 0.0f, 1.0f),
                                std::clamp(active.handle.source_levels->system.load(), 0.0f, 1.0f)};
  }
  // If this lock cannot be had, the view keeps its defaults: no texts and code 255.
  if (auto texts = active.handle.status->texts.lock()) {
    view.status_texts = audio::current_status_texts(**texts, std::chrono::steady_clock::now());
    view.system_audio_code = (*texts)->system_audio;
  }
  return view;
}

}  // namespace

// Codes other than 0, 1 and 2, with 255 among them, give no text, which clears the field in the
// main state when a pass stores it.
std::optional<std::string> meeting_system_audio_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "permission";
    case 1:
      return "lost";
    case 2:
      return "unsupported";
    default:
      return std::nullopt;
  }
}

CapturePass refresh_meeting_capture(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
                                    MeetingCaptureMemory& memory, const std::function<void()>& show_tab) {
  std::optional<RecordingView> view = view_recording(*runtime);
  if (!view) {
    // Forgetting the code lets the next recording open the tab even if it reports the same code as
    // the last one.
    memory.system_audio_code = 255;
    return CapturePass::idle;
  }
  if (view->first_error) {
    // An error in the recorder ends the recording. This pass holds no lock of its own while the
    // stop runs.
    if (auto stopped = meetings::stop_meeting_recording(make_recording_host(runtime, events), false); !stopped) {
      publish_error(*runtime, *events, stopped.error());
    }
    return CapturePass::stopped;
  }
  {
    auto main = runtime->main.lock();
    // The recording may have ended or been replaced since the view was taken; comparing the ids
    // keeps its levels out of another meeting.
    if (!main || !(*main)->meetingRecording || (*main)->activeMeetingId != view->meeting_id) {
      return CapturePass::skipped;
    }
    (*main)->audioLevel = view->mix_level;
    (*main)->meetingSourceStatus = std::move(view->status_texts);
    (*main)->meetingSystemAudio = meeting_system_audio_text(view->system_audio_code);
    (*main)->meetingLevels = view->levels;
  }
  // The tab tells the user that system audio was lost or is missing.
  if (view->system_audio_code != 255 && view->system_audio_code != memory.system_audio_code && show_tab) show_tab();
  // Remembered so that a lasting code opens the tab once: after 255, the codes 1, 1, 1 open it on
  // the first pass only, while 1, 255, 1 open it twice.
  memory.system_audio_code = view->system_audio_code;
  publish_app_state(*runtime, *events);
  return CapturePass::published;
}

Result<> watch_meeting_capture(std::shared_ptr<EventBus> events, std::weak_ptr<Runtime> weak,
                               std::function<void()> show_tab) {
  return task_pool().submit("meeting-capture refresher", [events = std::move(events), weak = std::move(weak),
                                                          show_tab = std::move(show_tab)](std::stop_token stop) {
    MeetingCaptureMemory memory;
    while (pause(stop, kMeetingCaptureRefresh)) {
      // The Runtime is held only for the length of a pass, so this task does not keep it alive and
      // ends once it is gone.
      std::shared_ptr<Runtime> runtime = weak.lock();
      if (!runtime) return;
      CapturePass pass = CapturePass::skipped;
      try {
        pass = refresh_meeting_capture(runtime, events, memory, show_tab);
      } catch (const std::exception&) {
        // A pass that fails is skipped; the next one tries again.
      }
      if (pass == CapturePass::idle) {
        // Nothing records, and only an installed recording (or the Runtime's end) can change
        // that: rest until then instead of looking five times a second.
        const std::shared_ptr<meetings::WakeSignal> installed = runtime->recording_installed;
        // The signal has its own shared pointer, so the Runtime can be let go before the rest;
        // holding it would keep it alive through the wait.
        runtime.reset();
        (void)installed->wait_for(stop, kMeetingCaptureIdleRest);
      }
    }
  });
}

std::string_view system_audio_status_label(PermissionState state) { return permission_state_text(state); }

Result<PermissionState> system_audio_status(Runtime& runtime, EventBus& events) {
  const PermissionState status = PermissionState::Ready;
  bool changed = false;
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
    const bool ready = status == PermissionState::Ready;
    changed = main->capabilities.systemAudio != ready || main->capabilities.systemAudioStatus != status;
    main->capabilities.systemAudio = ready;
    main->capabilities.systemAudioStatus = status;
  }
  if (status == PermissionState::Ready) {
    // From the snapshot to the stored copy nothing else may change the settings.
    VX_ASSIGN_OR_RETURN(auto command, lock_runtime(runtime.command_lock));
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(runtime));
    if (!snapshot.settings.systemAudioDefaultApplied && !snapshot.meetingRecording) {
      store::Settings settings = snapshot.settings;
      settings.systemAudioDefaultApplied = true;
      // Written before the main state changes: if this fails, the state keeps its old settings and
      // a later call tries again.
      VX_RETURN_IF_ERROR(runtime.write_settings(settings));
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
      main->settings = std::move(settings);
      changed = true;
    }
  }
  if (changed) publish_app_state(runtime, events);
  return status;
}

}  // namespace vx::app
