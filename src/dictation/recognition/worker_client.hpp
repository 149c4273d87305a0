#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audio/audio_backlog.hpp"
#include "common/result.hpp"
#include "dictation/recognition/protocol.hpp"
#include "engines/speech_engine.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"

// The application's side of the recognition worker: a start with a per-launch token, one
// request and its response under a deadline and the cancel flag, a model load with one retry, the
// progress stages of the calling thread, and the teardowns. Every native speech model of the
// application runs behind this.
namespace vx::dictation {

struct WorkerStream;

using RecognitionClock = std::chrono::steady_clock;
// A cancel flag shared with whoever may cancel; a null pointer is a flag that is never set.
using RecognitionCancel = const std::atomic<bool>*;

inline constexpr std::string_view kRecognitionCancelled = "Recognition cancelled.";
inline constexpr std::string_view kWorkerDeadlineExceeded = "Recognition worker deadline exceeded.";
inline constexpr std::string_view kCannotBindIpc = "Cannot bind local recognition IPC.";
inline constexpr std::string_view kCannotConfigureIpc = "Cannot configure recognition IPC.";
inline constexpr std::string_view kCannotAddressIpc = "Cannot address recognition IPC.";
inline constexpr std::string_view kWorkerExitedDuringStartup = "Recognition worker exited during startup.";
inline constexpr std::string_view kIpcAcceptFailed = "Recognition IPC accept failed.";
inline constexpr std::string_view kWorkerHandshakeFailed = "Recognition worker handshake failed.";
inline constexpr std::string_view kWorkerAuthenticationFailed = "Recognition worker authentication failed.";
inline constexpr std::string_view kWorkerWriteFailed = "Recognition worker write failed.";
inline constexpr std::string_view kModelNotLoadedInWorker =
    "The selected recognition model could not be loaded in its worker.";
inline constexpr std::string_view kUnexpectedRecognitionResponse = "Unexpected recognition response.";

// One line of "recognition.jsonl": event, model, pid, session, ms, value.
using RecognitionEventRecorder = std::function<void(std::string_view event, std::string_view model,
                                                    std::uint32_t pid, std::uint64_t session, std::uint64_t ms,
                                                    std::uint64_t value)>;

// The time limits of the worker link and its streams; tests shorten them.
struct RecognitionTimeLimits {
  std::chrono::milliseconds start{15'000};           // from the process start until the token is read
  std::chrono::milliseconds poll{10};                // accept pause, and each receive or send
  std::chrono::milliseconds load{240'000};           // a "Load" exchange
  std::chrono::milliseconds shutdown{2'000};         // the "Shutdown" exchange
  std::chrono::milliseconds stream_request{180'000};  // every request of a stream, "Finish" included
  // How long a worker that closed its connection is given to be seen as exited, so that its
  // exit code reaches the diagnostics. A crashing worker writes its dump first, and a loaded
  // machine can take a while to reap it; the wait ends as soon as the worker does.
  std::chrono::milliseconds exit_grace{2'000};
};

// What a stream's replay spool may hold (its frames keep the protocol's own limit), and the room
// that must stay free beside it.
struct ReplayLimits {
  std::uint64_t spool_bytes = 67'108'864;
  std::uint64_t free_floor_bytes = 536'870'912;
};

// How workers are started, what they report to and where streams spool; production defaults.
struct RecognitionWorkerSettings {
  std::function<Result<std::filesystem::path>()> locate_executable = platform::locate_worker_executable;
  // The last change to a worker command before it starts (the application's crash-dump setting).
  std::function<void(platform::ProcessCommand&)> prepare_command;
  RecognitionEventRecorder record_event;  // the diagnostics log when empty
  RecognitionTimeLimits limits;
  ReplayLimits replay;
  audio::SpoolPlace spool_place = audio::default_spool_place();

  void record(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t session,
              std::uint64_t ms, std::uint64_t value) const;
};
using SharedRecognitionSettings = std::shared_ptr<const RecognitionWorkerSettings>;

// The process's settings for every recognizer that is not given its own.
SharedRecognitionSettings recognition_worker_settings();
// Sets the last change to every later worker command of the process's settings.
void set_recognition_worker_prepare_command(std::function<void(platform::ProcessCommand&)> prepare);

// One running worker process and its connection.
struct RecognitionWorker {
  std::optional<platform::ContainedWorker> process;  // none once it has been terminated and waited for
  std::uint32_t pid = 0;
  // The exit code the diagnostics give once the process is gone (128 + the signal after a signal).
  std::optional<std::uint64_t> exit_value;
  platform::UniqueFd connection;  // blocking, with the poll interval as its receive and send time-outs
  std::string model;              // of the last "Load" sent
  std::uint64_t counter = 0;      // the number of the last request sent
  SharedRecognitionSettings settings;
};

// The worker-backed recognizer the `Worker` engine holds: its worker (or none), the models folder,
// the model id, and the marks the streams read.
class WorkerRecognizer final : public engines::WorkerBackedRecognizer {
 public:
  WorkerRecognizer(std::filesystem::path models_root, std::string model_id,
                   SharedRecognitionSettings shared = recognition_worker_settings());
  // A worker still held is closed without "Shutdown".
  ~WorkerRecognizer() override;
  WorkerRecognizer(const WorkerRecognizer&) = delete;
  WorkerRecognizer& operator=(const WorkerRecognizer&) = delete;

  std::string_view model_id() const override { return model; }
  void drop() noexcept override;

  std::optional<RecognitionWorker> worker;
  std::filesystem::path root;
  std::string model;
  bool retried = false;     // the load was retried; the next stream begun clears it and keeps no spool
  bool low_impact = false;  // single-threaded, nice 10, two processors (the live preview)
  SharedRecognitionSettings settings;
};

// The recognizer of a `Worker` engine; none for another kind.
WorkerRecognizer* worker_recognizer(engines::SpeechEngine& engine);

// Starts `command` (the worker executable) as a recognition worker and waits for its connection
// and token; the process is gone again after any failure.
[[nodiscard]] Result<RecognitionWorker> start_recognition_worker(platform::ProcessCommand command,
                                                                 RecognitionCancel cancel,
                                                                 SharedRecognitionSettings settings);

// Sends one request and waits for its checked, paired response. After a failed exchange the
// event is recorded and the process terminated; the handle stays with the caller.
[[nodiscard]] Result<Response> write_recognition_request(RecognitionWorker& worker, std::uint64_t session,
                                                         const Operation& operation, RecognitionCancel cancel,
                                                         std::chrono::milliseconds deadline);

// "Recognition cancelled." when the flag is set, "Recognition worker deadline exceeded." from the
// deadline on; otherwise reports the thread's stage again once the heartbeat has passed.
[[nodiscard]] Result<> check_recognition_deadline(RecognitionClock::time_point deadline, RecognitionCancel cancel);

// Receives each stage and the milliseconds spent in it.
using RecognitionProgressCallback = std::function<void(std::string_view stage, std::uint64_t ms)>;
// Gives the calling thread a reporter (replacing one it had); it ends with the thread.
void install_recognition_progress_reporter(RecognitionProgressCallback callback,
                                           std::chrono::milliseconds heartbeat = std::chrono::milliseconds(500));
void remove_recognition_progress_reporter() noexcept;
// Sets and reports the calling thread's stage; nothing without a reporter.
void report_recognition_stage(std::string_view stage);

// Replaces the recognizer's worker by a fresh one that has loaded its model.
[[nodiscard]] Result<> load_model_in_worker(WorkerRecognizer& recognizer, RecognitionCancel cancel);

// The engine for a model id: built here inside the recognition worker, else a `Worker` engine
// whose worker has loaded the model, with one retry at once unless cancelled.
[[nodiscard]] Result<engines::SpeechEngine> load_recognition_model(
    const std::filesystem::path& models_root, std::string_view model_id, RecognitionCancel cancel,
    SharedRecognitionSettings settings = recognition_worker_settings());

// Takes a "Text" reply into the stream (text, original text, warnings, committed seconds) and
// records "first-result" at its first non-empty text.
[[nodiscard]] Result<> apply_worker_text_reply(WorkerStream& stream, const Reply& body);

// The worker's exit code once its process is gone (128 + the signal after a signal, as a shell
// shows it); none while it runs.
std::optional<std::uint64_t> recognition_worker_exit(RecognitionWorker& worker);

// Orderly teardown: "Shutdown", then the process ends; also clears the root and the model id.
void drop_recognition_worker(WorkerRecognizer& recognizer) noexcept;
// Teardown without a request.
void close_recognition_worker(RecognitionWorker worker) noexcept;

// Milliseconds from `since` until now.
std::uint64_t elapsed_ms(RecognitionClock::time_point since);

}  // namespace vx::dictation
