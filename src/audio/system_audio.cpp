/*
 * Feeds a meeting recording with timed audio events from the system output or a microphone. For
 * system audio, a detached thread opens the monitor stream of the default output; the stream's
 * callback converts each packet to mono, places it in time and pushes it into a bounded queue,
 * while the thread sleeps until something ends the capture. The source's poll() drains the queue
 * and hands out audio, losses and the end as events. LoopbackShared joins the starting caller, the
 * thread and the source. The microphone source maps its capture's items onto the same kinds of
 * event.
 */
#include "audio/system_audio.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/sample_lanes.hpp"
#include "common/saturating.hpp"
#include "common/threads.hpp"
#include "store/diagnostics.hpp"

namespace vx::audio {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kEndTimeLimit = std::numeric_limits<std::uint64_t>::max() - 1;

// An instant at or before the start counts as zero, so the result is never negative and record_end
// can cast it to unsigned.
CaptureDuration since(CaptureInstant start, CaptureInstant at) {
  return at <= start ? CaptureDuration{0} : std::chrono::duration_cast<CaptureDuration>(at - start);
}

// Only one loopback thread at a time, from a start's claim to the end of the thread's work.
std::atomic_flag loopback_claimed = ATOMIC_FLAG_INIT;

}  // namespace

std::string_view loopback_end_event(LoopbackEndKind kind) {
  switch (kind) {
    case LoopbackEndKind::output_changed:
      return "system-output-changed";
    case LoopbackEndKind::output_unavailable:
      return "system-output-unavailable";
    default:
      return "system-audio-error";
  }
}

// ---- format and conversion -------------------------------------------------------------------

Result<> check_loopback_format(const LoopbackFormat& format) {
  // The frame size must be the packed one: 16-bit stereo needs 16 * 2 / 8 = 4 bytes and 24-bit
  // stereo 6, so 24-bit samples kept in 32-bit slots are refused.
  const std::uint16_t bits = format.bits_per_sample;
  const bool bits_ok = format.is_integer ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                                         : (bits == 32 || bits == 64);
  const bool ok = bits_ok && format.channels >= 1 && format.channels <= 64 && format.sample_rate >= 8000 &&
                  format.sample_rate <= 384000 &&
                  format.block_align == static_cast<std::uint32_t>(bits) * format.channels / 8;
  if (!ok) return fail(std::string(kUnsupportedOutputFormatText));
  return {};
}

Result<LoopbackFormat> loopback_format_of(const platform::AudioFormat& format) {
  LoopbackFormat out;
  out.channels = format.channels;
  out.sample_rate = format.rate;
  switch (format.sample_type) {
    case platform::AudioSampleType::int16:
      out.bits_per_sample = 16;
      out.is_integer = true;
      break;
    case platform::AudioSampleType::int32:
      out.bits_per_sample = 32;
      out.is_integer = true;
      break;
    case platform::AudioSampleType::float32:
      out.bits_per_sample = 32;
      out.is_integer = false;
      break;
  }
  out.block_align = static_cast<std::uint32_t>(format.bytes_per_frame());
  VX_RETURN_IF_ERROR(check_loopback_format(out));
  return out;
}

