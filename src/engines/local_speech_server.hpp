#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The llama-server child that serves one llama.cpp Qwen3-ASR model on the loopback interface for
// a CPU sherpa engine: its start, the wait until the model is loaded (on CUDA until its layers
// are on the GPU), and its end when the engine lets it go.
namespace vx::models {
class ModelReadiness;
}

namespace vx::engines {

struct LocalSpeechServerOptions {
  // The install check; the process's own when null.
  const models::ModelReadiness* readiness = nullptr;
  std::chrono::milliseconds load_limit{120'000};
  std::chrono::milliseconds poll_interval{50};
  std::chrono::milliseconds health_timeout{250};
  std::chrono::milliseconds connect_timeout{1'000};
  std::chrono::milliseconds request_limit{60'000};
};

class LocalSpeechServer {
 public:
  struct State;
  explicit LocalSpeechServer(std::unique_ptr<State> state);
  LocalSpeechServer(const LocalSpeechServer&) = delete;
  LocalSpeechServer& operator=(const LocalSpeechServer&) = delete;
  // Ends the child and its process group, waits for it and joins the output readers.
  ~LocalSpeechServer();

  int process_id() const;
  // "http://127.0.0.1:PORT".
  const std::string& base_url() const;
  const std::string& api_key() const;
  // "cuda" or "cpu".
  const std::string& backend() const;
  // The most layers the server reported on the GPU so far.
  std::uint32_t offloaded_layers() const;
  std::chrono::milliseconds connect_timeout() const;
  std::chrono::milliseconds request_limit() const;

 private:
  std::unique_ptr<State> state_;
};

// Starts the server for a llama.cpp id and waits until it is ready; blocks up to the load limit.
[[nodiscard]] Result<std::unique_ptr<LocalSpeechServer>> start_local_speech_server(
    const std::filesystem::path& models_dir, std::string_view id, const LocalSpeechServerOptions& options = {});

}  // namespace vx::engines
