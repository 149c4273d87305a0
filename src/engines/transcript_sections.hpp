#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "audio/speech_gate.hpp"
#include "common/result.hpp"

// Cutting pieces (windows) out of the retained audio of a long transcription: the Qwen3-ASR
// window planner and the Granite meeting transcription share the track and the window record.
namespace vx::engines {

using audio::GatedAudioTrack;

inline constexpr std::string_view kDetectorExceededRetainedAudio = "Qwen detector exceeded retained audio.";

// A cut of the track: copies of the samples [start, end) and their companion values.
struct AudioWindow {
  std::vector<float> audio;
  std::vector<float> companion;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  std::string label = "baseline";
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool flag = false;
};

// The window [start, min(requested_end, track end)); fails when it ends before `start` or starts
// before the retained audio. The track is not changed.
[[nodiscard]] Result<AudioWindow> take_track_window(const GatedAudioTrack& track, std::uint64_t start,
                                                    std::uint64_t requested_end);

// The elements with absolute indices [from, to) of a ring whose first element has index `first`,
// clipped to what the ring holds.
std::vector<float> copy_ring_range(std::uint64_t first, const std::deque<float>& ring, std::uint64_t from,
                                   std::uint64_t to);

}  // namespace vx::engines
