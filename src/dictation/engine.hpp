#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "audio/audio_backlog.hpp"
#include "audio/microphone.hpp"
#include "cleanup/types.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/channel.hpp"
#include "dictation/live_preview_record.hpp"
#include "dictation/target_apps.hpp"
#include "models/resource_manager.hpp"
#include "punctuation/worker_client.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

// The dictation engine: the long-lived state that turns a started session into running work. It
// opens the microphone, starts the session's threads (live preview, audio backlog, punctuation
// prewarm, level ticker), publishes the session as the active one and hands a job to "dictation-recognition";
// and it runs the dictation shutdown at quit.
namespace vx::dictation {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::string_view kDictationStateLockFailed = "Dictation state lock failed.";
inline constexpr std::string_view kEngineShuttingDown = "Dictation engine is shutting down.";
inline constexpr std::string_view kDictationAlreadyActive = "Dictation is already active.";
inline constexpr std::string_view kDictationWorkerUnavailable = "Dictation worker is unavailable.";
inline constexpr std::string_view kDictationCancelled = "Dictation cancelled.";
inline constexpr std::chrono::milliseconds kLevelInterval{100};
// The dictation shutdown waits this long in all for "dictation-recognition" to acknowledge.
inline constexpr std::chrono::seconds kShutdownAcknowledgeLimit{5};

// The result of one dictation.
struct DictationOutcome {
  std::string raw;
  std::string published;
  std::vector<std::string> recognition_warnings;
  std::string cleanup_status;
  std::string cleanup_detail;
  std::string policy_fingerprint;
  std::optional<std::string> pre_model_text;
  std::optional<std::string> publication_stage;
  std::optional<std::string> guard_reason;
  // The recognition result's completeness was "incomplete".
  bool incomplete = false;

  friend bool operator==(const DictationOutcome&, const DictationOutcome&) = default;
};

// What the pipeline tells "dictation-events"; every message names the session it belongs to.
namespace engine_event {
struct Progress {
  std::uint64_t session = 0;
  std::string stage;  // "loading", "transcribing", ...
  std::uint64_t elapsed_ms = 0;
};
struct Loading {
  std::uint64_t session = 0;
};
struct Level {
  std::uint64_t session = 0;
  float level = 0.0f;
};
struct Interim {
  std::uint64_t session = 0;
  std::string text;
};
struct Preview {
  std::uint64_t session = 0;
  std::string text;
};
struct Finishing {
  std::uint64_t session = 0;
};
struct Cleaning {
  std::uint64_t session = 0;
  std::string text;  // the recognized text
};
struct Completed {
  std::uint64_t session = 0;
  DictationOutcome outcome;
};
struct Cancelled {
  std::uint64_t session = 0;
};
struct Failed {
  std::uint64_t session = 0;
  std::string message;
};
}  // namespace engine_event

using EngineEvent =
    std::variant<engine_event::Progress, engine_event::Loading, engine_event::Level, engine_event::Interim,
                 engine_event::Preview, engine_event::Finishing, engine_event::Cleaning, engine_event::Completed,
                 engine_event::Cancelled, engine_event::Failed>;

// The session an event belongs to.
std::uint64_t event_session(const EngineEvent& event);

// Where the dictation's diagnostics records go: store::record_recognition_event unless a test
// collects them itself.
using DiagnosticsRecorder = std::function<void(std::string_view event, std::string_view model, std::uint32_t pid,
                                               std::uint64_t session, std::uint64_t ms, std::uint64_t value)>;

// Writes the "capture-completion" record of a session: the model, the process, the session and
// the capture's metadata.
using CaptureCompletionRecorder = std::function<void(std::string_view model, std::uint32_t pid,
                                                     std::uint64_t session, const audio::CaptureMetadata&)>;

struct RecognitionWorkerSettings;

// One started session. The slot keeps one copy and the job carries another; the shared parts are
// the same objects in both.
struct ActiveSession {
  std::shared_ptr<audio::CaptureState> capture_state;
  // The capture's error cell, which a start cue bound to the capture watches.
  std::shared_ptr<std::atomic<std::uint32_t>> capture_error;
  std::shared_ptr<std::atomic<bool>> capture_stop;
  std::optional<audio::CaptureInstant> capture_start;
  std::uint64_t session_id = 0;
  // When the stop was requested; set once by record_stop_requested.
  std::shared_ptr<Guarded<std::optional<Instant>>> stop_record;
  std::shared_ptr<std::atomic<bool>> stop;
  // The capture state's own cancel flag, which the capture, the backlog, the prewarm and the live
  // preview watch.
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> stop_cleanup;
  Instant session_start{};
  DiagnosticsRecorder record_event;
};

// The session's settings, copied at its start.
struct DictationSessionConfig {
  std::string asrModel;
  std::string cleanupModel;
  std::string proofreaderModel;
  bool proofreader = false;
  // The proofreader model is one of `proofreaderTrainingModels`.
  bool proofreaderTrainingModel = false;
  std::string notesModel;
  // One per enabled vocabulary entry, in file order.
  std::vector<cleanup::VocabularyTerm> phrase_rules;
  // One per enabled entry with a scope that is not blank.
  std::vector<cleanup::DictationVocabularyRecord> scoped_rules;
  std::optional<std::string> microphone;
  cleanup::CleanupPolicy cleanup_policy = cleanup::conservative_policy();
  // Filled by "dictation-app-identity".
  std::shared_ptr<AppClassCell> app_class = std::make_shared<AppClassCell>();
  std::uint32_t autoStopSeconds = 0;
  store::StoreContext store;
  bool smartLayout = false;
  bool smartLayoutAppHint = false;
  bool writtenForm = true;
  bool livePreview = false;
  bool doNotSaveDictations = false;
  store::CleanupMode cleanupMode = store::CleanupMode::Clean;
};

// The session's punctuation prewarm; dropping it ends the prewarm and lets the punctuation worker
// go at once when the session was cancelled, else by the retention setting.
class PunctuationPrewarmHandle {
 public:
  PunctuationPrewarmHandle(punctuation::PunctuationPrewarm prewarm, models::ResourceManager& resources);
  PunctuationPrewarmHandle(PunctuationPrewarmHandle&&) noexcept = default;
  PunctuationPrewarmHandle& operator=(PunctuationPrewarmHandle&&) = delete;
  ~PunctuationPrewarmHandle();