Result<std::vector<float>> convert_loopback_packet(const LoopbackFormat& format, std::span<const std::byte> data,
                                                   std::uint64_t frames, bool silent) {
  // A silent packet is answered from its frame count alone; data is not read and may be empty.
  if (silent) return std::vector<float>(frames, 0.0f);
  const std::uint64_t align = format.block_align;
  // The division tests the product before it is formed; a wrapped frames * align could pass the
  // length check below and let the loop read past the data.
  if (align != 0 && frames > std::numeric_limits<std::uint64_t>::max() / align) {
    return fail("Audio packet size overflow.");
  }
  if (frames * align > data.size()) return fail("System audio packet was shorter than its frame count.");
  const std::size_t width = format.bits_per_sample / 8;
  if (width == 0 || (format.is_integer && width > 4) || (!format.is_integer && width != 4 && width != 8)) {
    return fail("Unsupported system audio sample format.");
  }
  // Samples per frame come from the frame size, so per_frame * width never exceeds align and the
  // reads stay within the bytes checked above.
  const std::size_t per_frame = align / width;
  const double channels = format.channels == 0 ? 1.0 : static_cast<double>(format.channels);
  std::vector<float> out(frames);
  // One loop per sample layout, so that the layout is not decided again for every sample.
  const auto convert = [&](auto read) {
    const std::byte* frame = data.data();
    std::uint64_t f = 0;
    if (per_frame == 2 && format.channels == 2) {
      // Stereo, the usual output, two frames at a time: lane by lane the same steps as below.
      for (; f + 2 <= frames; f += 2, frame += 2 * align) {
        using lanes::Doubles2;
        const Doubles2 left = {read(frame), read(frame + align)};
        const Doubles2 right = {read(frame + width), read(frame + align + width)};
        // Starting from 0.0, as the scalar sum does, turns a pair of -0.0 samples into +0.0;
        // without it the two paths could differ in the sign of zero.
        const Doubles2 mono =
            ((Doubles2{0.0, 0.0} + lanes::conditioned(left)) + lanes::conditioned(right)) / Doubles2{2.0, 2.0};
        out[f] = static_cast<float>(mono[0]);
        out[f + 1] = static_cast<float>(mono[1]);
      }
    }
    // Takes the odd last frame of a stereo packet, or all frames of any other layout.
    for (; f < frames; ++f, frame += align) {
      double sum = 0.0;
      for (std::size_t c = 0; c < per_frame; ++c) {
        const double value = read(frame + c * width);
        // A non-finite sample counts as silence but stays in the average: NaN beside 0.5 in stereo
        // gives 0.25.
        sum += std::isfinite(value) ? std::clamp(value, -1.0, 1.0) : 0.0;
      }
      out[f] = static_cast<float>(sum / channels);
    }
  };
  if (format.is_integer) {
    if (width == 1) {
      convert([](const std::byte* p) {
        // Unsigned samples with silence at 128: 0 becomes -1.0 and 255 becomes 127 / 128.
        return (static_cast<double>(std::to_integer<std::uint8_t>(p[0])) - 128.0) / 128.0;
      });
    } else if (width == 2) {
      convert([](const std::byte* p) {
        std::int16_t v;
        std::memcpy(&v, p, 2);
        return v / 32768.0;
      });
    } else if (width == 3) {
      convert([](const std::byte* p) {
        std::int32_t v = static_cast<std::int32_t>(std::to_integer<std::uint32_t>(p[0]) |
                                                   (std::to_integer<std::uint32_t>(p[1]) << 8) |
                                                   (std::to_integer<std::uint32_t>(p[2]) << 16));
        // Extends the sign from bit 23: 0xFFFFFF is 16777215, and less 16777216 that is -1.
        if (v & 0x800000) v -= 0x1000000;
        return v / 8388608.0;
      });
    } else {
      convert([](const std::byte* p) {
        std::int32_t v;
        std::memcpy(&v, p, 4);
        return v / 2147483648.0;
      });
    }
  } else if (width == 4) {
    convert([](const std::byte* p) {
      float v;
      std::memcpy(&v, p, 4);
      return static_cast<double>(v);
    });
  } else {
    convert([](const std::byte* p) {
      double v;
      std::memcpy(&v, p, 8);
      return v;
    });
  }
  return out;
}

// ---- timing ----------------------------------------------------------------------------------

