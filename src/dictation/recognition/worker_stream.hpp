#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "audio/audio_backlog.hpp"
#include "common/result.hpp"
#include "dictation/recognition/protocol.hpp"
#include "dictation/recognition/worker_client.hpp"

// The stream kind of a `Worker` engine: a conversation with the recognition worker ("Begin", one
// "Audio" per piece, "Finish") that keeps every "Audio" frame it sent in a replay spool, so that one
// worker failure is repaired by replaying the stream into a fresh worker. After a second failure,
// or one without a spool, the stream keeps the text recognised so far, marked for review.
namespace vx::dictation {

inline constexpr std::string_view kSessionIdExhausted = "Recognition session ID exhausted.";
inline constexpr std::string_view kRetryExhaustedBeforeBegin = "Recognition retry exhausted before the stream began.";
inline constexpr std::string_view kCannotBeginStream = "Cannot begin recognition stream.";
inline constexpr std::string_view kWorkerUnavailable = "Recognition worker is unavailable.";
inline constexpr std::string_view kReviewRequiredWarning =
    "Recognition was interrupted. Available raw text is incomplete and requires review; unrecognized audio may remain.";
// Audio goes to the worker in pieces of at most this many samples.
inline constexpr std::size_t kWorkerAudioPieceSamples = 16'384;

// The "Audio" frames sent so far, to be replayed into a fresh worker.
struct ReplaySpool {
  audio::SpoolSegment file;
  std::uint64_t written = 0;
};

struct WorkerStream {
  WorkerStream(WorkerRecognizer& owner, RecognitionCancel cancel_flag, std::uint64_t session_id);
  WorkerStream(WorkerStream&& other) noexcept;
  WorkerStream& operator=(WorkerStream&&) = delete;
  WorkerStream(const WorkerStream&) = delete;
  WorkerStream& operator=(const WorkerStream&) = delete;
  // Closes the stream as close_recognition_stream does.
  ~WorkerStream();

  std::optional<ReplaySpool> spool;
  std::string text;  // of the last "Text" reply
  std::vector<std::string> warnings;
  std::optional<std::string> original_text;
  std::optional<float> committed_seconds;
  RecognitionClock::time_point started;
  RecognitionClock::time_point last_decode_record;
  WorkerRecognizer* recognizer;  // null once the stream has been released
  RecognitionCancel cancel;
  std::uint64_t session;
  bool retry_used = false;
  bool interrupted = false;  // set at review: audio is ignored from then on
  bool finished = false;
  bool first_result_recorded = false;
};

// Takes the next process-wide session id (1 first); "Recognition session ID exhausted." once the
// counter has reached the largest 64-bit value.
[[nodiscard]] Result<std::uint64_t> take_recognition_session_id();
// Sets the process-wide counter (tests of its end).
void set_recognition_session_counter(std::uint64_t next);

// One request of a stream under its 180-second deadline; "Recognition worker is unavailable."
// without a worker.
[[nodiscard]] Result<Response> send_worker_request(WorkerRecognizer& recognizer, std::uint64_t session,
                                                   const Operation& operation, RecognitionCancel cancel);

// The five stream operations for this kind.
[[nodiscard]] Result<WorkerStream> begin_worker_stream(WorkerRecognizer& recognizer, RecognitionCancel cancel);
[[nodiscard]] Result<> feed_worker_stream(WorkerStream& stream, std::span<const float> samples, std::uint32_t rate);
[[nodiscard]] Result<std::string> partial_worker_text(WorkerStream& stream);
[[nodiscard]] Result<RecognitionResult> finish_worker_stream(WorkerStream& stream);
// An unfinished stream closes its worker (the next begin starts a fresh one); no "Abort" is sent.
void close_worker_stream(WorkerStream& stream) noexcept;

// Replays the spool into a fresh worker, at most once per stream; false when that is not possible.
bool recover_recognition_stream(WorkerStream& stream);
// Records "review-required", ignores further audio, closes the worker and adds the review warning.
void mark_review_required(WorkerStream& stream);

}  // namespace vx::dictation
