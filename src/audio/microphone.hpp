#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/post_roll.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "platform/audio.hpp"

// Microphone capture: the input device (or a test WAV file) turned into mono float chunks with
// timestamps in a bounded queue, with the post-roll after a stop, overflow accounting and the
// capture clock that places the start cue.
namespace vx::audio {

using CaptureInstant = std::chrono::steady_clock::time_point;
// A span of time from a capture's start instant.
using CaptureDuration = std::chrono::nanoseconds;

inline constexpr std::size_t kCaptureQueueCapacity = 4096;
inline constexpr auto kMicrophoneReadyLimit = std::chrono::seconds(8);
// The owner thread ends a post-roll this long after the stop instant at the latest.
inline constexpr auto kPostRollWallLimit = std::chrono::milliseconds(600);
// The start cue is muted for this long from the position it is heard at.
inline constexpr std::uint64_t kCueMuteMs = 155;

inline constexpr std::string_view kCaptureFailedText =
    "Microphone capture failed or its audio queue overflowed; this recording is incomplete.";
inline constexpr std::string_view kReceiverTakenText = "Audio receiver was already taken.";
inline constexpr const char* kTestAudioVariable = "VOXTANE_TEST_AUDIO";

// One piece of captured audio, mono, each sample in [-1, 1].
struct CaptureChunk {
  std::vector<float> samples;
  CaptureDuration timestamp{0};       // from the capture's start to the chunk's first sample
  std::uint64_t dropped_samples = 0;  // lost just before this chunk because the queue was full
  std::uint32_t sample_rate = 0;
  float level = 0.0f;                 // RMS of samples
  bool gap = false;                   // dropped_samples != 0
};
struct CaptureEnd {};  // nothing follows
struct CaptureError {  // `CaptureEnd` follows
  std::string message;
};
using CaptureItem = std::variant<CaptureChunk, CaptureEnd, CaptureError>;

namespace detail {
struct CaptureQueueCore;
}

enum class SendOutcome { accepted, full, disconnected };

// A sending end of a capture queue; copies count as further senders.
class CaptureSender {
 public:
  CaptureSender(const CaptureSender& other);
  CaptureSender& operator=(const CaptureSender&) = delete;
  CaptureSender(CaptureSender&& other) noexcept;
  ~CaptureSender();

  // Offers an item without waiting.
  SendOutcome try_send(CaptureItem item);
  // Waits for room; false when the receiving end is gone (the item is lost).
  bool send(CaptureItem item);

 private:
  friend std::pair<CaptureSender, class CaptureReceiver> make_capture_queue(std::size_t capacity);
  explicit CaptureSender(std::shared_ptr<detail::CaptureQueueCore> core);
  std::shared_ptr<detail::CaptureQueueCore> core_;
};

// The one receiving end; dropping it makes every later send fail.
class CaptureReceiver {
 public:
  enum class Status { item, timeout, disconnected };
  struct Received {
    Status status = Status::timeout;
    std::optional<CaptureItem> item;
  };

  CaptureReceiver(CaptureReceiver&& other) noexcept;
  CaptureReceiver& operator=(CaptureReceiver&& other) noexcept;
  CaptureReceiver(const CaptureReceiver&) = delete;
  CaptureReceiver& operator=(const CaptureReceiver&) = delete;
  ~CaptureReceiver();

  // The next item, or timeout, or disconnected once the queue is empty and every sender is gone.
  Received receive_for(std::chrono::milliseconds timeout);