LoopbackPacketClock::Placed LoopbackPacketClock::place(std::uint64_t frames, std::uint32_t sample_rate,
                                                       std::optional<CaptureInstant> captured, CaptureInstant now,
                                                       bool device_discontinuity) {
  Placed placed;
  // 480 frames at 48,000 Hz last 10 ms; a zero rate gives a zero duration instead of a division by
  // zero.
  const double seconds = sample_rate == 0 ? 0.0 : static_cast<double>(frames) / sample_rate;
  placed.duration = std::chrono::duration_cast<CaptureDuration>(std::chrono::duration<double>(seconds));
  if (captured) {
    placed.start = since(start_, *captured);
  } else {
    const CaptureDuration elapsed = since(start_, now);
    // Without a capture time the packet is taken to have ended just now, but not to begin before
    // the previous one ended. At 100 ms elapsed, 10 ms of audio would start at 90 ms; with a
    // previous end of 95 ms it starts at 95. The comparison keeps the start from going negative.
    const CaptureDuration earliest = elapsed > placed.duration ? elapsed - placed.duration : CaptureDuration{0};
    placed.start = std::max(earliest, previous_end_);
    placed.discontinuity = true;
  }
  // The first packet has nothing before it to break from, so a device flag on it is ignored.
  if (device_discontinuity && !first_) placed.discontinuity = true;
  previous_end_ = saturating_add(placed.start, placed.duration);
  first_ = false;
  return placed;
}

// ---- the packet queue ------------------------------------------------------------------------

namespace detail {
struct LoopbackQueueCore {
  std::mutex mutex;
  std::deque<LoopbackMessage> messages;
  std::size_t capacity = kLoopbackQueueCapacity;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::optional<LossSpan> loss;  // the shared loss record
};
}  // namespace detail

std::pair<LoopbackSender, LoopbackReceiver> make_loopback_queue(std::size_t capacity) {
  // Both ends own the core together, so either may be destroyed first.
  auto core = std::make_shared<detail::LoopbackQueueCore>();
  core->capacity = capacity;
  return {LoopbackSender(core), LoopbackReceiver(core)};
}

LoopbackSender::~LoopbackSender() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->sender_gone = true;
}

// Does not wait for room, since the stream's callback calls it: a full queue drops the new packet
// and notes a loss, which then travels with the next packet that fits.
LoopbackPush LoopbackSender::push(CaptureAudio audio, CaptureDuration duration) {
  if (audio.samples.empty()) return LoopbackPush::dropped_empty;
  std::lock_guard lock(core_->mutex);
  if (core_->receiver_gone) return LoopbackPush::receiver_gone;
  if (core_->messages.size() >= core_->capacity) {
    const CaptureDuration end = saturating_add(audio.start, duration);
    if (!pending_) {
      pending_ = LossSpan{audio.start, end, duration, 1, 1};
    } else {
      // Successive drops merge into one span: 10 ms packets lost at 100 ms and 110 ms become 100
      // to 120 ms with 20 ms lost. The lost time is summed separately because the packets need not
      // touch.
      pending_->start = std::min(pending_->start, audio.start);
      pending_->end = std::max(pending_->end, end);
      pending_->lost = saturating_add(pending_->lost, duration);
      pending_->count += 1;
    }
    // A copy for the receiver, in case no later packet arrives to carry the loss.
    core_->loss = pending_;
    return LoopbackPush::overflowed;
  }
  core_->messages.push_back(LoopbackMessage{std::move(audio), pending_});
  // The loss now rides on the message; leaving either record set would report it twice.
  pending_.reset();
  core_->loss.reset();
  return LoopbackPush::sent;
}

LoopbackReceiver::~LoopbackReceiver() {
  if (!core_) return;
  std::lock_guard lock(core_->mutex);
  core_->receiver_gone = true;
  core_->messages.clear();
}

std::optional<LoopbackMessage> LoopbackReceiver::try_receive() {
  std::lock_guard lock(core_->mutex);
  if (core_->messages.empty()) return std::nullopt;
  LoopbackMessage message = std::move(core_->messages.front());
  core_->messages.pop_front();
  return message;
}

