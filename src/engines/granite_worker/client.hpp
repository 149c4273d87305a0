#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "engines/granite_worker/protocol.hpp"
#include "platform/process.hpp"

// The application's side of the Granite worker: it starts `voxtane --granite-worker` contained and
// watched, loads Granite in it, sends one request at a time under a time limit and a cancel flag
// checked at every slice, and shuts the worker down on any failure or when its owner lets it go.
namespace vx::engines::granite {

inline constexpr std::chrono::seconds kGraniteStartLimit{180};
inline constexpr std::chrono::seconds kGraniteTranscribeLimit{120};
inline constexpr std::chrono::milliseconds kGraniteWaitSlice{20};

struct GraniteClientOptions {
  // The application executable to start; the running one when empty.
  std::filesystem::path executable;
  std::chrono::seconds start_limit = kGraniteStartLimit;
  std::chrono::milliseconds slice = kGraniteWaitSlice;
};

class GraniteWorkerClient {
 public:
  GraniteWorkerClient(GraniteWorkerClient&&) noexcept = default;
  GraniteWorkerClient& operator=(GraniteWorkerClient&&) = delete;
  // Shuts the worker down.
  ~GraniteWorkerClient() { shutdown(); }

  // The worker's process id; -1 once shut down.
  int worker_pid() const { return child_ ? child_->pid() : -1; }
  bool stopped() const { return stopped_; }

  // One request and its reply within `limit`: an `Err` reply and every failure come back as the
  // error text, and every failure shuts the client down.
  [[nodiscard]] Result<GraniteReply> request(GraniteOperation operation, std::string_view body,
                                             const std::atomic<bool>& cancel, std::chrono::seconds limit);

  // Idempotent: closes the requests, kills the worker's group (waiting for it at most 2 s; a stuck
  // one is left to a background reaper) and ends "granite-ipc".
  void shutdown() noexcept;

 private:
  friend Result<GraniteWorkerClient> start_granite_worker(const std::filesystem::path& models_dir,
                                                          const std::atomic<bool>& cancel,
                                                          const GraniteClientOptions& options);
  GraniteWorkerClient(platform::ChildProcess child, GraniteIo io, std::chrono::milliseconds slice)
      : child_(std::move(child)), io_(std::move(io)), slice_(slice) {}

  std::optional<platform::ChildProcess> child_;
  std::optional<GraniteIo> io_;
  std::chrono::milliseconds slice_;
  std::uint64_t sequence_ = 0;
  bool stopped_ = false;
};

// "AI operation cancelled." when the flag is set, else "Granite transcription exceeded its time
// limit." once `deadline` has come.
[[nodiscard]] Result<> check_granite_deadline(const std::atomic<bool>& cancel,
                                              std::chrono::steady_clock::time_point deadline);

// Starts the worker for the models folder and loads Granite on "CUDA0" in it.
[[nodiscard]] Result<GraniteWorkerClient> start_granite_worker(const std::filesystem::path& models_dir,
                                                               const std::atomic<bool>& cancel,
                                                               const GraniteClientOptions& options = {});

// The worker's PATH: the runtime folder, then the parent's entries; "Invalid Granite runtime search
// path." for a runtime folder that holds the separator.
[[nodiscard]] Result<std::string> granite_worker_search_path(const std::filesystem::path& runtime,
                                                             const char* parent_path);

}  // namespace vx::engines::granite
