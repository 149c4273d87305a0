#include "engines/granite_worker/worker.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/threads.hpp"
#include "engines/granite_worker/protocol.hpp"
#include "engines/granite_worker/runtime.hpp"
#include "platform/pipe_io.hpp"
#include "platform/process.hpp"

namespace vx::engines::granite {

namespace {

constexpr std::string_view kInvalidOperation = "Invalid Granite worker operation.";

std::unexpected<std::string> refuse(std::string_view text) { return fail(std::string(text)); }

// Watches the owner process on its own thread and ends this process with it.
Result<> watch_owner() {
  auto owner_text = platform::take_environment_variable(kGraniteOwnerVariable.data());
  const auto owner = owner_text ? parse_granite_owner(*owner_text, static_cast<std::uint32_t>(::getpid()))
                                : std::nullopt;
  if (!owner) return refuse("Missing Granite worker owner.");
  auto watch = platform::open_process_watch(static_cast<int>(*owner));
  if (!watch) return refuse("Granite worker owner has exited.");
  auto thread = start_named_thread<std::thread>(thread_names::kGraniteOwnerWatch, [fd = std::move(*watch)] {
    // A watch that cannot wait ends the worker as well: an unwatched worker could outlive its owner.
    (void)platform::wait_process_end(fd.get());
    ::_exit(1);
  });
  if (!thread) return refuse("Cannot watch Granite worker owner.");
  thread->detach();
  return {};
}

// Keeps the protocol output to itself: the worker's standard output becomes a descriptor of its
// own, and descriptor 1, where native code prints, becomes the log.
Result<platform::UniqueFd> take_protocol_output(bool output_open, bool log_open) {
  if (!output_open) return refuse("Missing Granite protocol output.");
  platform::UniqueFd protocol(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!protocol) return refuse("Cannot retain Granite protocol pipe.");
  if (!log_open) return refuse("Missing Granite log output.");
  platform::UniqueFd log(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!log) return refuse("Cannot retain Granite log output.");
  std::fflush(stdout);
  if (::dup2(log.get(), STDOUT_FILENO) < 0) return refuse("Cannot isolate Granite native output.");
  return protocol;
}

Result<GraniteReply> serve_load(const GraniteRequest& request, std::unique_ptr<LoadedGranite>& loaded) {
  if (request.body.size() > kGraniteMaxLoadBodyBytes || loaded) return refuse(kInvalidOperation);
  const auto root = decode_granite_model_source(request.body);
  if (!root) return refuse("Invalid Granite model request.");
  VX_ASSIGN_OR_RETURN(loaded, load_granite(*root));
  return GraniteReply{GraniteReply::Ready{loaded->backend()}};
}

Result<GraniteReply> serve_transcribe(const GraniteRequest& request, LoadedGranite* loaded,
                                      std::vector<float>& samples) {
  if (loaded == nullptr) return refuse(kInvalidOperation);
  VX_RETURN_IF_ERROR(granite_section_samples(request.body, samples));
  auto text = loaded->transcribe(samples);
  if (!text) {
    if (text.error() == kInputTooLongText) return GraniteReply{GraniteReply::InputTooLong{}};
    return fail(std::move(text).error());
  }
  return GraniteReply{GraniteReply::Text{std::move(*text)}};
}

// Requests one after another until one ends the worker; the runtime is released before this returns.
Result<> serve_requests(int protocol) {
  std::uint64_t counter = 0;
  std::unique_ptr<LoadedGranite> loaded;
  // Kept from one request to the next: a section's 3.8 MB are then not allocated and faulted in twice
  // for every request.
  GraniteRequest request;
  std::vector<float> samples;
  for (;;) {
    VX_RETURN_IF_ERROR(read_granite_request(STDIN_FILENO, counter, request));
    Result<GraniteReply> reply = refuse(kInvalidOperation);
    if (request.operation == static_cast<std::uint8_t>(GraniteOperation::Load)) {
      reply = serve_load(request, loaded);
    } else if (request.operation == static_cast<std::uint8_t>(GraniteOperation::Transcribe)) {
      reply = serve_transcribe(request, loaded.get(), samples);
    }
    // The runtime goes before the failure is reported.
    if (!reply) loaded.reset();
    VX_RETURN_IF_ERROR(write_granite_reply(protocol, request.sequence, reply));
  }
}

[[noreturn]] void end_worker(std::string_view text) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

std::optional<std::uint32_t> parse_granite_owner(std::string_view text, std::uint32_t own_pid) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  std::uint32_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1 || pid == own_pid) return std::nullopt;
  return pid;
}

Result<> granite_worker_main() {
  // The standard streams are probed before anything opens a descriptor, which would take the lowest
  // free number and pass for a closed stream; a closed one is held by the null device meanwhile.
  const bool output_open = ::fcntl(STDOUT_FILENO, F_GETFD) >= 0;
  const bool log_open = ::fcntl(STDERR_FILENO, F_GETFD) >= 0;
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) < 0) {
      const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null >= 0 && null != fd) {
        ::dup3(null, fd, O_CLOEXEC);
        ::close(null);
      }
    }
  }
  VX_RETURN_IF_ERROR(watch_owner());
  VX_ASSIGN_OR_RETURN(const platform::UniqueFd protocol, take_protocol_output(output_open, log_open));
  if (!platform::write_all(protocol.get(), std::as_bytes(std::span(kGraniteMagic.data(), kGraniteMagic.size())))) {
    return refuse("Cannot start Granite protocol.");
  }
  return serve_requests(protocol.get());
}

void run_granite_worker_if_requested(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kGraniteWorkerFlag) return;
  if (argc > 2) end_worker("Unexpected Granite worker arguments.");
  try {
    const Result<> ended = granite_worker_main();
    end_worker(ended ? std::string_view("Granite request failed.") : std::string_view(ended.error()));
  } catch (...) {
    // Out of memory for a frame, or an exception from the runtime: the worker ends like a failed request.
    end_worker("Granite request failed.");
  }
}

}  // namespace vx::engines::granite