 private:
  std::optional<punctuation::PunctuationPrewarm> prewarm_;
  models::ResourceManager* resources_;
};

// The session's live preview as its job holds it. Dropping it sets the stop mark and leaves the
// thread to end by itself (it lets its worker go on the way out).
struct LivePreviewHandle {
  LivePreviewHandle(std::shared_ptr<LivePreviewRecord> preview_record, Channel<EngineEvent>::Sender preview_sink,
                    std::optional<std::thread> preview_thread, std::uint64_t session);
  LivePreviewHandle(LivePreviewHandle&&) noexcept = default;
  LivePreviewHandle& operator=(LivePreviewHandle&&) = delete;
  ~LivePreviewHandle();

  std::shared_ptr<LivePreviewRecord> record;
  Channel<EngineEvent>::Sender sink;
  std::optional<std::thread> thread;  // none when it could not be started
  std::uint64_t session_id = 0;
};

// The job "dictation-recognition" owns from the send on. Dropping it releases everything in it:
// the prewarm first (so that a session that ended normally keeps the punctuation worker by the
// retention setting), then the live preview, the capture (cancel and stop flags set, stop
// stamped), the spool, the activity handle.
struct DictationJob {
  DictationJob(audio::MicrophoneCapture capture, DictationSessionConfig config, ActiveSession session,
               audio::BacklogWorker backlog, models::ActivityHandle activity,
               std::optional<PunctuationPrewarmHandle> prewarm, std::optional<LivePreviewHandle> preview = {});
  DictationJob(DictationJob&&) noexcept = default;
  DictationJob& operator=(DictationJob&&) = delete;
  ~DictationJob();

  // Its audio receiver is already taken (the backlog drains it).
  audio::MicrophoneCapture capture;
  DictationSessionConfig config;
  ActiveSession session;
  audio::BacklogWorker backlog;
  models::ActivityHandle activity;
  std::optional<PunctuationPrewarmHandle> prewarm;
  std::optional<LivePreviewHandle> preview;
};

// What "dictation-recognition" receives.
namespace recognition_command {
struct Job {
  DictationJob job;
};
// A speech model to load ahead of the first dictation.
struct Prewarm {
  std::string model_id;
};
struct Shutdown {};
}  // namespace recognition_command

using RecognitionCommand =
    std::variant<recognition_command::Job, recognition_command::Prewarm, recognition_command::Shutdown>;

// The job channel is unbounded and takes many senders; the event sink is a shared sender.
using JobChannel = Channel<RecognitionCommand>;
using EventChannel = Channel<EngineEvent>;

// At most one session is active; "Dictation state lock failed." once a holder failed inside.
using ActiveSessionSlot = Guarded<std::optional<ActiveSession>>;

// Set by "dictation-recognition" when it ends; the dictation shutdown waits for it.
struct ShutdownAcknowledgment {
  Guarded<bool> acknowledged{std::string(kDictationStateLockFailed)};
  std::condition_variable changed;

