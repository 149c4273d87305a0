#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "meetings/command_records.hpp"
#include "meetings/library.hpp"
#include "meetings/library_state.hpp"
#include "meetings/record.hpp"

// The short commands that list, open, edit, cancel and delete stored meetings and work with their
// speaker labels. Each holds the data-store lock for its whole read-modify-write, takes the
// operation registry only inside it, and publishes the state only after releasing it; a refusal
// changes nothing.
namespace vx::commands {

inline constexpr std::string_view kStopBeforeCancelling = "Stop the recording before cancelling its processing.";
inline constexpr std::string_view kStopBeforeDeleting = "Stop this recording before deleting it.";
inline constexpr std::string_view kStillStopping =
    "The meeting is still stopping. Delete it again after the operation finishes.";
inline constexpr std::string_view kCannotRemoveAudio = "Cannot remove owned meeting audio: ";
inline constexpr std::string_view kBusyBeforeEditing = "Finish or cancel the current meeting operation before editing.";
inline constexpr std::string_view kBusyBeforeLabels = "Finish or cancel the current meeting operation first.";
inline constexpr std::string_view kSpeakerNameInvalid =
    "Speaker names must be 1–48 bytes without colons, brackets or control characters.";
inline constexpr std::string_view kNoSpeakerLabels = "This transcript has no speaker labels.";
inline constexpr std::string_view kNoSavedLabels = "This meeting has no saved speaker labels. Transcribe it again first.";
inline constexpr std::string_view kCannotReadRecognitionText = "Cannot read saved recognition text.";
inline constexpr std::string_view kTwoVoicesNeeded = "Speaker labels need at least two detected voices.";
inline constexpr std::string_view kLabelsReplaceEdits =
    "Changing speaker labels rebuilds the transcript and replaces your edits.";
inline constexpr std::size_t kMaxSpeakerNameBytes = 48;

// What the bodies reach of the application besides the library.
struct MeetingLibraryHost {
  std::shared_ptr<meetings::MeetingLibrary> library;
  // The id of the meeting being recorded, from a fresh state snapshot; its failure is the command's.
  std::function<Result<std::optional<std::string>>()> active_meeting_id;
  std::function<void()> publish;
  // Shows the text as the state's error and publishes.
  std::function<void(std::string error)> publish_error;
  // The record files the listing skipped last time, so that each new set is shown once.
  std::shared_ptr<Guarded<std::vector<meetings::SkippedMeetingFile>>> shown_skipped =
      std::make_shared<Guarded<std::vector<meetings::SkippedMeetingFile>>>(std::string(store::kOperationInterrupted));
};

// The library's summaries, newest first. Record files that could not be read are written to the
// standard error stream and, when they differ from the last listing's, shown as the state's error.
[[nodiscard]] Result<std::vector<meetings::MeetingSummary>> list_meetings(const MeetingLibraryHost& host);
[[nodiscard]] Result<meetings::MeetingDetail> get_meeting(const MeetingLibraryHost& host, std::string_view id);
// Stops the meeting's running operation and stores "cancelled"; the meeting being recorded is refused.
[[nodiscard]] Result<> cancel_meeting(const MeetingLibraryHost& host, std::string_view id);
// Removes the meeting's audio, its transcript history and, last, its record.
[[nodiscard]] Result<> delete_meeting(const MeetingLibraryHost& host, std::string_view id);
// The edited title and texts; an absent cleaned transcript keeps the stored one.
[[nodiscard]] Result<meetings::MeetingDetail> save_meeting(const MeetingLibraryHost& host, std::string_view id,
                                                           std::string_view title, std::string_view transcript,
                                                           std::string_view notes,
                                                           const std::optional<std::string>& cleaned_transcript);
// Every line labelled exactly `from` relabelled with the trimmed `to`, in both transcripts.
[[nodiscard]] Result<meetings::MeetingDetail> rename_meeting_speaker(const MeetingLibraryHost& host,
                                                                     std::string_view id, std::string_view from,
                                                                     std::string_view to);
// Each label of the transcript once, in order of first appearance, with its number of lines.
[[nodiscard]] Result<std::vector<meetings::SpeakerPassages>> meeting_speakers(const MeetingLibraryHost& host,
                                                                              std::string_view id);
// The transcript rebuilt from the saved recognition with speaker labels on or off; an edited or
// cleaned transcript needs `confirmed`.
[[nodiscard]] Result<meetings::MeetingDetail> set_meeting_speaker_labels(const MeetingLibraryHost& host,
                                                                         std::string_view id, bool enabled,
                                                                         bool confirmed);

// The trimmed name, or the speaker-name refusal.
[[nodiscard]] Result<std::string> checked_speaker_name(std::string_view name);

// The eight rows over the host; none without one.
std::vector<Row> meeting_library_rows(std::shared_ptr<const MeetingLibraryHost> host);

}  // namespace vx::commands