 private:
  friend std::pair<CaptureSender, CaptureReceiver> make_capture_queue(std::size_t capacity);
  explicit CaptureReceiver(std::shared_ptr<detail::CaptureQueueCore> core);
  void close();
  std::shared_ptr<detail::CaptureQueueCore> core_;
};

// A bounded first-in first-out queue with all its slots allocated at once.
std::pair<CaptureSender, CaptureReceiver> make_capture_queue(std::size_t capacity = kCaptureQueueCapacity);

// Where the capture was at its most recent chunk.
struct CaptureAnchor {
  CaptureDuration time{0};           // the chunk's first sample
  std::uint64_t samples_before = 0;  // samples processed before that chunk
  std::uint32_t rate = 0;
};

// Maps instants to sample positions; shared by the capture, the cue tone and the recognizer.
struct CaptureClock {
  bool cue_marked = false;
  std::uint64_t cue_start_sample = 0;
  std::uint64_t cue_end_sample = 0;
  std::optional<CaptureAnchor> anchor;
  std::uint64_t consumed_samples = 0;  // advanced by the recognizer before each block it feeds
  std::uint64_t cue_muted_samples = 0;
};

// Why a post-roll ended, as stored in CaptureState::post_roll_reason.
enum PostRollCode : std::uint32_t {
  kPostRollNone = 0,
  kPostRollQuiet = 1,
  kPostRollMaximum = 2,
  kPostRollWallTimeout = 3,
  kPostRollCancelled = 4,
  kPostRollCaptureError = 5,
};

// Error codes of a capture; the first non-zero code stays.
enum CaptureErrorCode : std::uint32_t {
  kCaptureHealthy = 0,
  kCaptureStreamError = 1,
  kCaptureQueueFull = 2,
  kCaptureReceiverGone = 3,
};

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

struct CaptureState {
  std::atomic<bool> abort = false;             // end at once, no post-roll
  std::atomic<std::uint64_t> stop_slot = 0;    // 0, or 1 + nanoseconds from start to the stop instant
  std::atomic<std::uint64_t> post_roll_samples = 0;
  std::atomic<std::uint64_t> post_roll_wall_ms = 0;
  Guarded<CaptureClock> clock{kPoisonedLockText};
  std::atomic<std::uint32_t> sample_rate = 0;
  std::atomic<std::uint32_t> post_roll_reason = kPostRollNone;
  std::atomic<bool> post_roll_done = false;    // the data callback ignores audio from now on
  // Wakes the owner thread's wait for the stop, the abort or an error.
  std::mutex owner_mutex;
  std::condition_variable owner_wake;
};

// Wakes a capture's owner thread after its stop, abort or error was set.
void wake_capture_owner(CaptureState& state);

// The overflow gap still pending when a meeting capture closed.
struct TrailingGap {
  CaptureDuration gap_start{0};
  CaptureDuration gap_end{0};
  std::uint64_t dropped_samples = 0;
  std::uint32_t sample_rate = 0;
};

struct CaptureMetadata {
  std::optional<std::uint64_t> cue_start;
  std::optional<std::uint64_t> cue_end;
  std::string post_roll_reason;  // "quiet" … "capture_error", else "not_stopped"
  std::uint64_t post_roll_samples = 0;
  double post_roll_ms = 0.0;
  std::uint64_t post_roll_wall_ms = 0;
  std::uint64_t cue_muted_samples = 0;
  std::uint32_t sample_rate = 0;
};

// The diagnostics snapshot of a capture (takes the clock's lock; a poisoned one gives no cue data).
CaptureMetadata capture_metadata(CaptureState& state);

// The sample position of instant `t` on the anchor's timeline, saturating at both ends.
std::uint64_t sample_position_at(const CaptureAnchor& anchor, CaptureDuration t);

// Records the start cue as heard from instant `t` for 155 ms; false without an anchor, when a cue
// is already marked, or when that position was already consumed.
bool mark_cue(CaptureClock& clock, CaptureDuration t);

// Records the stop instant unless one is recorded; the earlier recording wins.
void record_stop_instant(CaptureState& state, CaptureInstant start, CaptureInstant now);

// One diagnostics line for a capture: empty model, the capture number as session, the
// milliseconds since `start`.
void record_microphone_event(std::string_view event, std::uint64_t capture_number, CaptureInstant start,
                             std::uint64_t value = 0);

// What the capture's threads share with its handle.
struct CaptureLinks {
  CaptureInstant start;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<CaptureState> state;
  std::shared_ptr<std::atomic<float>> level;
  std::shared_ptr<Guarded<std::optional<TrailingGap>>> trailing_gap;
  std::shared_ptr<std::atomic<std::uint32_t>> error;
  bool meeting_capture = false;
};

// The data callback's context: down-mix, timestamps, post-roll, level and the queue offer. Runs on
// one thread at a time and never waits (the clock lock is only tried).
class CaptureChunkProcessor {
 public:
  CaptureChunkProcessor(CaptureLinks links, CaptureSender sender, std::uint32_t rate);
  CaptureChunkProcessor(const CaptureChunkProcessor&) = delete;
  CaptureChunkProcessor& operator=(const CaptureChunkProcessor&) = delete;