std::optional<LossSpan> LoopbackReceiver::take_pending_loss() {
  std::lock_guard lock(core_->mutex);
  // Clears only the shared copy. The sender keeps its own, so a loss taken before a later
  // successful push would come again with that packet.
  return std::exchange(core_->loss, std::nullopt);
}

// ---- the loopback thread ---------------------------------------------------------------------

namespace {

// What the source and its thread share.
struct LoopbackShared {
  std::shared_ptr<std::atomic<bool>> cancel;
  CaptureInstant start;

  // Guards the plain fields below; cancel and finished are atomic and are read without it.
  std::mutex mutex;
  std::condition_variable wake;
  bool stop_requested = false;
  // Readiness: the start waits for one answer; once it gives up, nobody hears later ones.
  std::optional<Result<>> ready;
  bool start_waiting = true;
  // The stream's failure; the callback wakes the loopback thread with it.
  std::optional<std::string> stream_error;
  // The server's outputs changed (or the watch lost its connection) since the last device check.
  bool outputs_changed = false;
  // The end record; the first failure wins.
  std::optional<std::uint64_t> end_ns;
  LoopbackEndKind end_kind = LoopbackEndKind::none;
  std::atomic<bool> finished = false;

  void record_end(LoopbackEndKind kind) {
    std::lock_guard lock(mutex);
    // The thread's closing code calls this for any failure, possibly after end_with has recorded a
    // more exact kind, which must stay.
    if (end_ns) return;
    const auto ns = since(start, Clock::now()).count();
    end_ns = std::min<std::uint64_t>(static_cast<std::uint64_t>(ns), kEndTimeLimit);
    end_kind = kind;
  }
  void request_stop() {
    {
      // Setting the flag under the mutex keeps the thread from missing the wake between testing
      // its condition and going to sleep.
      std::lock_guard lock(mutex);
      stop_requested = true;
    }
    wake.notify_all();
  }
  // False when nobody waits for the answer any more.
  bool answer_ready(Result<> answer) {
    {
      std::lock_guard lock(mutex);
      // A set ready means an answer is still to be collected; start_waiting is false once one was
      // collected or the start gave up.
      if (!start_waiting || ready) return false;
      ready = std::move(answer);
    }
    wake.notify_all();
    return true;
  }
};

struct EndOfCapture {
  LoopbackEndKind kind = LoopbackEndKind::failure;
  std::string text;
};

// A changed or missing default output ends the capture; there is no reopen here.
std::optional<EndOfCapture> check_default_output(platform::DefaultSinkWatch& watch, const std::string& sink_name) {
  auto sink = watch.default_sink();
  if (!sink || !*sink) {
    return EndOfCapture{LoopbackEndKind::output_unavailable, "The default system audio output is unavailable."};
  }
  if ((*sink)->name != sink_name) {
    return EndOfCapture{LoopbackEndKind::output_changed, "The default system audio output changed."};
  }
  return std::nullopt;
}

// A cancel flag set without a wake (an open attempt given up) is seen this late at most.
constexpr auto kCancelLookInterval = std::chrono::seconds(1);

// Runs on the loopback thread until the capture ends. Success means that it was stopped or that
// nobody waited for the start any more; an error carries the reason, and the caller turns it into
// an end record unless the capture was cancelled.
Result<> run_loopback_capture(LoopbackShared& shared, LoopbackSender& sender) {
  if (shared.cancel->load()) return fail(std::string(kSystemAudioCancelledText));
  // One connection for the whole capture: opening one for every device check costs more than
  // the capture itself. It wakes this thread when the outputs change; the answer can differ only
  // then, so the thread need not wake to ask.
  auto watch = platform::DefaultSinkWatch::open([&shared] {
    {
      std::lock_guard lock(shared.mutex);
      shared.outputs_changed = true;
    }
    shared.wake.notify_all();
  });
  if (!watch) return fail("No default system audio output is available: " + watch.error());
  auto sink = watch->default_sink();
  if (!sink) return fail("No default system audio output is available: " + sink.error());
  if (!*sink) return fail("No default system audio output is available: the sound server names no output.");
  const std::string sink_name = (*sink)->name;
  // On the sound server, a sink's monitor is the source that carries what the sink plays.
  const std::string monitor = sink_name + ".monitor";
  auto stream_format = platform::audio_source_format(monitor);
  if (!stream_format) return fail("Cannot read the system audio format: " + stream_format.error());
  VX_ASSIGN_OR_RETURN(const LoopbackFormat format, loopback_format_of(*stream_format));

  // Each packet is converted and queued in the stream's callback, where it arrives: no copy of
  // the device's bytes, and no wake-up of this thread per packet. A packet that ends the capture
  // is kept here for this thread, and later packets are ignored.
  LoopbackPacketClock clock(shared.start);
  std::optional<EndOfCapture> packet_failure;  // under shared.mutex
  bool packets_failed = false;                 // the callback's own copy of the above
  // The callback refers to the locals above. They are declared before the stream, so on every
  // return path the stream is destroyed first.
  auto stream = platform::AudioStream::open_capture(
      monitor, *stream_format,
      [&](std::span<const std::byte> bytes, const platform::CaptureTiming& timing) {
        if (packets_failed) return;
        const std::uint64_t frames = format.block_align == 0 ? 0 : bytes.size() / format.block_align;
        if (frames == 0) return;
        std::optional<EndOfCapture> failure;
        // At 48,000 Hz the limit is 96,000 frames, two seconds; it is tested before the conversion
        // allocates memory for the packet.
        if (frames > 2ull * format.sample_rate) {
          failure = EndOfCapture{LoopbackEndKind::failure, "System audio packet was too long."};
        } else if (auto samples = convert_loopback_packet(format, bytes, frames, false); !samples) {
          failure = EndOfCapture{LoopbackEndKind::failure, samples.error()};
        } else {
          const auto placed = clock.place(frames, format.sample_rate, timing.capture, Clock::now(), false);
          // The result of push() is not needed: the sender itself records a full queue as a loss,
          // and the receiver goes away only after a stop was asked for.
          sender.push(CaptureAudio{std::move(*samples), placed.start, 0, format.sample_rate, placed.discontinuity},
                      placed.duration);
          return;
        }
        packets_failed = true;
        {
          std::lock_guard lock(shared.mutex);
          packet_failure = std::move(failure);
        }
        shared.wake.notify_all();
      },
      [&shared](const std::string& reason) {
        {
          std::lock_guard lock(shared.mutex);
          if (!shared.stream_error) shared.stream_error = reason;
        }
        shared.wake.notify_all();
      },
      platform::kRecordingCaptureFragment);
  if (!stream) return fail("Cannot open the default system audio output: " + stream.error());

  {
    std::lock_guard lock(shared.mutex);
    // Turns a stop asked for during the set-up into a cancel, which the checks on both sides of
    // start() test.
    if (shared.stop_requested) shared.cancel->store(true);
  }
  if (shared.cancel->load()) return fail(std::string(kSystemAudioCancelledText));
  if (auto started = stream->start(); !started) {
    return fail("Cannot start system audio loopback capture: " + started.error());
  }
  if (shared.cancel->load()) return fail(std::string(kSystemAudioCancelledText));
  // A start that gave up in the meantime takes no answer; returning destroys the stream and ends
  // the thread's work.
  if (!shared.answer_ready({})) return {};

  auto last_check = Clock::now();
  const auto end_with = [&shared](const EndOfCapture& end) {
    shared.record_end(end.kind);
    return fail(end.text);
  };
  const auto failed_packet = [&]() -> std::optional<EndOfCapture> {
    std::lock_guard lock(shared.mutex);
    return packet_failure;
  };

  for (;;) {
    bool stopping = shared.cancel->load();
    std::optional<std::string> stream_error;
    bool outputs_changed = false;
    if (!stopping) {
      // Woken by a packet's failure, a stream failure, the stop or a change of the outputs; a
      // change is looked at no sooner than a check interval after the last look.
      std::unique_lock lock(shared.mutex);
      // A change of the outputs is not among these, so the second wait below can sleep on until
      // the check interval is over, yet still end early for a stop or a failure.
      const auto woken = [&] {
        return shared.stop_requested || packet_failure.has_value() || shared.stream_error.has_value();
      };
      shared.wake.wait_for(lock, kCancelLookInterval, [&] { return woken() || shared.outputs_changed; });
      if (shared.outputs_changed && !woken()) shared.wake.wait_until(lock, last_check + kOutputCheckInterval, woken);
      stopping = shared.stop_requested;
      stream_error = shared.stream_error;
      // Cleared before the check, so a change that arrives during it is looked at in a later turn.
      outputs_changed = std::exchange(shared.outputs_changed, false);
    }
    if (stopping) {
      // Closing waits for a callback under way, so every packet delivered has been queued.
      stream->close();
      if (auto end = failed_packet()) return end_with(*end);
      return {};
    }
    if (stream_error || outputs_changed) {
      // Asked before the stream error is reported, because a vanished or changed output can be
      // what broke the stream; the end then carries that kind, not the general one.
      if (auto end = check_default_output(*watch, sink_name)) return end_with(*end);
      last_check = Clock::now();
    }
    if (stream_error) return end_with({LoopbackEndKind::failure, "System audio capture failed: " + *stream_error});
    if (auto end = failed_packet()) return end_with(*end);
  }
}

// ---- the system-audio source -----------------------------------------------------------------

class SystemAudioSource final : public MeetingCaptureSource {
 public:
  SystemAudioSource(std::shared_ptr<LoopbackShared> shared, LoopbackReceiver receiver)
      : shared_(std::move(shared)), receiver_(std::move(receiver)) {}
  // Only asks the thread to finish and does not wait for it. The thread is detached and holds its
  // own reference to the shared state, so it can outlive the source.
  ~SystemAudioSource() override {
    shared_->cancel->store(true);
    shared_->request_stop();
  }

