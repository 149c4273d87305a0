/*
 * Settles the record of a stopped recording and, on request, starts its transcription.
 * finish_meeting_recording copies the collected warnings and issues and picks a path by the
 * recorder's outcome: finalize_recorded_meeting writes a ready record, finish_failed_recording
 * saves what audio there is or marks the meeting failed. The duration read from the mixed file
 * decides between them. The state is published after that, then the transcription is prepared, and
 * the recording's operation token is released last.
 */
#include "meetings/finish.hpp"

#include <cmath>
#include <exception>

#include "common/task_pool.hpp"
#include "meetings/operations.hpp"
#include "meetings/transcription.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

// The mixed file's duration; an unreadable file counts as no audio.
double mixed_duration(MeetingLibrary& library, std::string_view id) {
  auto paths = meeting_audio_paths(library.store, id);
  if (!paths) return 0;
  auto duration = saved_audio_duration(paths->mixed);
  return duration ? *duration : 0;
}

// The finiteness test is there for infinity, which a comparison with zero alone would let through;
// NaN fails too.
bool positive(double seconds) { return std::isfinite(seconds) && seconds > 0; }

std::vector<AudioOutage> to_outages(const std::vector<audio::OutageEntry>& entries) {
  std::vector<AudioOutage> out;
  for (const auto& entry : entries) out.push_back({entry.source, entry.start_seconds, entry.end_seconds, entry.reason});
  return out;
}

// Step 5 of a recording stopped by command: the transcription is prepared here and runs as a pool
// task nobody awaits; its outcome reaches the pages through the published state.
Result<MeetingDetail> start_transcription_afterwards(RecordingHost& host, MeetingDetail finished) {
  MeetingLibrary& library = host.library();
  const std::string id = finished.summary.id;
  const TranscriptionServices services = host.transcription_services();
  auto prepared = prepare_meeting_transcription(services, id, std::nullopt);
  if (!prepared) {
    // An operation the user began in the meantime owns the record: marking it failed would
    // overwrite that operation's state with a failure that did not happen.
    if (prepared.error() == kActiveOperation || prepared.error() == kOperationStillStopping) {
      auto current = load_meeting_locked(library, id);
      // When the record cannot be read, the detail from finalizing is returned instead, so the
      // refusal itself does not surface as an error here.
      return current ? std::move(*current) : std::move(finished);
    }
    // Any other refusal is stored in the record. If that succeeds, the caller receives a
    // successful result whose detail carries the failure.
    Result<MeetingDetail> marked = mark_meeting_failed(library, id, prepared.error());
    host.publish();
    return marked;
  }
  auto job = std::make_shared<TranscriptionJob>(std::move(*prepared));
  // Copied before the task moves the job's contents away: the error handlers still need the token
  // to end this operation.
  const CancelToken token = job->token;
  // Loaded before the task is submitted, so the returned detail cannot already contain the
  // transcription's outcome.
  auto detail = load_meeting_locked(library, id);
  if (!detail) {
    // The job ends here; its registration must not keep the meeting busy.
    (void)finish_meeting_operation(library, id, token, fail(detail.error()), OperationKind::transcript);
    host.publish();
    return detail;
  }
  // Publishing before the submission lets the pages learn of the started transcription ahead of
  // anything the task publishes.
  host.publish();
  auto submitted = task_pool().submit("meeting transcription " + id, [job, services, token](std::stop_token) {
    // Copied for the handler below, because the job is moved from by the time an exception is
    // caught.
    const std::string id = job->meeting_id;
    try {
      (void)run_meeting_transcription(std::move(*job));
    } catch (const std::exception& error) {
      (void)finish_meeting_operation(services.library, id, token, fail(std::string(error.what())),
                                     OperationKind::transcript);
      services.publish_state();
    }
  });
  // A refused submission means nobody will run the job, so the operation has to be ended here with
  // the pool's error.
  if (!submitted) {
    auto recorded = finish_meeting_operation(library, id, token, fail(submitted.error()), OperationKind::transcript);
    host.publish();
    return recorded;
  }
  return detail;
}

}  // namespace

