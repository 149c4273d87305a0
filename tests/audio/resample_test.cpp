/*
 * Checks two ways of bringing audio to 16 kHz: resample_to_16k converts a buffer on its own, while
 * StreamResampler::push keeps its position and recent input from one block to the next. Small
 * tables pin exact values, sweeps check pitch and shape, and tones and silence check block
 * cutting, drift and aliasing. A StreamResampler belongs to one stream, so each check starts with
 * a new one and pushes its blocks in order.
 */
#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <numbers>
#include <vector>

namespace vx::audio {
namespace {

TEST(ResampleTo16k, LengthsAndInterpolatedValues) {
  struct Case {
    const char* name;
    std::vector<float> in;
    std::uint32_t rate;
    std::vector<float> out;
  };
  // Output sample k is read at input position k * rate / 16000, and the length rounds down: 5
  // samples at 32 kHz give 2.5, hence 2. At 12 kHz the positions are 0, 0.75, 1.5 and 2.25; the
  // first three interpolate to 0, 3 and 6, and the last lies past the final sample, so 8 is held.
  const std::vector<Case> cases = {
      {"empty", {}, 44100, {}},
      {"16 kHz copies", {0.1f, -0.2f, 0.3f}, 16000, {0.1f, -0.2f, 0.3f}},
      {"rate 0 copies", {0.1f, -0.2f}, 0, {0.1f, -0.2f}},
      {"three samples at 44.1 kHz", {0.5f, 0.25f, 0.125f}, 44100, {0.5f}},
      {"halving takes every other sample", {0, 1, 2, 3, 4}, 32000, {0, 2}},
      {"doubling interpolates and holds the last sample", {0, 1}, 8000, {0, 0.5f, 1, 1}},
      {"step 0.75", {0, 4, 8}, 12000, {0, 3, 6, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resample_to_16k(c.in, c.rate), c.out);
  }
  EXPECT_EQ(resample_to_16k(std::vector<float>(48000, 0.25f), 48000).size(), 16000u);
}

// A sweep from 200 Hz to 3,500 Hz over two seconds, sampled at `rate`.
std::vector<float> sweep(std::uint32_t rate, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // The phase is the integral of the frequency, hence the halved quadratic term. Using frequency
    // times t directly would make the pitch rise twice as fast.
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (200.0 * t + 3300.0 / (2.0 * seconds) * t * t)));
  }
  return out;
}

// This is the derivative of the phase used in sweep(), without the 2π. The two must be changed
// together.
double sweep_frequency(double t, double seconds) { return 200.0 + 3300.0 * t / seconds; }

TEST(ResampleTo16k, SweepsKeepTheirFrequencyAndLength) {
  constexpr double kSeconds = 2.0;
  for (const std::uint32_t rate : {44100U, 48000U, 8000U}) {
    SCOPED_TRACE(rate);
    const std::vector<float> in = sweep(rate, kSeconds);
    const std::vector<float> out = resample_to_16k(in, rate);
    ASSERT_EQ(out.size(), 32000u);

    // Zero crossings per 100 ms window follow the sweep's frequency at that time.
    constexpr std::size_t kWindow = 1600;
    // A sine crosses zero twice per cycle. The first window is centred on 0.05 s, where the sweep
    // is at 282.5 Hz, so 2 * 282.5 * 0.1 gives 56.5 expected crossings. The pair that spans two
    // windows is not counted, which the tolerance of 2 absorbs.
    for (std::size_t start = 0; start + kWindow <= out.size(); start += kWindow) {
      int crossings = 0;
      for (std::size_t i = start + 1; i < start + kWindow; ++i) {
        if ((out[i - 1] < 0.0f) != (out[i] < 0.0f)) ++crossings;
      }
      const double middle = (static_cast<double>(start) + kWindow / 2.0) / 16000.0;
      const double expected = 2.0 * sweep_frequency(middle, kSeconds) * 0.1;
      EXPECT_NEAR(crossings, expected, 2.0) << "window at " << middle << " s";
    }
    // At the higher source rates the waveform itself survives, not only its frequency.
    if (rate != 8000) {
      // The reference is the same sweep computed directly at 16 kHz. An 8 kHz source is left out
      // because it has only about 2.3 samples per cycle at 3,500 Hz, and straight lines between
      // them cut off the peaks.
      const std::vector<float> reference = sweep(16000, kSeconds);
      double worst = 0.0;
      for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(double{out[i]} - reference[i]));
      EXPECT_LT(worst, 0.03);
    }
  }
}