  // Hands out one event per call without waiting for the thread. An empty result means nothing is
  // there yet; after the last event, each call returns CaptureClosed.
  std::optional<CaptureEvent> poll() override {
    if (auto event = take_waiting()) return event;
    if (ended_) return CaptureClosed{};
    if (auto message = receiver_.try_receive()) {
      // The loss happened before this packet was queued, so it goes out ahead of the audio.
      if (message->overflow) waiting_.emplace_back(*message->overflow);
      waiting_.emplace_back(std::move(message->audio));
      return take_waiting();
    }
    std::optional<std::uint64_t> end_ns;
    LoopbackEndKind kind;
    {
      std::lock_guard lock(shared_->mutex);
      end_ns = shared_->end_ns;
      kind = shared_->end_kind;
    }
    if (!end_ns && !shared_->finished.load()) return std::nullopt;
    // The thread may have sent its last packets after the look above.
    while (auto message = receiver_.try_receive()) {
      if (message->overflow) waiting_.emplace_back(*message->overflow);
      waiting_.emplace_back(std::move(message->audio));
    }
    // Catches drops after which no packet got through to carry them.
    if (auto loss = receiver_.take_pending_loss()) waiting_.emplace_back(*loss);
    if (end_ns) {
      // The unsigned end time is capped to what the signed duration can hold. A plain stop leaves
      // no end record and so produces CaptureClosed without a CaptureStopped.
      waiting_.emplace_back(CaptureStopped{CaptureDuration(static_cast<std::int64_t>(
          std::min<std::uint64_t>(*end_ns, static_cast<std::uint64_t>(CaptureDuration::max().count()))))});
      end_kind_ = kind;
    }
    ended_ = true;
    if (auto event = take_waiting()) return event;
    return CaptureClosed{};
  }

