#include "audio/post_roll.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace vx::audio {
namespace {

// A square wave of ±amplitude has frame energy amplitude² exactly, so each level below
// sits in the middle of its 1 dB histogram bin rather than on an edge.
float amplitude_for_db(double db) { return static_cast<float>(std::sqrt(std::pow(10.0, db / 10.0))); }

constexpr double kSilenceDb = -75.5;   // bin 4
constexpr double kQuietDb = -59.5;     // bin 20: 1.12e-6
constexpr double kNoiseDb = -39.5;     // bin 40
constexpr double kSpeechDb = -19.5;    // bin 60

struct Feeder {
  PostRollDetector detector;
  std::uint64_t fed = 0;
  std::uint64_t sign = 0;

  explicit Feeder(std::uint32_t rate) : detector(PostRollDetector::create(rate)) {}

  // Feeds up to `count` samples at `db`; returns the reason of the sample that ended the
  // post-roll (and stops there) or none.
  PostRollReason feed(std::uint64_t count, double db) {
    const float amplitude = amplitude_for_db(db);
    for (std::uint64_t i = 0; i < count; ++i) {
      const float sample = (sign++ % 2 == 0) ? amplitude : -amplitude;
      ++fed;
      const PostRollReason reason = detector.push(sample);
      if (reason != PostRollReason::none) return reason;
    }
    return PostRollReason::none;
  }

  void frames(std::uint64_t count, double db) {
    ASSERT_EQ(feed(count * detector.frame_length(), db), PostRollReason::none);
  }
};

TEST(PostRollDetector, FrameLengthIsTenMillisecondsRoundedUp) {
  EXPECT_EQ(PostRollDetector::create(16000).frame_length(), 160u);
  EXPECT_EQ(PostRollDetector::create(44100).frame_length(), 441u);
  EXPECT_EQ(PostRollDetector::create(11025).frame_length(), 111u);
  EXPECT_EQ(PostRollDetector::create(48000).frame_length(), 480u);
}

TEST(PostRollDetector, NoStopNeverEnds) {
  Feeder f(16000);
  EXPECT_EQ(f.feed(16000 * 3, kSilenceDb), PostRollReason::none);
  EXPECT_FALSE(f.detector.stopping());
  EXPECT_EQ(f.detector.post_roll_samples(), 0u);
}

TEST(PostRollDetector, StopBeforeAnyFrameUsesTheMinimumFloor) {
  // Floor 1e-6: frames at -60.5 dB (8.9e-7) are quiet, frames at -59.5 dB (1.12e-6) are not.
  {
    Feeder f(16000);
    f.detector.enter_stop(0);
    EXPECT_DOUBLE_EQ(f.detector.floor(), 1e-6);
    // 20 frames must be in the ring before "quiet": 200 ms.
    EXPECT_EQ(f.feed(100000, -60.5), PostRollReason::quiet);
    EXPECT_EQ(f.fed, 3200u);
  }
  {
    Feeder f(16000);
    f.detector.enter_stop(0);
    EXPECT_EQ(f.feed(100000, kQuietDb), PostRollReason::maximum);
    EXPECT_EQ(f.fed, 9600u);
  }
}

TEST(PostRollDetector, SteadyNoiseSetsTheFloorBelowItAndRunsToMaximum) {
  Feeder f(16000);
  f.frames(100, kNoiseDb);
  f.detector.enter_stop(f.fed);
  // i5 = i80 = 40: min(4e-4, 1e-5).
  EXPECT_NEAR(f.detector.floor(), 1e-5, 1e-18);
  const std::uint64_t stop = f.fed;
  EXPECT_EQ(f.feed(100000, kNoiseDb), PostRollReason::maximum);
  EXPECT_EQ(f.fed - stop, 9600u);
  EXPECT_EQ(f.detector.post_roll_samples(), 9600u);
  EXPECT_EQ(f.detector.reason(), PostRollReason::maximum);
}

TEST(PostRollDetector, PausesAndSpeechEndWithQuietAfterTwoHundredMilliseconds) {
  Feeder f(16000);
  // 30 % pauses, 70 % speech: i5 at the -60 dB bin, i80 at the -20 dB bin.
  f.frames(15, kQuietDb);
  f.frames(35, kSpeechDb);
  f.frames(15, kQuietDb);
  f.frames(35, kSpeechDb);
  f.detector.enter_stop(f.fed);
  EXPECT_NEAR(f.detector.floor(), 4e-6, 1e-18);
  const std::uint64_t stop = f.fed;
  // The speech frames before the stop stay in the ring until 20 quiet frames replaced them.
  EXPECT_EQ(f.feed(100000, kQuietDb), PostRollReason::quiet);
  EXPECT_EQ(f.fed - stop, 3200u);
}

TEST(PostRollDetector, QuietWaitsForOneHundredTwentyMillisecondsAtAFrameBoundary) {
  Feeder f(16000);
  f.frames(50, kSilenceDb);
  f.feed(123, kSilenceDb);  // 123 samples into a frame
  // The stop lies 37 samples behind the fed position (mid-frame).
  f.detector.enter_stop(f.fed - 37);
  EXPECT_DOUBLE_EQ(f.detector.floor(), 1e-6);
  // Frames complete at K = 37 + 37 + 160 j; the first at or beyond 1,920 is K = 1,994.
  EXPECT_EQ(f.feed(100000, kSilenceDb), PostRollReason::quiet);
  EXPECT_EQ(f.detector.post_roll_samples(), 1994u);
}

TEST(PostRollDetector, StopPositionAheadOfTheSamplesCountsFromIt) {
  Feeder f(16000);
  f.frames(30, kSpeechDb);
  f.detector.enter_stop(f.fed + 500);
  EXPECT_EQ(f.feed(499, kSpeechDb), PostRollReason::none);
  EXPECT_EQ(f.detector.post_roll_samples(), 0u);
  EXPECT_EQ(f.feed(100000, kSpeechDb), PostRollReason::maximum);
  EXPECT_EQ(f.detector.post_roll_samples(), 9600u);
}

TEST(PostRollDetector, ContinuousSpeechEndsAtExactlySixHundredMilliseconds) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t maximum;
  };
  for (const Case c : {Case{16000, 9600}, Case{44100, 26460}, Case{48000, 28800}, Case{11025, 6615}}) {
    SCOPED_TRACE(c.rate);
    Feeder f(c.rate);
    f.frames(40, kQuietDb);
    f.frames(20, kSpeechDb);
    f.feed(7, kSpeechDb);
    f.detector.enter_stop(f.fed);
    const std::uint64_t stop = f.fed;
    EXPECT_EQ(f.feed(c.maximum - 1, kSpeechDb), PostRollReason::none);
    EXPECT_EQ(f.feed(1, kSpeechDb), PostRollReason::maximum);
    EXPECT_EQ(f.fed - stop, c.maximum);
  }
}

