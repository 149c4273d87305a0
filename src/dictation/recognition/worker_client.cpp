/*
 * Runs speech models in a separate worker process and talks to it over a loopback socket.
 * load_recognition_model builds a WorkerRecognizer, start_recognition_worker launches the process
 * and accepts its authenticated connection, and write_recognition_request then carries one request
 * and its reply at a time. A failed exchange ends the worker, and its exit value stays in the
 * handle for diagnostics. The waiting loops pass through check_recognition_deadline, which watches
 * cancel and deadline and also sends the progress heartbeats of the calling thread.
 */
#include "dictation/recognition/worker_client.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <utility>
#include <variant>

#include "dictation/recognition/worker_side.hpp"
#include "dictation/recognition/worker_stream.hpp"
#include "engines/worker_flag.hpp"
#include "store/diagnostics.hpp"
#include "store/store.hpp"

namespace vx::dictation {

namespace {

using namespace std::chrono_literals;

// The check before a retry only looks at the cancel flag; nothing waits for it.
constexpr std::chrono::seconds kCancelCheck{15};
// Keeps signal deaths clear of small exit codes: signal 11 becomes 139, while a plain exit with
// code 3 stays 3.
constexpr std::uint64_t kSignalExitBase = 128;

std::unexpected<std::string> error(std::string_view text) { return fail(std::string(text)); }

struct ProgressReporter {
  RecognitionProgressCallback callback;
  std::chrono::milliseconds heartbeat;
  std::string stage;
  // Set when the stage name changes, so the reported time covers the whole stage.
  RecognitionClock::time_point stage_started;
  // Moved forward by stage reports and heartbeats alike, so a heartbeat comes only after a full
  // quiet interval.
  RecognitionClock::time_point last_report;
};

// Each thread reports its own stages; the reporter ends with its thread.
thread_local std::optional<ProgressReporter> t_reporter;

// Guards the shared pointer in process_settings, not the settings behind it. Those are replaced as
// a whole and not edited in place, so a holder can read its copy of the pointer without the lock.
std::mutex g_settings_lock;
SharedRecognitionSettings& process_settings() {
  static SharedRecognitionSettings settings = std::make_shared<RecognitionWorkerSettings>();
  return settings;
}

// Exit codes as a shell shows them, so a crash by a signal is told apart from a clean failure.
std::uint64_t exit_value_of(const platform::ExitStatus& status) {
  if (status.signal != 0) return kSignalExitBase + static_cast<std::uint64_t>(status.signal);
  return status.code < 0 ? 0 : static_cast<std::uint64_t>(status.code);
}

// The value of an exchange event: the worker's exit code once it has exited, else 0.
std::uint64_t current_exit_value(RecognitionWorker& worker) {
  // terminate_worker stores this value when it gives up the process handle, so it is looked at
  // first.
  if (worker.exit_value) return *worker.exit_value;
  if (worker.process) {
    if (auto status = worker.process->try_wait()) return exit_value_of(*status);
  }
  return 0;
}

// Ends the process and waits for it; how it ended stays for later events of the same handle.
void terminate_worker(RecognitionWorker& worker) noexcept {
  // Makes a second call harmless, as when drop_recognition_worker terminates the worker and then
  // passes it to close_recognition_worker.
  if (!worker.process) return;
  // Asked before the process is ended, so a worker that exited by itself keeps its own code. One
  // that is still running gets 128 + 9 = 137, the value of a kill.
  const auto status = worker.process->try_wait();
  worker.exit_value = status ? exit_value_of(*status) : kSignalExitBase + SIGKILL;
  platform::wait_worker_exit(std::move(*worker.process));
  worker.process.reset();
}

// These codes say that the other end is gone, which transfer reports like an orderly close. Other
// socket errors leave peer_closed false.
bool connection_lost(int code) { return code == ECONNRESET || code == EPIPE || code == ENOTCONN; }

// With both flags false the transfer was stopped by the cancel flag, the deadline or another
// socket error; the caller has to check again to learn which.
struct Transfer {
  bool complete = false;
  bool peer_closed = false;
};

// Moves `total` bytes with one call of `step(done)` per attempt, each preceded by the deadline
// and cancel check; a time-out of the socket is simply another attempt.
template <typename Step>
Transfer transfer(std::size_t total, RecognitionClock::time_point deadline, RecognitionCancel cancel, Step&& step) {
  // Counts the bytes moved so far, so a partial step continues where it stopped: after 4 of 10
  // bytes the next step gets the remaining 6. A total of zero is complete at once, without any
  // check.
  std::size_t done = 0;
  while (done < total) {
    if (!check_recognition_deadline(deadline, cancel)) return {};
    auto moved = step(done);
    if (!moved) return {false, connection_lost(moved.error().code)};
    if (!*moved) continue;
    // Zero bytes moved means that the peer has closed the connection; trying again would loop
    // until the deadline.
    if (**moved == 0) return {false, true};
    done += **moved;
  }
  return {true, false};
}

Transfer receive_all(int socket, std::span<std::byte> bytes, RecognitionClock::time_point deadline,
                     RecognitionCancel cancel) {
  return transfer(bytes.size(), deadline, cancel,
                  [&](std::size_t done) { return platform::receive_some(socket, bytes.subspan(done)); });
}

Transfer send_all(int socket, std::span<const std::byte> bytes, RecognitionClock::time_point deadline,
                  RecognitionCancel cancel) {
  return transfer(bytes.size(), deadline, cancel,
                  [&](std::size_t done) { return platform::send_some(socket, bytes.subspan(done)); });
}

}  // namespace

void RecognitionWorkerSettings::record(std::string_view event, std::string_view model, std::uint32_t pid,
                                       std::uint64_t session, std::uint64_t ms, std::uint64_t value) const {
  // A recorder in the settings replaces the store; the event does not go to both.
  if (record_event) {
    record_event(event, model, pid, session, ms, value);
  } else {
    store::record_recognition_event(event, model, pid, session, ms, value);
  }
}

SharedRecognitionSettings recognition_worker_settings() {
  std::lock_guard lock(g_settings_lock);
  return process_settings();
}

// Changes a copy and then swaps the pointer. Recognizers built earlier keep the settings they
// hold, so the new command hook reaches only those that fetch the settings afterwards.
void set_recognition_worker_prepare_command(std::function<void(platform::ProcessCommand&)> prepare) {
  std::lock_guard lock(g_settings_lock);
  auto changed = std::make_shared<RecognitionWorkerSettings>(*process_settings());
  changed->prepare_command = std::move(prepare);
  process_settings() = std::move(changed);
}

std::uint64_t elapsed_ms(RecognitionClock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(RecognitionClock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// A null argument is replaced by the process's settings here, so the other functions can use the
// settings without a null check.
WorkerRecognizer::WorkerRecognizer(std::filesystem::path models_root, std::string model_id,
                                   SharedRecognitionSettings shared)
    : root(std::move(models_root)), model(std::move(model_id)),
      settings(shared ? std::move(shared) : recognition_worker_settings()) {}

WorkerRecognizer::~WorkerRecognizer() {
  // Ends the worker without a Shutdown request, unlike drop. The exchange empties the member
  // first, so the recognizer does not keep a moved-from worker.
  if (worker) close_recognition_worker(std::move(*std::exchange(worker, std::nullopt)));
}

void WorkerRecognizer::drop() noexcept { drop_recognition_worker(*this); }

// Null means that the engine has no worker side, holds no recognizer or holds one of another type,
// so callers have to test the result.
WorkerRecognizer* worker_recognizer(engines::SpeechEngine& engine) {
  engines::WorkerEngine* held = engine.worker();
  if (held == nullptr || !held->recognizer) return nullptr;
  return dynamic_cast<WorkerRecognizer*>(held->recognizer.get());
}

Result<> check_recognition_deadline(RecognitionClock::time_point deadline, RecognitionCancel cancel) {
  // Cancel is tested before the deadline, so a call that is both cancelled and late reports the
  // cancel.
  if (cancel != nullptr && cancel->load()) return error(kRecognitionCancelled);
  const auto now = RecognitionClock::now();
  if (now >= deadline) return error(kWorkerDeadlineExceeded);
  // Sends progress as a side effect, at most once per heartbeat interval. How regular it is
  // depends on how often the waiting loop comes by.
  if (t_reporter && now - t_reporter->last_report >= t_reporter->heartbeat) {
    t_reporter->last_report = now;
    // The callback reads a copy, so a stage change made inside it cannot alter the text it was
    // given.
    const std::string stage = t_reporter->stage;
    t_reporter->callback(stage, elapsed_ms(t_reporter->stage_started));
  }
  return {};
}

void install_recognition_progress_reporter(RecognitionProgressCallback callback, std::chrono::milliseconds heartbeat) {
  const auto now = RecognitionClock::now();
  // The stage is empty until report_recognition_stage names one, so the first stage should be
  // reported right after the install.
  t_reporter = ProgressReporter{std::move(callback), heartbeat, {}, now, now};
}

void remove_recognition_progress_reporter() noexcept { t_reporter.reset(); }

void report_recognition_stage(std::string_view stage) {
  // Without a reporter on this thread nothing is sent; a startup prewarm therefore loads without
  // progress events.
  if (!t_reporter) return;
  const auto now = RecognitionClock::now();
  // Repeating a stage reports it again but keeps its clock. The recognition thread reports
  // "loading" before admission and load_model_in_worker does so again, so the time counts from the
  // first report.
  if (t_reporter->stage != stage) {
    t_reporter->stage = std::string(stage);
    t_reporter->stage_started = now;
  }
  t_reporter->last_report = now;
  const std::string copy = t_reporter->stage;
  t_reporter->callback(copy, elapsed_ms(t_reporter->stage_started));
}

Result<RecognitionWorker> start_recognition_worker(platform::ProcessCommand command, RecognitionCancel cancel,
                                                   SharedRecognitionSettings settings) {
  if (!settings) settings = recognition_worker_settings();
  const RecognitionTimeLimits& limits = settings->limits;
  // The deadline is new here, so this is in effect a cancel check, made before a socket or a
  // process exists.
  VX_RETURN_IF_ERROR(check_recognition_deadline(RecognitionClock::now() + limits.start, cancel));
  // Bound before the process starts, because the worker is given the address on its command line
  // and may connect at once.
  auto listener = platform::bind_loopback_listener();
  if (!listener) return error(kCannotBindIpc);
  // Accepting must not block, since the loop below also has to notice a cancel, the deadline and a
  // worker that exits early.
  if (!platform::set_socket_blocking(listener->get(), false)) return error(kCannotConfigureIpc);
  const auto address = platform::socket_local_address(listener->get());
  if (!address) return error(kCannotAddressIpc);

  // The token travels only in the worker's environment: every local user can read a command line.
  const std::string token = store::new_record_id();
  command.arguments.emplace_back(kRecognitionWorkerFlag);
  command.arguments.push_back(*address);
  command.set_env(std::string(kRecognitionTokenVariable), token);
  // Runs last, so the hook sees the complete command with flag, address and token, and can still
  // change it.
  if (settings->prepare_command) settings->prepare_command(command);
  VX_ASSIGN_OR_RETURN(platform::ContainedWorker process, platform::start_contained_worker(std::move(command)));

  RecognitionWorker worker;
  worker.pid = static_cast<std::uint32_t>(process.pid());
  worker.process.emplace(std::move(process));
  worker.settings = settings;
  // From here on a process is running, so each failure has to end it before returning the error.
  const auto give_up = [&](std::string_view text) {
    terminate_worker(worker);
    return error(text);
  };

  // Taken anew after the launch, so the time spent creating the process does not shorten the
  // worker's time to connect.
  const auto deadline = RecognitionClock::now() + limits.start;
  // Any local process may connect first: a wrong token only closes its connection, and counts
  // only once the worker has not come by the deadline.
  bool mismatched = false;
  // The view may point into the given text, so the error string has to live until give_up has
  // copied it.
  const auto stopped = [&](const std::string& text) {
    return text == kWorkerDeadlineExceeded && mismatched ? kWorkerAuthenticationFailed : std::string_view(text);
  };
  for (;;) {
    if (auto checked = check_recognition_deadline(deadline, cancel); !checked) return give_up(stopped(checked.error()));
    // A worker that dies before connecting ends the wait now instead of at the deadline.
    if (worker.process->try_wait()) return give_up(kWorkerExitedDuringStartup);
    auto accepted = platform::accept_pending(listener->get());
    if (!accepted) return give_up(kIpcAcceptFailed);
    if (!*accepted) {
      std::this_thread::sleep_for(limits.poll);
      continue;
    }
    if (!(*accepted)->from_loopback) continue;
    platform::UniqueFd connection = std::move((*accepted)->socket);
    // The accepted socket blocks, but for no longer than the poll time per attempt. This brings
    // receive_all and send_all back to their cancel and deadline check even when the worker stays
    // silent.
    if (!platform::set_socket_blocking(connection.get(), true) ||
        !platform::set_stream_timeouts(connection.get(), limits.poll)) {
      return give_up(kCannotConfigureIpc);
    }
    std::array<char, kRecognitionTokenBytes> received{};
    if (!receive_all(connection.get(), std::as_writable_bytes(std::span(received)), deadline, cancel).complete) {
      // The failed transfer does not tell its reason, so the check is repeated: an error here
      // means cancel or deadline, success means that the handshake itself broke off.
      auto checked = check_recognition_deadline(deadline, cancel);
      return give_up(checked ? kWorkerHandshakeFailed : stopped(checked.error()));
    }
    if (std::string_view(received.data(), received.size()) != token) {
      // Remembered so that a later time-out is reported as failed authentication and not as a
      // plain deadline. The loop goes on waiting for the worker until then.
      mismatched = true;
      continue;
    }
    worker.connection = std::move(connection);
    return worker;
  }
}

Result<Response> write_recognition_request(RecognitionWorker& worker, std::uint64_t session,
                                           const Operation& operation, RecognitionCancel cancel,
                                           std::chrono::milliseconds deadline_after) {
  // Later events of this handle name the model from its last Load request, whether or not the load
  // succeeds.
  if (const auto* load = std::get_if<Operation::Load>(&operation.value)) worker.model = load->model;
  const auto began = RecognitionClock::now();
  // The number ties the reply to this request. If numbering, encoding or framing fails, nothing
  // has been sent yet, and the function returns with the worker still running.
  VX_ASSIGN_OR_RETURN(const std::uint64_t number, take_recognition_request_number(worker.counter));
  VX_ASSIGN_OR_RETURN(const std::string body,
                      encode_recognition_request(Request{kRecognitionProtocolVersion, number, session, operation}));
  VX_ASSIGN_OR_RETURN(const std::string frame, frame_recognition_body(body));
  // One deadline covers both the writing and the reading; a slow write leaves less time for the
  // reply.
  const auto deadline = RecognitionClock::now() + deadline_after;
  const int socket = worker.connection.get();

  bool peer_closed = false;
  const auto exchange = [&]() -> Result<Response> {
    const Transfer sent = send_all(socket, std::as_bytes(std::span(frame.data(), frame.size())), deadline, cancel);
    if (!sent.complete) {
      peer_closed = sent.peer_closed;
      return error(kWorkerWriteFailed);
    }
    VX_ASSIGN_OR_RETURN(const std::string reply, read_recognition_frame([&](std::span<std::byte> bytes) {
                          const Transfer got = receive_all(socket, bytes, deadline, cancel);
                          peer_closed = got.peer_closed;
                          return got.complete;
                        }));
    VX_ASSIGN_OR_RETURN(Response response, read_recognition_response(reply));
    // A reply with another number or session, or of a kind that does not fit the operation, counts
    // as a failed exchange just like a broken connection.
    VX_RETURN_IF_ERROR(validate_recognition_response(response, number, session));
    VX_RETURN_IF_ERROR(check_recognition_reply_pairing(operation, response.body));
    return response;
  };
  auto outcome = exchange();
  if (outcome) return outcome;

  // Past this point the exchange has failed. Part of a frame may still be under way, so the
  // connection cannot be trusted to match the next reply, and the worker is ended in every case.
  const bool cancelled = cancel != nullptr && cancel->load();
  const bool late = !cancelled && RecognitionClock::now() >= deadline;
  // A worker that closed the connection is on its way out; its exit code tells why.
  if (!cancelled && !late && peer_closed && worker.process) (void)worker.process->wait_for(worker.settings->limits.exit_grace);
  const std::string_view event = cancelled ? "cancel" : late ? "deadline" : "ipc-or-exit";
  // Recorded before the worker is ended, so the value is the worker's own exit: 139 after a crash
  // by signal 11, 0 while it is still running.
  worker.settings->record(event, worker.model, worker.pid, session, elapsed_ms(began), current_exit_value(worker));
  terminate_worker(worker);
  if (cancelled) return error(kRecognitionCancelled);
  if (late) return error(kWorkerDeadlineExceeded);
  // Neither cancelled nor late, so the caller gets the error of the step that failed.
  return outcome;
}

Result<> load_model_in_worker(WorkerRecognizer& recognizer, RecognitionCancel cancel) {
  report_recognition_stage("loading");
  // A worker from an earlier load is closed first, so the recognizer does not have two processes
  // at once.
  if (recognizer.worker) close_recognition_worker(std::move(*std::exchange(recognizer.worker, std::nullopt)));
  const RecognitionWorkerSettings& settings = *recognizer.settings;
  VX_ASSIGN_OR_RETURN(const std::filesystem::path executable, settings.locate_executable());
  platform::ProcessCommand command;
  command.program = executable;
  // Has to be set before the launch, since the worker gets its environment when it starts.
  if (recognizer.low_impact) command.set_env("MOONSHINE_ORT_SINGLE_THREAD", "1");
  VX_ASSIGN_OR_RETURN(RecognitionWorker worker,
                      start_recognition_worker(std::move(command), cancel, recognizer.settings));
  // The worker waits for its "Load" with one thread, so every thread it starts inherits this.
  if (recognizer.low_impact) platform::lower_worker_impact(static_cast<int>(worker.pid));

  // Loading belongs to no dictation, so the events and the request carry session 0.
  settings.record("load-start", recognizer.model, worker.pid, 0, 0, 0);
  const auto began = RecognitionClock::now();
  const Operation load{Operation::Load{recognizer.root.string(), recognizer.model}};
  auto reply = write_recognition_request(worker, 0, load, cancel, settings.limits.load);
  const auto* loaded = reply ? std::get_if<Reply::Loaded>(&reply->body.value) : nullptr;
  // The reply must be Loaded and name the requested model; a Loaded for another model is a failure
  // too. Only then does the recognizer take over the worker, so a failed load leaves it without
  // one.
  if (loaded != nullptr && loaded->model == recognizer.model) {
    settings.record("load-complete", recognizer.model, worker.pid, 0, elapsed_ms(began), 0);
    recognizer.worker = std::move(worker);
    return {};
  }
  settings.record("load-failed", recognizer.model, worker.pid, 0, elapsed_ms(began), 0);
  close_recognition_worker(std::move(worker));
  // A failed request passes on its own error. A valid reply that did not confirm the model has
  // none, so it gets the fixed text below.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return error(kModelNotLoadedInWorker);
}

Result<engines::SpeechEngine> load_recognition_model(const std::filesystem::path& models_root,
                                                     std::string_view model_id, RecognitionCancel cancel,
                                                     SharedRecognitionSettings settings) {
  // Inside the worker process the engine is created directly; going on would make the worker start
  // a worker of its own.
  if (engines::is_recognition_worker_process()) return engines::create_speech_engine(models_root, model_id);
  auto recognizer = std::make_unique<WorkerRecognizer>(models_root, std::string(model_id), std::move(settings));
  // The first failure is retried once and its error text is dropped; the caller sees the error of
  // the second attempt. A cancel between the two attempts prevents the retry.
  if (!load_model_in_worker(*recognizer, cancel)) {
    if (!check_recognition_deadline(RecognitionClock::now() + kCancelCheck, cancel)) {
      drop_recognition_worker(*recognizer);
      return error(kRecognitionCancelled);
    }
    recognizer->retried = true;
    recognizer->settings->record("load-retry", recognizer->model, 0, 0, 0, 1);
    if (auto again = load_model_in_worker(*recognizer, cancel); !again) {
      drop_recognition_worker(*recognizer);
      return std::unexpected(std::move(again.error()));
    }
  }
  // The engine owns the recognizer and with it the worker process; worker_recognizer finds it
  // again through the engine.
  return engines::SpeechEngine(std::make_unique<engines::WorkerEngine>(std::move(recognizer)));
}

Result<> apply_worker_text_reply(WorkerStream& stream, const Reply& body) {
  const auto* text = std::get_if<Reply::Text>(&body.value);
  // Returns before any field is changed, so the stream keeps its last text after a reply of the
  // wrong kind.
  if (text == nullptr) return error(kUnexpectedRecognitionResponse);
  stream.text = text->raw;
  stream.committed_seconds = text->committed_seconds;
  stream.original_text = text->original_text;
  stream.warnings = text->warnings;
  // Recorded once per stream, at the first reply that has text. The time runs from the start of
  // the stream, and empty replies before it do not count.
  if (!stream.first_result_recorded && !stream.text.empty() && stream.recognizer != nullptr) {
    stream.first_result_recorded = true;
    const WorkerRecognizer& recognizer = *stream.recognizer;
    recognizer.settings->record("first-result", recognizer.model, recognizer.worker ? recognizer.worker->pid : 0,
                                stream.session, elapsed_ms(stream.started), 0);
  }
  return {};
}

std::optional<std::uint64_t> recognition_worker_exit(RecognitionWorker& worker) {
  // The stored value comes first, because the process handle is gone after terminate_worker. No
  // value means that the worker is still running or that nothing is known of its end.
  if (worker.exit_value) return worker.exit_value;
  if (!worker.process) return std::nullopt;
  if (auto status = worker.process->try_wait()) return exit_value_of(*status);
  return std::nullopt;
}

void drop_recognition_worker(WorkerRecognizer& recognizer) noexcept {
  try {
    if (recognizer.worker) {
      // Taken out of the recognizer before anything is sent, so the recognizer holds no worker
      // even if a later step throws.
      RecognitionWorker worker = std::move(*std::exchange(recognizer.worker, std::nullopt));
      const RecognitionWorkerSettings& settings = *recognizer.settings;
      settings.record("drop-start", recognizer.model, worker.pid, 0, 0, 0);
      const auto began = RecognitionClock::now();
      // No cancel flag is passed, so only the shutdown limit bounds the wait for the
      // acknowledgement.
      const auto reply = write_recognition_request(worker, 0, Operation{Operation::Shutdown{}}, nullptr,
                                                   settings.limits.shutdown);
      const std::uint64_t acknowledged = reply && std::holds_alternative<Reply::Ack>(reply->body.value) ? 1 : 0;
      // Needed after an acknowledgement too, because that does not prove that the process has
      // ended. After a failed request the worker is already terminated and this does nothing.
      terminate_worker(worker);
      settings.record("drop-complete", recognizer.model, worker.pid, 0, elapsed_ms(began), acknowledged);
      close_recognition_worker(std::move(worker));
    }
  } catch (...) {
    // Out of memory on the way: the worker's process group still dies with its handle.
  }
  // Cleared also when there was no worker. The recognizer cannot load again afterwards, as a Load
  // request needs both values.
  recognizer.root.clear();
  recognizer.model.clear();
}

void close_recognition_worker(RecognitionWorker worker) noexcept {
  // The connection goes before the process is ended, and no Shutdown request is sent. The worker
  // is taken by value, so the caller gives up its handle.
  worker.connection.reset();
  terminate_worker(worker);
  worker.model.clear();
}

}  // namespace vx::dictation
