/*
 * Checks that cuts from trimmed audio are addressed by absolute sample index, not by position in
 * the buffer. Samples are filled with their own index, so a wrong offset shows up as wrong
 * numbers. The track tests cut windows from a small track and separate ends that are shortened
 * from starts that fail. The ring test does the same for a plain deque, where a bad range gives an
 * empty copy instead of an error.
 */
#include "engines/transcript_sections.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vx::engines {
namespace {

// A track of retention 8 after appending 0..19: it holds 12..19, companions negated.
GatedAudioTrack trimmed_track() {
  GatedAudioTrack track;
  track.retention_limit = 8;
  for (int block = 0; block < 4; ++block) {
    std::vector<float> audio(5);
    std::iota(audio.begin(), audio.end(), static_cast<float>(block * 5));
    std::vector<float> companion(audio);
    for (float& value : companion) value = -value;
    EXPECT_TRUE(audio::check_gate_alignment(track, audio, companion));
  }
  return track;
}

// The range is half-open: counting(13, 16) gives 13, 14, 15, the samples a cut from 13 to 16 must
// hold.
std::vector<float> counting(float from, float to) {
  std::vector<float> values;
  for (float v = from; v < to; v += 1.0f) values.push_back(v);
  return values;
}

TEST(TranscriptSections, TrimmedTrackKeepsItsAbsoluteIndices) {
  const GatedAudioTrack track = trimmed_track();
  EXPECT_EQ(track.retained_start, 12u);
  EXPECT_EQ(track.end, 20u);
  EXPECT_EQ(track.audio.front(), 12.0f);
  EXPECT_EQ(track.companion.size(), track.audio.size());
}

TEST(TranscriptSections, CutsOfTheTrack) {
  struct Case {
    const char* name;
    std::uint64_t start, requested_end;
    std::uint64_t end;
    std::vector<float> audio;
  };
  // An end beyond 20 is shortened to 20, so 15 to 400 gives five samples; a start of exactly 20 is
  // allowed and gives none.
  const Case cases[] = {
      {"inside", 13, 16, 16, counting(13, 16)},
      {"past the end is shortened", 15, 400, 20, counting(15, 20)},
      {"at the retained start", 12, 14, 14, counting(12, 14)},
      {"at the end is empty", 20, 25, 20, {}},
      {"spanning the trimmed boundary of every append", 12, 20, 20, counting(12, 20)},
  };
  const GatedAudioTrack track = trimmed_track();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto window = take_track_window(track, c.start, c.requested_end);
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->start, c.start);
    EXPECT_EQ(window->end, c.end);
    EXPECT_EQ(window->audio, c.audio);
    std::vector<float> negated(c.audio);
    for (float& value : negated) value = -value;
    EXPECT_EQ(window->companion, negated);
    EXPECT_EQ(window->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{c.start, c.end}}));
    EXPECT_EQ(window->label, "baseline");
    EXPECT_FALSE(window->flag);
  }
}

TEST(TranscriptSections, CutsBehindTheRetainedAudioFailAndLeaveTheTrack) {
  const GatedAudioTrack track = trimmed_track();
  // Start 11 is one sample before the retained 12, 18 to 17 runs backwards, and 21 lies past the
  // end at 20.
  for (const auto& [start, end] : {std::pair<std::uint64_t, std::uint64_t>{11, 15}, {18, 17}, {21, 30}}) {
    SCOPED_TRACE(start);
    auto window = take_track_window(track, start, end);
    ASSERT_FALSE(window);
    EXPECT_EQ(window.error(), "Qwen detector exceeded retained audio.");
  }
  EXPECT_EQ(track.retained_start, 12u);
  EXPECT_EQ(track.audio.size(), 8u);
}

TEST(TranscriptSections, RingCopiesClipToWhatTheRingHolds) {
  std::deque<float> ring;
  // The deque's storage wraps when the front is popped after the back grew.
  for (int i = 0; i < 700; ++i) ring.push_back(static_cast<float>(i));
  for (int i = 0; i < 600; ++i) ring.pop_front();
  for (int i = 700; i < 1400; ++i) ring.push_back(static_cast<float>(i));
  struct Case {
    std::uint64_t from, to;
    std::vector<float> expected;
  };
  // The ring holds 600 to 1399. The first range crosses 700, where the second batch of pushes
  // began, and 1390 to 1500 is clipped at 1400. A start of 599 gives nothing at all rather than
  // the part from 600 on.
  const Case cases[] = {{650, 760, counting(650, 760)}, {1390, 1500, counting(1390, 1400)},
                        {700, 700, {}},                 {1400, 1405, {}},
                        {599, 605, {}},                 {605, 600, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    const std::vector<float> copy = copy_ring_range(600, ring, c.from, c.to);
    EXPECT_EQ(copy, c.expected);
    // The copy is allocated at its exact size, with no spare capacity.
    EXPECT_EQ(copy.capacity(), copy.size());
  }
}

}  // namespace
}  // namespace vx::engines
