#include "dictation/recognition/streams.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace vx::dictation {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RecognitionStreamSegments, TimeOrderThenIdAndNoSeparatorForEmptyTexts) {
  SegmentMap segments;
  const Segment list[] = {
      {5, 1.0f, {}, {}, "c", true},  {2, 1.0f, {}, {}, "b", true},     {9, 0.5f, {}, {}, "a", true},
      {3, 1.0f, {}, {}, "", true},   {4, 2.0f, {}, {}, "d", true},     {6, kInf, {}, {}, "e", true},
      {7, -kNaN, {}, {}, "first", true}, {8, kNaN, {}, {}, "last", true}, {1, -0.0f, {}, {}, "z", true},
      {10, 0.0f, {}, {}, "y", true},
  };
  for (const Segment& s : list) segments.emplace(s.id, s);
  std::vector<std::uint64_t> order;
  for (const Segment& s : collect_segments(segments)) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 1, 10, 9, 2, 3, 5, 4, 6, 8}));
  EXPECT_EQ(collect_final_segments(segments), "first z y a b c d e last");
  EXPECT_EQ(collect_final_segments({}), "");
}

TEST(RecognitionStreamSegments, MutedRangesAndPendingSamples) {
  struct Case {
    std::uint64_t start, end, first;
    std::size_t muted;
    std::vector<float> after;
  };
  const Case cases[] = {
      {12, 14, 10, 2, {1, 1, 0, 0, 1}},   // inside the block
      {0, 12, 10, 2, {0, 0, 1, 1, 1}},    // began before the block
      {13, 100, 10, 2, {1, 1, 1, 0, 0}},  // ends after it
      {0, 10, 10, 0, {1, 1, 1, 1, 1}},    // ended at its first frame
      {15, 20, 10, 0, {1, 1, 1, 1, 1}},   // begins after it
      {14, 12, 10, 0, {1, 1, 1, 1, 1}},   // an end before the start
  };
  for (const Case& c : cases) {
    std::vector<float> block(5, 1.0f);
    EXPECT_EQ(mute_sample_range(c.start, c.end, block, c.first), c.muted) << c.start << "-" << c.end;
    EXPECT_EQ(block, c.after) << c.start << "-" << c.end;
  }
  std::vector<float> pending = {1, 2, 3, 4, 5};
  EXPECT_EQ(take_pending_samples(pending, 2), (std::vector<float>{1, 2}));
  EXPECT_EQ(pending, (std::vector<float>{3, 4, 5}));
  EXPECT_EQ(take_pending_samples(pending, 9), (std::vector<float>{3, 4, 5}));
  EXPECT_TRUE(pending.empty());
}

}  // namespace
}  // namespace vx::dictation
