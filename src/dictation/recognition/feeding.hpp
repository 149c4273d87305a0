#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_backlog.hpp"
#include "audio/microphone.hpp"
#include "common/guarded.hpp"
#include "dictation/engine.hpp"
#include "dictation/recognition/streams.hpp"

// The middle of a dictation job: the spooled audio read back record by record, the start cue
// muted, the audio fed to the stream, interim text every 650 ms, the stop after the configured
// silence or when the stream takes no more audio, and, once the capture has ended and the spool is
// drained, the capture diagnostics and the finish into the final result.
namespace vx::dictation {

inline constexpr double kMeterThreshold = 0.008;
inline constexpr std::chrono::milliseconds kInterimPeriod{650};
inline constexpr std::chrono::milliseconds kSpoolWait{20};
inline constexpr std::chrono::milliseconds kSpoolCycle{25};
inline constexpr double kPreviewResetStep = 0.05;
inline constexpr std::string_view kAudioBacklogUnavailable = "Audio backlog is unavailable.";

// Why a job failed and where: the value of its "dictation-failure" record.
enum class FailureStage : std::uint8_t {
  DeadEngine = 1,  // loading or starting a stream after the previous engine was found dead
  Admission = 2,
  Memory = 3,
  Load = 4,
  Stream = 5,      // the stream, the spool's opening, the feeding, interim text, the finish
  Spool = 6,       // the spooled audio could not be read
  TextStages = 7,
};
struct JobFailure {
  std::string message;
  FailureStage stage = FailureStage::Stream;
};
template <typename T>
using JobResult = std::expected<T, JobFailure>;

// The live preview's record that the interim text shares with it, and where its resets go.
struct LivePreviewLink {
  std::shared_ptr<LivePreviewRecord> record;
  EventChannel::Sender sink;
};

// The standard diagnostics line of "capture-completion" (`ms` the post-roll wait, `value` the
// post-roll frames) with the member "capture" holding the metadata.
std::string format_capture_completion_line(std::string_view model, std::uint32_t pid, std::uint64_t session,
                                           const audio::CaptureMetadata& metadata);
// Appends that line to the diagnostics log under its lock; nothing while the log is not set up.
void record_capture_completion(std::string_view model, std::uint32_t pid, std::uint64_t session,
                               const audio::CaptureMetadata& metadata);

// A diagnostics value: truncated toward zero, 0 for negative values and NaN, saturating at the
// largest 64-bit value.
std::uint64_t diagnostics_value(double value);

// Sends `Interim` when there is no live preview.
void send_interim_text(std::string text, const EventChannel::Sender& sink, std::uint64_t session);
// With a live preview: clears the preview's text (an empty `Preview`) when the recognition has
// moved on since its last reset, then sends `Interim`.
void send_interim_with_preview_reset(const LivePreviewLink& preview, std::optional<double> progress, std::string text,
                                     const EventChannel::Sender& sink, std::uint64_t session);

// What the feeding reads of the job.
struct FeedingJob {
  audio::BacklogWorker* backlog = nullptr;  // none: the backlog did not start
  const ActiveSession& session;
  std::string_view model_id;
  std::uint32_t auto_stop_seconds = 0;
  const EventChannel::Sender& events;
  const LivePreviewLink* preview = nullptr;
  const CaptureCompletionRecorder& record_capture_completion;
};

// Feeds the spool into `stream` and finishes it into the result. The stream is taken out of the
// optional for the finish; after a failure the caller closes a stream that is still there.
[[nodiscard]] JobResult<engines::RecognitionResult> feed_and_finish(const FeedingJob& job,
                                                                    std::optional<RecognitionStream>& stream);

}  // namespace vx::dictation
