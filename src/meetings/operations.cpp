/*
 * Moves a stored meeting into and out of its long-running jobs, keeping two things in step: the
 * status saved in the record and a registry that maps a meeting id to the running job's token.
 * Beginning a job saves the new status and then registers a token; finishing gives up that
 * registration and then saves either the notes or the failure. Cancelling sets the registered
 * token but leaves the entry for the job to remove. Changes to records are made under the
 * data-store lock, with the registry lock nested inside it. A separate polling wait holds neither
 * lock.
 */
#include "meetings/operations.hpp"

#include <thread>
#include <utility>

#include "common/unicode.hpp"
#include "meetings/library.hpp"
#include "meetings/recognition_result.hpp"
#include "meetings/titles.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

}  // namespace

Result<BegunOperation> begin_meeting_operation(MeetingLibrary& library, std::string_view id,
                                               std::string_view new_state) {
  // The title job gives way to every meeting operation; its slot is let go before the other locks.
  cancel_automatic_title(*library.titles);
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  MeetingDetail& d = record.detail;
  // This is a view into the status string that is overwritten further down, so it must not be read
  // after that assignment.
  const std::string_view stored = d.summary.status;

  // Import goes on with the record it has just created in this state.
  const bool continues_import = new_state == status::kImporting && stored == status::kImporting;
  // This comes before the active-state check, so a notes or title request on a meeting with
  // incomplete recognition gets this message even if a job is also running.
  if ((new_state == status::kProcessingNotes || new_state == status::kGeneratingTitle) &&
      recognition_stopped_early(d.recognition_completeness, d.recognition_warnings)) {
    return fail("Recognition is incomplete. Retry transcription before generating notes or a title.");
  }
  if (!continues_import && is_active_meeting_state(stored)) return fail(std::string(kActiveOperation));
  if (new_state == status::kImporting && stored == status::kCancelled) return fail("Media import cancelled.");

  // Held until the function returns, so the lookup and the later insertion act as one step and two
  // callers cannot both register a job for the same meeting.
  VX_ASSIGN_OR_RETURN(auto operations, library.operations.lock());
  // The stored state may already read "cancelled" while the cancelled job has yet to finish.
  if (operations->contains(d.summary.id)) return fail(std::string(kOperationStillStopping));
  CancelToken token;
  d.summary.status = std::string(new_state);
  d.error.reset();
  // Saved before the token is registered: if the save fails, no entry is left behind to block
  // later operations.
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  // The registry gets its own copy before the original is moved to the caller; cancelling goes
  // through this entry to reach the job.
  operations->emplace(d.summary.id, token);
  return BegunOperation{std::move(record), std::move(token)};
}

Result<FinishingOperation> take_meeting_operation(MeetingLibrary& library, std::string_view id,
                                                  const CancelToken& token) {
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  {
    VX_ASSIGN_OR_RETURN(auto operations, library.operations.lock());
    const auto entry = operations->find(std::string(id));
    // A job that finishes twice finds no entry, or the token of a newer job, and so cannot remove
    // a registration that is not its own.
    if (entry == operations->end() || entry->second != token) {
      return fail("The meeting operation is no longer current.");
    }
    // From here the meeting is free for a new operation, whatever this step ends with.
    operations->erase(entry);
  }
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  // The cancel has stored its own state already; a result that came in late is dropped.
  if (token.cancelled() || record.detail.summary.status == status::kCancelled) {
    return fail(std::string(kMeetingOperationCancelled));
  }
  // The lock travels with the record, so nobody else holding to the lock can change the meeting
  // between this load and the caller's save.
  return FinishingOperation{std::move(data_store), std::move(record)};
}

std::string record_operation_failure(MeetingLibrary& library, MeetingRecord& record, OperationKind kind,
                                     std::string_view failure) {
  MeetingDetail& d = record.detail;
  // A transcript job that fails with a transcript of only whitespace gives "failed"; with some
  // text already there, or for a notes job, the status is worked out from the record instead.
  const bool keeps_display_status = kind == OperationKind::notes || !is_blank(d.transcript);
  d.summary.status = keeps_display_status ? std::string(meeting_status_name(d)) : std::string(status::kFailed);
  d.error = stored_error_text(failure);
  if (auto saved = save_meeting_record(library, record); !saved) return std::move(saved).error();
  return std::string(failure);
}

Result<MeetingDetail> finish_meeting_operation(MeetingLibrary& library, std::string_view id, const CancelToken& token,
                                               OperationOutcome outcome, OperationKind kind) {
  VX_ASSIGN_OR_RETURN(FinishingOperation finishing, take_meeting_operation(library, id, token));
  MeetingRecord& record = finishing.record;
  // A bad result is turned into an error here, so it takes the same path as a failed job. An
  // outcome of two spaces, for example, becomes "The model returned no text." and the earlier
  // notes stay in place.
  if (outcome) {
    if (auto checked = store::check_text_field("Notes", *outcome); !checked) {
      outcome = std::unexpected(std::move(checked).error());
    } else if (is_blank(*outcome)) {
      outcome = fail("The model returned no text.");
    }
  }
  if (!outcome) return fail(record_operation_failure(library, record, kind, outcome.error()));

  MeetingDetail& d = record.detail;
  d.notes = std::move(*outcome);
  // Worked out after the notes are in place, because the status is derived from the record's
  // current content.
  d.summary.status = std::string(meeting_status_name(d));
  d.error.reset();
  VX_RETURN_IF_ERROR(save_meeting_record(library, record));
  return std::move(record.detail);
}

Result<> cancel_meeting_operation(MeetingLibrary& library, std::string_view id) {
  // The id is checked first because it is used for the registry lookup before any load could
  // reject it.
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  VX_ASSIGN_OR_RETURN(auto data_store, store::lock_data_store(library.store.data_store_lock()));
  {
    // Set before anything is read from disk, so that a running job stops even when its record
    // no longer loads.
    VX_ASSIGN_OR_RETURN(auto operations, library.operations.lock());
    // The entry stays registered, so a new operation is refused as still stopping until the job
    // reaches its finishing step.
    if (const auto entry = operations->find(std::string(id)); entry != operations->end()) entry->second.cancel();
  }
  VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
  MeetingDetail& d = record.detail;
  if (d.summary.status == status::kRecording || d.summary.status == status::kFinalizing) {
    return fail("Wait for the recording to finish saving before cancelling or deleting it.");
  }
  // Nothing is written here and the call succeeds, so an idle meeting keeps its status and any
  // earlier error.
  if (!is_active_meeting_state(d.summary.status)) return {};
  d.summary.status = std::string(status::kCancelled);
  d.error = "Operation cancelled. Saved audio and completed text were preserved.";
  return save_meeting_record(library, record);
}

Result<> wait_for_speech_model_release(const CancelToken& token, models::ResourceManager& resources,
                                       std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const auto start = std::chrono::steady_clock::now();
  while (true) {
    if (token.cancelled()) return fail(std::string(kMeetingOperationCancelled));
    if (!resources.speech_model_loaded()) return {};
    // Tested after the model check, so even a zero limit looks once. The wait can overrun by about
    // one poll: with a limit of 50 ms and a poll of 20 ms, checks fall near 0, 20, 40 and 60 ms,
    // and the last one gives up.
    if (std::chrono::steady_clock::now() - start >= limit) {
      return fail("The speech model is still loaded. Wait for idle release, then try again.");
    }
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace vx::meetings
