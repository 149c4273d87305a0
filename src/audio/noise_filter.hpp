#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace vx::audio {

// Output sample k of the noise filter corresponds to input sample k - 352.
inline constexpr std::size_t kNoiseFilterDelay = 352;

// One stream's noise filter: a noise suppressor on 480-sample frames at 48 kHz, reached from
// 16 kHz through two 97-tap low-pass filters. Owned by the stream and passed to every call.
class NoiseFilterState {
 public:
  // A fresh filter: 160 queued zeros, zero filter histories, an empty frame, a new suppressor.
  static NoiseFilterState create();

  NoiseFilterState(NoiseFilterState&&) noexcept;
  NoiseFilterState& operator=(NoiseFilterState&&) noexcept;
  ~NoiseFilterState();

 private:
  struct Impl;
  explicit NoiseFilterState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;

  friend std::vector<float> run_noise_filter(NoiseFilterState& state, std::span<const float> samples);
};

// The noise-suppressed counterpart of 16 kHz `samples`, as many samples as given, 352 samples late.
std::vector<float> run_noise_filter(NoiseFilterState& state, std::span<const float> samples);

}  // namespace vx::audio
