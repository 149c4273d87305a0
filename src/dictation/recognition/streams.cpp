#include "dictation/recognition/streams.hpp"

#include <algorithm>
#include <bit>
#include <limits>

namespace vx::dictation {

namespace {

// The position of a float in the total order: negative NaN, -inf ... -0, +0 ... +inf, positive NaN.
std::int32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

}  // namespace

std::vector<Segment> collect_segments(const SegmentMap& segments) {
  std::vector<Segment> ordered;
  ordered.reserve(segments.size());
  for (const auto& [id, segment] : segments) ordered.push_back(segment);
  // The map already runs by id, so a stable sort by start leaves equal starts in id order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Segment& a, const Segment& b) {
    return total_order_key(a.start_seconds) < total_order_key(b.start_seconds);
  });
  return ordered;
}

std::string collect_final_segments(const SegmentMap& segments) {
  std::string text;
  for (const Segment& segment : collect_segments(segments)) {
    if (segment.text.empty()) continue;
    if (!text.empty()) text.push_back(' ');
    text += segment.text;
  }
  return text;
}

std::size_t mute_sample_range(std::uint64_t cue_start, std::uint64_t cue_end, std::span<float> block,
                              std::uint64_t first_frame) {
  const std::uint64_t n = block.size();
  const std::uint64_t from = std::min(cue_start > first_frame ? cue_start - first_frame : 0, n);
  const std::uint64_t to = std::min(cue_end > first_frame ? cue_end - first_frame : 0, n);
  if (from >= to) return 0;
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(from), block.begin() + static_cast<std::ptrdiff_t>(to), 0.0f);
  return static_cast<std::size_t>(to - from);
}

std::vector<float> take_pending_samples(std::vector<float>& pending, std::size_t count) {
  const auto end = pending.begin() + static_cast<std::ptrdiff_t>(std::min(count, pending.size()));
  std::vector<float> taken(pending.begin(), end);
  pending.erase(pending.begin(), end);
  return taken;
}

}  // namespace vx::dictation
