#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/command_records.hpp"
#include "store/settings.hpp"

namespace vx {
class TaskPool;
}

// The downloads setup queued in "setup-seen.json", installed one after another by one background
// job while the terms stay accepted.
namespace vx::setup {

inline constexpr std::chrono::milliseconds kQueuedDownloadPoll{500};
inline constexpr std::string_view kQueuedModelUnavailable = "Queued setup model is unavailable.";

// What the job needs of the application.
struct QueuedDownloadHost {
  std::filesystem::path data_dir;
  // The settings of a fresh snapshot.
  std::function<Result<store::Settings>()> snapshot_settings;
  // The model library for these settings.
  std::function<models::ModelLibrary(const store::Settings&)> build_library;
  // Any model install under way.
  std::function<bool()> install_active;
  // The download gate for one id, then the install's start.
  std::function<Result<>(std::string_view id)> license_gate;
  std::function<Result<>(std::string_view id)> begin_install;
  // The error shown in the state, published.
  std::function<void(std::string)> publish_error;
  // Set while the job runs; empty: the process's own flag.
  std::atomic<bool>* running = nullptr;
  // Empty: the process's pool.
  TaskPool* pool = nullptr;
  std::chrono::milliseconds poll = kQueuedDownloadPoll;
};

// Starts the job on the pool unless the terms are not accepted or it runs already.
void start_queued_setup_downloads(std::shared_ptr<const QueuedDownloadHost> host);

// The job itself: until the queue is empty, the file gone, the terms withdrawn or an error was
// published; the flag is cleared on every end. A model present leaves the queue, a refused
// install is published and leaves it, an install is tried once per run.
void run_queued_setup_downloads(const QueuedDownloadHost& host, std::stop_token stop);

}  // namespace vx::setup
