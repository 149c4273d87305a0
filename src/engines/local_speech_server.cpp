/*
 * Runs a llama-server child on a loopback port for one speech model and hands back an object that
 * owns it. start_local_speech_server checks the install, reserves a port, launches the child with
 * a fresh key and polls until the model is usable. Two sources feed that wait: HTTP probes from
 * the calling thread, and the child's log lines, which the output readers turn into a layer count
 * shared through an atomic. Once the LocalSpeechServer exists it owns the child, so a failed
 * return from then on also ends the process.
 */
#include "engines/local_speech_server.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/http.hpp"
#include "engines/model_tables.hpp"
#include "models/llama_server_output.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/staging.hpp"
#include "platform/listener_owner.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "store/uuids.hpp"

namespace vx::engines {

namespace fs = std::filesystem;

struct LocalSpeechServer::State {
  std::optional<platform::ChildProcess> child;
  int pid = 0;
  std::uint16_t port = 0;
  std::string base_url;
  std::string api_key;
  std::string backend;
  // Copied, so the timeouts outlive the struct the caller passed in.
  LocalSpeechServerOptions options;
  // Raised by the output readers, read by the wait.
  std::shared_ptr<std::atomic<std::uint32_t>> offloaded = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::unique_ptr<models::ServerOutputReaders> readers;
};

namespace {

// fs::canonical needs the target to exist and returns it absolute, with symlinks resolved.
// Absolute matters because the child starts in the program's folder, where a relative model path
// would point elsewhere.
Result<fs::path> canonical_path(const fs::path& path, std::string_view prefix) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  if (error) return fail(std::string(prefix) + error.message());
  return resolved;
}

// Keeps the maximum without a lock, since both output streams may report. A failed exchange
// reloads `seen`, so the loop ends once the stored value is as large: with 12 stored, 29 replaces
// it and 5 changes nothing.
void raise_to(std::atomic<std::uint32_t>& record, std::uint32_t value) {
  std::uint32_t seen = record.load();
  while (value > seen && !record.compare_exchange_weak(seen, value)) {
  }
}

// The code a child ended with; a signal is reported as a shell would (128 + its number).
int exit_code_of(const platform::ExitStatus& status) {
  // Signal 9 gives 137; without a signal the child's own code is passed on.
  return status.signal != 0 ? 128 + status.signal : status.code;
}

// One "/health" probe with the bearer; true only for status 200.
bool healthy(const LocalSpeechServer::State& state) {
  HttpSettings settings;
  settings.no_proxy = true;
  settings.connect_timeout = state.options.health_timeout;
  settings.response_timeout = state.options.health_timeout;
  // Bounds the whole probe: a server that accepts the connection but stays silent costs one
  // health_timeout, 250 ms by default, before the wait goes round again.
  settings.deadline = HttpClock::now() + state.options.health_timeout;
  settings.poll_interval = std::min(state.options.health_timeout, std::chrono::milliseconds(50));
  HttpRequest request;
  request.url = state.base_url + "/health";
  request.headers = {{"Authorization", "Bearer " + state.api_key}};
  const auto answer = http_send(settings, request, follow_no_redirect);
  // A failed send and a status other than 200 both mean "not yet"; llama-server answers 503 while
  // it is still loading.
  return answer && answer->status() == 200;
}

// Polls until the child is usable, has exited or has run out of time. The limit is tested only at
// the top of a pass, so a probe begun just before it may finish late and still count as ready.
Result<> wait_until_ready(LocalSpeechServer::State& state) {
  const auto deadline = std::chrono::steady_clock::now() + state.options.load_limit;
  bool last_healthy = false;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      // last_healthy is the previous pass's result. A healthy "cpu" server would already have
      // returned, so this message is for a GPU backend that answers but has reported no offloaded
      // layer.
      if (last_healthy) return fail(fmt::format("Local speech server did not confirm {} layer offload.", state.backend));
      return fail("Local speech model did not load within 120 seconds.");
    }
    // Comes before the probe, so a crashed child is reported at once with its code instead of
    // using up the load limit.
    if (const auto ended = state.child->try_wait()) {
      return fail(fmt::format("Local speech server exited during loading ({}).", exit_code_of(*ended)));
    }
    // The port was free between our listener's close and the child's bind: the key and the
    // audio go only to the socket the child itself listens on.
    last_healthy = platform::loopback_listener_owned_by(state.pid, state.port) && healthy(state);
    // Health alone is enough on the CPU. Otherwise a 200 with a count of 0 keeps polling, because
    // the log line that raises the count may reach the readers after the server starts answering.
    if (last_healthy && (state.backend == "cpu" || state.offloaded->load() > 0)) return {};
    std::this_thread::sleep_for(state.options.poll_interval);
  }
}

}  // namespace

LocalSpeechServer::LocalSpeechServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

LocalSpeechServer::~LocalSpeechServer() {
  // The constructor accepts a null state, which leaves nothing to end.
  if (!state_) return;
  // The readers end when the child's pipes close, so the child goes first.
  if (state_->child) platform::wait_worker_exit(std::move(*state_->child));
  state_->child.reset();
  state_->readers.reset();
  state_->api_key.assign(state_->api_key.size(), '\0');
}

