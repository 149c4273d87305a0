#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "punctuation/types.hpp"
#include "punctuation/worker_protocol.hpp"
#include "store/settings.hpp"

// The application's side of the punctuation worker: at most one worker process, reused while its
// model files stay the same, asked under deadlines and a stop predicate, prewarmed when a dictation
// begins and released by the retention setting. Nobody blocks on the slot's lock: starts and
// requests are made by whoever holds it, the prewarm tries it every 10 ms, releases try once.
namespace vx::punctuation {

using WorkerClock = std::chrono::steady_clock;

// True as soon as the caller wants the wait to end.
using StopPredicate = std::function<bool()>;

// The time limits of the link; tests shorten them.
struct WorkerTimeLimits {
  std::chrono::milliseconds start{15'000};    // from the start until the token has been read
  std::chrono::milliseconds request{30'000};  // from sending a request until its reply is checked
  std::chrono::milliseconds prewarm{30'000};  // the prewarm's wait for the slot
  std::chrono::milliseconds pause{10};        // between accept attempts and tries of the slot
  std::chrono::milliseconds io_timeout{10};   // one receive or send on the connection
};

// How workers are started and what the link reports to; every field has the production default.
struct WorkerLaunch {
  std::function<Result<std::filesystem::path>()> locate_executable = platform::locate_worker_executable;
  // Last changes to the command before the start (the crash-dump setting).
  std::function<void(platform::ProcessCommand&)> prepare_command;
  WorkerTimeLimits limits;
  std::function<WorkerClock::time_point()> clock = WorkerClock::now;
  // The diagnostics log's record_recognition_event.
  std::function<void(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t ms)>
      record_event;
};

// One running worker.
struct PunctuationWorker {
  platform::ContainedWorker process;
  platform::UniqueFd connection;
  Selection selection;
  WorkerClock::time_point last_used;
  // The next request carries counter + 1.
  std::uint64_t counter = 0;
  std::optional<RuntimeEvidence> evidence;
};

using PunctuationWorkerSlot = Guarded<std::optional<PunctuationWorker>>;

// Closes the connection, kills the process and waits up to 2 s for it; cannot fail.
void shutdown_worker_connection(PunctuationWorker worker);

// The listed libraries are exactly `expected_count`, and the one path is the expected file once
// both are made canonical (a path that cannot be is a mismatch).
bool check_runtime_evidence(std::span<const std::string> libraries, const std::filesystem::path& expected,
                            std::size_t expected_count);

// Move every byte before the deadline unless `stop` says otherwise; the error is internal.
[[nodiscard]] Result<> read_with_deadline(int connection, std::span<std::byte> bytes, WorkerClock::time_point deadline,
                                          const StopPredicate& stop);
[[nodiscard]] Result<> write_with_deadline(int connection, std::span<const std::byte> bytes,
                                           WorkerClock::time_point deadline, const StopPredicate& stop);

// The slot, the count of dictation sessions holding the worker, and the launch settings.
class PunctuationWorkers {
 public:
  explicit PunctuationWorkers(WorkerLaunch launch = {});
  // Shuts a remaining worker down.
  ~PunctuationWorkers();
  PunctuationWorkers(const PunctuationWorkers&) = delete;
  PunctuationWorkers& operator=(const PunctuationWorkers&) = delete;

  PunctuationWorkerSlot& slot() { return slot_; }
  std::atomic<std::uint32_t>& in_use() { return in_use_; }
  const WorkerLaunch& launch() const { return launch_; }
  // Replaces the last change to every later start's command (the application's crash-dump setting).
  void set_prepare_command(std::function<void(platform::ProcessCommand&)> prepare);

  // With the slot's lock held: reuses the worker when it runs for an equal selection, else starts
  // one, checks its token, loads the selection and accepts its evidence. Every failed start leaves
  // no process behind.
  [[nodiscard]] PunctuationResult<void> start_punctuation_worker(std::optional<PunctuationWorker>& contents,
                                                                 const Selection& wanted, const StopPredicate& stop);
  // With the slot's lock held: one request and its checked reply. After a failure the caller
  // takes the worker out and shuts it down.
  [[nodiscard]] PunctuationResult<Reply> write_punctuation_request(PunctuationWorker& worker,
                                                                   const Operation& operation,
                                                                   const StopPredicate& stop);
  // The body of "punctuation-prewarm": waits for the slot and starts the worker; true when ready.
  // Records "punctuation-prewarm-ready" or "punctuation-prewarm-unavailable".
  bool run_punctuation_prewarm(const Selection& selection, const CancelFlag& own_stop, const CancelFlag& session_cancel);
  // Shuts the worker down when it has been idle long enough for the retention; never waits.
  void release_idle_punctuation_worker(store::ModelRetention retention);
  // Shuts the worker down unless a session holds it; never waits. True when one was shut down.
  bool release_punctuation_worker();

 private:
  // The slot's worker when a release may take it: lock free, not poisoned, not in use.
  template <typename Decide>
  bool release_if(Decide&& decide);

  WorkerLaunch launch_;
  PunctuationWorkerSlot slot_;
  std::atomic<std::uint32_t> in_use_ = 0;
};

// The application's one set.
PunctuationWorkers& punctuation_workers();
// The releases of `workers` as the resource manager calls them: at once (the quit task, model
// removal, admission's release pass) and by the retention (its 15-second idle thread).
models::ReleaseHooks punctuation_release_hooks(PunctuationWorkers& workers);

// A dictation session's prewarm: its own stop flag, the session's cancel flag and its thread.
class PunctuationPrewarm {
 public:
  PunctuationPrewarm(PunctuationPrewarm&& other) noexcept
      : workers_(std::exchange(other.workers_, nullptr)), own_stop_(std::move(other.own_stop_)),
        session_cancel_(std::move(other.session_cancel_)), thread_(std::move(other.thread_)) {}
  PunctuationPrewarm& operator=(PunctuationPrewarm&&) = delete;
  // Ends like end_punctuation_prewarm with the 10-minute retention if it was not ended.
  ~PunctuationPrewarm();

 private:
  friend std::optional<PunctuationPrewarm> prewarm_punctuation(PunctuationWorkers&, const std::filesystem::path&,
                                                               std::shared_ptr<const CancelFlag>);
  friend void end_punctuation_prewarm(PunctuationPrewarm, store::ModelRetention);
  PunctuationPrewarm(PunctuationWorkers& workers, std::shared_ptr<CancelFlag> own_stop,
                     std::shared_ptr<const CancelFlag> session_cancel)
      : workers_(&workers), own_stop_(std::move(own_stop)), session_cancel_(std::move(session_cancel)) {}
  void finish(store::ModelRetention retention);

  PunctuationWorkers* workers_;
  std::shared_ptr<CancelFlag> own_stop_;
  std::shared_ptr<const CancelFlag> session_cancel_;
  std::thread thread_;
};

// At a dictation's start: holds the worker for the session, chooses the model (with
// VOXTANE_PUNCT_MODEL_DIR as the override) and starts "punctuation-prewarm"; none when the thread
// cannot be started (the hold is then given back).
std::optional<PunctuationPrewarm> prewarm_punctuation(PunctuationWorkers& workers, const std::filesystem::path& models_root,
                                                      std::shared_ptr<const CancelFlag> session_cancel);
// At the session's end: stops and joins the prewarm, gives the hold back, and releases the worker
// at once when the session was cancelled, else by the retention.
void end_punctuation_prewarm(PunctuationPrewarm prewarm, store::ModelRetention retention);

}  // namespace vx::punctuation