TEST(PostRollDetector, LaterStopsAreIgnored) {
  Feeder f(16000);
  f.frames(100, kNoiseDb);
  f.detector.enter_stop(f.fed);
  const double first_floor = f.detector.floor();
  f.frames(5, kSpeechDb);
  f.detector.enter_stop(0);
  EXPECT_EQ(f.detector.floor(), first_floor);
  EXPECT_EQ(f.detector.post_roll_samples(), 800u);
}

// Runs fed whole end the post-roll on the same sample, for the same reason and with the same
// floor as the samples fed one at a time, wherever the runs are cut and the stop falls.
TEST(PostRollDetector, RunsFedWholeEndWhereSingleSamplesEnd) {
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  std::vector<float> samples(16000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Speech, pauses and silence in turn, with some noise.
    const double db = (i / 2400) % 3 == 0 ? kSpeechDb : (i / 2400) % 3 == 1 ? kQuietDb : kSilenceDb;
    const float noise = static_cast<float>(next() % 1000) / 1000.0f;
    samples[i] = amplitude_for_db(db) * (i % 2 == 0 ? 1.0f : -1.0f) * (0.5f + noise);
  }
  struct Case {
    std::uint64_t stop;  // where the stop is entered, in samples fed
    std::size_t run;     // the largest run; runs vary from 1 to it
  };
  for (const Case c : {Case{0, 1}, Case{0, 480}, Case{4000, 7}, Case{4000, 160}, Case{4001, 2048},
                       Case{9999, 333}, Case{20000, 16000}}) {
    SCOPED_TRACE(::testing::Message() << c.stop << " " << c.run);
    PostRollDetector one = PostRollDetector::create(16000);
    std::uint64_t one_end = 0;
    PostRollReason one_reason = PostRollReason::none;
    for (std::uint64_t i = 0; i < samples.size() && one_reason == PostRollReason::none; ++i) {
      if (i == c.stop) one.enter_stop(c.stop > 37 ? c.stop - 37 : 0);
      one_reason = one.push(samples[i]);
      one_end = i + 1;
    }
    PostRollDetector whole = PostRollDetector::create(16000);
    std::uint64_t fed = 0;
    PostRollReason reason = PostRollReason::none;
    while (fed < samples.size() && reason == PostRollReason::none) {
      if (fed == c.stop) whole.enter_stop(c.stop > 37 ? c.stop - 37 : 0);
      // A run never passes the stop, as the capture enters it between runs.
      std::size_t run = 1 + next() % c.run;
      if (fed < c.stop) run = std::min<std::size_t>(run, c.stop - fed);
      run = std::min<std::size_t>(run, samples.size() - fed);
      const auto [taken, ended] = whole.push_all(std::span<const float>(samples).subspan(fed, run));
      fed += taken;
      reason = ended;
    }
    EXPECT_EQ(reason, one_reason);
    EXPECT_EQ(fed, one_end);
    EXPECT_EQ(whole.floor(), one.floor());
    EXPECT_EQ(whole.post_roll_samples(), one.post_roll_samples());
  }
}

TEST(PostRollDetector, ReasonTexts) {
  EXPECT_EQ(post_roll_reason_text(PostRollReason::quiet), "quiet");
  EXPECT_EQ(post_roll_reason_text(PostRollReason::maximum), "maximum");
  EXPECT_EQ(post_roll_reason_text(PostRollReason::none), "");
}

}  // namespace
}  // namespace vx::audio
