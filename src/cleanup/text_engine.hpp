#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/generation_control.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "models/model_verification.hpp"
#include "models/pin_table.hpp"
#include "models/text_server.hpp"
#include "store/settings.hpp"

// The local text engine: the one llama-server child that clean-up, layout, notes, titles and the AI
// commands share. Which files it needs, the CUDA-or-CPU choice, the launch and its wait until the
// model is loaded, the process-wide slot that holds the running server, the reuse rule and the
// start-up prewarm. Every operation blocks: call it from a blocking worker or a thread of its own.
namespace vx::models {
class ServerOutputReaders;
}  // namespace vx::models

namespace vx::cleanup {

inline constexpr std::string_view kDefaultCleanupModel = "lfm2.5-1.2b";
inline constexpr std::string_view kBonsaiModel = "ternary-bonsai-2-27b";

inline constexpr std::string_view kEngineNotInstalled = "Local cleanup model or llama.cpp server is not installed.";
inline constexpr std::string_view kLoadTimedOut = "Local cleanup model did not load within 45 seconds.";
inline constexpr std::string_view kExitedDuringLoading = "Local cleanup process exited during loading.";
inline constexpr std::string_view kCpuForGpuMemory =
    "Using CPU for text: the selected GPU models would exceed available GPU memory.";
inline constexpr std::string_view kCudaFallbackPrefix = "CUDA could not start; using CPU. ";
inline constexpr std::string_view kServerLockFailed = "Cleanup worker lock failed.";
inline constexpr std::size_t kStatusNoteCharacters = 240;

// Ready when either is ready, else Checking when either is, else Missing.
models::VerifyOutcome best_of(models::VerifyOutcome a, models::VerifyOutcome b);
// Checking over Missing over Ready.
models::VerifyOutcome worst_of(models::VerifyOutcome a, models::VerifyOutcome b);

// A regular file: its metadata can be read and it is neither a folder nor a symbolic link.
bool regular_file(const std::filesystem::path& path);

// The downloaded file of a local text model against its pin (the pin table's "local-text" rows);
// Missing for an id without a table row or a file without a recorded pin.
models::VerifyOutcome check_local_model_file(const std::filesystem::path& models_root, std::string_view model_id,
                                             bool wait, const models::PinTable& pins = models::production_pin_table());
// The bonsai runtime's own llama-server is a regular file.
bool optional_llama_runtime_present(const std::filesystem::path& models_root);
// Whether the engine can run this model: its server executable and its model file.
models::VerifyOutcome local_text_engine_files(const std::filesystem::path& models_root, std::string_view model_id,
                                              bool wait,
                                              const models::PinTable& pins = models::production_pin_table());

// The CPU, CUDA and bonsai executables ("paths.json" may redirect the first two).
// Whether `model_id` names one of the local text models the engine runs.
bool is_local_text_model(std::string_view model_id);
// Whether the clean-up is held to the processor, whatever graphics card there is.
bool text_engine_cpu_forced();
std::filesystem::path cpu_server_executable(const std::filesystem::path& models_root);
std::filesystem::path cuda_server_executable(const std::filesystem::path& models_root);
std::filesystem::path bonsai_server_executable(const std::filesystem::path& models_root);

// One running text server, held in the slot.
class TextServerProcess final : public models::ProcessTextServer {
 public:
  struct Fields {
    std::filesystem::path models_root;
    std::string model_id;
    std::string base_url;  // "http://127.0.0.1:PORT"
    std::string api_key;
    std::string backend;  // "cuda" or "cpu"
    std::filesystem::path slot_dir;
    HttpSettings client;  // the blocking client of the slot and token requests
    bool cpu_forced = false;
  };

  TextServerProcess(platform::ChildProcess child, Fields fields);
  ~TextServerProcess() override;

  const Fields& fields() const { return fields_; }
  // The bearer header every request of the engine sends.
  std::pair<std::string, std::string> authorization() const;
  // The child still runs (a failing check counts as ended).
  bool running();
  // Starts the two readers of the child's output (once).
  void attach_readers(std::unique_ptr<models::ServerOutputReaders> readers);
  [[nodiscard]] Result<> shut_down() override;

