#include "cli_server/server.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/threads.hpp"
#include "common/unicode.hpp"
#include "store/diagnostics.hpp"

namespace vx::cli_server {

struct CliServer::State {
  std::shared_ptr<const Dispatcher> dispatcher;
  std::uint32_t allowed_uid = 0;
  TaskPool* pool = nullptr;
  std::optional<platform::LocalListener> listener;
  std::thread accept_thread;
  std::atomic<bool> serving{true};

  std::mutex mutex;
  std::condition_variable changed;
  std::size_t connections = 0;               // connections in service
  std::size_t jobs = 0;                      // detached jobs running
  std::set<platform::LocalStream*> reading;  // connections still waiting for their request line
  bool stopping = false;
  bool stopped = false;
};

namespace {

using State = CliServer::State;
using Clock = std::chrono::steady_clock;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void record_stopped(std::string_view reason) {
  store::record_recognition_event(kServerStoppedEvent, reason, own_pid());
}

// Counts one connection or detached job as in service for as long as it lives; the task that
// serves it holds it, so it ends with the task, or at once when the pool refuses the task.
class InService {
 public:
  InService(std::shared_ptr<State> state, std::size_t State::*count) : state_(std::move(state)), count_(count) {
    std::lock_guard lock(state_->mutex);
    ++((*state_).*count_);
  }
  InService(const InService&) = delete;
  InService& operator=(const InService&) = delete;
  ~InService() {
    std::lock_guard lock(state_->mutex);
    --((*state_).*count_);
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
  std::size_t State::*count_;
};

Result<> start_job(const std::shared_ptr<State>& state, CliRequest request) {
  auto held = std::make_shared<InService>(state, &State::jobs);
  std::string name = "cli job " + request.command;
  // The outcome of a detached command reaches nobody; only the body's own effects remain, and the
  // mark its meeting keeps of a refusal.
  auto run = state->dispatcher->prepare_detached(request.command, request.args);
  return state->pool->submit(std::move(name), [state, held, run] { run->run(); });
}

void serve_connection(const std::shared_ptr<State>& state, platform::LocalStream& stream) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->reading.insert(&stream);
  }
  auto received = stream.read_line(kMaxRequestBytes, kReadBufferBytes, Clock::now() + kRequestTimeLimit);
  {
    std::lock_guard lock(state->mutex);
    state->reading.erase(&stream);
  }
  const std::string reply = answer_request(*state->dispatcher, received,
                                           [&](CliRequest request) { return start_job(state, std::move(request)); });
  // A client that went away or stopped reading misses its reply; nothing else depends on it.
  (void)stream.write_all(reply, Clock::now() + kRequestTimeLimit);
}

// Hands one accepted connection to the pool; without a task it closes unanswered, as at a stop.
void start_connection(const std::shared_ptr<State>& state, std::shared_ptr<platform::LocalStream> stream) {
  auto held = std::make_shared<InService>(state, &State::connections);
  (void)state->pool->submit("cli connection", [state, stream, held] { serve_connection(state, *stream); });
}

void accept_loop(const std::shared_ptr<State>& state) {
  for (;;) {
    {
      // A peer beyond the cap waits in the socket's backlog until a connection ends.
      std::unique_lock lock(state->mutex);
      state->changed.wait(lock, [&] { return state->stopping || state->connections < kMaxConnections; });
      if (state->stopping) return;
    }
    auto next = state->listener->accept();
    if (!next) {
      state->serving = false;
      record_stopped(platform::describe_os_error(next.error()));
      return;
    }
    if (!*next) return;
    auto stream = std::make_shared<platform::LocalStream>(std::move(**next));
    // Another user's process must never reach a command, so it gets no reply at all.
    if (stream->peer_uid() != state->allowed_uid) continue;
    start_connection(state, std::move(stream));
  }
}

}  // namespace

std::string answer_request(const Dispatcher& dispatcher, const platform::OsResult<std::string>& received,
                           const JobStarter& start) {
  if (!received) {
    return encode_cli_response(fail("Cannot read the request: " + platform::describe_os_error(received.error())));
  }
  if (!text::is_valid_utf8(*received)) {
    return encode_cli_response(fail("Cannot read the request: stream did not contain valid UTF-8"));
  }
  auto request = parse_cli_request(*received);
  if (!request) return encode_cli_response(fail("The request is not valid JSON: " + request.error()));
  if (request->version != kCliProtocolVersion) {
    return encode_cli_response(fail(fmt::format(
        "This Voxtane speaks CLI protocol {}, but the CLI sent {}. Use the voxtane-cli installed with the app.",
        kCliProtocolVersion, request->version)));
  }
  if (!request->detach) {
    return encode_cli_response(dispatcher.dispatch(request->command, request->args ? *request->args : json::Value()));
  }
  if (!dispatcher.has_command(request->command)) {
    return encode_cli_response(fail(unknown_command_text(request->command)));
  }
  if (auto started = start(std::move(*request)); !started) return encode_cli_response(fail(started.error()));
  json::Value answer = json::Value::object();
  answer["started"] = true;
  return encode_cli_response(answer);
}

Result<std::unique_ptr<CliServer>> CliServer::start(std::shared_ptr<const Dispatcher> dispatcher,
                                                    ServerOptions options) {
  auto listener = platform::LocalListener::bind_exclusive(options.socket_path);
  if (!listener) {
    record_stopped(listener.error());
    return fail(listener.error());
  }
  auto state = std::make_shared<State>();
  state->dispatcher = std::move(dispatcher);
  state->allowed_uid = options.allowed_uid;
  state->pool = options.pool != nullptr ? options.pool : &task_pool();
  state->listener.emplace(std::move(*listener));
  auto thread = start_named_thread<std::thread>(thread_names::kCliServer, [state] { accept_loop(state); });
  if (!thread) {
    const std::string message = "Cannot start the CLI server thread.";
    record_stopped(message);
    return fail(message);
  }
  state->accept_thread = std::move(*thread);
  std::unique_ptr<CliServer> server(new CliServer());
  server->state_ = std::move(state);
  return server;
}

bool CliServer::stop(std::chrono::steady_clock::time_point deadline) {
  if (!state_) return true;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return state_->connections == 0 && state_->jobs == 0;
    state_->stopped = true;
    state_->stopping = true;
    state_->changed.notify_all();
  }
  state_->listener->stop();
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  bool ended = false;
  {
    std::unique_lock lock(state_->mutex);
    for (platform::LocalStream* stream : state_->reading) stream->shut_down();
    ended = state_->changed.wait_until(lock, deadline,
                                       [&] { return state_->connections == 0 && state_->jobs == 0; });
  }
  // Removes the socket name now rather than when the last task lets the state go.
  state_->listener.reset();
  return ended;
}

CliServer::~CliServer() { (void)stop(std::chrono::steady_clock::now() + kStopLimit); }

bool CliServer::serving() const { return state_ && state_->serving; }

Result<std::unique_ptr<CliServer>> run_cli_server(std::shared_ptr<const Dispatcher> dispatcher) {
  auto path = cli_socket_path(true);
  if (!path) {
    record_stopped(path.error());
    return fail(path.error());
  }
  return CliServer::start(std::move(dispatcher), ServerOptions{*path, platform::current_user_id()});
}

}  // namespace vx::cli_server
