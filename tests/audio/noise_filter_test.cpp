/*
 * Feeds signals through run_noise_filter and checks length, delay, strength and block independence
 * of what comes out. The NoiseFilterState passed with each call carries the filter's history, so
 * every test makes its own, and the test that cuts a signal into pieces uses one state for all of
 * them. Output trails input by kNoiseFilterDelay samples, so the speech and noise tests shift one
 * side by that amount before comparing.
 */
#include "audio/noise_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "audio/audio_signals.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

// Returns the mean square, not the sum, so the result does not grow with the span's length. The
// divisor is at least 1, which makes an empty span give 0 instead of 0/0.
double energy(std::span<const float> samples) {
  double sum = 0.0;
  for (const float s : samples) sum += double{s} * s;
  return sum / static_cast<double>(std::max<std::size_t>(samples.size(), 1));
}

TEST(NoiseFilter, FirstFrameIsTheQueuedZeros) {
  NoiseFilterState state = NoiseFilterState::create();
  // 160 samples are fewer than the filter's delay, so even a vowel at 0.9 must not show in the
  // output yet.
  const std::vector<float> loud = test_signals::vowel(160, 0.9f);
  EXPECT_EQ(run_noise_filter(state, loud), std::vector<float>(160, 0.0f));
}

TEST(NoiseFilter, OutputIsAsLongAsInputWhateverTheBlocks) {
  const std::vector<float> signal = test_signals::vowel(16000);
  NoiseFilterState whole = NoiseFilterState::create();
  const std::vector<float> at_once = run_noise_filter(whole, signal);
  ASSERT_EQ(at_once.size(), signal.size());

  NoiseFilterState pieces = NoiseFilterState::create();
  std::vector<float> joined;
  std::size_t at = 0;
  // The lengths add up to 16,000 and include an empty call, a single sample, and one below, at and
  // above 160. A new length must keep that sum, or the check on `at` fails.
  for (const std::size_t length : {0u, 1u, 159u, 160u, 161u, 1000u, 4801u, 9718u}) {
    const auto part = run_noise_filter(pieces, std::span(signal).subspan(at, length));
    EXPECT_EQ(part.size(), length);
    joined.insert(joined.end(), part.begin(), part.end());
    at += length;
  }
  ASSERT_EQ(at, signal.size());
  // Exact float equality: where the input is cut must not change a single bit of the result.
  EXPECT_EQ(joined, at_once);
}

TEST(NoiseFilter, SpeechComesOutExactly352SamplesLate) {
  test::TempDir dir;
  const std::vector<float> speech = test_signals::espeak_speech_16k(dir.path(), "The quick brown fox jumps over the lazy dog.");
  ASSERT_GT(speech.size(), 16000u);

  std::vector<float> input = speech;
  input.insert(input.end(), kNoiseFilterDelay, 0.0f);  // the flush the stream appends
  NoiseFilterState state = NoiseFilterState::create();
  const std::vector<float> output = run_noise_filter(state, input);
  ASSERT_EQ(output.size(), input.size());

  // The cross-correlation of output and input peaks at a lag of exactly 352.
  std::size_t best_lag = 0;
  double best = -std::numeric_limits<double>::infinity();
  // The search range brackets 352 widely on both sides, so a wrong delay shows up as another lag.
  for (std::size_t lag = 250; lag <= 450; ++lag) {
    double sum = 0.0;
    for (std::size_t k = lag; k < output.size(); ++k) sum += double{output[k]} * input[k - lag];
    if (sum > best) {
      best = sum;
      best_lag = lag;
    }
  }
  EXPECT_EQ(best_lag, kNoiseFilterDelay);

  // Aligned, the clean speech survives the suppressor nearly unchanged.
  const std::span<const float> aligned = std::span(output).subspan(kNoiseFilterDelay);
  double cross = 0.0;
  for (std::size_t k = 0; k < speech.size(); ++k) cross += double{aligned[k]} * speech[k];
  // energy() is a mean, so the root of the product is multiplied by the sample count to match the
  // summed `cross`. Identical signals would give 1.0.
  const double correlation = cross / std::sqrt(energy(aligned) * energy(speech)) / static_cast<double>(speech.size());
  EXPECT_GT(correlation, 0.8);
}

TEST(NoiseFilter, SuppressesSteadyNoise) {
  // Two seconds of noise to learn from, then its level in the third second is compared.
  const std::vector<float> noise = test_signals::white_noise(48000, 0.03f);
  NoiseFilterState state = NoiseFilterState::create();
  const std::vector<float> output = run_noise_filter(state, noise);
  // The input window starts one delay earlier, so both windows hold the same noise: input from
  // 31,648 against output from 32,000.
  const double before = energy(std::span(noise).subspan(32000 - kNoiseFilterDelay, 16000));
  const double after = energy(std::span(output).subspan(32000, 16000));
  EXPECT_LT(after, before / 4.0);  // at least 6 dB quieter
}

TEST(NoiseFilter, NonFiniteSamplesCountAsSilence) {
  std::vector<float> input(2000, std::numeric_limits<float>::quiet_NaN());
  input[100] = std::numeric_limits<float>::infinity();
  NoiseFilterState state = NoiseFilterState::create();
  // NaN compares unequal to everything, so a NaN that reached the output would fail here too.
  for (const float s : run_noise_filter(state, input)) ASSERT_EQ(s, 0.0f);
}

}  // namespace
}  // namespace vx::audio
