#include "meetings/recording.hpp"

#include <thread>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "app/store.hpp"
#include "common/unicode.hpp"
#include "meetings/finish.hpp"
#include "models/resource_manager.hpp"

namespace vx::meetings {

namespace {

using app::DictationState;

Result<std::shared_ptr<void>> meeting_work_token() {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle token,
                      models::resource_manager().begin_tracked_operation(models::ActivityKind::Meeting));
  return std::shared_ptr<void>(std::make_shared<models::ActivityHandle>(std::move(token)));
}

bool dictation_busy(DictationState state) { return state != DictationState::Idle && state != DictationState::Error; }

// Waits for the recorder's outcome without a deadline, then finishes the meeting.
void finish_in_background(audio::MeetingRecorderHandle handle, StoppedRecording stopped) {
  std::thread([handle = std::move(handle), stopped = std::move(stopped)]() mutable {
    auto runtime = stopped.runtime;
    auto events = stopped.events;
    try {
      audio::RecorderOutcome outcome = audio::wait_meeting_recorder(handle);
      outcome = audio::join_meeting_recorder(handle, std::move(outcome));
      if (auto finished = finish_meeting_recording(std::move(stopped), std::move(outcome)); !finished) {
        app::publish_error(*runtime, *events, finished.error());
      }
    } catch (const std::exception& error) {
      app::publish_error(*runtime, *events, error.what());
    }
  }).detach();
}

}  // namespace

Result<std::string> meeting_source_changed_error(const app::Settings& settings, std::string_view requested) {
  VX_RETURN_IF_ERROR(app::validate_settings(settings));
  if (requested != settings.meetingSource) return fail("Meeting audio source changed. Review Record from before starting.");
  return settings.meetingSource;
}

Result<std::string> parse_meeting_source(std::string_view source) {
  if (!audio::meeting_source_from_text(source)) return fail("Choose a meeting audio source.");
  return std::string(source);
}

Result<MeetingDetail> create_recording_meeting(MeetingLibrary& library, std::string_view title,
                                               std::string_view source) {
  const bool blank = text::trim(title).empty();
  if (!audio::meeting_source_from_text(source)) return fail("Choose microphone, system audio, or both.");
  return create_meeting_record(library, blank ? std::string_view("Untitled meeting") : title, source,
                               status::kRecording, std::nullopt, !blank);
}

