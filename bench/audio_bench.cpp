// Throughput of the resampler, the noise filter and the speech gate, as multiples of real
// time on this machine, each beside a bare reference in the same run: speexdsp's resampler alone
// (default quality), the speex preprocessor alone on the same 48 kHz frames, and one RMS loop over
// the samples. Not a test: run build/bench/audio_bench and read the numbers.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

#include <speex/speex_preprocess.h>
#include <speex/speex_resampler.h>

#include "audio/noise_filter.hpp"
#include "audio/resample.hpp"
#include "audio/speech_gate.hpp"

namespace {

std::vector<float> test_audio(std::uint32_t rate, double seconds) {
  std::mt19937 generator(1);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> out(static_cast<std::size_t>(rate * seconds));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * 220.0 * t)) + noise(generator);
  }
  return out;
}

volatile float sink = 0.0f;

template <typename Work>
double best_seconds(int repeats, Work&& work) {
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void report(const char* name, double audio_seconds, double wall_seconds, double bare_seconds, const char* bare) {
  std::printf("%-34s %8.1f s of audio in %8.4f s: %10.1f x real time; %s %10.1f x; cost ratio %.2f\n", name,
              audio_seconds, wall_seconds, audio_seconds / wall_seconds, bare, audio_seconds / bare_seconds,
              wall_seconds / bare_seconds);
}

double bare_speex_resample(const std::vector<float>& input, std::uint32_t rate) {
  int error = 0;
  SpeexResamplerState* state = speex_resampler_init(1, rate, 16000, SPEEX_RESAMPLER_QUALITY_DEFAULT, &error);
  std::vector<float> output(input.size() * 16000 / rate + 64);
  const double took = best_seconds(5, [&] {
    speex_resampler_reset_mem(state);
    spx_uint32_t in_length = static_cast<spx_uint32_t>(input.size());
    spx_uint32_t out_length = static_cast<spx_uint32_t>(output.size());
    speex_resampler_process_float(state, 0, input.data(), &in_length, output.data(), &out_length);
    sink = output[out_length > 0 ? out_length - 1 : 0];
  });
  speex_resampler_destroy(state);
  return took;
}

// The speex preprocessor alone on 480-sample frames at 48 kHz, noise suppression only, for as
// many frames as the filter runs on the same audio.
double bare_speex_preprocess(double seconds) {
  SpeexPreprocessState* state = speex_preprocess_state_init(480, 48000);
  int on = 1, off = 0;
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DENOISE, &on);
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_AGC, &off);
  speex_preprocess_ctl(state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
  const std::vector<float> audio = test_audio(48000, seconds);
  std::vector<spx_int16_t> frame(480);
  const double took = best_seconds(3, [&] {
    for (std::size_t at = 0; at + 480 <= audio.size(); at += 480) {
      for (std::size_t i = 0; i < 480; ++i) frame[i] = static_cast<spx_int16_t>(audio[at + i] * 32767.0f);
      speex_preprocess_run(state, frame.data());
    }
    sink = frame[0];
  });
  speex_preprocess_state_destroy(state);
  return took;
}


}  // namespace

int main() {
  constexpr double kSeconds = 60.0;
  for (const std::uint32_t rate : {48000U, 44100U, 8000U}) {
    const std::vector<float> input = test_audio(rate, kSeconds);
    const double took = best_seconds(5, [&] { sink = vx::audio::resample_to_16k(input, rate).back(); });
    char name[64];
    std::snprintf(name, sizeof name, "resample_to_16k from %u Hz", rate);
    report(name, kSeconds, took, bare_speex_resample(input, rate), "speexdsp alone");
  }

  const std::vector<float> speech_rate = test_audio(16000, kSeconds);
  {
    // The recognition stream feeds blocks of 100 ms.
    const double took = best_seconds(3, [&] {
      auto state = vx::audio::NoiseFilterState::create();
      for (std::size_t at = 0; at < speech_rate.size(); at += 1600) {
        sink = vx::audio::run_noise_filter(state, std::span(speech_rate).subspan(at, 1600)).back();
      }
    });
    report("run_noise_filter (100 ms blocks)", kSeconds, took, bare_speex_preprocess(kSeconds), "speex preprocess alone");
  }
  {
    const double took = best_seconds(3, [&] {
      auto stats = vx::audio::compute_speech_gate(speech_rate);
      sink = stats ? static_cast<float>(stats->max_rms) : 0.0f;
    });
    const double bare = best_seconds(3, [&] {
      double energy = 0.0;
      for (const float s : speech_rate) energy += static_cast<double>(s) * s;
      sink = static_cast<float>(std::sqrt(energy / static_cast<double>(speech_rate.size())));
    });
    report("compute_speech_gate", kSeconds, took, bare, "one RMS loop");
  }
  return 0;
}
