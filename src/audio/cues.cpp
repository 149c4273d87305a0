/*
 * Plays a short sine on the default output and blocks its own thread until the sound is over. Two
 * threads share one set of atomics: the stream's callback writes samples and decides when the tone
 * begins, while the tone thread polls every 2 ms for the end. Phases go from idle to armed to
 * sounding, with finished for a tone abandoned or cut off. With a link, the callback must first
 * mark the tone on the capture's clock, so the start can slip by several buffers.
 */
#include "audio/cues.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "platform/audio.hpp"

namespace vx::audio {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::array<CueTone, 4> kCues = {{
    {"start", 660.0f, 0.055},
    {"stop", 440.0f, 0.045},
    {"complete", 880.0f, 0.07},
    {"error", 220.0f, 0.14},
}};

constexpr float kCueAmplitude = 0.06f;
// After the tone's own length: how long its sound may still be in the device before it is heard.
constexpr double kCueTailSeconds = 0.09;
// A tone that has not started within this time is abandoned.
constexpr auto kCueStartLimit = 1s;

// Shared by the tone thread and the output callback. `started_at` is written before the stream
// opens and only read afterwards, so it needs no atomic; `due_ns` counts from it.
struct ToneState {
  Clock::time_point started_at;
  std::atomic<std::uint64_t> due_ns = 0;  // 0 = not set yet
  std::atomic<std::uint32_t> phase = kCueIdle;
};

// Compare-and-swap, so when the callback starts a tone just as the tone thread gives up on it,
// exactly one of them wins.
bool change_phase(ToneState& tone, std::uint32_t from, std::uint32_t to) {
  return tone.phase.compare_exchange_strong(from, to);
}

bool capture_ended(const CueLink& link) {
  return link.error->load() != kCaptureHealthy || link.state->post_roll_done.load() || link.state->abort.load();
}

// Whether the tone may go on; a linked capture that ended finishes it.
bool may_continue(ToneState& tone, const std::optional<CueLink>& link) {
  if (link && capture_ended(*link)) {
    tone.phase.store(kCueFinished);
    return false;
  }
  const std::uint32_t phase = tone.phase.load();
  return phase == kCueArmed || phase == kCueSounding;
}

std::uint64_t nanoseconds_since(Clock::time_point from) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - from).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

// The output callback's context; lives on the tone thread until its stream is closed.
struct ToneOutput {
  CueTone tone;
  platform::AudioFormat format;
  std::uint64_t total = 0;
  std::uint64_t frame = 0;
  bool started = false;
  ToneState* state = nullptr;
  const std::optional<CueLink>* link = nullptr;

  // Whether the tone starts with this buffer; `latency` is how long until it is heard.
  bool try_start(std::chrono::nanoseconds latency) {
    // Without a link there is no timeline to mark, and the first buffer after arming starts the
    // tone.
    if (*link) {
      const CueLink& capture = **link;
      if (capture_ended(capture)) {
        state->phase.store(kCueFinished);
        return false;
      }
      const CaptureDuration heard_at = (Clock::now() - capture.start) + latency;
      // The audio callback must not wait for a lock. If the clock is busy, this buffer stays
      // silent and the next one tries again.
      auto held = capture.state->clock.try_lock();
      if (!held || !*held) return false;
      auto& clock = **held;
      // Taken before the mark is placed, so the start limit can no longer abandon a tone that the
      // capture already has on its timeline.
      if (!change_phase(*state, kCueArmed, kCueSounding)) return false;
      if (!mark_cue(*clock, heard_at)) {
        // The capture has not delivered its first chunk yet, or that moment is already consumed.
        change_phase(*state, kCueSounding, kCueArmed);
        return false;
      }
    } else if (!change_phase(*state, kCueArmed, kCueSounding)) {
      return false;
    }
    const double tail = (tone.duration + kCueTailSeconds) * 1e9;
    // For "start", 0.055 s plus the 0.09 s tail is 145 ms; begun 30 ms after `started_at` with 20
    // ms latency, it is due at 195 ms.
    state->due_ns.store(nanoseconds_since(state->started_at) + static_cast<std::uint64_t>(latency.count()) +
                        static_cast<std::uint64_t>(tail));
    return true;
  }