Result<MeetingDetail> start_meeting_recording(const std::shared_ptr<app::Runtime>& runtime_ptr,
                                              const std::shared_ptr<app::EventBus>& events, std::string_view title,
                                              std::string_view requested, audio::SourceOpener opener,
                                              const RecordingScreenTab& tab) {
  app::Runtime& runtime = *runtime_ptr;
  VX_ASSIGN_OR_RETURN(std::shared_ptr<void> token, meeting_work_token());
  VX_ASSIGN_OR_RETURN(auto session, app::lock_runtime(runtime.active_dictation));
  std::optional<std::string> source;
  {
    VX_ASSIGN_OR_RETURN(app::AppSnapshot snapshot, app::build_app_snapshot(runtime));
    const app::Settings& settings = snapshot.settings;
    if (!settings.meetingConsentAcknowledged) {
      return fail("MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.");
    }
    VX_ASSIGN_OR_RETURN(std::string saved, meeting_source_changed_error(settings, requested));
    VX_ASSIGN_OR_RETURN(source, parse_meeting_source(saved));
  }
  if (session->delivering || (session->session && session->session->delivering)) {
    return fail("Wait for the current copy or delivery to finish before recording.");
  }
  {
    VX_ASSIGN_OR_RETURN(app::AppSnapshot snapshot, app::build_app_snapshot(runtime));
    if (auto terms = app::require_terms(snapshot.settings); !terms) {
      { auto released = std::move(session); }
      app::publish_error(runtime, *events, terms.error());
      // The refusal is already published; a tab that cannot be shown adds nothing to it.
      if (tab.show_expanded) (void)tab.show_expanded();
      return fail(terms.error());
    }
  }
  {
    VX_ASSIGN_OR_RETURN(app::AppSnapshot snapshot, app::build_app_snapshot(runtime));
    if (dictation_busy(snapshot.state)) return fail("Finish dictation before recording a meeting.");
  }
  VX_ASSIGN_OR_RETURN(auto slot, app::lock_runtime(runtime.active_recording));
  if (*slot) return fail(std::string(kMeetingAlreadyRecording));
  app::cancel_automatic_title(*runtime.meetings().titles);

  VX_ASSIGN_OR_RETURN(MeetingDetail detail, create_recording_meeting(runtime.meetings(), title, *source));
  const std::string id = detail.summary.id;
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(runtime.store(), id));
  std::optional<std::string> microphone;
  {
    VX_ASSIGN_OR_RETURN(app::AppSnapshot snapshot, app::build_app_snapshot(runtime));
    microphone = snapshot.settings.microphone;
  }
  auto launched = [&]() -> Result<audio::MeetingRecorderHandle> {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<void> recorder_token, meeting_work_token());
    return audio::launch_meeting_recorder(paths.mixed, paths.microphone, paths.system, *source, microphone,
                                          std::move(recorder_token), std::move(opener));
  }();
  if (!launched) {
    // The files already written stay on disk; every attempt has a new id.
    (void)mark_meeting_failed(runtime.meetings(), id, launched.error());
    return fail(launched.error());
  }

  *slot = std::make_shared<ActiveRecording>(ActiveRecording{id, std::move(*launched)});
  {
    VX_ASSIGN_OR_RETURN(auto operation, app::lock_runtime(runtime.recording_operation));
    *operation = std::move(token);
    VX_ASSIGN_OR_RETURN(auto main, app::lock_runtime(runtime.main));
    main->meetingRecording = true;
    main->activeMeetingId = id;
    main->preModelText.reset();
    main->publicationStage.reset();
    main->guardReason.reset();
    main->cleanupStatus.reset();
    main->meetingSourceStatus.clear();
    main->meetingSystemAudio.reset();
    main->error.reset();
    main->tabVisible = true;
    main->tabExpanded = true;
    main->tabTemporary = false;
  }
  { auto released = std::move(slot); }
  { auto released = std::move(session); }
  // The recording runs whatever the tab does; a failed refresh is the command's error, published
  // state included.
  Result<> refreshed = tab.refresh_overlay ? tab.refresh_overlay() : Result<>{};
  app::publish_app_state(runtime, *events);
  if (!refreshed) return fail(refreshed.error());
  return detail;
}

Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<app::Runtime>& runtime_ptr,
                                             const std::shared_ptr<app::EventBus>& events, bool transcribe_afterwards) {
  app::Runtime& runtime = *runtime_ptr;
  VX_ASSIGN_OR_RETURN(auto session, app::lock_runtime(runtime.active_dictation));
  VX_ASSIGN_OR_RETURN(auto slot, app::lock_runtime(runtime.active_recording));
  if (!*slot) return fail(std::string(kNoMeetingRecording));
  // From here on the recorder finishes, whatever happens to the stop below.
  (*slot)->handle.stop->store(true);
  const std::string id = (*slot)->meeting_id;

  Result<MeetingDetail> finalizing = [&]() -> Result<MeetingDetail> {
    VX_ASSIGN_OR_RETURN(auto store_guard, app::lock_data_store(runtime.meetings().store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(runtime.meetings(), id));
    if (record.detail.summary.status != status::kRecording) return fail(std::string(kNoLongerRecording));
    record.detail.summary.status = std::string(status::kFinalizing);
    VX_RETURN_IF_ERROR(save_meeting_record(runtime.meetings(), record));
    return record.detail;
  }();

  // A refused stop still empties the slot: otherwise no meeting could start again and the
  // refresher would retry this stop five times a second.
  std::shared_ptr<ActiveRecording> active = std::exchange(*slot, nullptr);
  std::shared_ptr<void> operation;
  {
    VX_ASSIGN_OR_RETURN(auto held, app::lock_runtime(runtime.recording_operation));
    operation = std::exchange(*held, nullptr);
  }
  { auto released = std::move(slot); }
  StoppedRecording stopped{id,  runtime_ptr, events, active->handle.status->warnings, active->handle.status->outages,
                           std::move(operation), transcribe_afterwards};
  {
    auto main = app::lock_runtime(runtime.main);
    if (main) {
      (*main)->meetingRecording = false;
      (*main)->activeMeetingId.reset();
      (*main)->audioLevel = 0;
      (*main)->meetingLevels.reset();
      (*main)->meetingSourceStatus.clear();
      (*main)->meetingSystemAudio.reset();
    }
  }
  { auto released = std::move(session); }
  app::publish_app_state(runtime, *events);

  audio::MeetingRecorderHandle& handle = active->handle;
  if (auto outcome = audio::await_meeting_recorder(handle)) {
    audio::RecorderOutcome joined = audio::join_meeting_recorder(handle, std::move(*outcome));
    if (!finalizing) return finalizing;  // the files are final; the record is left to its other owner
    return finish_meeting_recording(std::move(stopped), std::move(joined));
  }
  if (!finalizing) {
    // Collect the recorder without finishing a record this stop does not own.
    std::thread([handle = std::move(handle), operation = std::move(stopped.operation)]() mutable {
      (void)audio::join_meeting_recorder(handle, audio::wait_meeting_recorder(handle));
    }).detach();
    return finalizing;
  }
  finish_in_background(std::move(handle), std::move(stopped));
  return finalizing;
}

}  // namespace vx::meetings