  // One delivery of interleaved device samples.
  void deliver(std::span<const std::byte> interleaved, platform::AudioSampleType type, std::uint16_t channels,
               const platform::CaptureTiming& timing);
  // One mono chunk: `elapsed` since the capture's start on entry to the callback, the device's
  // latency for it, and its offset on the device clock.
  void process(std::vector<float> samples, CaptureDuration elapsed, CaptureDuration latency, CaptureDuration offset);
  // The context closes: a pending overflow gap becomes the capture's trailing gap.
  void close();

 private:
  void set_error(std::uint32_t code);

  CaptureLinks links_;
  CaptureSender sender_;
  std::uint32_t rate_;
  PostRollDetector detector_;
  std::optional<CaptureDuration> origin_;
  std::optional<CaptureInstant> first_capture_;
  std::uint64_t frames_delivered_ = 0;
  std::uint64_t processed_ = 0;  // samples fed to the detector
  std::optional<TrailingGap> pending_gap_;
  bool closed_ = false;
};

// An open microphone. Dropping it releases the capture: abort, stop, the receiving end dropped,
// the owner thread left to finish on its own.
class MicrophoneCapture {
 public:
  MicrophoneCapture(MicrophoneCapture&& other) noexcept = default;
  MicrophoneCapture& operator=(MicrophoneCapture&& other) noexcept;
  MicrophoneCapture(const MicrophoneCapture&) = delete;
  MicrophoneCapture& operator=(const MicrophoneCapture&) = delete;
  ~MicrophoneCapture();

  // The receiving end of the queue, once; "Audio receiver was already taken." afterwards.
  [[nodiscard]] Result<CaptureReceiver> take_receiver();

  CaptureInstant start() const { return links_.start; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return links_.stop; }
  const std::shared_ptr<CaptureState>& state() const { return links_.state; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& error_code() const { return links_.error; }
  float level() const { return links_.level->load(); }
  // The shared cell the capture keeps its current input level in.
  const std::shared_ptr<std::atomic<float>>& level_cell() const { return links_.level; }
  std::optional<TrailingGap> trailing_gap() const;
  std::uint64_t capture_number() const { return number_; }

  // Asks for the end after the post-roll.
  void stop() {
    links_.stop->store(true);
    if (links_.state) wake_capture_owner(*links_.state);
  }
  // Ends the capture at once (release_microphone); the handle is empty afterwards.
  void release();

 private:
  friend Result<MicrophoneCapture> open_microphone(const std::optional<std::string>&, CaptureInstant, bool,
                                                   std::shared_ptr<std::atomic<bool>>);
  MicrophoneCapture(CaptureLinks links, CaptureReceiver receiver, std::thread owner, std::uint64_t number);

  CaptureLinks links_;
  std::optional<CaptureReceiver> receiver_;
  std::thread owner_;
  std::uint64_t number_ = 0;
  bool released_ = false;
};

// Opens the microphone named `device_name` (empty or none: the default source), or the WAV file
// in VOXTANE_TEST_AUDIO, on its own "microphone-owner" thread; waits up to 8 seconds for it to
// be ready. Timestamps count from `start`. A meeting capture tolerates queue overflow (gaps) and
// waits for the previous meeting capture of its slot to close.
[[nodiscard]] Result<MicrophoneCapture> open_microphone(const std::optional<std::string>& device_name,
                                                        CaptureInstant start, bool meeting_capture,
                                                        std::shared_ptr<std::atomic<bool>> stop);

}  // namespace vx::audio
