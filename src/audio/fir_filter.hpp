#pragma once

#include <array>
#include <cstddef>

#include "audio/lowpass.hpp"

namespace vx::audio {

// The sum of taps[m] * samples[m]. Eight independent partial sums break the chain of dependent
// additions that limits a single running sum (the compiler may not reorder float additions
// itself), which lets the products vectorise.
template <std::size_t N>
float fir_dot(const std::array<float, N>& taps, const float* samples) {
  std::array<float, 8> partial{};
  std::size_t m = 0;
  for (; m + 8 <= N; m += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] += taps[m + lane] * samples[m + lane];
  }
  float sum = 0.0f;
  for (; m < N; ++m) sum += taps[m] * samples[m];
  for (const float p : partial) sum += p;
  return sum;
}

// A 97-tap FIR filter with a circular history. The history is stored twice over so that the
// newest 97 samples always lie contiguous, which lets the dot product vectorise.
class FirFilter {
 public:
  explicit FirFilter(const std::array<float, kLowpassTaps>& coefficients) {
    // reversed[m] pairs with the sample m + 1 places after the position in the doubled history.
    for (std::size_t m = 0; m < kLowpassTaps; ++m) reversed_[m] = coefficients[kLowpassTaps - 1 - m];
  }

  void store(float sample) {
    history_[position_] = sample;
    history_[position_ + kLowpassTaps] = sample;
  }

  float output() const { return fir_dot(reversed_, history_.data() + position_ + 1); }

  void advance() { position_ = position_ == kLowpassTaps - 1 ? 0 : position_ + 1; }

  float step(float sample) {
    store(sample);
    const float out = output();
    advance();
    return out;
  }

 private:
  std::array<float, kLowpassTaps> reversed_{};
  std::array<float, 2 * kLowpassTaps> history_{};
  std::size_t position_ = 0;
};

}  // namespace vx::audio