std::vector<float> tone(double hz, std::uint32_t rate, std::size_t count) {
  std::vector<float> samples(count);
  for (std::size_t i = 0; i < count; ++i) {
    samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return samples;
}

// The last block is shortened to what remains, so no input is lost. The caller passes a resampler
// that has seen no other input, as its carried position would shift the result.
std::vector<float> in_blocks(StreamResampler& resampler, const std::vector<float>& input, std::size_t block,
                             std::uint32_t rate) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += block) {
    const auto part = resampler.push(std::span(input).subspan(at, std::min(block, input.size() - at)), rate);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

TEST(StreamResampler, BlocksGiveWhatTheWholeBufferGives) {
  for (const std::uint32_t rate : {44100u, 48000u, 8000u, 22050u}) {
    SCOPED_TRACE(rate);
    // Ten minutes' worth of blocks would take long; 400 blocks of 16,384 show the same carry.
    const std::vector<float> input = tone(300.0, rate, 16384 * 40 + 77);
    // Each way of cutting gets its own resampler. The 77 extra samples leave a short final block
    // at 16,384, and blocks of 333 put the cuts at other fractional positions.
    StreamResampler whole;
    const std::vector<float> at_once = whole.push(input, rate);
    StreamResampler pieces;
    EXPECT_EQ(in_blocks(pieces, input, 16384, rate), at_once);
    StreamResampler odd;
    EXPECT_EQ(in_blocks(odd, input, 333, rate), at_once);
    // Every output sample but the one still waiting for its right neighbour is made.
    const auto expected = static_cast<std::size_t>((input.size() - 1) * 16000ull / rate) + 1;
    // At 8 kHz, for example, 655,437 input samples have their last index at 655,436, which gives
    // 1,310,873 expected samples, give or take one.
    EXPECT_NEAR(static_cast<double>(at_once.size()), static_cast<double>(expected), 1.0);
  }
}

TEST(StreamResampler, PerBlockConversionWouldDriftAndTheStreamDoesNot) {
  // Ten minutes at 44.1 kHz in blocks of 16,384: converting each block alone loses the fractional
  // position at every boundary.
  constexpr std::uint32_t kRate = 44100;
  // Integer division drops the unfinished block and leaves 1,614 full ones.
  constexpr std::size_t kBlocks = 10 * 60 * kRate / 16384;
  // Silence is enough, since only sample counts are compared.
  const std::vector<float> block(16384, 0.0f);
  StreamResampler resampler;
  std::uint64_t streamed = 0;
  std::uint64_t alone = 0;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    streamed += resampler.push(block, kRate).size();
    // One block alone is worth 5,944.3 output samples but yields 5,944. Over 1,614 blocks the lost
    // fractions add up to about 498 samples, or 31 ms.
    alone += resample_to_16k(block, kRate).size();
  }
  const double exact = static_cast<double>(kBlocks * 16384) * 16000.0 / kRate;
  EXPECT_LE(std::abs(static_cast<double>(streamed) - exact), 1.0);
  EXPECT_GT(exact - static_cast<double>(alone), 0.02 * 16000);  // more than 20 ms lost
}

TEST(StreamResampler, RemovesWhatWouldAliasAndKeepsSpeechBand) {
  auto rms = [](std::span<const float> samples) {
    double sum = 0;
    for (const float s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
  };
  struct Case {
    double hz;
    double min_rms, max_rms;
  };
  // A 0.5 amplitude sine has an RMS of about 0.354.
  for (const Case c : {Case{1000.0, 0.33, 0.37}, Case{13000.0, 0.0, 0.02}}) {
    // 13 kHz lies above the 8 kHz limit of the output rate. Without filtering it would fold down
    // to 3 kHz at full strength, right inside the speech band.
    SCOPED_TRACE(c.hz);
    StreamResampler resampler;
    const std::vector<float> out = resampler.push(tone(c.hz, 48000, 48000), 48000);
    // The first 200 output samples are skipped so that the filter's start-up does not count
    // towards the level.
    const double level = rms(std::span(out).subspan(200));
    EXPECT_GE(level, c.min_rms);
    EXPECT_LE(level, c.max_rms);
  }
}

TEST(StreamResampler, SixteenKilohertzPassesUnchanged) {
  StreamResampler resampler;
  const std::vector<float> input{0.1f, 0.2f, -0.3f};
  // At 16 kHz nothing may be filtered or held back, so all three samples return from the first
  // push bit for bit.
  EXPECT_EQ(resampler.push(input, 16000), input);
}

}  // namespace
}  // namespace vx::audio
