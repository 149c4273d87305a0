#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/library_state.hpp"
#include "meetings/record.hpp"
#include "models/resource_manager.hpp"

// Meeting operations: every long job on a stored meeting (transcription, import, clean-up, notes)
// begins, is cancelled and ends here, so that at most one runs on a meeting, the user can stop it
// at once and the stored `status` says what is happening.
//
// A job's life: begin_meeting_operation (state stored, token registered) → the job runs and polls
// its token → one finishing step removes the registration and stores the outcome. A cancel stores
// "cancelled" at once and sets the token; the job's finishing step then writes nothing.
//
// Locks, always in this order: the automatic-title slot (taken and released first), the data-store
// lock, the registry lock (taken inside the data-store lock and released before it). The state
// snapshot is published by the caller after every lock is released.
namespace vx::meetings {

inline constexpr std::string_view kMeetingOperationCancelled = "Meeting operation cancelled.";
// begin_meeting_operation's refusals while another operation holds the meeting.
inline constexpr std::string_view kActiveOperation = "This meeting already has an active operation.";
inline constexpr std::string_view kOperationStillStopping = "The previous meeting operation is still stopping.";

// A begun operation: the record as stored with its new state, and the job's token.
struct BegunOperation {
  MeetingRecord record;
  CancelToken token;
};

// What a finishing step records: a text outcome is always the generated notes; a failure is
// stored on the meeting according to the kind of the job.
enum class OperationKind { notes, transcript };
using OperationOutcome = Result<std::string>;

// A finishing step that has taken its registration: the meeting is free for a new operation, the
// data-store lock is still held and the record is loaded and not cancelled.
struct FinishingOperation {
  PoisonableLock::Guard data_store;
  MeetingRecord record;
};

// Cancels the automatic title, then under the data-store lock loads the meeting, checks that no
// operation runs on it (an "importing" begin on an "importing" record continues its import), stores
// `new_state` with `error` cleared and registers a fresh token. Refusals: "This meeting already has
// an active operation.", "The previous meeting operation is still stopping.", "Media import
// cancelled.", "Recognition is incomplete. Retry transcription before generating notes or a
// title." (for "processingNotes" and "generatingTitle"), the load's, the save's and the locks'.
[[nodiscard]] Result<BegunOperation> begin_meeting_operation(MeetingLibrary& library, std::string_view id,
                                                             std::string_view new_state);

// Ends the operation that `token` began and stores its outcome: notes are checked and saved with
// the display status; a failure keeps every text, sets `status` (the display status, or "failed"
// for a transcription failure on a meeting without transcript) and stores the failure's first
// 2,048 characters in `error`, and is returned in full. Writes nothing and answers "The meeting
// operation is no longer current." when `token` is not the registered one, or "Meeting operation
// cancelled." once the operation was cancelled, whatever the outcome.
[[nodiscard]] Result<MeetingDetail> finish_meeting_operation(MeetingLibrary& library, std::string_view id,
                                                             const CancelToken& token, OperationOutcome outcome,
                                                             OperationKind kind);

// The first steps every finishing step shares: the data-store lock, the registration check ("The
// meeting operation is no longer current.", nothing changed), its removal, the record's load and
// the cancellation check ("Meeting operation cancelled.", nothing written).
[[nodiscard]] Result<FinishingOperation> take_meeting_operation(MeetingLibrary& library, std::string_view id,
                                                                const CancelToken& token);
// The failure rule of the finishing steps, on a record taken with take_meeting_operation: only
// `status` and the stored `error` change and the record is saved. The text to answer with: the
// whole failure, or the save's error.
[[nodiscard]] std::string record_operation_failure(MeetingLibrary& library, MeetingRecord& record, OperationKind kind,
                                                   std::string_view failure);

// Sets the token of the meeting's registered operation (before anything is read from disk), then
// stores "cancelled" on a meeting in a running state. A meeting that is not running is left as it
// is; "recording" and "finalizing" are refused with "Wait for the recording to finish saving
// before cancelling or deleting it.".
[[nodiscard]] Result<> cancel_meeting_operation(MeetingLibrary& library, std::string_view id);

// Waits until no speech model is loaded, polling every `poll`: "Meeting operation cancelled." as
// soon as the token is set (checked before the first poll), "The speech model is still loaded.
// Wait for idle release, then try again." once `limit` has passed.
[[nodiscard]] Result<> wait_for_speech_model_release(const CancelToken& token,
                                                     models::ResourceManager& resources = models::resource_manager(),
                                                     std::chrono::milliseconds limit = std::chrono::seconds(10),
                                                     std::chrono::milliseconds poll = std::chrono::milliseconds(20));

}  // namespace vx::meetings
