/*
 * Copies stretches of retained audio out of a track by absolute sample index. The window cutter
 * checks the bounds and uses the ring copier for both the samples and their companion values, so
 * the two share one index range.
 */
#include "engines/transcript_sections.hpp"

#include <algorithm>

namespace vx::engines {

Result<AudioWindow> take_track_window(const GatedAudioTrack& track, std::uint64_t start, std::uint64_t requested_end) {
  const std::uint64_t end = std::min(requested_end, track.end);
  // With samples 1000 to 5000 retained, a request for 4000 to 6000 gives 4000 to 5000. A start at
  // 5000 gives an empty window, and one at 6000 or 999 fails.
  if (end < start || start < track.retained_start) return fail(std::string(kDetectorExceededRetainedAudio));
  AudioWindow window;
  window.audio = copy_ring_range(track.retained_start, track.audio, start, end);
  window.companion = copy_ring_range(track.retained_start, track.companion, start, end);
  window.ranges = {{start, end}};
  window.start = start;
  window.end = end;
  return window;
}

std::vector<float> copy_ring_range(std::uint64_t first, const std::deque<float>& ring, std::uint64_t from,
                                   std::uint64_t to) {
  // A range starting before the ring yields nothing; only its tail is clipped. This test also
  // keeps the subtraction below from wrapping.
  if (from < first || to <= from) return {};
  const std::uint64_t offset = from - first;
  if (offset >= ring.size()) return {};
  const std::uint64_t count = std::min<std::uint64_t>(to - from, ring.size() - offset);
  std::vector<float> copy;
  copy.reserve(static_cast<std::size_t>(count));
  const auto begin = ring.begin() + static_cast<std::ptrdiff_t>(offset);
  copy.insert(copy.end(), begin, begin + static_cast<std::ptrdiff_t>(count));
  return copy;
}

}  // namespace vx::engines
