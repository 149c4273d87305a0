// meeting_transcribe_probe [--exe P] [--diagnostics DIR] [--cancel-after-ms N] MODELS ID WAV...
// transcribes each WAV with the local model ID of the models folder MODELS, as one transcription
// job does: one engine cache over all the files, released at the end. Prints one line per file,
//   {"text":…,"segments":[…],"warnings":[…],"completeness":…}   or   {"error":"…"}
// (segments in the transcript history files' form). --exe names the application executable that
// runs the workers; --diagnostics the folder of the diagnostics log; --cancel-after-ms raises the
// job's cancel flag that long after the start. Exits 0 once every file was tried, 2 on a bad
// command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "meetings/local_transcription.hpp"
#include "store/diagnostics.hpp"
#include "result_line.hpp"

namespace fs = std::filesystem;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: meeting_transcribe_probe [--exe P] [--diagnostics DIR] [--cancel-after-ms N] MODELS ID WAV...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<fs::path> exe;
  std::optional<fs::path> diagnostics;
  std::optional<long> cancel_after;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--exe" && has_value) {
      exe = argv[++i];
    } else if (arg == "--diagnostics" && has_value) {
      diagnostics = argv[++i];
    } else if (arg == "--cancel-after-ms" && has_value) {
      char* end = nullptr;
      cancel_after = std::strtol(argv[++i], &end, 10);
      if (end == nullptr || *end != '\0' || *cancel_after < 0) return usage();
    } else if (arg.starts_with("--")) {
      return usage();
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() < 3) return usage();
  if (diagnostics) vx::store::configure_recognition_log(*diagnostics);

  auto recognition = std::make_shared<vx::dictation::RecognitionWorkerSettings>(*vx::dictation::recognition_worker_settings());
  vx::engines::granite::GraniteClientOptions granite;
  if (exe) {
    recognition->locate_executable = [path = *exe] { return vx::Result<fs::path>(path); };
    granite.executable = *exe;
  }

  std::atomic<bool> cancel{false};
  std::jthread canceller;
  if (cancel_after) {
    canceller = std::jthread([&cancel, ms = *cancel_after](std::stop_token stop) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!stop.stop_requested()) cancel = true;
    });
  }

  {
    vx::meetings::MeetingSpeechEngines engines(positional[0], {}, recognition, granite);
    for (std::size_t i = 2; i < positional.size(); ++i) {
      auto result = vx::meetings::transcribe_with_granite_worker(engines, positional[i], positional[1], cancel);
      std::printf("%s\n", vx::test::result_line(result).c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
