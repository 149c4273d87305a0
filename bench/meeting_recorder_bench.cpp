// CPU use of a two-source meeting recording: (user + system time) / wall time of this process,
// which does nothing but record. Not a test: it needs a running sound server (PULSE_SERVER);
// run build/bench/meeting_recorder_bench [seconds] [folder].

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "audio/meeting_recorder.hpp"

namespace {

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "voxtane-recorder-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  const double cpu_before = cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto handle = vx::audio::launch_meeting_recorder(folder / "m.wav", folder / "m.mic.wav", folder / "m.system.wav",
                                                   "both", std::nullopt, nullptr);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  handle->stop->store(true);
  auto outcome = vx::audio::await_meeting_recorder(*handle);
  if (outcome) outcome = vx::audio::join_meeting_recorder(*handle, std::move(*outcome));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = cpu_seconds() - cpu_before;
  std::printf("recorded %.1f s from both sources: cpu %.3f s over %.3f s wall = %.2f%% of one core (%s)\n", seconds,
              cpu, wall, 100.0 * cpu / wall, !outcome ? "no outcome" : *outcome ? "ok" : outcome->error().c_str());
  std::filesystem::remove_all(folder);
  return outcome && *outcome ? 0 : 1;
}
