#include "audio/resample.hpp"

#include <gtest/gtest.h>

#include <cmath>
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
    out[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * (200.0 * t + 3300.0 / (2.0 * seconds) * t * t)));
  }
  return out;
}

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
      const std::vector<float> reference = sweep(16000, kSeconds);
      double worst = 0.0;
      for (std::size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(double{out[i]} - reference[i]));
      EXPECT_LT(worst, 0.03);
    }
  }
}

}  // namespace
}  // namespace vx::audio
