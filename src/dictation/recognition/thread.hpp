#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dictation/engine.hpp"
#include "dictation/recognition/feeding.hpp"
#include "dictation/recognition/worker_client.hpp"
#include "dictation/text_stages.hpp"
#include "engines/speech_engine.hpp"
#include "models/resource_manager.hpp"

// "dictation-recognition", the only place where dictation audio becomes text. It lives as long as
// the application, keeps the loaded speech engine between dictations and handles one command at a
// time: a dictation job (admission, the engine reused or loaded, a stream, the feeding, the text
// stages and exactly one result for a session that is still the active one), a model to load
// ahead, or the order to stop. Between commands it wakes every 500 ms to let an idle engine go.
namespace vx::dictation {

inline constexpr std::chrono::milliseconds kIdleCheckInterval{500};

// What the thread is started with; moved into it.
struct RecognitionThreadContext {
  JobChannel::Receiver commands;
  std::filesystem::path models_dir;
  std::shared_ptr<std::atomic<bool>> release_request;
  EventChannel::Sender events;
  std::shared_ptr<ActiveSessionSlot> slot;
  std::shared_ptr<ShutdownAcknowledgment> shutdown;
  models::ResourceManager* resources = nullptr;  // the process's when null
  SharedRecognitionSettings recognition;          // the process's when null
  CaptureCompletionRecorder record_capture_completion;
  TextStageHooks text_hooks;
};

// The engine the thread holds: the engine, the model id it was loaded for and the id the loader
// reports for diagnostics.
struct LoadedEngine {
  engines::SpeechEngine engine;
  std::string model_id;
  std::string diagnostic_model;
};
using EngineSlot = std::optional<LoadedEngine>;

// The body of "dictation-recognition": runs until `Shutdown` or until every sender is gone, then
// acknowledges the shutdown.
void recognition_thread_main(RecognitionThreadContext context) noexcept;

// Every engine but a worker one is alive; a worker engine while its connection stands and its
// process has not exited.
bool recognition_engine_alive(engines::SpeechEngine& engine);

// Keeps an alive engine loaded for `model_id` (false). Otherwise tears it down, recording
// "asr-worker-exited" with the exit code for a worker that has exited, and answers whether the
// engine was dead. False for an empty slot.
bool drop_unusable_engine(EngineSlot& slot, std::string_view model_id, std::uint64_t session,
                          models::ResourceManager& resources, const DiagnosticsRecorder& record_event);

// Ends the speech job before the text stages; in one-stage memory mode (or with an unusable
// resource state) the engine is unloaded first.
void finish_speech_stage(EngineSlot& slot, models::ResourceManager& resources);

}  // namespace vx::dictation
