#include "meetings/recording.hpp"

#include <thread>

#include "common/unicode.hpp"
#include "meetings/finish.hpp"
#include "models/resource_manager.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

Result<std::shared_ptr<void>> meeting_work_token() {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle token,
                      models::resource_manager().begin_tracked_operation(models::ActivityKind::Meeting));
  return std::shared_ptr<void>(std::make_shared<models::ActivityHandle>(std::move(token)));
}

// Waits for the recorder's outcome without a deadline, then finishes the meeting.
void finish_in_background(audio::MeetingRecorderHandle handle, StoppedRecording stopped) {
  std::thread([handle = std::move(handle), stopped = std::move(stopped)]() mutable {
    auto host = stopped.host;
    try {
      audio::RecorderOutcome outcome = audio::wait_meeting_recorder(handle);
      outcome = audio::join_meeting_recorder(handle, std::move(outcome));
      if (auto finished = finish_meeting_recording(std::move(stopped), std::move(outcome)); !finished) {
        host->publish_error(finished.error());
      }
    } catch (const std::exception& error) {
      host->publish_error(error.what());
    }
  }).detach();
}

}  // namespace

Result<std::string> meeting_source_changed_error(const store::Settings& settings, std::string_view requested) {
  VX_RETURN_IF_ERROR(store::validate_settings(settings));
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

Result<MeetingDetail> start_meeting_recording(const std::shared_ptr<RecordingHost>& host_ptr, std::string_view title,
                                              std::string_view requested, audio::SourceOpener opener,
                                              const RecordingScreenTab& tab) {
  RecordingHost& host = *host_ptr;
  VX_ASSIGN_OR_RETURN(std::shared_ptr<void> token, meeting_work_token());
  VX_ASSIGN_OR_RETURN(RecordingHost::DictationHold session, host.hold_dictation());
  std::optional<std::string> source;
  {
    VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
    if (!settings.meetingConsentAcknowledged) {
      return fail("MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.");
    }
    VX_ASSIGN_OR_RETURN(std::string saved, meeting_source_changed_error(settings, requested));
    VX_ASSIGN_OR_RETURN(source, parse_meeting_source(saved));
  }
  if (session.delivering) return fail("Wait for the current copy or delivery to finish before recording.");
  {
    VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
    if (auto terms = store::require_terms(settings); !terms) {
      session.held.reset();
      host.publish_error(terms.error());
      // The refusal is already published; a tab that cannot be shown adds nothing to it.
      if (tab.show_expanded) (void)tab.show_expanded();
      return fail(terms.error());
    }
  }
  {
    VX_ASSIGN_OR_RETURN(const bool busy, host.dictation_busy());
    if (busy) return fail("Finish dictation before recording a meeting.");
  }
  VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
  if (*slot) return fail(std::string(kMeetingAlreadyRecording));
  MeetingLibrary& library = host.library();
  cancel_automatic_title(*library.titles);

  VX_ASSIGN_OR_RETURN(MeetingDetail detail, create_recording_meeting(library, title, *source));
  const std::string id = detail.summary.id;
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(library.store, id));
  std::optional<std::string> microphone;
  {
    VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
    microphone = settings.microphone;
  }
  auto launched = [&]() -> Result<audio::MeetingRecorderHandle> {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<void> recorder_token, meeting_work_token());
    return audio::launch_meeting_recorder(paths.mixed, paths.microphone, paths.system, *source, microphone,
                                          std::move(recorder_token), std::move(opener));
  }();
  if (!launched) {
    // The files already written stay on disk; every attempt has a new id.
    (void)mark_meeting_failed(library, id, launched.error());
    return fail(launched.error());
  }

  *slot = std::make_shared<ActiveRecording>(ActiveRecording{id, std::move(*launched)});
  {
    VX_ASSIGN_OR_RETURN(auto operation, host.recording_operation().lock());
    *operation = std::move(token);
    VX_RETURN_IF_ERROR(host.show_recording(id));
  }
  { auto released = std::move(slot); }
  session.held.reset();
  // The recording runs whatever the tab does; a failed refresh is the command's error, published
  // state included.
  Result<> refreshed = tab.refresh_overlay ? tab.refresh_overlay() : Result<>{};
  host.publish();
  if (!refreshed) return fail(refreshed.error());
  return detail;
}

Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<RecordingHost>& host_ptr, bool transcribe_afterwards) {
  RecordingHost& host = *host_ptr;
  VX_ASSIGN_OR_RETURN(RecordingHost::DictationHold session, host.hold_dictation());
  VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
  if (!*slot) return fail(std::string(kNoMeetingRecording));
  // From here on the recorder finishes, whatever happens to the stop below.
  (*slot)->handle.stop->store(true);
  const std::string id = (*slot)->meeting_id;

  Result<MeetingDetail> finalizing = [&]() -> Result<MeetingDetail> {
    MeetingLibrary& library = host.library();
    VX_ASSIGN_OR_RETURN(auto store_guard, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
    if (record.detail.summary.status != status::kRecording) return fail(std::string(kNoLongerRecording));
    record.detail.summary.status = std::string(status::kFinalizing);
    VX_RETURN_IF_ERROR(save_meeting_record(library, record));
    return record.detail;
  }();

  // A refused stop still empties the slot: otherwise no meeting could start again and the
  // refresher would retry this stop five times a second.
  std::shared_ptr<ActiveRecording> active = std::exchange(*slot, nullptr);
  std::shared_ptr<void> operation;
  {
    VX_ASSIGN_OR_RETURN(auto held, host.recording_operation().lock());
    operation = std::exchange(*held, nullptr);
  }
  { auto released = std::move(slot); }
  StoppedRecording stopped{id, host_ptr, active->handle.status->warnings, active->handle.status->outages,
                           std::move(operation), transcribe_afterwards};
  host.clear_recording();
  session.held.reset();
  host.publish();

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
