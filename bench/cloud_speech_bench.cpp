// Memory and pace of cloud meeting transcription: 10 and then 60 minutes of 16 kHz audio sent in
// chunks to the openrouter_standin program of the test build, which answers every chunk at once.
// Each length runs in a fresh process of this program, so that each peak RSS is its own. Prints
// the peak RSS growth of both runs, their ratio (goal: at most 1.2, memory does not grow with the
// file) and the requests per second. Not a test: build the test tools, then run
// build/bench/cloud_speech_bench.
//
//   cloud_speech_bench            both runs, against a stand-in of its own
//   cloud_speech_bench --run WAV  one run in this process (stand-in reached through the test seam)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "meetings/cloud_speech.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A /proc/self/status figure in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Speech-like 16 kHz audio: 6.8 s of noise, then 0.2 s of silence, over and over.
void write_audio(const fs::path& path, std::uint32_t seconds) {
  const std::uint64_t samples = std::uint64_t{seconds} * 16'000;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out.write("RIFF", 4);
  put(static_cast<std::uint32_t>(36 + samples * 2), 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16'000, 4);
  put(32'000, 4);
  put(2, 2);
  put(16, 2);
  out.write("data", 4);
  put(static_cast<std::uint32_t>(samples * 2), 4);
  std::uint32_t state = 1;
  for (std::uint64_t i = 0; i < samples; ++i) {
    state = state * 1'664'525u + 1'013'904'223u;
    const bool pause = i % 112'000 >= 108'800;
    put(pause ? 0 : static_cast<std::uint16_t>(static_cast<int>((state >> 16) % 12'001) - 6'000), 2);
  }
}

int run_one(const char* wav) {
  const long rss_before = status_kib("VmRSS");
  vx::meetings::CloudSpeechSettings settings{"mistralai/voxtral-small-2",
                                             vx::platform::SecretBytes(std::string_view("sk-or-v1-bench"))};
  const vx::meetings::CancelToken token;
  const auto start = Clock::now();
  auto result = vx::meetings::transcribe_file_with_openrouter(settings, wav, token);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "cloud_speech_bench: %s\n", result.error().c_str());
    return 1;
  }
  std::printf("%zu %.3f %ld\n", result->segments.size(), seconds, status_kib("VmHWM") - rss_before);
  return 0;
}

struct Run {
  std::size_t requests = 0;
  double seconds = 0;
  long growth_kib = 0;
};

bool measure(const fs::path& self, const fs::path& wav, const fs::path& state, const std::string& port, Run& run) {
  vx::platform::ProcessCommand command;
  command.program = self;
  command.arguments = {"--run", wav.string()};
  command.set_env("VOXTANE_TEST_CA_FILE", (state / "ca.pem").string());
  command.set_env("VOXTANE_TEST_CONNECT_TO", "::127.0.0.1:" + port);
  auto done = vx::platform::run_to_completion(command, std::chrono::minutes(30));
  if (!done || !done->status.success()) {
    std::fprintf(stderr, "cloud_speech_bench: the run of %s failed\n", wav.c_str());
    return false;
  }
  return std::sscanf(done->output.c_str(), "%zu %lf %ld", &run.requests, &run.seconds, &run.growth_kib) == 3;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--run") return run_one(argv[2]);
  if (argc != 1) {
    std::fprintf(stderr, "usage: cloud_speech_bench [--run WAV]\n");
    return 2;
  }
  auto self = vx::platform::current_executable_path();
  if (!self) return 1;
  const fs::path stand_in = self->parent_path().parent_path() / "tools" / "openrouter_standin";
  if (!fs::exists(stand_in)) {
    std::fprintf(stderr, "cloud_speech_bench: build the openrouter_standin tool first (%s)\n", stand_in.c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("cloud-speech-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "state");
  write_audio(dir / "10min.wav", 600);
  write_audio(dir / "60min.wav", 3600);

  vx::platform::ProcessCommand serve;
  serve.program = stand_in;
  serve.arguments = {"--state", (dir / "state").string()};
  auto server = vx::platform::start_process(serve);
  int status = 1;
  if (server) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!fs::exists(dir / "state" / "port") && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string port;
    std::ifstream(dir / "state" / "port") >> port;
    Run ten;
    Run sixty;
    if (!port.empty() && measure(*self, dir / "10min.wav", dir / "state", port, ten) &&
        measure(*self, dir / "60min.wav", dir / "state", port, sixty)) {
      std::printf("10 min: %zu requests in %.2f s (%.1f per second), peak RSS growth %ld KiB\n", ten.requests,
                  ten.seconds, static_cast<double>(ten.requests) / ten.seconds, ten.growth_kib);
      std::printf("60 min: %zu requests in %.2f s (%.1f per second), peak RSS growth %ld KiB\n", sixty.requests,
                  sixty.seconds, static_cast<double>(sixty.requests) / sixty.seconds, sixty.growth_kib);
      std::printf("peak RSS growth, 60 min over 10 min: %.3f (goal <= 1.2)\n",
                  static_cast<double>(sixty.growth_kib) / static_cast<double>(std::max(ten.growth_kib, 1L)));
      status = 0;
    }
    server->stop();
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
