#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "dictation/recognition/protocol.hpp"

// Recognition streams: the segment helpers every stream kind shares and the texts of the streams.
namespace vx::dictation {

// Segments by id; a segment with the id of an existing one replaces it.
using SegmentMap = std::map<std::uint64_t, Segment>;

inline constexpr std::uint32_t kMaxInputSampleRate = 384'000;

// The segments in time order: by start in the total order of 32-bit floats, then by id (stable).
std::vector<Segment> collect_segments(const SegmentMap& segments);
// Their texts in that order, empty ones skipped, joined with one space.
std::string collect_final_segments(const SegmentMap& segments);

// Sets to 0.0 the samples of `block` (whose first sample is capture frame `first_frame`) that lie
// in the cue's frames [cue_start, cue_end); returns how many.
std::size_t mute_sample_range(std::uint64_t cue_start, std::uint64_t cue_end, std::span<float> block,
                              std::uint64_t first_frame);
// Removes the first `count` samples (at most all) from the front of `pending` and returns them.
std::vector<float> take_pending_samples(std::vector<float>& pending, std::size_t count);

}  // namespace vx::dictation