  // Sets the flag and wakes every waiter.
  void acknowledge();
};

// Test seams of the engine start.
struct EngineSeams {
  // Runs between the microphone's opening and the backlog's start.
  std::function<void(const ActiveSession&)> before_backlog;
  // A text here is the level ticker's refusal to start.
  std::function<std::optional<std::string>()> refuse_level_ticker;
};

// What the engine uses besides its channels; every member has the application's default.
struct EngineOptions {
  // The process's resource manager when null.
  models::ResourceManager* resources = nullptr;
  // The process's punctuation workers when null.
  punctuation::PunctuationWorkers* punctuation = nullptr;
  // store::record_recognition_event when empty.
  DiagnosticsRecorder record_event;
  audio::SpoolPlace spool_place = audio::default_spool_place();
  EngineSeams seams;
  // How "dictation-recognition" starts its recognition workers; the process's settings when null.
  std::shared_ptr<const RecognitionWorkerSettings> recognition;
  // The diagnostics log when empty.
  CaptureCompletionRecorder record_capture_completion;
};

// Created once with the Runtime and held for the life of the process.
struct DictationEngine {
  DictationEngine(JobChannel::Sender jobs, EventChannel::Sender events, std::filesystem::path models_dir,
                  EngineOptions options = {});
  DictationEngine(const DictationEngine&) = delete;
  DictationEngine& operator=(const DictationEngine&) = delete;

  JobChannel::Sender jobs;
  std::filesystem::path models_dir;
  std::shared_ptr<ShutdownAcknowledgment> shutdown = std::make_shared<ShutdownAcknowledgment>();
  std::shared_ptr<ActiveSessionSlot> slot = std::make_shared<ActiveSessionSlot>(std::string(kDictationStateLockFailed));
  EventChannel::Sender events;
  // Session ids start at 1.
  std::atomic<std::uint64_t> session_counter = 1;
  // Once set, no session starts again.
  std::atomic<bool> shutting_down = false;

  models::ResourceManager& resources;
  punctuation::PunctuationWorkers& punctuation;
  DiagnosticsRecorder record_event;
  audio::SpoolPlace spool_place;
  EngineSeams seams;
  // Set by anyone who needs the recognition thread's engine gone; the thread clears it as it unloads.
  std::shared_ptr<std::atomic<bool>> release_request = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<const RecognitionWorkerSettings> recognition;
  CaptureCompletionRecorder record_capture_completion;
};

// The session configuration from a copy of the settings; applies the copy's resource settings
// (memory mode, text acceleration, model retention) first.
DictationSessionConfig build_session_config(store::Settings settings, std::vector<cleanup::VocabularyTerm> phrase_rules,
                                            std::vector<cleanup::DictationVocabularyRecord> scoped_rules,
                                            store::StoreContext store, models::ResourceManager& resources);

// Opens the microphone, starts the session's threads, makes the session the active one and sends
// its job to "dictation-recognition"; the new session id. Every failure leaves the slot empty and
// releases what was started. The caller holds the dictation control lock.
[[nodiscard]] Result<std::uint64_t> start_dictation_engine(DictationEngine& engine, DictationSessionConfig config);

// Starts the session's level thread and leaves it: the capture's level at once and every 100 ms
// while the capture stop flag is clear, then one level of 0.0. The system's reason on failure.
[[nodiscard]] Result<> start_level_ticker(std::shared_ptr<std::atomic<bool>> capture_stop, EventChannel::Sender events,
                                          std::shared_ptr<std::atomic<float>> level, std::uint64_t session_id);

// The dictation shutdown task: marks the engine as shutting down, cancels the active session,
// sends Shutdown and waits at most 5 seconds in all for the acknowledgement, then records
// "shutdown-complete" or "shutdown-timeout". True when acknowledged. Stopping a meeting recording
// is the caller's next step.
bool run_dictation_shutdown(DictationEngine& engine);

// The same without a diagnostics record, for the Runtime's own end.
bool shut_down_dictation_engine(DictationEngine& engine);

}  // namespace vx::dictation
