#include "audio/lowpass.hpp"

#include <cmath>
#include <numbers>

namespace vx::audio {

LowpassFilter build_resampler_lowpass() {
  constexpr double kCentre = 48.0;
  constexpr double kCutoff = 0.3;  // twice 0.15 of the sample rate
  LowpassFilter filter;
  for (std::size_t n = 0; n < kLowpassTaps; ++n) {
    const double m = static_cast<double>(n) - kCentre;
    const double ideal = n == 48 ? kCutoff : std::sin(kCutoff * std::numbers::pi * m) / (std::numbers::pi * m);
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(n) / 96.0;
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    filter.coefficients[n] = static_cast<float>(ideal * window);
  }
  // The gain is normalised on the stored single-precision values, so the taps sum to 1 as stored.
  float sum = 0.0f;
  for (const float c : filter.coefficients) sum += c;
  for (float& c : filter.coefficients) c /= sum;
  return filter;
}

}  // namespace vx::audio
