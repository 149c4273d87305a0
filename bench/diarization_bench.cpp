// The speaker-labelling run over one hour of 48 kHz stereo audio through the tiny graphs of
// make_test_models, printing two ratios measured in the same run:
//   memory: peak resident-set growth of the run over the size of its 16 kHz signal (goal ≤ 1.4);
//   time:   the run's time outside the graphs' Run calls over a bare 16 kHz read of the file (goal ≤ 2).
// Not a test.
//   build/tools/make_test_models DIR diarization
//   VOXTANE_TEST_PINS=DIR/test-pins.tsv build/bench/diarization_bench DIR [minutes] [folder]

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "meetings/diarization/run.hpp"

namespace fs = std::filesystem;
namespace d = vx::meetings::diarization;
using Clock = std::chrono::steady_clock;

namespace {

// A /proc/self/status field in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

void put(std::ofstream& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Two voices in turn, 4 s each with a second of silence, as 16-bit stereo at 48 kHz.
void write_meeting(const fs::path& path, std::uint64_t seconds) {
  constexpr std::uint32_t kRate = 48'000;
  const std::uint64_t frames = seconds * kRate;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put(out, static_cast<std::uint32_t>(36 + frames * 4), 4);
  out.write("WAVEfmt ", 8);
  put(out, 16, 4);
  put(out, 1, 2);
  put(out, 2, 2);
  put(out, kRate, 4);
  put(out, kRate * 4, 4);
  put(out, 4, 2);
  put(out, 16, 2);
  out.write("data", 4);
  put(out, static_cast<std::uint32_t>(frames * 4), 4);
  std::vector<std::int16_t> block(2 * kRate);
  for (std::uint64_t second = 0; second < seconds; ++second) {
    const std::uint64_t phase = second % 10;
    const double pitch = phase < 4 ? 70.0 : 320.0;
    const bool silent = phase == 4 || phase == 9;
    for (std::uint32_t i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(second * kRate + i) / kRate;
      double v = 0.0;
      for (int h = 1; h <= 6 && !silent; ++h) v += std::sin(2.0 * std::numbers::pi * pitch * h * t) / h;
      const auto sample = static_cast<std::int16_t>(std::lround(6'000.0 * v));
      block[2 * i] = sample;
      block[2 * i + 1] = sample;
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: diarization_bench MODELS [minutes] [folder]\n");
    return 2;
  }
  const fs::path models = argv[1];
  const std::uint64_t minutes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
  const fs::path folder = argc > 3 ? fs::path(argv[3]) : fs::temp_directory_path();
  const fs::path wav = folder / ("voxtane-diarization-bench-" + std::to_string(::getpid()) + ".wav");
  write_meeting(wav, minutes * 60);

  // The bare read first; its signal is dropped before the run, so the run's growth is its own.
  const auto read_started = Clock::now();
  std::size_t samples = 0;
  {
    auto signal = d::read_diarization_audio(wav);
    if (!signal) {
      std::fprintf(stderr, "read: %s\n", signal.error().c_str());
      return 1;
    }
    samples = signal->size();
  }
  const double read_seconds = std::chrono::duration<double>(Clock::now() - read_started).count();

  // The peak is counted from here (the kernel resets it on "5").
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::uint64_t rss_before = status_bytes("VmRSS");
  d::DiarizationRunStats stats;
  const auto run_started = Clock::now();
  auto turns = d::diarize_audio_file(models, wav, &stats);
  const double run_seconds = std::chrono::duration<double>(Clock::now() - run_started).count();
  const std::uint64_t peak = status_bytes("VmHWM");
  fs::remove(wav);
  if (!turns) {
    std::fprintf(stderr, "run: %s\n", turns.error().c_str());
    return 1;
  }
  const double graph_seconds = std::chrono::duration<double>(stats.graph_time).count();
  const double signal_bytes = static_cast<double>(samples) * sizeof(float);
  const double memory_ratio = static_cast<double>(peak > rss_before ? peak - rss_before : 0) / signal_bytes;
  const double time_ratio = (run_seconds - graph_seconds) / read_seconds;
  std::printf("audio: %llu min of 48 kHz stereo, %zu samples at 16 kHz, %zu turns\n",
              static_cast<unsigned long long>(minutes), samples, turns->size());
  std::printf("run %.2f s, of which graphs %.2f s; bare read %.2f s\n", run_seconds, graph_seconds, read_seconds);
  std::printf("memory ratio %.3f (goal <= 1.4)\n", memory_ratio);
  std::printf("time ratio %.3f (goal <= 2)\n", time_ratio);
  return 0;
}