int LocalSpeechServer::process_id() const { return state_->pid; }
const std::string& LocalSpeechServer::base_url() const { return state_->base_url; }
const std::string& LocalSpeechServer::api_key() const { return state_->api_key; }
const std::string& LocalSpeechServer::backend() const { return state_->backend; }
// May still rise after start has returned, as the readers go on following the child's output.
std::uint32_t LocalSpeechServer::offloaded_layers() const { return state_->offloaded->load(); }
std::chrono::milliseconds LocalSpeechServer::connect_timeout() const { return state_->options.connect_timeout; }
std::chrono::milliseconds LocalSpeechServer::request_limit() const { return state_->options.request_limit; }

Result<std::unique_ptr<LocalSpeechServer>> start_local_speech_server(const fs::path& models_dir, std::string_view id,
                                                                     const LocalSpeechServerOptions& options) {
  const LlamaSpeechModel* row = find_llama_speech_model(id);
  // Metal rows are in the table, but this launcher refuses them with the same message as an
  // unknown id.
  if (row == nullptr || row->backend == LlamaBackend::Metal) return fail("Unknown llama.cpp speech model.");
  const models::ModelReadiness& readiness =
      options.readiness != nullptr ? *options.readiness : models::model_readiness();
  if (readiness.llama_asr_model_state(models_dir, id, true) != models::VerifyOutcome::Ready) {
    return fail(fmt::format("{} is not installed with its required speech runtime.", id));
  }
  const fs::path model_dir = models::optional_model_dir(models_dir, id);
  VX_ASSIGN_OR_RETURN(const fs::path program, canonical_path(models::llama_server_path(row->backend, models_dir),
                                                             "Cannot resolve speech server: "));
  VX_ASSIGN_OR_RETURN(const fs::path decoder,
                      canonical_path(model_dir / row->decoder.file_name, "Cannot resolve speech decoder: "));
  VX_ASSIGN_OR_RETURN(const fs::path encoder, canonical_path(model_dir / row->audio_encoder.file_name,
                                                             "Cannot resolve speech audio encoder: "));

  auto listener = platform::bind_loopback_listener();
  if (!listener) return fail("Cannot bind local speech port: " + listener.error());
  VX_ASSIGN_OR_RETURN(const std::string address, platform::socket_local_address(listener->get()));
  const std::optional<std::uint16_t> port = platform::address_port(address);
  if (!port) return fail("The local speech port could not be read.");

  auto state = std::make_unique<LocalSpeechServer::State>();
  state->port = *port;
  // New for each start. The same string goes into the child's environment and into the bearer
  // header that healthy() sends, so the two must not drift apart.
  state->api_key = store::new_hyphenated_uuid();
  state->base_url = fmt::format("http://127.0.0.1:{}", *port);
  state->backend = std::string(llama_backend_name(row->backend));
  state->options = options;

  platform::ProcessCommand command;
  command.program = program;
  // The count 999 exceeds the model's layers and so asks for all of them on the GPU; 0 keeps them
  // on the CPU. The log options matter to the wait: parse_offload_line reads this output, and
  // colour codes would land inside its lines.
  command.arguments = {"-m",
                       decoder.string(),
                       "--mmproj",
                       encoder.string(),
                       "--host",
                       "127.0.0.1",
                       "--port",
                       std::to_string(*port),
                       "--ctx-size",
                       "2048",
                       "--parallel",
                       "1",
                       "--n-gpu-layers",
                       row->backend == LlamaBackend::Cpu ? "0" : "999",
                       "--load-mode",
                       "none",
                       "--no-webui",
                       "--cache-ram",
                       "0",
                       "--log-colors",
                       "off",
                       "--log-verbosity",
                       "4"};
  // Every local user can read a command line; the key goes where only its owner can look.
  command.set_env(std::string(platform::names::kLlamaApiKeyVariable), state->api_key);
  command.working_directory = program.parent_path();
  if (command.working_directory.empty() || program.filename().empty()) return fail("Invalid speech server path.");
  // Both output streams are piped because the readers need them; they must also be drained, or a
  // full pipe would block the child.
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;

  // The reserved port is given up only now, so that the server can bind it.
  listener->reset();
  auto started = platform::start_process(command);
  if (!started) {
    if (started.error().stage == platform::StartError::Stage::contain) {
      return fail("Cannot contain speech server lifetime: " + started.error().message);
    }
    return fail("Cannot start local speech server: " + started.error().message);
  }
  // The pid and pipes are taken while `started` still holds the process; the move below empties
  // it.
  state->pid = started->pid();
  platform::UniqueFd out = std::move(started->stdout_pipe());
  platform::UniqueFd err = std::move(started->stderr_pipe());
  state->child = std::move(*started);
  // Moving the unique_ptr leaves the State at the same address, so this reference stays valid as
  // long as `server` lives.
  LocalSpeechServer::State& held = *state;
  auto server = std::make_unique<LocalSpeechServer>(std::move(state));

  // Creating the readers can throw; the exception becomes a failed Result, and the destructor of
  // `server` then ends the child with no readers to join.
  try {
    held.readers = std::make_unique<models::ServerOutputReaders>(
        std::move(out), std::move(err),
        [record = held.offloaded](std::string_view line) {
          const auto figures = models::parse_offload_line(line);
          // Reports of zero layers are dropped, so a count above 0 means real offload. The
          // callback holds its own shared_ptr to the counter and never touches the State.
          if (figures && figures->offloaded >= 1) raise_to(*record, figures->offloaded);
        },
        nullptr);
  } catch (const std::exception& failure) {
    return fail(std::string("Cannot start local speech server: ") + failure.what());
  }
  VX_RETURN_IF_ERROR(wait_until_ready(held));
  return server;
}

}  // namespace vx::engines
