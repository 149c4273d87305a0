#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/capture_supervision.hpp"
#include "audio/meeting_recorder.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "meetings/library.hpp"
#include "meetings/recording_host.hpp"

// Finishing a stopped recording: the meeting record becomes "ready" with the saved mix's duration,
// the recording warnings, the audio outages and the missing seconds, or "failed" without audio.
namespace vx::meetings {

inline constexpr std::string_view kNoLongerRecording = "This meeting is no longer recording.";
inline constexpr std::string_view kRecordingHasNoAudio = "The recording contains no audio.";
inline constexpr std::string_view kStoppedEarlyPrefix = "Recording stopped early: ";

// What the stop hands over; the operation token is released when finishing ends.
struct StoppedRecording {
  std::string meeting_id;
  std::shared_ptr<RecordingHost> host;
  std::shared_ptr<Guarded<std::vector<std::string>>> warnings;
  std::shared_ptr<Guarded<std::vector<audio::IssueRecord>>> issues;
  std::shared_ptr<void> operation;
  bool transcribe_afterwards = false;
};

// Turns the recorder's outcome into the finished meeting and publishes the state. With
// `transcribe_afterwards` a finished meeting's transcription is prepared and left running on the
// pool: the detail then reads "transcribing", or "failed" with a preparation's refusal (a refusal
// because the user began another operation meanwhile leaves the record to that operation).
[[nodiscard]] Result<MeetingDetail> finish_meeting_recording(StoppedRecording stopped, audio::RecorderOutcome outcome);

// Under the data-store lock: a record still "recording" or "finalizing" becomes "ready" with the
// saved mix's duration, `warnings` and the outages of `issues` (or of the warnings alone).
[[nodiscard]] Result<MeetingDetail> finalize_recorded_meeting(MeetingLibrary& library, std::string_view id,
                                                              double duration, std::vector<std::string> warnings,
                                                              const std::optional<std::vector<audio::IssueRecord>>& issues);

// A failed recording keeps its audio when the mix holds any ("Recording stopped early: "); else
// the meeting is marked failed and the failure text is the error.
[[nodiscard]] Result<MeetingDetail> finish_failed_recording(MeetingLibrary& library, std::string_view id,
                                                            std::string_view failure, std::vector<std::string> warnings);

}  // namespace vx::meetings
