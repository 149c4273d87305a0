#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "audio/microphone.hpp"

// Short sine tones that tell the user that dictation started, stopped, completed or failed,
// played on the default output device from a short-lived thread each.
namespace vx::audio {

struct CueTone {
  std::string_view name;
  float frequency = 0.0f;  // Hz
  double duration = 0.0;   // seconds
};

// "start", "stop", "complete" or "error", matched exactly; none for any other name.
std::optional<CueTone> find_cue(std::string_view name);

// Ties a tone to a running capture: it starts only once its sound can be placed on the capture's
// sample timeline (so the recognizer can mute it) and is cut off when the capture ends.
struct CueLink {
  std::shared_ptr<CaptureState> state;
  std::shared_ptr<std::atomic<std::uint32_t>> error;
  CaptureInstant start;
};
CueLink cue_link(const MicrophoneCapture& capture);

// Phases of a tone.
enum CuePhase : std::uint32_t { kCueIdle = 0, kCueArmed = 1, kCueSounding = 2, kCueFinished = 3 };

// The tone's value at frame `i` of `total` frames: the sine at 0.06 with 5 ms linear fades, 0 from
// `total` on.
float cue_tone_value(const CueTone& tone, std::uint32_t rate, std::uint64_t total, std::uint64_t i);

// Frames a tone lasts at `rate`: floor(rate × duration).
std::uint64_t cue_tone_frames(const CueTone& tone, std::uint32_t rate);

// Plays the named cue on its own thread and returns at once; an unknown name plays nothing.
void play_cue(std::string_view name, std::optional<CueLink> link);

// The tone thread's body: plays `tone` and returns once it has been heard, abandoned or cut off.
// Every failure (no device, unusable format, stream failure) ends it silently. Returns the phase
// it ended in.
CuePhase run_cue_tone(const CueTone& tone, std::optional<CueLink> link);

}  // namespace vx::audio
