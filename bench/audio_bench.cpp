// Throughput of the resampler, the noise filter and the speech gate, as multiples of real
// time on this machine. Not a test: run build/bench/audio_bench and read the numbers.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <random>
#include <vector>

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

void report(const char* name, double audio_seconds, double wall_seconds) {
  std::printf("%-34s %8.1f s of audio in %8.4f s: %10.1f x real time\n", name, audio_seconds, wall_seconds,
              audio_seconds / wall_seconds);
}

volatile float sink = 0.0f;

}  // namespace

int main() {
  constexpr double kSeconds = 60.0;
  for (const std::uint32_t rate : {48000U, 44100U, 8000U}) {
    const std::vector<float> input = test_audio(rate, kSeconds);
    const double took = best_seconds(5, [&] { sink = vx::audio::resample_to_16k(input, rate).back(); });
    char name[64];
    std::snprintf(name, sizeof name, "resample_to_16k from %u Hz", rate);
    report(name, kSeconds, took);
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
    report("run_noise_filter (100 ms blocks)", kSeconds, took);
  }
  {
    const double took = best_seconds(3, [&] {
      auto stats = vx::audio::compute_speech_gate(speech_rate);
      sink = stats ? static_cast<float>(stats->max_rms) : 0.0f;
    });
    report("compute_speech_gate", kSeconds, took);
  }
  return 0;
}
