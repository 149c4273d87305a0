#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/microphone.hpp"
#include "common/result.hpp"
#include "platform/audio.hpp"

// What a meeting records from: the microphone and what the computer plays (the monitor of the
// default output), both read through one polling interface with times on the recording's
// timeline. The system-audio side runs on its own "voxtane-loopback" thread; only one exists.
namespace vx::audio {

inline constexpr std::size_t kLoopbackQueueCapacity = 512;
inline constexpr std::size_t kLoopbackDrainLimit = 128;
inline constexpr auto kOutputCheckInterval = std::chrono::milliseconds(250);
inline constexpr auto kLoopbackReadyLimit = std::chrono::seconds(5);

inline constexpr std::string_view kSystemAudioCancelledText = "System audio startup was cancelled.";
inline constexpr std::string_view kSystemAudioStillClosingText =
    "The previous system audio capture is still closing. Retrying shortly.";
inline constexpr std::string_view kUnsupportedOutputFormatText =
    "The default output device uses an unsupported audio format.";

// Audio that a source had to discard.
struct LossSpan {
  CaptureDuration start{0};
  CaptureDuration end{0};
  CaptureDuration lost{0};  // saturating
  std::uint64_t count = 0;  // packets or chunks
  std::uint8_t kind = 1;    // 1: the recorder did not take packets fast enough
  bool operator==(const LossSpan&) const = default;
};

struct CaptureAudio {
  std::vector<float> samples;  // mono
  CaptureDuration start{0};    // of the first sample, since the recording start
  std::uint64_t dropped = 0;   // lost just before this chunk; always 0 for system audio
  std::uint32_t sample_rate = 0;
  bool discontinuity = false;  // does not follow on exactly from the previous chunk
};
struct CaptureFailed {};  // the microphone capture failed
struct CaptureStopped {   // the system-audio capture stopped on its own, by a failure
  CaptureDuration at{0};
};
struct CaptureClosed {};  // every later poll yields this again
using CaptureEvent = std::variant<CaptureAudio, LossSpan, CaptureFailed, CaptureStopped, CaptureClosed>;

// One source of a meeting recording. Dropping it stops it without waiting for its thread.
class MeetingCaptureSource {
 public:
  virtual ~MeetingCaptureSource() = default;
  // The next event or nothing; never waits.
  virtual std::optional<CaptureEvent> poll() = 0;
  // Asks the source to end; its remaining events and then Closed follow.
  virtual void stop() = 0;
};

// Why a running system-audio capture ended on its own.
enum class LoopbackEndKind : std::uint32_t { none = 0, failure = 1, output_changed = 2, output_unavailable = 3 };

// "system-output-changed", "system-output-unavailable", else "system-audio-error".
std::string_view loopback_end_event(LoopbackEndKind kind);

// The output's mix format as the capture receives it.
struct LoopbackFormat {
  std::uint16_t channels = 0;
  std::uint32_t block_align = 0;  // bytes per frame
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  bool is_integer = false;
};

// The format a stream delivers, checked: float 32/64, integer 8/16/24/32 bits, 1 to 64
// channels, 8,000 to 384,000 Hz, block align matching.
[[nodiscard]] Result<> check_loopback_format(const LoopbackFormat& format);
[[nodiscard]] Result<LoopbackFormat> loopback_format_of(const platform::AudioFormat& format);

// One packet mixed down to mono, each value in [-1, 1] (non-finite values count as 0).
[[nodiscard]] Result<std::vector<float>> convert_loopback_packet(const LoopbackFormat& format,
                                                                 std::span<const std::byte> data,
                                                                 std::uint64_t frames, bool silent);

// Places packets on the recording's timeline.
class LoopbackPacketClock {
 public:
  explicit LoopbackPacketClock(CaptureInstant recording_start) : start_(recording_start) {}
  struct Placed {
    CaptureDuration start{0};
    CaptureDuration duration{0};
    bool discontinuity = false;
  };
  // `captured`: when the device captured the first frame, if it says; without it the packet is
  // placed at now minus its duration, never before the previous packet's end, and marked.
  Placed place(std::uint64_t frames, std::uint32_t sample_rate, std::optional<CaptureInstant> captured,
               CaptureInstant now, bool device_discontinuity);

 private:
  CaptureInstant start_;
  CaptureDuration previous_end_{0};
  bool first_ = true;
};

// The bounded packet queue between the loopback thread and the recorder, with the overflow span
// the sender accumulates while the queue is full.
namespace detail {
struct LoopbackQueueCore;
}
struct LoopbackMessage {
  CaptureAudio audio;
  std::optional<LossSpan> overflow;  // discarded just before this packet
};
enum class LoopbackPush { sent, dropped_empty, overflowed, receiver_gone };

class LoopbackSender {
 public:
  explicit LoopbackSender(std::shared_ptr<detail::LoopbackQueueCore> core) : core_(std::move(core)) {}
  LoopbackSender(LoopbackSender&&) noexcept = default;
  LoopbackSender& operator=(LoopbackSender&&) noexcept = default;
  ~LoopbackSender();
  // Never waits.
  LoopbackPush push(CaptureAudio audio, CaptureDuration duration);

 private:
  std::shared_ptr<detail::LoopbackQueueCore> core_;
  std::optional<LossSpan> pending_;
};

class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(std::shared_ptr<detail::LoopbackQueueCore> core) : core_(std::move(core)) {}
  LoopbackReceiver(LoopbackReceiver&&) noexcept = default;
  LoopbackReceiver& operator=(LoopbackReceiver&&) noexcept = default;
  ~LoopbackReceiver();
  std::optional<LoopbackMessage> try_receive();
  // The overflow span not yet delivered with a packet, taken.
  std::optional<LossSpan> take_pending_loss();

 private:
  std::shared_ptr<detail::LoopbackQueueCore> core_;
};

std::pair<LoopbackSender, LoopbackReceiver> make_loopback_queue(std::size_t capacity = kLoopbackQueueCapacity);

// Opens the system-audio source: the monitor of the default output, captured on the
// "voxtane-loopback" thread; waits up to five seconds for it to run. `cancel` is shared with the
// caller, which may set it to give up a start in progress.
[[nodiscard]] Result<std::unique_ptr<MeetingCaptureSource>> open_system_audio_source(
    CaptureInstant recording_start, std::shared_ptr<std::atomic<bool>> cancel);

// Which source a meeting opens.
struct MicrophoneSourceKind {
  std::optional<std::string> device_name;
};
struct SystemAudioSourceKind {};
using MeetingSourceKind = std::variant<MicrophoneSourceKind, SystemAudioSourceKind>;

// Opens either source; a microphone's errors are passed on unchanged.
[[nodiscard]] Result<std::unique_ptr<MeetingCaptureSource>> open_meeting_capture_source(
    const MeetingSourceKind& kind, CaptureInstant recording_start, std::shared_ptr<std::atomic<bool>> cancel);

}  // namespace vx::audio
