#include "audio/noise_filter.hpp"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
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

// The 16-bit value the suppressor takes: scaled, clamped and rounded to nearest, ties to even.
// Adding and removing 1.5 * 2^23 leaves the rounded value for anything this small; it is the
// rounding lrint does, without a library call per sample.
spx_int16_t sixteen_bit(float value) {
  constexpr float kRound = 12582912.0f;
  const float clamped = std::clamp(value * 32768.0f, -32768.0f, 32767.0f);
  return static_cast<spx_int16_t>((clamped + kRound) - kRound);
}

// Threefold zero-stuffing leaves two of every three up-filter inputs zero, so each 48 kHz output
// needs only the taps that meet a real sample: phase p of input n is the sum over k of
// h[3k + p] * u[n - k]. 33 taps per phase (the last of phases 1 and 2 is zero).
constexpr std::size_t kPhaseTaps = (kLowpassTaps + 2) / 3;

}  // namespace

// The filter works a frame at a time: the 160 inputs of a frame are kept, and when the frame is
// full they are raised to 48 kHz, suppressed and brought back to 160 outputs at once. The 160
// queued outputs of the last frame are what the inputs of the next frame take, one each, which is
// the output queue of the design with its 160 starting zeros.
struct NoiseFilterState::Impl {
  Suppressor suppressor = create_suppressor();
  // phases[p][m] = h[3 * (32 - m) + p], so phase p's sum runs forwards over the input history.
  std::array<std::array<float, kPhaseTaps>, 3> phases{};
  // The down-filter's taps reversed, to run forwards over the 48 kHz history.
  std::array<float, kLowpassTaps> down{};
  // The last 32 inputs (times three), then this frame's 160.
  std::array<float, kPhaseTaps - 1 + kInputPerFrame> inputs{};
  // The last 96 suppressed samples, then this frame's 480.
  std::array<float, kLowpassTaps - 1 + kFrame> suppressed{};
  std::array<spx_int16_t, kFrame> pcm{};
  std::array<float, kInputPerFrame> ready{};  // the outputs the inputs of this frame take
  std::size_t fill = 0;

  Impl() {
    const std::array<float, kLowpassTaps> h = build_resampler_lowpass().coefficients;
    for (std::size_t p = 0; p < 3; ++p) {
      for (std::size_t m = 0; m < kPhaseTaps; ++m) {
        const std::size_t tap = 3 * (kPhaseTaps - 1 - m) + p;
        phases[p][m] = tap < kLowpassTaps ? h[tap] : 0.0f;
      }
    }
    for (std::size_t m = 0; m < kLowpassTaps; ++m) down[m] = h[kLowpassTaps - 1 - m];
  }

  void run_frame() {
    for (std::size_t n = 0; n < kInputPerFrame; ++n) {
      const float* history = inputs.data() + n;
      for (std::size_t p = 0; p < 3; ++p) pcm[3 * n + p] = sixteen_bit(fir_dot(phases[p], history));
    }
    speex_preprocess_run(suppressor.get(), pcm.data());
    float* frame = suppressed.data() + kLowpassTaps - 1;
    for (std::size_t i = 0; i < kFrame; ++i) frame[i] = static_cast<float>(pcm[i]) / 32768.0f;
    // Only every third 48 kHz output is kept, so only those sums are formed.
    for (std::size_t i = 0; i < kInputPerFrame; ++i) ready[i] = fir_dot(down, suppressed.data() + 3 * i);
    std::copy(inputs.end() - (kPhaseTaps - 1), inputs.end(), inputs.begin());
    std::copy(suppressed.end() - (kLowpassTaps - 1), suppressed.end(), suppressed.begin());
    fill = 0;
  }

  float push(float sample) {
    if (!std::isfinite(sample)) sample = 0.0f;
    inputs[kPhaseTaps - 1 + fill] = std::clamp(sample, -1.0f, 1.0f) * 3.0f;
    const float out = ready[fill++];
    if (fill == kInputPerFrame) run_frame();
    return out;
  }
};

NoiseFilterState::NoiseFilterState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NoiseFilterState::NoiseFilterState(NoiseFilterState&&) noexcept = default;
NoiseFilterState& NoiseFilterState::operator=(NoiseFilterState&&) noexcept = default;
NoiseFilterState::~NoiseFilterState() = default;

NoiseFilterState NoiseFilterState::create() { return NoiseFilterState(std::make_unique<Impl>()); }

std::vector<float> run_noise_filter(NoiseFilterState& state, std::span<const float> samples) {
  std::vector<float> out(samples.size());
  NoiseFilterState::Impl& impl = *state.impl_;
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = impl.push(samples[i]);
  return out;
}

}  // namespace vx::audio
