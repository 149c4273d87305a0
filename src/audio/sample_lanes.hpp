#pragma once

#include <cstring>
#include <limits>

// Several samples in one register (GCC's vector extension) for the audio paths that convert or
// mix a block at a time. Each operation is the scalar one lane by lane, so the results are the
// same bits as a scalar loop's.
namespace vx::audio::lanes {

using Floats4 = float __attribute__((vector_size(16)));
using Ints4 = int __attribute__((vector_size(16)));
using Doubles2 = double __attribute__((vector_size(16)));
using Longs2 = long long __attribute__((vector_size(16)));

inline Floats4 load4(const float* from) {
  Floats4 v;
  std::memcpy(&v, from, sizeof v);
  return v;
}

// What the scalar paths do to each sample: a non-finite one is silence, the rest clamped to full
// scale (std::clamp to [-1, 1], so -0 stays -0). NaN fails both comparisons, an infinity one.
inline Floats4 conditioned(Floats4 v) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  const Floats4 low = {-1.0f, -1.0f, -1.0f, -1.0f}, high = {1.0f, 1.0f, 1.0f, 1.0f}, silence = {};
  const Ints4 finite = (v >= -kLargest) & (v <= kLargest);
  const Floats4 raised = v < low ? low : v;
  return finite ? (high < raised ? high : raised) : silence;
}

inline Doubles2 conditioned(Doubles2 v) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  const Doubles2 low = {-1.0, -1.0}, high = {1.0, 1.0}, silence = {};
  const Longs2 finite = (v >= -kLargest) & (v <= kLargest);
  const Doubles2 raised = v < low ? low : v;
  return finite ? (high < raised ? high : raised) : silence;
}

}  // namespace vx::audio::lanes
