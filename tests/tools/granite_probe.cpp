// Sends one section through the Granite worker client and reports on one JSON line.
//   granite_probe [--exe P] [--limit-s N] [--cancel-after-ms N] MODELS WAV
//     {"text": text or null, "error": text or null, "worker": pid or null, "left": bool}
//     The WAV must be 16 kHz mono; it goes as one `Transcribe`. "left" is true when the worker
//     process or a "granite-ipc" thread outlived the client.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engines/granite_worker/client.hpp"
#include "platform/process.hpp"
#include "tool_wav.hpp"

namespace fs = std::filesystem;
using namespace vx::engines::granite;

namespace {

bool ipc_thread_running() {
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "granite-ipc") return true;
  }
  return false;
}

std::string section_body(const std::vector<float>& samples) {
  std::string body(samples.size() * sizeof(float), '\0');
  std::memcpy(body.data(), samples.data(), body.size());
  return body;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  GraniteClientOptions options;
  std::chrono::seconds limit = kGraniteTranscribeLimit;
  std::optional<int> cancel_after_ms;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).starts_with("--"); i += 2) {
    const std::string flag = argv[i];
    if (flag == "--exe") {
      options.executable = argv[i + 1];
    } else if (flag == "--limit-s") {
      limit = std::chrono::seconds(std::atoi(argv[i + 1]));
    } else if (flag == "--cancel-after-ms") {
      cancel_after_ms = std::atoi(argv[i + 1]);
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: granite_probe [--exe P] [--limit-s N] [--cancel-after-ms N] MODELS WAV\n");
    return 2;
  }
  auto audio = vx::test::read_mono_wav(argv[i + 1]);
  if (!audio || audio->rate != 16'000) {
    std::fprintf(stderr, "%s is not a 16 kHz WAV file\n", argv[i + 1]);
    return 2;
  }

  nlohmann::json out = {{"text", nullptr}, {"error", nullptr}, {"worker", nullptr}, {"left", false}};
  std::atomic<bool> cancel{false};
  std::jthread canceller;
  int worker = -1;
  {
    auto client = start_granite_worker(argv[i], cancel, options);
    if (!client) {
      out["error"] = client.error();
    } else {
      worker = client->worker_pid();
      out["worker"] = worker;
      if (cancel_after_ms) {
        canceller = std::jthread([&cancel, ms = *cancel_after_ms] {
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          cancel = true;
        });
      }
      auto reply = client->request(GraniteOperation::Transcribe, section_body(audio->samples), cancel, limit);
      if (!reply) {
        out["error"] = reply.error();
      } else if (const auto* text = std::get_if<GraniteReply::Text>(&reply->value)) {
        out["text"] = text->text;
      } else {
        out["error"] = "the worker answered InputTooLong";
      }
    }
  }
  out["left"] = (worker > 0 && vx::platform::process_is_alive(worker)) || ipc_thread_running();
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