  void stop() override {
    // Packets already queued can still be polled afterwards; CaptureClosed follows once the thread
    // has finished.
    shared_->cancel->store(true);
    shared_->request_stop();
  }

 private:
  std::optional<CaptureEvent> take_waiting() {
    if (waiting_.empty()) return std::nullopt;
    CaptureEvent event = std::move(waiting_.front());
    waiting_.pop_front();
    // The diagnostic is written when the end is handed out, behind the audio and losses queued
    // before it, and so once per source. poll() sets end_kind_ in the same call that queues this
    // event.
    if (const auto* stopped = std::get_if<CaptureStopped>(&event)) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopped->at).count();
      store::record_recognition_event(loopback_end_event(end_kind_), "", static_cast<std::uint32_t>(::getpid()),
                                          0, static_cast<std::uint64_t>(ms));
    }
    return event;
  }

  std::shared_ptr<LoopbackShared> shared_;
  LoopbackReceiver receiver_;
  std::deque<CaptureEvent> waiting_;
  bool ended_ = false;
  LoopbackEndKind end_kind_ = LoopbackEndKind::none;
};

// ---- the microphone source -------------------------------------------------------------------

class MicrophoneSource final : public MeetingCaptureSource {
 public:
  MicrophoneSource(MicrophoneCapture capture, CaptureReceiver receiver)
      : capture_(std::move(capture)), receiver_(std::move(receiver)) {}
  ~MicrophoneSource() override { capture_.release(); }

