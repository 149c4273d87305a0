#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vx::audio {

inline constexpr std::uint32_t kSpeechSampleRate = 16000;

// Mono audio at `rate` brought to 16 kHz by linear interpolation (no anti-alias filter);
// a rate of 16,000 or 0 returns a copy.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);

}  // namespace vx::audio
