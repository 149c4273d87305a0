#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numbers>
#include <vector>

// Audio the stand-in Moonshine runtime hears as speech: a 220 Hz tone for each voiced stretch,
// silence between them. Its words follow from the lengths of the voiced runs in 20 ms frames.
namespace vx::test::recognition {

struct Stretch {
  double seconds;
  bool voiced;
};

inline std::vector<float> speech_like(std::uint32_t rate, std::initializer_list<Stretch> stretches) {
  std::vector<float> samples;
  for (const Stretch& stretch : stretches) {
    const auto count = static_cast<std::size_t>(std::llround(stretch.seconds * rate));
    for (std::size_t i = 0; i < count; ++i) {
      const double t = static_cast<double>(samples.size()) / rate;
      samples.push_back(stretch.voiced ? static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 220 * t)) : 0.0f);
    }
  }
  return samples;
}

}  // namespace vx::test::recognition