  std::optional<CaptureEvent> poll() override {
    if (deferred_) return std::exchange(deferred_, std::nullopt);
    auto received = receiver_.receive_for(std::chrono::milliseconds(0));
    if (received.status == CaptureReceiver::Status::item && received.item) {
      if (auto* chunk = std::get_if<CaptureChunk>(&*received.item)) {
        return CaptureAudio{std::move(chunk->samples), chunk->timestamp, chunk->dropped_samples, chunk->sample_rate,
                            chunk->gap};
      }
      if (std::holds_alternative<CaptureEnd>(*received.item)) return with_trailing_gap(CaptureClosed{});
      return with_trailing_gap(CaptureFailed{});
    }
    if (received.status == CaptureReceiver::Status::disconnected) return with_trailing_gap(CaptureClosed{});
    // Tested only when no item is ready, so audio already queued is delivered before the failure
    // is reported.
    if (capture_.error_code() && capture_.error_code()->load() != kCaptureHealthy) {
      return with_trailing_gap(CaptureFailed{});
    }
    return std::nullopt;
  }

  void stop() override {
    // The stop instant is taken before stop() runs, so it does not include the time that call
    // takes.
    if (const auto& state = capture_.state()) record_stop_instant(*state, capture_.start(), Clock::now());
    capture_.stop();
  }

 private:
  CaptureEvent with_trailing_gap(CaptureEvent event) {
    const auto gap = capture_.trailing_gap();
    // The gap is reported once; further polls after the end come through here again and get their
    // event alone.
    if (!gap || taken_gap_) return event;
    taken_gap_ = true;
    // The end waits for the next poll(), so that the gap reaches the caller first.
    deferred_ = std::move(event);
    const double seconds = gap->sample_rate == 0 ? 0.0 : static_cast<double>(gap->dropped_samples) / gap->sample_rate;
    return LossSpan{gap->gap_start, gap->gap_end,
                    std::chrono::duration_cast<CaptureDuration>(std::chrono::duration<double>(seconds)), 1, 1};
  }

  MicrophoneCapture capture_;
  CaptureReceiver receiver_;
  std::optional<CaptureEvent> deferred_;
  bool taken_gap_ = false;
};

}  // namespace

