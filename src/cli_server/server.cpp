#include "cli_server/server.hpp"
#include "common/threads.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "store/diagnostics.hpp"

namespace vx::cli_server {

struct CliServer::State {
  std::shared_ptr<const Dispatcher> dispatcher;
  std::uint32_t allowed_uid = 0;
  std::optional<platform::LocalListener> listener;
  std::thread accept_thread;
  std::atomic<bool> serving{true};

  std::mutex mutex;
  std::condition_variable idle;
  std::size_t running = 0;                  // connection and job threads alive
  std::set<platform::LocalStream*> reading;  // connections still waiting for their request line
  bool stopping = false;
};

namespace {

using State = CliServer::State;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

void record_stopped(std::string_view reason) {
  store::record_recognition_event(kServerStoppedEvent, reason, own_pid());
}

// Runs `body` on a detached thread of that name, counted in `running` until it ends.
Result<> spawn_counted(const std::shared_ptr<State>& state, const ThreadName& name, std::function<void()> body) {
  {
    std::lock_guard lock(state->mutex);
    ++state->running;
  }
  const auto finished = [state] {
    std::lock_guard lock(state->mutex);
    if (--state->running == 0) state->idle.notify_all();
  };
  try {
    std::thread thread([body = std::move(body), finished]() noexcept {
      try {
        body();
      } catch (...) {
        // The work's own failure path already ran or the reply is lost; the server goes on.
      }
      finished();
    });
    set_thread_name(thread.native_handle(), name);
    thread.detach();
  } catch (const std::exception&) {
    finished();
    return fail("Cannot start a thread for the command.");
  }
  return {};
}

Result<> start_job(const std::shared_ptr<State>& state, CliRequest request) {
  // The outcome of a detached command reaches nobody; only the body's own effects remain.
  return spawn_counted(state, thread_names::kCliJob, [state, request = std::move(request)] {
    (void)state->dispatcher->dispatch(request.command, request.args ? *request.args : json::Value());
  });
}

void serve_connection(const std::shared_ptr<State>& state, platform::LocalStream& stream) {
  {
    std::lock_guard lock(state->mutex);
    if (state->stopping) return;
    state->reading.insert(&stream);
  }
  auto received = stream.read_line(kMaxRequestBytes, kReadBufferBytes);
  {
    std::lock_guard lock(state->mutex);
    state->reading.erase(&stream);
  }
  const std::string reply = answer_request(*state->dispatcher, received,
                                           [&](CliRequest request) { return start_job(state, std::move(request)); });
  // A client that went away misses its reply; nothing else depends on it.
  (void)stream.write_all(reply);
}

void accept_loop(const std::shared_ptr<State>& state) {
  for (;;) {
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
    (void)spawn_counted(state, thread_names::kCliConnection, [state, stream] { serve_connection(state, *stream); });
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
  state->listener.emplace(std::move(*listener));
  try {
    state->accept_thread = std::thread([state] { accept_loop(state); });
    set_thread_name(state->accept_thread.native_handle(), thread_names::kCliServer);
  } catch (const std::exception&) {
    const std::string message = "Cannot start the CLI server thread.";
    record_stopped(message);
    return fail(message);
  }
  std::unique_ptr<CliServer> server(new CliServer());
  server->state_ = std::move(state);
  return server;
}

CliServer::~CliServer() {
  if (!state_) return;
  state_->listener->stop();
  if (state_->accept_thread.joinable()) state_->accept_thread.join();
  std::unique_lock lock(state_->mutex);
  state_->stopping = true;
  for (platform::LocalStream* stream : state_->reading) stream->shut_down();
  state_->idle.wait(lock, [&] { return state_->running == 0; });
  lock.unlock();
  // Removes the socket name now rather than when the last reference goes.
  state_->listener.reset();
}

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