 private:
  Fields fields_;
  std::unique_ptr<models::ServerOutputReaders> readers_;
};

struct TextEngineOptions {
  // The instants the 45-second loading bound is measured on.
  const GenerationClock* clock = &system_generation_clock();
  std::chrono::milliseconds poll_interval{25};
  std::chrono::milliseconds probe_timeout{150};
  std::chrono::seconds load_bound{45};
  // The start ahead of use waits this long at most.
  std::chrono::seconds prewarm_deadline{60};
  // The pins the model files are checked against.
  const models::PinTable* pins = &models::production_pin_table();
};

class LocalTextEngine {
 public:
  using SlotGuard = models::TextServerRecord::Guard;

  // Registers its slot with the resource manager, whose idle release then stops the server.
  explicit LocalTextEngine(models::TextServerResources& resources, TextEngineOptions options = {});
  LocalTextEngine(const LocalTextEngine&) = delete;
  LocalTextEngine& operator=(const LocalTextEngine&) = delete;

  // The guard over the server slot, or "Cleanup worker lock failed." when a holder failed inside.
  [[nodiscard]] Result<SlotGuard> lock_cleanup_server();
  // One attempt: none while another thread holds the slot.
  [[nodiscard]] std::optional<Result<SlotGuard>> try_lock_cleanup_server();

  // Same models folder, same model id, the same CPU forcing as now, and the child still runs.
  bool server_reusable(models::LocalTextServer& server, const std::filesystem::path& models_root,
                       std::string_view model_id);

  // The checks, the file check, then the CUDA-or-CPU start; the caller holds the slot lock.
  [[nodiscard]] Result<std::unique_ptr<TextServerProcess>> start_local_text_server(
      const std::filesystem::path& models_root, std::string_view model_id, const GenerationControl& control);
  // start_local_text_server with a control that only has a deadline 60 seconds away.
  [[nodiscard]] Result<std::unique_ptr<TextServerProcess>> start_text_server_with_deadline(
      const std::filesystem::path& models_root, std::string_view model_id);
  // The CUDA-or-CPU choice without the file check.
  [[nodiscard]] Result<std::unique_ptr<TextServerProcess>> start_text_server_for_model(
      const std::filesystem::path& models_root, std::string_view model_id, const GenerationControl& control);
  // One launch of `executable` as `backend` ("cuda" or "cpu") with that `--n-gpu-layers` value.
  [[nodiscard]] Result<std::unique_ptr<TextServerProcess>> launch_text_server(
      const std::filesystem::path& models_root, std::string_view model_id, const std::filesystem::path& executable,
      std::string_view backend, std::string_view gpu_layers, bool cpu_forced, const GenerationControl& control);

  // Under the held slot: keeps a reusable server, else shuts any other down and starts one with
  // `start` and stores it; the server in the slot, or the start's failure (the slot then empty).
  [[nodiscard]] Result<TextServerProcess*> ensure_server(
      SlotGuard& slot, const std::filesystem::path& models_root, std::string_view model_id,
      const std::function<Result<std::unique_ptr<TextServerProcess>>()>& start);

  models::TextServerResources& resources() { return resources_; }
  const models::PinTable& pins() const { return *options_.pins; }
  const std::shared_ptr<models::TextServerRecord>& slot() const { return slot_; }

 private:
  [[nodiscard]] Result<bool> probe_health(TextServerProcess& server, const GenerationControl& control);
  [[nodiscard]] Result<> wait_until_loaded(TextServerProcess& server, const GenerationControl& control);

  models::TextServerResources& resources_;
  TextEngineOptions options_;
  std::shared_ptr<models::TextServerRecord> slot_;
};

// Ends the server, waits for it, clears the status record when it still names it and removes its
// slot-erase folder; the result says whether the process was confirmed ended.
[[nodiscard]] Result<> shutdown_text_server(models::TextServerResources& resources,
                                            std::unique_ptr<models::LocalTextServer> server);

// What the start-up prewarm reads of the application.
struct PrewarmInputs {
  store::Settings settings;
  std::filesystem::path models_root;
  bool recognition_shutting_down = false;
  // Sends the recognition thread a prewarm request for this speech model; its failure is ignored.
  std::function<void(const std::string& asr_model)> prewarm_speech;
};

// Loads the speech and the clean-up model ahead of the first dictation when models stay loaded
// until exit and a setup profile is chosen. Never reports a failure.
void prewarm_local_models(LocalTextEngine& engine, const PrewarmInputs& inputs);

// The process-wide engine over the process-wide resource manager.
LocalTextEngine& local_text_engine();

}  // namespace vx::cleanup