Result<std::unique_ptr<MeetingCaptureSource>> open_system_audio_source(CaptureInstant recording_start,
                                                                       std::shared_ptr<std::atomic<bool>> cancel) {
  auto [sender, receiver] = make_loopback_queue();
  // Tested before the claim, so this return has nothing to release.
  if (cancel->load()) return fail(std::string(kSystemAudioCancelledText));
  // An earlier thread keeps the claim until its stream is gone, so a quick restart can be turned
  // away here.
  if (loopback_claimed.test_and_set()) return fail(std::string(kSystemAudioStillClosingText));
  auto shared = std::make_shared<LoopbackShared>();
  shared->cancel = cancel;
  shared->start = recording_start;

  // The thread holds the shared state by value, because after a give-up this function returns
  // while the thread may still be opening the stream.
  auto thread = start_named_thread<std::thread>(
      thread_names::kLoopback, [shared, sender = std::move(sender)]() mutable {
        Result<> result = fail("System audio capture failed.");
        // An exception leaving a thread's function would end the process, so it becomes a failure
        // result.
        try {
          result = run_loopback_capture(*shared, sender);
        } catch (const std::exception& error) {
          result = fail(std::string("System audio capture failed: ") + error.what());
        }
        { LoopbackSender closing = std::move(sender); }
        loopback_claimed.clear();
        if (!result && !shared->cancel->load()) shared->record_end(LoopbackEndKind::failure);
        shared->finished.store(true);
        // Refused when the start already has its answer. If the thread ends without having given
        // one, even a success is passed on as an error, so a finished thread is not taken for a
        // started capture.
        shared->answer_ready(result ? Result<>(fail(std::string(kSystemAudioCancelledText))) : result);
      });
  if (!thread) {
    // The thread never ran, so its own release of the claim will not happen.
    loopback_claimed.clear();
    return fail("Cannot start system audio capture thread: " + thread.error());
  }
  thread->detach();

  const auto give_up = [&shared](std::string text) -> Result<std::unique_ptr<MeetingCaptureSource>> {
    // This is the caller's flag too, so the caller finds it set after a failed start. It is set
    // before the wake, so the woken thread sees it.
    shared->cancel->store(true);
    {
      std::lock_guard lock(shared->mutex);
      shared->start_waiting = false;
    }
    shared->request_stop();
    return fail(std::move(text));
  };
  const auto deadline = Clock::now() + kLoopbackReadyLimit;
  for (;;) {
    if (cancel->load()) return give_up(std::string(kSystemAudioCancelledText));
    std::optional<Result<>> answer;
    {
      std::unique_lock lock(shared->mutex);
      // The caller's cancel flag does not notify, so the wait is cut into slices of 10 ms to look
      // at it.
      shared->wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return shared->ready.has_value(); });
      if (shared->ready) {
        answer = std::exchange(shared->ready, std::nullopt);
        shared->start_waiting = false;
      }
    }
    if (answer) {
      if (!*answer) return give_up(answer->error());
      if (cancel->load()) return give_up(std::string(kSystemAudioCancelledText));
      break;
    }
    // The answer is looked at first, so one that arrives in the last slice still counts.
    if (Clock::now() >= deadline) {
      return give_up("System audio did not start within five seconds: timed out waiting on channel");
    }
  }
  return std::unique_ptr<MeetingCaptureSource>(std::make_unique<SystemAudioSource>(shared, std::move(receiver)));
}

Result<std::unique_ptr<MeetingCaptureSource>> open_meeting_capture_source(const MeetingSourceKind& kind,
                                                                          CaptureInstant recording_start,
                                                                          std::shared_ptr<std::atomic<bool>> cancel) {
  if (const auto* microphone = std::get_if<MicrophoneSourceKind>(&kind)) {
    VX_ASSIGN_OR_RETURN(auto capture, open_microphone(microphone->device_name, recording_start, true, cancel));
    // Taken while the capture is still here; the source created next takes over both.
    VX_ASSIGN_OR_RETURN(auto receiver, capture.take_receiver());
    return std::unique_ptr<MeetingCaptureSource>(
        std::make_unique<MicrophoneSource>(std::move(capture), std::move(receiver)));
  }
  return open_system_audio_source(recording_start, std::move(cancel));
}

}  // namespace vx::audio
