#include "audio/noise_filter.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <new>

#include "audio/lowpass.hpp"

namespace vx::audio {
namespace {

constexpr std::size_t kTaps = kLowpassTaps;
constexpr std::size_t kFrame = 480;             // 10 ms at 48 kHz
constexpr std::size_t kInputPerFrame = kFrame / 3;  // 160 samples at 16 kHz
constexpr int kSuppressorRate = 48000;

// A 97-tap FIR filter with a circular history. The history is stored twice over so that the
// newest 97 samples always lie contiguous, which lets the dot product vectorise.
class FirFilter {
 public:
  explicit FirFilter(const std::array<float, kTaps>& coefficients) {
    // reversed[m] pairs with the sample m + 1 places after the position in the doubled history.
    for (std::size_t m = 0; m < kTaps; ++m) reversed_[m] = coefficients[kTaps - 1 - m];
  }

  void store(float sample) {
    history_[position_] = sample;
    history_[position_ + kTaps] = sample;
  }

  float output() const {
    const float* window = history_.data() + position_ + 1;
    // Eight independent partial sums break the chain of dependent additions, which is what
    // limits a single running sum (the compiler may not reorder float additions itself).
    std::array<float, 8> partial{};
    std::size_t m = 0;
    for (; m + 8 <= kTaps; m += 8) {
      for (std::size_t lane = 0; lane < 8; ++lane) partial[lane] += reversed_[m + lane] * window[m + lane];
    }
    float sum = 0.0f;
    for (; m < kTaps; ++m) sum += reversed_[m] * window[m];
    for (const float p : partial) sum += p;
    return sum;
  }

  void advance() { position_ = position_ == kTaps - 1 ? 0 : position_ + 1; }

  float step(float sample) {
    store(sample);
    const float out = output();
    advance();
    return out;
  }

 private:
  std::array<float, kTaps> reversed_{};
  std::array<float, 2 * kTaps> history_{};
  std::size_t position_ = 0;
};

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
