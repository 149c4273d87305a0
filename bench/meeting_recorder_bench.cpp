// CPU use of a two-source meeting recording beside a bare sound-server client that records the
// same two sources to raw files with the same fragment size (two `parec` processes), in one run
// and at the same time, so that both see the same machine. CPU is process time (user + system),
// not wall time: the machine may be busy with other work. Not a test: it needs a running sound
// server (PULSE_SERVER); scripts/bench-meeting-recorder.sh starts a private one.
// build/bench/meeting_recorder_bench [seconds] [folder]

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/meeting_recorder.hpp"
#include "machine_load.hpp"
#include "platform/audio.hpp"

extern char** environ;

namespace {

double seconds_of(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

// CPU seconds of every thread of this process by its name, from the scheduler's nanosecond count
// (/proc/self/task/*/schedstat); the clock ticks of stat are too coarse for a thread that runs a
// tenth of a second a minute.
std::map<std::string, double> thread_cpu_seconds() {
  std::map<std::string, double> by_name;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    double nanoseconds = 0;
    if (name.empty() || !(std::ifstream(task.path() / "schedstat") >> nanoseconds)) continue;
    by_name[name] += nanoseconds / 1e9;
  }
  return by_name;
}

std::string parec_format(vx::platform::AudioSampleType type) {
  switch (type) {
    case vx::platform::AudioSampleType::int16: return "s16le";
    case vx::platform::AudioSampleType::int32: return "s32le";
    case vx::platform::AudioSampleType::float32: return "float32le";
  }
  return "float32le";
}

struct BareClient {
  pid_t pid = -1;
  std::string device;
};

// `parec` on `device` in the device's own format with the recorder's fragment size.
bool start_bare_client(const std::string& device, const std::filesystem::path& file, BareClient& client) {
  auto format = vx::platform::audio_source_format(device);
  if (!format) {
    std::fprintf(stderr, "%s: %s\n", device.c_str(), format.error().c_str());
    return false;
  }
  const auto fragment = std::chrono::milliseconds(vx::platform::kRecordingCaptureFragment).count();
  std::vector<std::string> arguments = {"parec",
                                        "--device=" + device,
                                        "--latency-msec=" + std::to_string(fragment),
                                        "--format=" + parec_format(format->sample_type),
                                        "--rate=" + std::to_string(format->rate),
                                        "--channels=" + std::to_string(format->channels),
                                        "--raw",
                                        file.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (::posix_spawnp(&client.pid, "parec", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("parec");
    return false;
  }
  client.device = device;
  return true;
}

// Ends the client and returns its CPU seconds.
double stop_bare_client(const BareClient& client) {
  ::kill(client.pid, SIGINT);
  int status = 0;
  rusage usage{};
  if (::wait4(client.pid, &status, 0, &usage) != client.pid) return 0.0;
  return seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  const std::filesystem::path folder =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "voxtane-recorder-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);

  auto source = vx::platform::default_audio_source();
  auto sink = vx::platform::default_audio_sink();
  if (!source || !*source || !sink || !*sink) {
    std::fprintf(stderr, "the sound server needs a default source and a default sink\n");
    return 1;
  }
  BareClient microphone_client, system_client;
  if (!start_bare_client((*source)->name, folder / "bare.mic.raw", microphone_client) ||
      !start_bare_client((*sink)->name + ".monitor", folder / "bare.system.raw", system_client)) {
    return 1;
  }

  const std::string load_before = vx::bench::load_average();
  const double cpu_before = process_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto handle = vx::audio::launch_meeting_recorder(folder / "m.wav", folder / "m.mic.wav", folder / "m.system.wav",
                                                   "both", std::nullopt, nullptr);
  if (!handle) {
    std::fprintf(stderr, "%s\n", handle.error().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto threads = thread_cpu_seconds();
  const double cpu_at_stop = process_cpu_seconds();
  handle->stop->request();
  auto outcome = vx::audio::await_meeting_recorder(*handle);
  if (outcome) outcome = vx::audio::join_meeting_recorder(*handle, std::move(*outcome));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  const double cpu = process_cpu_seconds() - cpu_before;
  const double bare = stop_bare_client(microphone_client) + stop_bare_client(system_client);
  const double bare_wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();

  const double share = 100.0 * cpu / wall;
  const double bare_share = 100.0 * bare / bare_wall;
  std::printf("recorder: %.1f s from both sources, cpu %.3f s over %.3f s wall = %.2f%% of one core (%s)\n", seconds,
              cpu, wall, share, !outcome ? "no outcome" : *outcome ? "ok" : outcome->error().c_str());
  std::printf("bare client: parec x2 at %lld ms fragments, cpu %.3f s over %.3f s wall = %.2f%% of one core\n",
              static_cast<long long>(std::chrono::milliseconds(vx::platform::kRecordingCaptureFragment).count()),
              bare, bare_wall, bare_share);
  std::printf("ratio recorder / bare client: %.2f\n", bare_share > 0 ? share / bare_share : 0.0);
  std::printf("machine load (/proc/loadavg) before: %s, after: %s\n", load_before.c_str(), vx::bench::load_average().c_str());
  std::printf("of the recorder's cpu, the stop and the files' completion: %.3f s\n", process_cpu_seconds() - cpu_at_stop);
  std::printf("recorder threads (cpu seconds before the stop):");
  for (const auto& [name, thread_seconds] : threads) std::printf(" %s %.4f;", name.c_str(), thread_seconds);
  std::printf("\n");
  std::filesystem::remove_all(folder);
  return outcome && *outcome ? 0 : 1;
}