  void fill(std::span<std::byte> bytes, std::chrono::nanoseconds latency) {
    const std::size_t frames = bytes.size() / format.bytes_per_frame();
    // `try_start` runs until it succeeds once. Silent buffers leave `frame` alone, so a late tone
    // still begins at its first sample.
    const bool sound = may_continue(*state, *link) && (started || (started = try_start(latency)));
    std::size_t at = 0;
    for (std::size_t f = 0; f < frames; ++f) {
      const float value = sound ? cue_tone_value(tone, format.rate, total, frame++) : 0.0f;
      for (std::uint16_t c = 0; c < format.channels; ++c) {
        switch (format.sample_type) {
          case platform::AudioSampleType::float32:
            std::memcpy(bytes.data() + at, &value, 4);
            at += 4;
            break;
          case platform::AudioSampleType::int16: {
            // Full scale would give 32768, one more than int16 holds, hence the clamp.
            const auto sample = static_cast<std::int16_t>(std::clamp(value * 32768.0f, -32768.0f, 32767.0f));
            std::memcpy(bytes.data() + at, &sample, 2);
            at += 2;
            break;
          }
          case platform::AudioSampleType::int32: {
            // Computed in double because float cannot represent 2147483647 exactly.
            const auto sample = static_cast<std::int32_t>(
                std::clamp(static_cast<double>(value) * 2147483648.0, -2147483648.0, 2147483647.0));
            std::memcpy(bytes.data() + at, &sample, 4);
            at += 4;
            break;
          }
        }
      }
    }
  }
};

}  // namespace

std::optional<CueTone> find_cue(std::string_view name) {
  for (const CueTone& cue : kCues) {
    if (cue.name == name) return cue;
  }
  return std::nullopt;
}

CueLink cue_link(const MicrophoneCapture& capture) {
  return CueLink{capture.state(), capture.error_code(), capture.start()};
}

std::uint64_t cue_tone_frames(const CueTone& tone, std::uint32_t rate) {
  const double frames = std::floor(static_cast<double>(rate) * tone.duration);
  // Keeps the cast below 2^64, past which converting a double is undefined.
  if (frames >= 1.8e19) return std::numeric_limits<std::uint64_t>::max();
  return frames <= 0.0 ? 0 : static_cast<std::uint64_t>(frames);
}

float cue_tone_value(const CueTone& tone, std::uint32_t rate, std::uint64_t total, std::uint64_t i) {
  if (i >= total) return 0.0f;
  const float r = static_cast<float>(rate);
  const float fade = 0.005f * r;
  const float position = static_cast<float>(i);
  // At 48000 Hz the fade spans 240 frames: frame 0 is silent and frame 120 is at half level.
  // Taking the smaller of both fades also covers tones too short for two full ones.
  const float fade_in = std::min(position / fade, 1.0f);
  const float fade_out = std::min(static_cast<float>(total - i) / fade, 1.0f);
  const float phase = 2.0f * std::numbers::pi_v<float> * tone.frequency * position / r;
  return std::sin(phase) * kCueAmplitude * std::min(fade_in, fade_out);
}

CuePhase run_cue_tone(const CueTone& tone, std::optional<CueLink> link) {
  auto sink = platform::default_audio_sink();
  if (!sink || !sink->has_value()) return kCueIdle;
  auto format = platform::audio_sink_format((*sink)->name);
  if (!format || format->channels == 0 || format->rate == 0) return kCueIdle;

  ToneState state;
  state.started_at = Clock::now();
  ToneOutput output;
  output.tone = tone;
  output.format = *format;
  output.total = cue_tone_frames(tone, format->rate);
  output.state = &state;
  output.link = &link;

  // The callback holds references to `output`, `state` and `link` on this stack. The stream is
  // declared after them, so it is destroyed first on an early return too.
  auto stream = platform::AudioStream::open_playback(
      (*sink)->name, *format,
      [&output](std::span<std::byte> bytes, std::chrono::nanoseconds latency) { output.fill(bytes, latency); },
      [](const std::string&) {});
  if (!stream) return kCueIdle;
  if (!stream->start()) return kCueIdle;

  // Until this point the callback finds the phase idle and writes silence. If it has already set
  // finished because the capture ended, the exchange fails and that phase stands.
  change_phase(state, kCueIdle, kCueArmed);
  for (;;) {
    if (!may_continue(state, link)) break;
    const std::uint64_t due = state.due_ns.load();
    // The callback publishes sounding before `due_ns`, so a zero here means the end is not known
    // yet. A tone heard to its end leaves the loop still in the sounding phase, which is what gets
    // returned.
    if (state.phase.load() == kCueSounding && due != 0 && nanoseconds_since(state.started_at) >= due) break;
    if (state.phase.load() == kCueFinished) break;
    if (Clock::now() - state.started_at >= kCueStartLimit && change_phase(state, kCueArmed, kCueFinished)) break;
    std::this_thread::sleep_for(2ms);
  }
  stream->close();
  return static_cast<CuePhase>(state.phase.load());
}

void play_cue(std::string_view name, std::optional<CueLink> link) {
  const std::optional<CueTone> tone = find_cue(name);
  if (!tone) return;
  try {
    // The thread owns copies of the tone and the link, whose shared pointers keep the capture's
    // state alive after the caller has moved on. The inner catch is needed because an exception
    // leaving a noexcept body would terminate the program.
    std::thread([tone = *tone, link = std::move(link)]() mutable noexcept {
      try {
        run_cue_tone(tone, std::move(link));
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    // Without a thread the cue is skipped; nobody waits for it.
  }
}

}  // namespace vx::audio
