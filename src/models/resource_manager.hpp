#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "models/busy_work.hpp"
#include "models/probes.hpp"
#include "models/text_server.hpp"
#include "store/settings.hpp"

// The one record of local inference: which speech and text jobs are admitted, which models are
// resident, what memory is set aside for loads under way and since when resident models are idle;
// the activity gate and the update-restart flag; admission of new jobs against memory estimates;
// and the release of idle models.
namespace vx::models {

using ResourceClock = std::chrono::steady_clock;

enum class ActivityKind : std::uint8_t { Dictation = 0, Meeting = 1, AiWork = 2, ModelInstall = 3, MediaSupport = 4 };
inline constexpr std::size_t kActivityKinds = 5;

inline constexpr std::string_view kResourceLockFailed = "Resource state lock failed.";
inline constexpr std::string_view kUpdateRestarting = "Voxtane is restarting to install an update.";
inline constexpr std::string_view kAdmissionStayedBusy =
    "Local inference stayed busy while validating admission. Wait a moment, then try again.";
inline constexpr std::string_view kSpeechAlreadyRunning = "Speech recognition is already running.";
inline constexpr std::string_view kTextBlocksOneStage =
    "A text job is using local inference. Wait for it to finish before dictating in one-stage mode.";
inline constexpr std::string_view kSpeechBlocksOneStage =
    "Speech recognition still holds local inference in one-stage mode. Release it before loading cleanup.";
inline constexpr std::string_view kMemoryUnavailable = "Memory unavailable:";
inline constexpr std::string_view kRamCriticallyLow = "System RAM is critically low.";

// Memory set aside for a model that was admitted but is not resident yet.
struct Reservation {
  std::optional<std::string> model_id;
  std::uint64_t ram_bytes = 0;
  std::uint64_t gpu_bytes = 0;
  bool operator==(const Reservation&) const = default;
};

using ActivityCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

struct ResourceState {
  std::optional<std::string> speech_job;
  std::optional<std::string> text_job;
  std::optional<std::string> speech_loaded;
  std::optional<std::string> text_loaded;
  Reservation speech_reservation;
  Reservation text_reservation;
  std::optional<ResourceClock::time_point> speech_idle_since;
  std::optional<ResourceClock::time_point> text_idle_since;
  std::array<ActivityCounter, kActivityKinds> activity_counters;
  std::uint64_t generation = 0;
  bool update_restart = false;
  bool one_stage = false;  // memoryMode "sequential"
  bool erase_after_use = false;  // doNotSaveDictations
  store::ModelRetention retention = store::ModelRetention::TenMinutes;
  bool speech_release_requested = false;
  bool text_cpu_fallback = false;

  ResourceState();
  std::uint64_t activity_count(ActivityKind kind) const;
};

// One running activity of one kind; the counter drops again when the handle is dropped.
class ActivityHandle {
 public:
  explicit ActivityHandle(ActivityCounter counter);
  ActivityHandle(ActivityHandle&&) noexcept = default;
  ActivityHandle& operator=(ActivityHandle&& other) noexcept;
  ActivityHandle(const ActivityHandle&) = delete;
  ActivityHandle& operator=(const ActivityHandle&) = delete;
  ~ActivityHandle();

