#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "audio/capture_supervision.hpp"
#include "audio/meeting_recorder.hpp"
#include "common/result.hpp"
#include "meetings/library.hpp"
#include "meetings/recording_host.hpp"
#include "store/settings.hpp"

// Starting and stopping a meeting recording: the ordered start checks, the record in "recording",
// the recorder with its three files, and the stop that hands the recorder's outcome to finishing.
namespace vx::meetings {

inline constexpr std::string_view kNoMeetingRecording = "No meeting is recording.";
inline constexpr std::string_view kMeetingAlreadyRecording = "A meeting is already recording.";

// What the active-recording slot holds while a meeting records.
struct ActiveRecording {
  std::string meeting_id;
  audio::MeetingRecorderHandle handle;
};

// The saved source setting when the settings are valid and `requested` equals it byte for byte.
[[nodiscard]] Result<std::string> meeting_source_changed_error(const store::Settings& settings,
                                                               std::string_view requested);
// "microphone", "system" or "both", else "Choose a meeting audio source.".
[[nodiscard]] Result<std::string> parse_meeting_source(std::string_view source);
// A new record in "recording"; an empty or blank title becomes "Untitled meeting".
[[nodiscard]] Result<MeetingDetail> create_recording_meeting(MeetingLibrary& library, std::string_view title,
                                                             std::string_view source);

// What a start asks of the screen tab, when the application has one.
struct RecordingScreenTab {
  // Shows the tab visible and expanded, so that a refusal is seen where the user started.
  std::function<Result<>()> show_expanded;
  // Makes the tab's window match the state.
  std::function<Result<>()> refresh_overlay;
};

// Runs the start checks, creates the meeting and its files, starts the recorder and marks the
// application state as recording. `opener` opens the capture sources.
[[nodiscard]] Result<MeetingDetail> start_meeting_recording(
    const std::shared_ptr<RecordingHost>& host, std::string_view title, std::string_view source,
    audio::SourceOpener opener = audio::open_meeting_capture_source, const RecordingScreenTab& tab = {});

// Stops the recording, stores "finalizing", clears the recording from the state and waits up to
// 15 s for the recorder to finish it (else finishing goes on in the background). A stop whose
// record cannot be moved to "finalizing" still clears the slot and collects the recorder.
[[nodiscard]] Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<RecordingHost>& host,
                                                           bool transcribe_afterwards);

}  // namespace vx::meetings
