#include "audio/noise_filter.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <new>

#include "audio/fir_filter.hpp"

namespace vx::audio {
namespace {

constexpr std::size_t kFrame = 480;             // 10 ms at 48 kHz
constexpr std::size_t kInputPerFrame = kFrame / 3;  // 160 samples at 16 kHz
constexpr int kSuppressorRate = 48000;

struct SuppressorDeleter {
  void operator()(SpeexPreprocessState* state) const { speex_preprocess_state_destroy(state); }
};
using Suppressor = std::unique_ptr<SpeexPreprocessState, SuppressorDeleter>;

// The speex preprocessor as the frame interface: 480 samples at 48 kHz on the 16-bit scale,
// noise suppression only (voice detection is off by default), one frame of delay from its
// overlap-add.
Suppressor create_suppressor() {
  Suppressor state(speex_preprocess_state_init(static_cast<int>(kFrame), kSuppressorRate));
  if (!state) throw std::bad_alloc();
  int on = 1;
  int off = 0;
  speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state.get(), SPEEX_PREPROCESS_SET_DEREVERB, &off);
  return state;
}

float sixteen_bit(float value) { return std::clamp(value * 32768.0f, -32768.0f, 32767.0f); }

}  // namespace

struct NoiseFilterState::Impl {
  std::deque<float> queue = std::deque<float>(kInputPerFrame, 0.0f);
  Suppressor suppressor = create_suppressor();
  FirFilter up{build_resampler_lowpass().coefficients};
  FirFilter down{build_resampler_lowpass().coefficients};
  std::array<float, kFrame> frame{};
  std::size_t fill = 0;
  std::array<spx_int16_t, kFrame> pcm{};

  void run_frame() {
    for (std::size_t i = 0; i < kFrame; ++i) pcm[i] = static_cast<spx_int16_t>(std::lrint(frame[i]));
    speex_preprocess_run(suppressor.get(), pcm.data());
    for (std::size_t i = 0; i < kFrame; ++i) {
      // Only every third output is kept, so only those sums are formed.
      down.store(static_cast<float>(pcm[i]) / 32768.0f);
      if (i % 3 == 0) queue.push_back(down.output());
      down.advance();
    }
    fill = 0;
  }

  float push(float sample) {
    if (!std::isfinite(sample)) sample = 0.0f;
    const float stuffed = std::clamp(sample, -1.0f, 1.0f) * 3.0f;
    frame[fill++] = sixteen_bit(up.step(stuffed));
    frame[fill++] = sixteen_bit(up.step(0.0f));
    frame[fill++] = sixteen_bit(up.step(0.0f));
    if (fill == kFrame) run_frame();
    const float out = queue.front();
    queue.pop_front();
    return out;
  }
};

NoiseFilterState::NoiseFilterState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseFilterState::NoiseFilterState(NoiseFilterState&&) noexcept = default;
NoiseFilterState& NoiseFilterState::operator=(NoiseFilterState&&) noexcept = default;
NoiseFilterState::~NoiseFilterState() = default;

NoiseFilterState NoiseFilterState::create() { return NoiseFilterState(std::make_unique<Impl>()); }

std::vector<float> run_noise_filter(NoiseFilterState& state, std::span<const float> samples) {
  std::vector<float> out;
  out.reserve(samples.size());
  for (const float sample : samples) out.push_back(state.impl_->push(sample));
  return out;
}

}  // namespace vx::audio
