#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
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
inline constexpr std::string_view kMeetingStillStarting = "The meeting is still starting. Try again in a moment.";
// How long a stop waits for a start in progress to settle.
inline constexpr auto kStartSettleLimit = std::chrono::seconds(20);

// Opened once, when a start has installed its recording or given up its reservation.
class StartSettlement {
 public:
  void settle();
  // False when the start had not settled by `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool settled_ = false;
};

// What the active-recording slot holds: a running recording, or, while a start creates the meeting
// and launches its recorder without holding any lock, that start's reservation (no meeting id and
// no recorder yet). Either way every other start is refused.
struct ActiveRecording {
  std::string meeting_id;
  audio::MeetingRecorderHandle handle;
  std::shared_ptr<StartSettlement> starting;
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

// Runs the start checks and reserves the recording slot under the active-dictation section and the
// slot's lock, then creates the meeting and its files and starts the recorder with no lock held, and
// takes the locks again in order to install the recording and mark the application state as
// recording (or to clear the reservation). `opener` opens the capture sources.
[[nodiscard]] Result<MeetingDetail> start_meeting_recording(
    const std::shared_ptr<RecordingHost>& host, std::string_view title, std::string_view source,
    audio::SourceOpener opener = audio::open_meeting_capture_source, const RecordingScreenTab& tab = {});

// Stops the recording, stores "finalizing", clears the recording from the state and waits up to
// 15 s for the recorder to finish it (else finishing goes on as a pool task, which gives up when the
// pool drains and leaves the "finalizing" meeting to the next start's recovery). A stop whose record
// cannot be moved to "finalizing" still clears the slot and collects the recorder. A start in
// progress is waited for, at most 20 s.
[[nodiscard]] Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<RecordingHost>& host,
                                                           bool transcribe_afterwards);

// A meeting records, or a start has reserved the slot: a dictation start refuses then as during a
// recording, and the quit stops it.
[[nodiscard]] Result<bool> meeting_recording_busy(RecordingHost& host);

}  // namespace vx::meetings
