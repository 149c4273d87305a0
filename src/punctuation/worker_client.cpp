/*
 * Keeps one helper process for punctuation and talks to it over a loopback connection. A start
 * launches the process, takes its connection, checks its token, sends the selection as the first
 * framed request and fills the slot only once the evidence fits. The stored worker is touched only
 * with the slot's lock held. A session raises the in-use count and runs the prewarm on its own
 * thread; at its end it joins the thread, lowers the count and then asks for a release.
 */
#include "punctuation/worker_client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

#include "common/threads.hpp"
#include "platform/files.hpp"
#include "punctuation/model_package.hpp"
#include "store/diagnostics.hpp"

namespace vx::punctuation {

namespace fs = std::filesystem;
using F = PunctuationFailure;

namespace {

// Every punctuation diagnostics event carries this id, whichever package is in use.
constexpr std::string_view kDiagnosticsModelId = "voxtane-punct-v1";
constexpr char kOverrideVariable[] = "VOXTANE_PUNCT_MODEL_DIR";
// The slot's lock is only ever poisoned by a panic, which the proposal stage reports as Busy.
constexpr char kSlotPoisoned[] = "The punctuation worker lock was interrupted.";

// Calls `step` with the count of bytes already moved until `total` is reached, looking at the stop
// and the deadline before each step. With 4 bytes and steps that give 1, nothing and 3, `done`
// goes 0, 1, 1, 4. A total of 0 succeeds at once.
template <typename Step>
Result<> move_with_deadline(std::size_t total, WorkerClock::time_point deadline, const StopPredicate& stop,
                            Step&& step) {
  std::size_t done = 0;
  while (done < total) {
    if ((stop && stop()) || WorkerClock::now() >= deadline) return fail("Punctuation wait stopped.");
    auto moved = step(done);
    if (!moved) return fail(moved.error().text());
    if (!*moved) continue;  // the connection's time-out passed, or the call was interrupted
    // Zero bytes is the peer's close; treating it as progress would spin until the deadline.
    if (**moved == 0) return fail("The punctuation worker closed the connection.");
    done += **moved;
  }
  return {};
}

// The idle time arrives in whole seconds, rounded down: 599.9 s counts as 599 and keeps a
// ten-minute worker, 600 s releases it. Exit is never released for being idle.
bool released_for(store::ModelRetention retention, std::chrono::seconds idle) {
  switch (retention) {
    case store::ModelRetention::Immediately: return true;
    case store::ModelRetention::TenMinutes: return idle >= std::chrono::seconds(600);
    case store::ModelRetention::ThirtyMinutes: return idle >= std::chrono::seconds(1'800);
    case store::ModelRetention::Exit: return false;
  }
  return false;
}

void default_record(std::string_view event, std::string_view model, std::uint32_t pid, std::uint64_t ms) {
  store::record_recognition_event(event, model, pid, 0, ms, 0);
}

}  // namespace

void shutdown_worker_connection(PunctuationWorker worker) {
  // Closing before the wait lets a worker blocked in a read see the connection end.
  worker.connection.reset();
  platform::wait_worker_exit(std::move(worker.process));
}

// Both sides are made canonical, so two spellings of one file match. With one library expected, a
// list of two fails even if both entries name the right file.
bool check_runtime_evidence(std::span<const std::string> libraries, const fs::path& expected,
                            std::size_t expected_count) {
  if (libraries.size() != expected_count) return false;
  auto wanted = platform::canonical_path(expected);
  if (!wanted) return false;
  for (const std::string& library : libraries) {
    auto found = platform::canonical_path(library);
    if (!found || *found != *wanted) return false;
  }
  return true;
}

Result<> read_with_deadline(int connection, std::span<std::byte> bytes, WorkerClock::time_point deadline,
                            const StopPredicate& stop) {
  return move_with_deadline(bytes.size(), deadline, stop,
                            [&](std::size_t done) { return platform::receive_some(connection, bytes.subspan(done)); });
}

Result<> write_with_deadline(int connection, std::span<const std::byte> bytes, WorkerClock::time_point deadline,
                             const StopPredicate& stop) {
  return move_with_deadline(bytes.size(), deadline, stop,
                            [&](std::size_t done) { return platform::send_some(connection, bytes.subspan(done)); });
}

// A caller may pass empty functions, and record_event has no default in WorkerLaunch; filling them
// here lets later code call them unchecked.
PunctuationWorkers::PunctuationWorkers(WorkerLaunch launch)
    : launch_(std::move(launch)), slot_(kSlotPoisoned) {
  if (!launch_.locate_executable) launch_.locate_executable = platform::locate_worker_executable;
  if (!launch_.clock) launch_.clock = WorkerClock::now;
  if (!launch_.record_event) launch_.record_event = default_record;
}

void PunctuationWorkers::set_prepare_command(std::function<void(platform::ProcessCommand&)> prepare) {
  // Starts read the launch settings with the slot held.
  auto guard = slot_.lock_even_if_poisoned();
  launch_.prepare_command = std::move(prepare);
}

PunctuationWorkers::~PunctuationWorkers() {
  auto guard = slot_.lock_even_if_poisoned();
  if (guard->has_value()) {
    PunctuationWorker worker = std::move(**guard);
    guard->reset();
    shutdown_worker_connection(std::move(worker));
  }
}

// Keeps a matching live worker, or empties the slot and builds a new one. `contents` is filled
// only at the very end, so a failed start leaves it empty. By default 15 s cover everything up to
// the token, and the load request then has its own 30 s.
PunctuationResult<void> PunctuationWorkers::start_punctuation_worker(std::optional<PunctuationWorker>& contents,
                                                                     const Selection& wanted,
                                                                     const StopPredicate& stop) {
  const WorkerTimeLimits& limits = launch_.limits;
  if (contents) {
    const Selection& loaded = contents->selection;
    // Reuse is decided from the selection alone: nothing is sent to the worker.
    const bool same = loaded.overridden == wanted.overridden && loaded.root == wanted.root &&
                      loaded.directory == wanted.directory && stamps_equal(loaded.stamps, wanted.stamps);
    if (same && !contents->process.try_wait()) return {};
    PunctuationWorker old = std::move(*contents);
    contents.reset();
    shutdown_worker_connection(std::move(old));
  }

  const auto deadline = WorkerClock::now() + limits.start;
  const auto stopped = [&] { return stop && stop(); };
  if (stopped()) return std::unexpected(F::Cancelled);
  if (WorkerClock::now() >= deadline) return std::unexpected(F::Runtime);
  for (const auto& stamp : wanted.stamps) {
    if (!stamp) return std::unexpected(F::Missing);
  }

  // A blocking listener would keep the accept loop from seeing the stop, the deadline or the
  // child's exit. It is bound first because its address is a launch argument.
  auto listener = platform::bind_loopback_listener();
  if (!listener || !platform::set_socket_blocking(listener->get(), false)) return std::unexpected(F::Runtime);
  const std::string token = make_punctuation_token();
  auto executable = launch_.locate_executable();
  if (!executable) return std::unexpected(F::Runtime);
  auto address = platform::socket_local_address(listener->get());
  if (!address) return std::unexpected(F::Runtime);

  platform::ProcessCommand command;
  command.program = *executable;
  command.arguments = {std::string(kPunctuationWorkerFlag), *address};
  command.set_env(kPunctuationTokenVariable, token);
  if (launch_.prepare_command) launch_.prepare_command(command);
  auto started = platform::start_contained_worker(std::move(command));
  if (!started) return std::unexpected(F::Runtime);
  platform::ContainedWorker process = std::move(*started);
  // Ends the child on failures while `process` is still a local. Once it has been moved into
  // `worker`, `failed` must be used instead.
  const auto give_up = [&](F kind) {
    platform::wait_worker_exit(std::move(process));
    return std::unexpected(kind);
  };

  platform::UniqueFd connection;
  for (;;) {
    if (stopped()) return give_up(F::Cancelled);
    if (WorkerClock::now() >= deadline) return give_up(F::Runtime);
    if (process.try_wait()) return give_up(F::Runtime);
    auto accepted = platform::accept_pending(listener->get());
    if (!accepted) return give_up(F::Runtime);
    if (!*accepted) {
      std::this_thread::sleep_for(limits.pause);
      continue;
    }
    // Only the worker on this machine may answer; anything else is dropped and waited past.
    if (!(*accepted)->from_loopback) continue;
    connection = std::move((*accepted)->socket);
    break;
  }
  listener->reset();
  // Blocking with a short time-out means a quiet connection neither spins nor holds up the stop
  // and deadline checks for long.
  if (!platform::set_socket_blocking(connection.get(), true) ||
      !platform::set_stream_timeouts(connection.get(), limits.io_timeout)) {
    return give_up(F::Runtime);
  }
  std::byte received[kPunctuationTokenBytes];
  if (!read_with_deadline(connection.get(), received, deadline, stop)) return give_up(F::Runtime);
  // The token comes raw, without a frame, and ties the connection to the process started above,
  // since other local programs could connect too.
  if (std::memcmp(received, token.data(), kPunctuationTokenBytes) != 0) {
    connection.reset();
    return give_up(F::Runtime);
  }

  // The counter starts at 0, so the load goes out as request 1, with the worker not yet in the
  // slot.
  PunctuationWorker worker{std::move(process), std::move(connection), wanted, launch_.clock(), 0, std::nullopt};
  auto reply = write_punctuation_request(worker, LoadOperation{wanted}, stop);
  const auto failed = [&](F kind) {
    shutdown_worker_connection(std::move(worker));
    return std::unexpected(kind);
  };
  if (!reply) return failed(reply.error());
  const auto* ready = std::get_if<ReadyReply>(&*reply);
  if (ready == nullptr) return failed(F::Output);
  const RuntimeEvidence& evidence = ready->evidence;
  // The evidence must come from another process, so pid 0 and this process's own pid are refused,
  // as is any runtime library but the wanted root's.
  if (evidence.pid == 0 || evidence.pid == static_cast<std::uint32_t>(::getpid()) ||
      !check_runtime_evidence(evidence.libraries, onnx_runtime_dll_path(wanted.root), 1)) {
    return failed(F::Runtime);
  }
  worker.evidence = evidence;
  contents = std::move(worker);
  return {};
}

// One deadline covers sending and receiving. The result can also be a failure that the worker
// itself reported. After a broken exchange a late reply may still be in the stream, so the
// connection must not serve another request.
PunctuationResult<Reply> PunctuationWorkers::write_punctuation_request(PunctuationWorker& worker,
                                                                       const Operation& operation,
                                                                       const StopPredicate& stop) {
  if (worker.counter == std::numeric_limits<std::uint64_t>::max()) return std::unexpected(F::Output);
  const std::uint64_t number = ++worker.counter;
  const auto deadline = WorkerClock::now() + launch_.limits.request;
  const int connection = worker.connection.get();

  const auto exchange = [&]() -> PunctuationResult<Reply> {
    auto body = encode_punctuation_request(Request{kProtocolVersion, number, operation});
    if (!body) return std::unexpected(F::Output);
    auto frame = frame_message(*body);
    if (!frame) return std::unexpected(F::Output);
    if (!write_with_deadline(connection, std::as_bytes(std::span(*frame)), deadline, stop)) {
      return std::unexpected(F::Runtime);
    }
    std::byte header[4];
    if (!read_with_deadline(connection, header, deadline, stop)) return std::unexpected(F::Runtime);
    auto length = frame_length(header);
    if (!length) return std::unexpected(F::Output);
    std::string reply_body(*length, '\0');
    if (!read_with_deadline(connection, std::as_writable_bytes(std::span(reply_body)), deadline, stop)) {
      return std::unexpected(F::Runtime);
    }
    auto response = read_punctuation_reply(reply_body);
    if (!response || response->version != kProtocolVersion || response->request != number) {
      return std::unexpected(F::Output);
    }
    return std::move(response->result);
  };
  // A read cut short by the stop comes back as Runtime; the checks after the exchange turn it into
  // Cancelled.
  auto outcome = exchange();
  // The stop and the deadline outrank whatever the exchange gave, a complete reply included.
  if (stop && stop()) return std::unexpected(F::Cancelled);
  if (WorkerClock::now() >= deadline) return std::unexpected(F::Runtime);
  worker.last_used = launch_.clock();
  return outcome;
}

// The prewarm limit bounds only the wait for the slot; a start that has begun runs under its own
// limits. Either flag ends both the wait and the start.
bool PunctuationWorkers::run_punctuation_prewarm(const Selection& selection, const CancelFlag& own_stop,
                                                 const CancelFlag& session_cancel) {
  const auto started = WorkerClock::now();
  const auto deadline = started + launch_.limits.prewarm;
  const StopPredicate stop = [&] { return is_cancelled(own_stop) || is_cancelled(session_cancel); };
  bool ready = false;
  for (;;) {
    if (stop() || WorkerClock::now() >= deadline) break;
    auto attempt = slot_.try_lock();
    if (!attempt) {
      std::this_thread::sleep_for(launch_.limits.pause);
      continue;
    }
    if (!*attempt) break;  // poisoned
    auto& contents = **attempt;
    // The guard lives until the loop is left, so the whole start runs under the lock, and the
    // event is recorded after its release.
    ready = start_punctuation_worker(*contents, selection, stop).has_value() && contents->has_value();
    if (ready) (*contents)->last_used = launch_.clock();
    break;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(WorkerClock::now() - started).count();
  launch_.record_event(ready ? "punctuation-prewarm-ready" : "punctuation-prewarm-unavailable", kDiagnosticsModelId,
                       static_cast<std::uint32_t>(::getpid()), static_cast<std::uint64_t>(ms));
  return ready;
}

template <typename Decide>
bool PunctuationWorkers::release_if(Decide&& decide) {
  auto attempt = slot_.try_lock();
  if (!attempt || !*attempt) return false;
  auto& contents = **attempt;
  // The count is read with the lock held, and sessions raise it before their prewarm tries the
  // slot. A session counted by now keeps the worker; a later one finds the slot locked or empty
  // and starts its own.
  if (in_use_.load() != 0 || !contents->has_value() || !decide(**contents)) return false;
  PunctuationWorker taken = std::move(**contents);
  contents->reset();
  // The worker is shut down with the lock held, so a start never meets a half-ended one.
  shutdown_worker_connection(std::move(taken));
  return true;
}

void PunctuationWorkers::release_idle_punctuation_worker(store::ModelRetention retention) {
  release_if([&](const PunctuationWorker& worker) {
    // Uses the same clock that sets `last_used`. The deadlines read WorkerClock directly, so
    // replacing the launch clock changes idle times but not time limits.
    const auto idle = std::chrono::duration_cast<std::chrono::seconds>(launch_.clock() - worker.last_used);
    return released_for(retention, idle);
  });
}

bool PunctuationWorkers::release_punctuation_worker() {
  return release_if([](const PunctuationWorker&) { return true; });
}

PunctuationWorkers& punctuation_workers() {
  static PunctuationWorkers workers;
  return workers;
}

// The hooks hold a reference, so `workers` must outlive them.
models::ReleaseHooks punctuation_release_hooks(PunctuationWorkers& workers) {
  models::ReleaseHooks hooks;
  hooks.release_punctuation_worker = [&workers] { (void)workers.release_punctuation_worker(); };
  hooks.punctuation_idle_release = [&workers](store::ModelRetention retention) {
    workers.release_idle_punctuation_worker(retention);
  };
  return hooks;
}

PunctuationPrewarm::~PunctuationPrewarm() {
  if (workers_ != nullptr) finish(store::ModelRetention::TenMinutes);
}

void PunctuationPrewarm::finish(store::ModelRetention retention) {
  // Taking the pointer out makes a second call, or the destructor after it, do nothing.
  PunctuationWorkers* workers = std::exchange(workers_, nullptr);
  if (workers == nullptr) return;
  // Set before the join, which could otherwise last as long as the prewarm's limits allow.
  own_stop_->store(true);
  if (thread_.joinable()) thread_.join();
  // Lowered after the join but before the release, which refuses while the count is not 0. With
  // two sessions it goes from 2 to 1 and the worker stays.
  workers->in_use().fetch_sub(1);
  if (is_cancelled(*session_cancel_)) {
    (void)workers->release_punctuation_worker();
  } else {
    workers->release_idle_punctuation_worker(retention);
  }
}

std::optional<PunctuationPrewarm> prewarm_punctuation(PunctuationWorkers& workers, const fs::path& models_root,
                                                      std::shared_ptr<const CancelFlag> session_cancel) {
  workers.in_use().fetch_add(1);
  std::optional<fs::path> override_dir;
  if (const char* value = std::getenv(kOverrideVariable); value != nullptr && *value != '\0') override_dir = value;
  Selection selection = find_punctuation_model(models_root, override_dir);
  auto own_stop = std::make_shared<CancelFlag>(false);
  PunctuationPrewarm prewarm(workers, own_stop, session_cancel);
  // The thread owns the selection and shares both flags, but only refers to `workers`, which must
  // therefore live until finish() has joined it.
  auto thread = start_named_thread<std::thread>(
      thread_names::kPunctuationPrewarm,
      [&workers, selection = std::move(selection), own_stop, session_cancel]() noexcept {
        try {
          (void)workers.run_punctuation_prewarm(selection, *own_stop, *session_cancel);
        } catch (...) {
          // A prewarm that fails only leaves the proposal stage to start the worker itself.
        }
      });
  if (!thread) {
    // Keeps the destructor from giving the hold back again: a second decrement would wrap the
    // count from 0 to 4294967295 and block later releases.
    prewarm.workers_ = nullptr;
    workers.in_use().fetch_sub(1);
    return std::nullopt;
  }
  prewarm.thread_ = std::move(*thread);
  return prewarm;
}

void end_punctuation_prewarm(PunctuationPrewarm prewarm, store::ModelRetention retention) { prewarm.finish(retention); }

}  // namespace vx::punctuation
