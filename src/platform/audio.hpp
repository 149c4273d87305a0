#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// Audio devices through the sound server (PulseAudio, or PipeWire's PulseAudio service): the
// sources and sinks with their names, the defaults, capture and playback streams at a device's
// own rate, and device loss reported to the caller. The server is the one the PulseAudio client
// finds by itself (PULSE_SERVER, then the user's runtime folder); it is never started from here.
namespace vx::platform {

// Sample types a stream delivers or accepts, interleaved, in the machine's byte order.
enum class AudioSampleType { int16, int32, float32 };

// "I16", "I32" or "F32".
std::string_view audio_sample_type_name(AudioSampleType type);

struct AudioFormat {
  AudioSampleType sample_type = AudioSampleType::float32;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::size_t bytes_per_frame() const;
};

struct AudioDevice {
  std::string name;         // the server's stable identifier, such as "alsa_input.usb-…"
  std::string description;  // the name people read, such as "USB Microphone Mono"
  bool monitor = false;     // a sink's monitor (what the speakers play), not a microphone
};

// The reasons a device operation fails, as the audio side shows them.
inline constexpr std::string_view kAudioDeviceGoneText =
    "The requested device is no longer available. For example, it has been unplugged.";
inline constexpr std::string_view kAudioStreamDeviceGoneText =
    "the device associated with the stream is no longer available";
// "A backend-specific error has occurred: {}" with the sound server's own description.
std::string audio_backend_error_text(std::string_view detail);

// Every source the server offers (microphones and sink monitors), in the server's order.
[[nodiscard]] Result<std::vector<AudioDevice>> list_audio_sources();
// The server's default source; none when it names no source or only a sink monitor.
[[nodiscard]] Result<std::optional<AudioDevice>> default_audio_source();
// The server's default sink; none when it has none.
[[nodiscard]] Result<std::optional<AudioDevice>> default_audio_sink();

// A device's own channels and rate; its sample type when it is one of ours, else 32-bit float,
// which the server converts to without loss. A missing device gives kAudioDeviceGoneText.
[[nodiscard]] Result<AudioFormat> audio_source_format(const std::string& source);
[[nodiscard]] Result<AudioFormat> audio_sink_format(const std::string& sink);

// Capture fragments of about 10 ms, like a shared-mode device period: what a dictation needs to
// notice the end of speech at once.
inline constexpr std::chrono::milliseconds kShortCaptureFragment{10};
// Fragments of a long recording, which needs no quick reaction and should wake the machine rarely.
inline constexpr std::chrono::milliseconds kRecordingCaptureFragment{50};

// When a capture callback runs and when the first frame it delivers was captured, both on the
// monotonic clock. Capture instants follow the device's frame count from one first estimate, so
// they advance exactly with the audio (and may run a little ahead of a callback).
struct CaptureTiming {
  std::chrono::steady_clock::time_point callback;
  std::chrono::steady_clock::time_point capture;
};

// Callbacks run on the stream's own thread; they must not block and must not throw.
using CaptureDataFn = std::function<void(std::span<const std::byte> interleaved, const CaptureTiming& timing)>;
// Fills the whole buffer; `latency` is how long until its first frame is heard.
using PlaybackFillFn = std::function<void(std::span<std::byte> interleaved, std::chrono::nanoseconds latency)>;
// Called once when the stream stops working (device unplugged, server gone) with the reason.
using StreamErrorFn = std::function<void(const std::string& reason)>;

// One capture or playback stream on its own server connection. Built paused; `start` plays it.
// After `close` (or dropping the stream) no callback runs any more.
class AudioStream {
 public:
  // A capture stream on `source` in exactly `format`, delivering about `fragment` of audio per
  // callback; it never follows the stream to another device, so an unplugged source ends in the
  // error callback.
  [[nodiscard]] static Result<AudioStream> open_capture(const std::string& source, const AudioFormat& format,
                                                        CaptureDataFn on_data, StreamErrorFn on_error,
                                                        std::chrono::milliseconds fragment = kShortCaptureFragment);
  // A playback stream on `sink` in exactly `format`, with a short buffer so that what the
  // callback writes is heard within tens of milliseconds.
  [[nodiscard]] static Result<AudioStream> open_playback(const std::string& sink, const AudioFormat& format,
                                                         PlaybackFillFn on_fill, StreamErrorFn on_error);

  AudioStream(AudioStream&&) noexcept;
  AudioStream& operator=(AudioStream&&) noexcept;
  ~AudioStream();

  // Starts the data flow; a stream whose device is gone gives kAudioStreamDeviceGoneText.
  [[nodiscard]] Result<> start();
  // The stream's current latency (capture: since the next frame was recorded; playback: until a
  // frame written now is heard).
  [[nodiscard]] Result<std::chrono::microseconds> latency();
  void close();

 private:
  struct Impl;
  explicit AudioStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A long-lived watch of the server's default sink for a long recording: one connection that
// hears of every change to the server's defaults and sinks, so that asking again costs nothing
// while nothing changed.
class DefaultSinkWatch {
 public:
  // `on_change`, if given, runs on the watch's own event thread whenever a change is heard or the
  // connection fails, so that a waiting caller can ask again; it must not call into the watch.
  [[nodiscard]] static Result<DefaultSinkWatch> open(std::function<void()> on_change = {});
  DefaultSinkWatch(DefaultSinkWatch&&) noexcept;
  DefaultSinkWatch& operator=(DefaultSinkWatch&&) noexcept;
  ~DefaultSinkWatch();

  // The same answer as default_audio_sink(), asked of the server only after a change was heard.
  [[nodiscard]] Result<std::optional<AudioDevice>> default_sink();

 private:
  struct Impl;
  explicit DefaultSinkWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vx::platform
