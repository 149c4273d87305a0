#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vx::audio {

inline constexpr std::size_t kLowpassTaps = 97;

// A 97-tap windowed-sinc low-pass (cut-off 0.15 of the input rate, Blackman window, unit gain at
// DC) with its running state; the resampler of every recognition stream and the noise filter share
// this one design.
struct LowpassFilter {
  std::uint64_t position = 0;
  std::array<float, kLowpassTaps> coefficients{};
  std::array<float, kLowpassTaps> history{};
};

// The filter at position 0 with a zero history.
LowpassFilter build_resampler_lowpass();

}  // namespace vx::audio
