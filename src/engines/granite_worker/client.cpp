/*
 * Takes one worker process from launch to exit. start_granite_worker resolves the paths, prepares
 * the environment, starts the child, hands its two pipes to a GraniteIo thread and sends Load
 * through the same request method that later work uses. A request takes the next sequence number,
 * queues its payload and then waits in short slices, so that a cancel, the deadline or a dead
 * child is noticed between them. A failed exchange shuts the client down for good, so going on
 * after one takes a new start.
 */
#include "engines/granite_worker/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "common/ai_cancelled.hpp"
#include "common/unicode.hpp"
#include "engines/granite_worker/runtime.hpp"
#include "engines/granite_worker/worker.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/worker_link.hpp"

namespace vx::engines::granite {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

}  // namespace

Result<> check_granite_deadline(const std::atomic<bool>& cancel, Clock::time_point deadline) {
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
  if (Clock::now() >= deadline) return refuse("Granite transcription exceeded its time limit.");
  return {};
}

Result<std::string> granite_worker_search_path(const fs::path& runtime, const char* parent_path) {
  // Entries are separated by ":" and cannot be quoted.
  if (runtime.native().find(':') != std::string::npos) return refuse("Invalid Granite runtime search path.");
  std::string path = runtime.native();
  // A null or empty parent value adds no separator, because an empty PATH entry stands for the
  // current directory. "/m/runtime" with "/usr/bin" gives "/m/runtime:/usr/bin".
  if (parent_path != nullptr && *parent_path != '\0') path += std::string(":") + parent_path;
  return path;
}

Result<GraniteReply> GraniteWorkerClient::request(GraniteOperation operation, std::string_view body,
                                                  const std::atomic<bool>& cancel, std::chrono::seconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  // A failed exchange may leave a frame half written or a reply still to come, so the connection
  // is not reused. The shutdown also joins the thread, which ends its use of `body` before the
  // caller gets control back.
  const auto failed = [this](std::string text) {
    shutdown();
    return Result<GraniteReply>(fail(std::move(text)));
  };
  if (auto within = check_granite_deadline(cancel, deadline); !within) return failed(within.error());
  if (stopped_ || !io_) return refuse("Granite worker is no longer running.");
  auto sequence = next_granite_sequence(sequence_);
  if (!sequence) return failed(sequence.error());
  // The first request is number 1. The worker's side accepts only its own counter plus one, so a
  // number can be neither skipped nor used twice.
  sequence_ = *sequence;
  // The body is not copied: every way out of this function after the submit either has the reply,
  // which the thread reads only after writing the body, or shuts the thread down.
  if (auto submitted = io_->submit(granite_request_payload(*sequence, static_cast<std::uint8_t>(operation), {}), body);
      !submitted) {
    return failed(submitted.error());
  }
  for (;;) {
    if (auto within = check_granite_deadline(cancel, deadline); !within) return failed(within.error());
    auto delivered = io_->receive_for(slice_);
    if (!delivered && delivered.error() == ReceiveError::timeout) {
      if (child_->try_wait()) return failed("Granite worker exited during transcription.");
      continue;
    }
    if (!delivered) return failed("Granite worker stopped without a complete response.");
    // A reply that comes after the cancel or the deadline is dropped, so a caller that gave up
    // gets no late text.
    if (auto within = check_granite_deadline(cancel, deadline); !within) return failed(within.error());
    auto reply = match_granite_outcome(std::move(*delivered), *sequence);
    // An `Err` answer lands here too, so a request that the worker itself reports as failed also
    // ends the client.
    if (!reply) return failed(reply.error());
    if (child_->try_wait()) return failed("Granite worker exited during transcription.");
    return reply;
  }
}

void GraniteWorkerClient::shutdown() noexcept {
  if (stopped_) return;
  // Set before the teardown, so that the destructor's later call returns at once.
  stopped_ = true;
  // The worker goes first, so that "granite-ipc" finds its pipes closed; the wake-up ends it even
  // while a killed worker lingers in the kernel with its pipes open.
  if (child_) {
    platform::wait_worker_exit(std::move(*child_));
    child_.reset();
  }
  if (io_) {
    io_->stop();
    io_.reset();
  }
}