// Loads, changes and saves the record under one lock. The checks come before the first change, and
// a failure on the way returns without saving, so the stored record stays as it was.
Result<MeetingDetail> finalize_recorded_meeting(MeetingLibrary& library, std::string_view id, double duration,
                                                std::vector<std::string> warnings,
                                                const std::optional<std::vector<audio::IssueRecord>>& issues) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  const std::string& stored = record.detail.summary.status;
  // A meeting that is already ready or failed is refused, so finishing twice cannot overwrite the
  // first result.
  if (stored != status::kFinalizing && stored != status::kRecording) return fail(std::string(kNoLongerRecording));
  // The passed duration serves only as an early check; the value stored is read from the file
  // below.
  if (!positive(duration)) return fail(std::string(kRecordingHasNoAudio));
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(library.store, id));
  VX_ASSIGN_OR_RETURN(const double saved, saved_audio_duration(paths.mixed));
  // Written as a negation so that NaN is refused as well.
  if (!(saved > 0)) return fail(std::string(kRecordingHasNoAudio));

  // The file is what counts, not the recorder's figure.
  record.detail.summary.duration_seconds = saved;
  record.detail.summary.status = std::string(status::kReady);
  record.detail.summary.has_audio = true;
  // Has to precede the move of the warnings into the record further down.
  std::vector<AudioOutage> legacy = legacy_outages_from_warnings(warnings, saved);
  if (issues) {
    // With issues at hand, they supply the outages and the missing seconds. The outages read from
    // warnings only add the entries that the filter lets through, and these do not raise the
    // missing seconds.
    const audio::CaptureIssueSummary summary = audio::summarize_capture_issues(*issues, saved);
    std::vector<AudioOutage> outages = to_outages(summary.outages);
    for (AudioOutage& outage : audio::filter_recording_warnings(legacy)) outages.push_back(std::move(outage));
    record.detail.audio_outages = std::move(outages);
    record.detail.missing_seconds = summary.missing_seconds;
  } else {
    double missing = 0;
    for (const AudioOutage& outage : legacy) missing += outage.end_seconds - outage.start_seconds;
    // Overlapping outages are counted twice in the sum, so it is capped at the recording's length:
    // 0 to 40 and 20 to 60 in a 50-second file add up to 80 and are stored as 50.
    record.detail.missing_seconds = std::min(missing, saved);
    record.detail.audio_outages = std::move(legacy);
  }
  record.detail.recording_warnings = std::move(warnings);
  record.outages_recorded = true;
  // Removes an error left from earlier, since the record is now ready.
  record.detail.error.reset();
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

Result<MeetingDetail> finish_failed_recording(MeetingLibrary& library, std::string_view id, std::string_view failure,
                                              std::vector<std::string> warnings) {
  // Resolving the paths first returns their error to the caller; mixed_duration would turn it into
  // 0, and the meeting would be marked failed for having no audio.
  VX_RETURN_IF_ERROR(meeting_audio_paths(library.store, id));
  const double duration = mixed_duration(library, id);
  if (positive(duration)) {
    warnings.push_back(std::string(kStoppedEarlyPrefix) + stored_error_text(failure));
    // No issues are passed, so the outages and missing seconds come from the warnings alone.
    return finalize_recorded_meeting(library, id, duration, std::move(warnings), std::nullopt);
  }
  // Even when marking succeeds the function returns the failure, so the caller does not go on to
  // transcribe.
  VX_RETURN_IF_ERROR(mark_meeting_failed(library, id, failure));
  return fail(std::string(failure));
}

Result<MeetingDetail> finish_meeting_recording(StoppedRecording stopped, audio::RecorderOutcome outcome) {
  MeetingLibrary& library = stopped.host->library();
  // This error remains the result when either list cannot be locked.
  Result<MeetingDetail> result = fail(std::string(store::kOperationInterrupted));
  {
    // Both locks last until the end of this block and thus through finalizing; they are released
    // before the state is published.
    auto warnings = stopped.warnings->lock();
    auto issues = stopped.issues->lock();
    if (warnings && issues) {
      const std::vector<std::string> copied_warnings = **warnings;
      const std::vector<audio::IssueRecord> copied_issues = **issues;
      if (outcome) {
        // The recorder's report: the texts of its capture issues and the saved recording.
        result = finalize_recorded_meeting(library, stopped.meeting_id, mixed_duration(library, stopped.meeting_id),
                                           copied_warnings, copied_issues);
        // A refused finalization goes through the failure path, which tries to keep the audio once
        // more before it marks the meeting failed.
        if (!result) result = finish_failed_recording(library, stopped.meeting_id, result.error(), copied_warnings);
      } else if (auto paths = meeting_audio_paths(library.store, stopped.meeting_id); !paths) {
        result = fail(paths.error());
      } else {
        const double duration = mixed_duration(library, stopped.meeting_id);
        // The recorder failed, but there is audio and a list of issues: finalizing directly keeps
        // the outages those issues describe, which finish_failed_recording would not receive.
        if (positive(duration) && !copied_issues.empty()) {
          std::vector<std::string> warnings_early = copied_warnings;
          warnings_early.push_back(std::string(kStoppedEarlyPrefix) + stored_error_text(outcome.error()));
          result = finalize_recorded_meeting(library, stopped.meeting_id, duration, std::move(warnings_early),
                                             copied_issues);
        } else {
          result = finish_failed_recording(library, stopped.meeting_id, outcome.error(), copied_warnings);
        }
      }
    }
  }
  stopped.host->publish();
  if (result && stopped.transcribe_afterwards) result = start_transcription_afterwards(*stopped.host, std::move(*result));
  // Released on success and failure alike, and only after the transcription has been prepared or
  // refused.
  stopped.operation.reset();
  return result;
}

}  // namespace vx::meetings