 private:
  ActivityCounter counter_;
};

// The first busy activity that keeps an update restart from starting, in the restart's order; none
// when everything is idle.
std::optional<std::string> describe_busy_work(const ResourceState& state);

// The idle-release rule: whether a model idle since `idle_since` is due under `retention` at `now`.
bool idle_expired(std::optional<ResourceClock::time_point> idle_since, store::ModelRetention retention,
                  ResourceClock::time_point now);

struct MemoryProbes {
  std::function<SystemMemory()> system_memory = [] { return models::system_memory(); };
  std::function<std::optional<GpuMemory>()> gpu_memory = [] { return models::probe_gpu_memory(); };
};

// What the resource manager asks of the subsystems that own other resident models.
struct ReleaseHooks {
  // Lets the punctuation worker go now when it is not in use; never waits for its lock.
  std::function<void()> release_punctuation_worker;
  // The punctuation worker's own idle release under the retention setting.
  std::function<void(store::ModelRetention)> punctuation_idle_release;
};

struct ResourceManagerOptions {
  MemoryProbes probes;
  ReleaseHooks hooks;
  std::function<ResourceClock::time_point()> clock = ResourceClock::now;
  std::chrono::milliseconds idle_interval{15'000};
  // How long wait_for_release waits for the recognition side to unload its model.
  std::chrono::milliseconds release_wait{1'000};
  // Where the admission advisory goes; standard error when empty.
  std::function<void(const std::string&)> advisory_sink;
};

class ResourceManager final : public TextServerResources {
 public:
  using StateGuard = Guarded<ResourceState>::Guard;

  explicit ResourceManager(ResourceManagerOptions options = {});
  ~ResourceManager() override;
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // The guard, or "Resource state lock failed." when the lock is poisoned.
  [[nodiscard]] Result<StateGuard> resource_state();
  // One attempt at the lock: none while another thread holds it.
  [[nodiscard]] std::optional<Result<StateGuard>> try_state();

  // A handle on the counter of `kind`, refused while an update restart is pending.
  [[nodiscard]] Result<ActivityHandle> begin_tracked_operation(ActivityKind kind);

  // Mirrors memoryMode, modelRetention and doNotSaveDictations and starts the idle thread once.
  void apply_resource_settings(const store::Settings& settings);
  // The retention of the last applied settings, read without the state lock.
  store::ModelRetention retention_mirror() const;

  // The speech side (dictation and meeting transcription).
  void mark_model_busy(bool text_side) override;
  void request_speech_release();
  void end_speech_job();
  bool speech_model_loaded();
  void note_speech_model_resident(std::string_view model_id);
  void note_speech_model_unloaded();
  void note_speech_load_abandoned();

  // The text side (the local text engine and its users).
  void note_local_model_use(std::string_view model_id) override;
  void release_local_inference() override;
  void forget_local_model_use() override;
  bool text_model_in_use_state(std::string_view model_id) override;
  bool local_inference_unavailable() override;
  bool text_engine_flag();

  // Queries.
  std::uint64_t resource_generation();
  bool release_pending();
  std::pair<bool, bool> model_in_resource_use(std::string_view model_id);  // (in a job, resident)
  bool local_inference_busy();
  std::vector<std::string> resident_model_ids();
  void forget_removed_model(std::string_view model_id);

  // The update restart: refuses with the first busy activity, else sets the flag under the same lock.
  [[nodiscard]] Result<> begin_update_restart();
  // The restart check without waiting: "Voxtane cannot confirm that background work has finished."
  // while the lock is held or poisoned.
  std::optional<std::string> try_describe_busy_work();
  void clear_update_restart();

  // Admission of one job; on success the caller ends it with end_speech_job or
  // release_local_inference on every path.
  [[nodiscard]] Result<> admit_speech_inference(std::string_view model_id, std::string_view purpose);
  [[nodiscard]] Result<> admit_local_text_inference(std::string_view job_kind, std::string_view model_id,
                                                    std::string_view purpose) override;

  // Idle release. The local text engine registers its server record here.
  void set_text_server_record(std::shared_ptr<TextServerRecord> record) override;
  // Replaces the hooks given at construction; the application registers the punctuation
  // worker's releases here once it starts.
  void set_release_hooks(ReleaseHooks hooks);
  // The punctuation worker's release now (the quit task, model removal); never waits.
  void release_punctuation_worker();
  // Releases every idle model now, whatever the retention (admission's release pass).
  void release_idle_models();
  // Waits up to the release wait for a requested speech release to be honoured.
  void wait_for_release();
  // One pass of the idle thread: releases what the retention lets go.
  void release_expired_models();
  // Takes the running server out of its record (trying its lock once) and shuts it down; true
  // when a server was stopped.
  bool stop_local_text_server();
  // The status record of the local text server (waits for its lock).
  [[nodiscard]] Result<ServerStatusRecord::Guard> lock_server_status() override;
  // Clears the status record when it names this process id.
  void forget_server_pid(std::uint32_t process_id) override;
  bool idle_thread_started() const;

 private:
  enum class Side { Speech, Text };
  enum class TakeOutcome { Taken, NotRunning, Busy };
  struct Taken {
    TakeOutcome outcome = TakeOutcome::NotRunning;
    std::unique_ptr<LocalTextServer> server;
  };

  [[nodiscard]] Result<> admit(Side side, std::string_view job_kind, std::string_view model_id,
                               std::string_view purpose);
  // Callers hold the state lock or no lock; the record's lock is only tried.
  Taken take_text_server();
  // Under the state lock: takes the server of the resident text model out, or forgets the model
  // when no server runs; `model_id` receives the model it was taken for.
  Taken take_resident_text_server(ResourceState& state, std::string& model_id);
  // Shuts a taken server down outside every lock; one that would not stop is kept for the next try.
  bool shut_down_taken(std::unique_ptr<LocalTextServer> server, std::string_view model_id);
  void finish_text_server_stop(Taken taken, const std::string& model_id);
  void idle_loop(std::stop_token stop);
  void start_idle_thread();
  template <typename Fn>
  void transition(Fn&& fn);
  void write_advisory(const std::string& message);
  ReleaseHooks release_hooks() const;

  ResourceManagerOptions options_;
  mutable std::mutex hooks_mutex_;  // guards options_.hooks only
  Guarded<ResourceState> state_;
  ServerStatusRecord server_status_;
  std::atomic<std::uint8_t> retention_mirror_;

  std::mutex record_mutex_;  // guards the two below only
  std::shared_ptr<TextServerRecord> text_server_;
  std::unique_ptr<LocalTextServer> stranded_server_;

  std::once_flag idle_once_;
  std::atomic<bool> idle_started_ = false;
  std::mutex idle_mutex_;
  std::condition_variable_any idle_wake_;
  std::jthread idle_thread_;
};

// The process-wide resource manager over the real machine.
ResourceManager& resource_manager();

}  // namespace vx::models