Result<GraniteWorkerClient> start_granite_worker(const fs::path& models_dir, const std::atomic<bool>& cancel,
                                                 const GraniteClientOptions& options) {
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
  // The child runs in another working directory and decode_granite_model_source refuses a relative
  // root, so the path is made absolute here.
  auto models = platform::canonical_path(models_dir);
  if (!models) return refuse("Cannot locate Granite model storage.");

  fs::path executable = options.executable;
  if (executable.empty()) {
    auto running = platform::current_executable_path();
    if (!running) return refuse("Cannot locate Granite worker.");
    executable = std::move(*running);
  }
  const std::string stem = executable.stem().string();
  if (stem != "voxtane" && stem != "Voxtane") return refuse("Granite worker must be launched from Voxtane.");

  const Clock::time_point deadline = Clock::now() + options.start_limit;
  VX_RETURN_IF_ERROR(check_granite_deadline(cancel, deadline));

  auto runtime = platform::canonical_path(models::granite_model_dir(*models) / "runtime");
  if (!runtime) return refuse("Granite runtime is not installed.");
  VX_ASSIGN_OR_RETURN(std::string search_path, granite_worker_search_path(*runtime, std::getenv("PATH")));
  // Encoded before the launch, so that an unusable path fails while there is no child to stop.
  VX_ASSIGN_OR_RETURN(const std::string load_body, encode_granite_model_source(*models));

  platform::ProcessCommand command;
  command.program = executable;
  command.arguments = {std::string(kGraniteWorkerFlag)};
  command.working_directory = *runtime;
  command.set_env("PATH", std::move(search_path));
  // The loader reads its search path only at exec: the worker refuses to load from anywhere else.
  command.set_env("LD_LIBRARY_PATH", runtime->native());
  // ggml loads an additional backend library from this variable, so a value inherited from the
  // user's session is dropped.
  command.remove_env("GGML_BACKEND_PATH");
  command.set_env("TRANSCRIBE_BACKENDS", "cuda,cpu");
  command.set_env(std::string(kGraniteOwnerVariable), std::to_string(::getpid()));
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  // Nothing here reads the worker's error output; a pipe left unread would fill up and block the
  // worker.
  command.stderr_mode = platform::Stdio::null;
  auto started = platform::start_process(command);
  if (!started) {
    return refuse(started.error().stage == platform::StartError::Stage::contain ? "Cannot contain Granite worker."
                                                                                  : "Cannot start Granite worker.");
  }
  platform::ChildProcess child = std::move(*started);
  // The child is already running, so each early return from here hands it to wait_worker_exit,
  // until `client` owns it.
  if (!child.stdin_pipe()) {
    platform::wait_worker_exit(std::move(child));
    return refuse("Missing Granite input pipe.");
  }
  if (!child.stdout_pipe()) {
    platform::wait_worker_exit(std::move(child));
    return refuse("Missing Granite output pipe.");
  }
  // A section is up to 3.8 MB: a 1 MiB pipe (the unprivileged limit) moves it in a few wake-ups
  // instead of sixty. Where the system refuses, the default pipe still works.
  (void)::fcntl(child.stdin_pipe().get(), F_SETPIPE_SZ, 1 << 20);
  auto io = GraniteIo::start(std::move(child.stdout_pipe()), std::move(child.stdin_pipe()));
  if (!io) {
    platform::wait_worker_exit(std::move(child));
    return fail(io.error());
  }
  GraniteWorkerClient client(std::move(child), std::move(*io), options.slice);
  // The thread reads the worker's magic before it takes this request, so a worker that fails to
  // start shows up as the error of Load. On an error, the client's destructor does the clean-up.
  VX_ASSIGN_OR_RETURN(const GraniteReply reply,
                      client.request(GraniteOperation::Load, load_body, cancel, options.start_limit));
  // The backend list above also names the CPU, so a Load that succeeds on another device than the
  // required one is still refused.
  const auto* ready = std::get_if<GraniteReply::Ready>(&reply.value);
  if (ready == nullptr || !text::equals_ascii_ci(ready->backend, kRequiredDevice)) {
    client.shutdown();
    return refuse("Granite did not load the required GPU backend.");
  }
  return client;
}

}  // namespace vx::engines::granite
