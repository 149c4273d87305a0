#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "audio/fir_filter.hpp"

namespace vx::audio {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;

// Mono audio at `rate` brought to 16 kHz by linear interpolation (no anti-alias filter);
// a rate of 16,000 or 0 returns a copy.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

// A recognition stream's converter to 16 kHz for audio arriving block by block: the position
// between input samples and the last input sample carry over from one block to the next, and audio
// above 16 kHz passes the 97-tap low-pass before it is decimated. The rate is fixed by the first
// block; a block at another rate starts the conversion afresh.
class StreamResampler {
 public:
  std::vector<float> push(std::span<const float> samples, std::uint32_t rate);

 private:
  std::uint32_t rate_ = 0;
  std::uint64_t inputs_ = 0;   // input samples seen at this rate
  std::uint64_t outputs_ = 0;  // output samples made at this rate
  float last_ = 0.0f;          // the input sample at index inputs_ - 1 (after the low-pass)
  FirFilter lowpass_{build_resampler_lowpass().coefficients};
};

}  // namespace vx::audio
