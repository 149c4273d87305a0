/*
 * Runs the local llama-server that serves the clean-up models: checks that program and model file
 * are usable, launches the process on a loopback port, waits until it answers and keeps it in one
 * locked slot for reuse. A start passes from the file checks through the choice between CUDA and
 * CPU to the launch, which records the server's status, attaches the output readers and polls the
 * health address. The status record is shared with the resource manager, so code that changes it
 * compares process ids first. Callers must hold the slot's guard while they obtain and use a
 * server through ensure_server.
 */
#include "cleanup/text_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/http.hpp"
#include "common/unicode.hpp"
#include "models/estimates.hpp"
#include "models/models_folder.hpp"
#include "models/llama_server_output.hpp"
#include "models/probes.hpp"
#include "models/resource_manager.hpp"
#include "models/staging.hpp"
#include "platform/listener_owner.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "platform/worker_link.hpp"
#include "store/store.hpp"
#include "store/uuids.hpp"

namespace vx::cleanup {

namespace fs = std::filesystem;
using models::VerifyOutcome;

namespace {

constexpr std::string_view kLocalRules = "local-rules";
constexpr std::string_view kSlotFolderPrefix = "voxtane-slot-erase-";
constexpr std::chrono::milliseconds kClientConnectTimeout{100};
constexpr std::chrono::seconds kClientRequestLimit{30};

// Orders the outcomes for worst_of. Checking ranks above Missing, so a missing server combined
// with a model still being verified reports Checking. A value outside the enumerators counts as
// Missing.
int rank(VerifyOutcome outcome) {
  switch (outcome) {
    case VerifyOutcome::Ready: return 0;
    case VerifyOutcome::Missing: return 1;
    case VerifyOutcome::Checking: return 2;
  }
  return 1;
}

// The first `limit` code points of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls in
    // front of a lead byte. For "éa" and a limit of 1 the cut comes at byte 2, after both bytes of
    // "é".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == limit) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

// An empty TMPDIR counts as unset; otherwise the slot folder would end up relative to the current
// directory.
fs::path system_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return fs::path(tmpdir);
  return fs::path("/tmp");
}

// Best effort: a failed removal is ignored, so that the error the caller is about to return stays
// the one reported.
void remove_folder(const fs::path& folder) {
  std::error_code ignored;
  if (!folder.empty()) fs::remove_all(folder, ignored);
}

// The canonical model file the launch hands to the server, or the not-installed sentence.
Result<fs::path> launch_model_file(const fs::path& models_root, std::string_view model_id,
                                   const models::PinTable& pins) {
  const models::LocalTextModel* row = models::find_local_text_model(model_id);
  if (row == nullptr) return fail(std::string(kEngineNotInstalled));
  fs::path chosen;
  // Asks without waiting for a verification. If the pinned file is not Ready, the default model
  // can still use the bundled file, while the other models fail as not installed.
  if (check_local_model_file(models_root, model_id, false, pins) == VerifyOutcome::Ready) {
    chosen = models::optional_model_dir(models_root, model_id) / row->file.name;
  } else if (model_id == kDefaultCleanupModel) {
    const fs::path gguf = models::resolve_bundle_path(models_root, models::kCleanupGguf);
    std::error_code error;
    const auto size = fs::file_size(gguf, error);
    if (error || size == 0) return fail(std::string(kEngineNotInstalled));
    chosen = gguf;
  } else {
    return fail(std::string(kEngineNotInstalled));
  }
  std::error_code error;
  // Gives the server an absolute path without symbolic links, and fails if the file has
  // disappeared since the check.
  fs::path canonical = fs::canonical(chosen, error);
  if (error) return fail(error.message());
  return canonical;
}

// A fresh 0700 folder for the slot files of one launch.
Result<fs::path> make_slot_folder() {
  const fs::path parent = system_temp_folder();
  const fs::path folder = parent / fmt::format("{}{}-{}", kSlotFolderPrefix, ::getpid(), store::new_record_id());
  std::error_code error;
  fs::create_directories(parent, error);
  // Plain mkdir is used for the last step because it fails on a name that already exists, and
  // because the folder is private from the moment it appears.
  if (!error && ::mkdir(folder.c_str(), 0700) != 0) error = std::error_code(errno, std::generic_category());
  if (error) return fail("Cannot create the slot-erase directory: " + error.message());
  // The path goes to the server as a command-line argument. The folder already exists here, so it
  // is removed before the failure is returned.
  if (!text::is_valid_utf8(folder.native())) {
    remove_folder(folder);
    return fail("Cannot pass the slot-erase directory to local cleanup.");
  }
  return folder;
}

// What `--version` printed, on either stream, up to 4 KiB each; none when the program did not end
// with success within the limit.
std::optional<std::string> version_output(const fs::path& executable) {
  platform::ProcessCommand command;
  command.program = executable;
  command.arguments = {"--version"};
  command.working_directory = executable.parent_path();
  const auto run = platform::run_collecting_output(std::move(command), std::chrono::seconds(10), 4096);
  if (!run || !run->status || !run->status->success()) return std::nullopt;
  // The line break keeps the last line of one stream from running into the first line of the
  // other, which would hide a version line from the line-by-line search.
  return run->out + "\n" + run->err;
}

// Whether `--version` names the recorded source: a line "version: ... commit HASH)" whose hash is
// an abbreviation (7 or more digits) of the recorded revision.
bool names_recorded_revision(std::string_view output, std::string_view revision) {
  while (!output.empty()) {
    const std::size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("version: ")) continue;
    const std::size_t at = line.find("commit ");
    if (at == std::string_view::npos || !line.ends_with(")")) continue;
    // Skips the 7 characters of "commit " and drops the closing bracket. In "version: 1 (commit
    // abcdef12)" `at` is 12 and the size 28, so the hash is the 8 characters from 19 on. The
    // length cannot wrap, because the line ends in ")" after the blank of "commit ".
    const std::string_view hash = line.substr(at + 7, line.size() - at - 8);
    if (hash.size() >= 7 && revision.starts_with(hash)) return true;
  }
  return false;
}

// No digest can be recorded for a llama-server built on the user's own machine (scripts/install-deps.sh
// builds it from the published source), so that build is known by the source revision it reports.
// The answer is kept per file identity, so a replaced program is asked again.
bool reports_recorded_revision(const fs::path& executable) {
  // Both times are compared to the nanosecond. The change time also moves when a file is rewritten
  // and its modification time is then set back.
  struct Identity {
    dev_t device;
    ino_t inode;
    off_t size;
    mode_t mode;
    std::int64_t modified_ns;
    std::int64_t changed_ns;
    auto operator<=>(const Identity&) const = default;
  };
  struct stat info {};
  if (::stat(executable.c_str(), &info) != 0) return false;
  const auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  const Identity identity{info.st_dev, info.st_ino, info.st_size, info.st_mode, ns(info.st_mtim), ns(info.st_ctim)};
  // The mutex guards the map, which lives as long as the program. A replaced file gets a new key,
  // and the old entry simply stays unused.
  static std::mutex mutex;
  static std::map<std::pair<std::string, Identity>, bool> answers;
  const auto key = std::make_pair(executable.string(), identity);
  {
    // The lock is dropped before the program is run, since that can take up to ten seconds. Two
    // threads may therefore both ask the same file, and the later answer overwrites the earlier
    // one.
    std::lock_guard lock(mutex);
    if (const auto found = answers.find(key); found != answers.end()) return found->second;
  }
  const auto output = version_output(executable);
  const bool ok = output && names_recorded_revision(*output, VOXTANE_LLAMA_CPP_REVISION);
  std::lock_guard lock(mutex);
  // A negative answer is kept too, so a program that did not qualify is not run again until its
  // identity changes.
  answers[key] = ok;
  return ok;
}

// The CPU build is there and is the one built from the recorded llama.cpp source.
bool cpu_server_ready(const fs::path& models_root) {
  const fs::path executable = cpu_server_executable(models_root);
  // The file test comes first, so a missing program or a symbolic link is turned down without
  // being started.
  return regular_file(executable) && reports_recorded_revision(executable);
}

}  // namespace

// For alternatives, where one usable file is enough. Checking beats Missing here, because a
// verification still under way may turn out Ready.
VerifyOutcome best_of(VerifyOutcome a, VerifyOutcome b) {
  if (a == VerifyOutcome::Ready || b == VerifyOutcome::Ready) return VerifyOutcome::Ready;
  if (a == VerifyOutcome::Checking || b == VerifyOutcome::Checking) return VerifyOutcome::Checking;
  return VerifyOutcome::Missing;
}

// For parts that are all needed: the result is Ready only if both are.
VerifyOutcome worst_of(VerifyOutcome a, VerifyOutcome b) { return rank(a) >= rank(b) ? a : b; }

// Looks at the path itself and does not follow a symbolic link, so a link to a regular file gives
// false, as does a path that cannot be read.
bool regular_file(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  return !error && fs::is_regular_file(status);
}

VerifyOutcome check_local_model_file(const fs::path& models_root, std::string_view model_id, bool wait,
                                     const models::PinTable& pins) {
  const models::LocalTextModel* row = models::find_local_text_model(model_id);
  if (row == nullptr) return VerifyOutcome::Missing;
  const models::PinRow* pin = pins.find(models::pin_family::kLocalText, model_id, row->file.name);
  // A pin without a size or digest gives nothing to verify against, so the file is reported as
  // Missing even if it exists.
  if (pin == nullptr || !pin->bytes || !pin->sha256) return VerifyOutcome::Missing;
  return models::verify_model_file(wait, models_root, models::optional_model_dir(models_root, model_id) / row->file.name,
                                   *pin->bytes, *pin->sha256);
}

bool is_local_text_model(std::string_view model_id) { return models::find_local_text_model(model_id) != nullptr; }

bool text_engine_cpu_forced() { return models::cleanup_cpu_forced(); }

fs::path cpu_server_executable(const fs::path& models_root) {
  return models::resolve_bundle_path(models_root, models::kLlamaServerExe);
}

fs::path cuda_server_executable(const fs::path& models_root) {
  return models::resolve_bundle_path(models_root, models::kLlamaServerCudaExe);
}

fs::path bonsai_server_executable(const fs::path& models_root) {
  return models_root / platform::names::kBonsaiRuntimeDir / platform::names::kLlamaServer;
}

bool optional_llama_runtime_present(const fs::path& models_root) {
  return regular_file(bonsai_server_executable(models_root));
}

// Combines server and model with worst_of, so both must be there. The Bonsai model accepts only
// its own runtime. The others accept either build, and the CUDA file is looked at only if the CPU
// build does not qualify.
VerifyOutcome local_text_engine_files(const fs::path& models_root, std::string_view model_id, bool wait,
                                      const models::PinTable& pins) {
  const bool server = model_id == kBonsaiModel ? optional_llama_runtime_present(models_root)
                                               : cpu_server_ready(models_root) ||
                                                     regular_file(cuda_server_executable(models_root));
  VerifyOutcome model = check_local_model_file(models_root, model_id, wait, pins);
  if (model_id == kDefaultCleanupModel) {
    const fs::path gguf = models::resolve_bundle_path(models_root, models::kCleanupGguf);
    std::error_code error;
    // file_size returns the largest possible value on failure, which would pass the comparison
    // with zero, so the error has to be tested after it.
    const bool present = regular_file(gguf) && fs::file_size(gguf, error) > 0 && !error;
    // The bundled file only has to exist and not be empty. With it present, a pinned file that is
    // Missing or Checking still gives Ready for the default model.
    model = best_of(model, present ? VerifyOutcome::Ready : VerifyOutcome::Missing);
  }
  return worst_of(server ? VerifyOutcome::Ready : VerifyOutcome::Missing, model);
}

// The base class is initialised before the member, so slot_dir is read before `fields` is moved
// from.
TextServerProcess::TextServerProcess(platform::ChildProcess child, Fields fields)
    : ProcessTextServer(std::move(child), fields.slot_dir), fields_(std::move(fields)) {}

TextServerProcess::~TextServerProcess() {
  // The readers end at the end of the child's output, so the child goes first.
  child().kill_group();
  readers_.reset();
}

std::pair<std::string, std::string> TextServerProcess::authorization() const {
  return {"Authorization", "Bearer " + fields_.api_key};
}

bool TextServerProcess::running() { return !child().try_wait().has_value() && child().pid() > 0; }

void TextServerProcess::attach_readers(std::unique_ptr<models::ServerOutputReaders> readers) {
  readers_ = std::move(readers);
}

Result<> TextServerProcess::shut_down() {
  // Keeps the order of the destructor: the process is ended first, then the readers of its output
  // are let go.
  Result<> ended = ProcessTextServer::shut_down();
  readers_.reset();
  return ended;
}

// Takes ownership, so the server object is destroyed on return; a null server is a success. The
// process id is read before the shutdown, and the status is cleared even if the shutdown reports
// an error.
Result<> shutdown_text_server(models::TextServerResources& resources, std::unique_ptr<models::LocalTextServer> server) {
  if (!server) return {};
  const std::uint32_t pid = server->process_id();
  Result<> ended = server->shut_down();
  resources.forget_server_pid(pid);
  return ended;
}

// The record is shared between the engine and the resource manager, so both reach the same slot
// under the same lock. The options carry pointers to the pins and the clock, which must outlive
// the engine.
LocalTextEngine::LocalTextEngine(models::TextServerResources& resources, TextEngineOptions options)
    : resources_(resources), options_(options),
      slot_(std::make_shared<models::TextServerRecord>(std::string(kServerLockFailed))) {
  resources_.set_text_server_record(slot_);
}

Result<LocalTextEngine::SlotGuard> LocalTextEngine::lock_cleanup_server() { return slot_->lock(); }

std::optional<Result<LocalTextEngine::SlotGuard>> LocalTextEngine::try_lock_cleanup_server() {
  return slot_->try_lock();
}

// A server is kept only for the same folder and model, while its process runs and the CPU switch
// stands as it did at launch. A server that fell back to the CPU without being forced stays
// reusable; turning the switch on makes the next request start a new one.
bool LocalTextEngine::server_reusable(models::LocalTextServer& server, const fs::path& models_root,
                                      std::string_view model_id) {
  auto* process = dynamic_cast<TextServerProcess*>(&server);
  if (process == nullptr) return false;
  const TextServerProcess::Fields& fields = process->fields();
  return fields.models_root == models_root && fields.model_id == model_id &&
         fields.cpu_forced == models::cleanup_cpu_forced() && process->running();
}

// The control is checked before the files, because for models other than the small formatting one
// the check may wait for a verification.
Result<std::unique_ptr<TextServerProcess>> LocalTextEngine::start_local_text_server(const fs::path& models_root,
                                                                                   std::string_view model_id,
                                                                                   const GenerationControl& control) {
  VX_RETURN_IF_ERROR(check_generation_control(control));
  // The small formatting model is checked without waiting for a background verification.
  const bool wait = model_id != store::kSmartCleanupModel;
  if (local_text_engine_files(models_root, model_id, wait, *options_.pins) != VerifyOutcome::Ready) {
    return fail(std::string(kEngineNotInstalled));
  }
  return start_text_server_for_model(models_root, model_id, control);
}

Result<std::unique_ptr<TextServerProcess>> LocalTextEngine::start_text_server_with_deadline(
    const fs::path& models_root, std::string_view model_id) {
  // The control keeps only a pointer to this flag. Being static, it stays valid for as long as a
  // start can read it.
  static const std::atomic<bool> never_cancelled = false;
  const GenerationControl control{&never_cancelled, deadline_after(*options_.clock, options_.prewarm_deadline),
                                  nullptr};
  return start_local_text_server(models_root, model_id, control);
}

Result<std::unique_ptr<TextServerProcess>> LocalTextEngine::start_text_server_for_model(
    const fs::path& models_root, std::string_view model_id, const GenerationControl& control) {
  VX_RETURN_IF_ERROR(check_generation_control(control));
  const bool forced = models::cleanup_cpu_forced();
  const bool bonsai = model_id == kBonsaiModel;
  std::optional<std::string> note;
  // If this state is set for the model, CUDA is not tried at all, and the note explains why the
  // server runs on the CPU.
  if (resources_.text_model_in_use_state(model_id)) {
    note = std::string(kCpuForGpuMemory);
  } else if (!forced && regular_file(cuda_server_executable(models_root))) {
    // The CUDA program's presence decides about the attempt for the Bonsai model too, though that
    // model is then launched with its own runtime.
    const fs::path executable = bonsai ? bonsai_server_executable(models_root) : cuda_server_executable(models_root);
    auto cuda = launch_text_server(models_root, model_id, executable, "cuda", "99", false, control);
    if (cuda) return cuda;
    // A failed CUDA start is not final: its message becomes the note and the CPU start follows. If
    // the attempt ended because the control stopped it, the next launch meets the same control
    // first and returns before spawning anything.
    note = std::string(kCudaFallbackPrefix) + cuda.error();
  }
  const fs::path executable = bonsai ? bonsai_server_executable(models_root) : cpu_server_executable(models_root);
  VX_ASSIGN_OR_RETURN(auto server, launch_text_server(models_root, model_id, executable, "cpu", "0", forced, control));
  // The note can be written only now, because each launch replaces the whole status. The process
  // id shows whether the status still belongs to this server.
  if (note) {
    if (auto status = resources_.lock_server_status(); status && **status &&
                                                        (**status)->process_id == server->process_id()) {
      (**status)->fallback_reason = first_characters(*note, kStatusNoteCharacters);
    }
  }
  return server;
}

// Does one launch attempt and returns a server that has already answered its health check, or an
// error after stopping what was started. The order matters: reserve a port, resolve the files,
// spawn, publish the status, attach the readers, then wait.
Result<std::unique_ptr<TextServerProcess>> LocalTextEngine::launch_text_server(
    const fs::path& models_root, std::string_view model_id, const fs::path& executable, std::string_view backend,
    std::string_view gpu_layers, bool cpu_forced, const GenerationControl& control) {
  VX_RETURN_IF_ERROR(check_generation_control(control));
  // The listener holds the port until just before the spawn.
  VX_ASSIGN_OR_RETURN(platform::UniqueFd listener, platform::bind_loopback_listener());
  VX_ASSIGN_OR_RETURN(const std::string address, platform::socket_local_address(listener.get()));
  const std::optional<std::uint16_t> port = platform::address_port(address);
  if (!port) return fail("The local text server's port could not be read.");
  // A new key for each launch, so requests with the key of an earlier server are not accepted by
  // this one.
  std::string api_key = store::new_hyphenated_uuid();

  std::error_code error;
  const fs::path program = fs::canonical(executable, error);
  if (error) return fail(error.message());
  VX_ASSIGN_OR_RETURN(const fs::path model_file, launch_model_file(models_root, model_id, *options_.pins));
  // Created after the lookups that can fail, so those leave no folder behind. Until the server
  // object exists, the failure branches below have to remove it themselves.
  VX_ASSIGN_OR_RETURN(const fs::path slot_dir, make_slot_folder());

  // Tests hold the server to fewer threads: on a loaded machine every extra thread only waits.
  std::string threads = "4";
  if (const auto seam = test_seam_value("VOXTANE_TEST_LLAMA_THREADS")) {
    unsigned count = 0;
    const char* end = seam->data() + seam->size();
    const auto parsed = std::from_chars(seam->data(), end, count);
    // The whole value must be a number from 1 to 64. For "8x" the parse stops before the end, so
    // the default of 4 stays.
    if (parsed.ec == std::errc() && parsed.ptr == end && count >= 1 && count <= 64) threads = std::to_string(count);
  }

  platform::ProcessCommand command;
  command.program = program;
  // One parallel slot gets the entire context of 4096 tokens, as llama-server divides it among its
  // slots. Colours are off because the output reader parses plain log lines.
  command.arguments = {"--model",          model_file.string(),
                       "--host",           "127.0.0.1",
                       "--port",           std::to_string(*port),
                       "--ctx-size",       "4096",
                       "--threads",        threads,
                       "--threads-batch",  threads,
                       "--parallel",       "1",
                       "--n-gpu-layers",   std::string(gpu_layers),
                       "--slot-save-path", slot_dir.string(),
                       "--cache-ram",      "0",
                       "--log-colors",     "off",
                       "--log-verbosity",  "4",
                       "--no-webui"};
  // Only this model gets the template option that turns thinking off and a temperature of 0.
  if (model_id == store::kSmartCleanupModel) {
    for (const char* extra : {"--jinja", "--chat-template-kwargs", R"({"enable_thinking":false})", "--temp", "0"}) {
      command.arguments.emplace_back(extra);
    }
  }
  // The key lives in the child's environment, which only its owner can read.
  command.set_env(std::string(platform::names::kLlamaApiKeyVariable), api_key);
  command.working_directory = program.parent_path();
  if (command.working_directory.empty() || program.filename().empty()) {
    remove_folder(slot_dir);
    return fail("Invalid cleanup executable path.");
  }
  command.stdin_mode = platform::Stdio::null;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;

  // The child cannot bind the port while the listener is open. From this close until its own bind
  // nobody holds the port, which is why probe_health checks the owner.
  listener.reset();
  auto started = platform::start_process(command);
  if (!started) {
    remove_folder(slot_dir);
    if (started.error().stage == platform::StartError::Stage::contain) {
      return fail("Cannot contain cleanup process lifetime: " + started.error().message);
    }
    return fail("Cannot start local cleanup: " + started.error().message);
  }
  platform::ChildProcess child = std::move(*started);
  const auto pid = static_cast<std::uint32_t>(child.pid());
  // The pipe ends are taken out before the child moves into the server object, as the readers need
  // them separately.
  platform::UniqueFd out = std::move(child.stdout_pipe());
  platform::UniqueFd err = std::move(child.stderr_pipe());

  // Published before the readers are attached: their callback drops figures unless the status
  // already carries this process id. The entry starts as loading until wait_until_loaded clears
  // that.
  if (auto status = resources_.lock_server_status(); status) {
    **status = models::ServerStatus{std::string(model_id), std::string(backend), std::nullopt, std::nullopt,
                                    std::nullopt, pid, true};
  }

  TextServerProcess::Fields fields;
  fields.models_root = models_root;
  fields.model_id = std::string(model_id);
  fields.base_url = fmt::format("http://127.0.0.1:{}", *port);
  fields.api_key = std::move(api_key);
  fields.backend = std::string(backend);
  fields.slot_dir = slot_dir;
  // Requests go to the loopback address, so proxy settings must not divert them.
  fields.client.no_proxy = true;
  fields.client.connect_timeout = kClientConnectTimeout;
  fields.client.response_timeout = kClientRequestLimit;
  fields.cpu_forced = cpu_forced;
  auto server = std::make_unique<TextServerProcess>(std::move(child), std::move(fields));

  models::TextServerResources& resources = resources_;
  // The callbacks hold the resources by reference, so those must outlive the readers; the process
  // id is copied. If attaching throws, the process already runs and has to be shut down before the
  // failure is returned.
  try {
    server->attach_readers(std::make_unique<models::ServerOutputReaders>(
        std::move(out), std::move(err),
        [&resources, pid](std::string_view line) {
          // Lines without offload figures are ignored. The process id is compared under the status
          // lock, so a late line from an earlier server cannot overwrite the figures of its
          // successor.
          const auto figures = models::parse_offload_line(line);
          if (!figures) return;
          auto status = resources.lock_server_status();
          if (!status || !**status || (**status)->process_id != pid) return;
          (**status)->gpu_layers = figures->offloaded;
          (**status)->total_layers = figures->total;
        },
        [&resources, pid] { resources.forget_server_pid(pid); }));
  } catch (const std::exception& failure) {
    (void)shutdown_text_server(resources_, std::move(server));
    return fail(std::string("Cannot start local cleanup: ") + failure.what());
  }

  // A cancelled, timed-out or ended load stops the process here. The caller gets the reason for
  // the failed load, and the result of the shutdown is dropped.
  if (auto loaded = wait_until_loaded(*server, control); !loaded) {
    (void)shutdown_text_server(resources_, std::move(server));
    return fail(loaded.error());
  }
  return server;
}

// Has three results: true when the server is ready, false when the caller should ask again, and an
// error when the control says to stop.
Result<bool> LocalTextEngine::probe_health(TextServerProcess& server, const GenerationControl& control) {
  VX_RETURN_IF_ERROR(check_generation_control(control));
  // The port was free between our listener's close and the child's bind: the key goes only to a
  // socket the child itself listens on, so another local program cannot collect it.
  const auto port = platform::address_port(server.fields().base_url);
  if (!port || !platform::loopback_listener_owned_by(static_cast<int>(server.process_id()), *port)) return false;
  HttpSettings settings;
  settings.no_proxy = true;
  settings.connect_timeout = options_.probe_timeout;
  settings.response_timeout = options_.probe_timeout;
  // Bounds the whole exchange as well as its phases, so a server that trickles out its answer
  // cannot hold up the polling loop.
  settings.deadline = HttpClock::now() + options_.probe_timeout;
  settings.poll_interval = options_.poll_interval;
  HttpRequest request;
  request.url = server.fields().base_url + "/health";
  request.headers = {server.authorization(), {"Connection", "close"}};
  const auto answer = http_send(settings, request, follow_no_redirect,
                                [&control] { return !check_generation_control(control).has_value(); });
  if (!answer) {
    // A cancelled request is turned into the control's own message. Other failures, such as a
    // refused connection during start-up, only mean not ready yet.
    if (answer.error().kind == HttpFailure::Cancelled) VX_RETURN_IF_ERROR(check_generation_control(control));
    return false;
  }
  // llama-server answers 503 while it loads the model, which gives false here and lets the polling
  // go on.
  return answer->status() >= 200 && answer->status() <= 299;
}

// Polls until the server is ready, the load bound is reached, the control stops it or the process
// ends. The load bound counts from the entry to this method, apart from the control's own
// deadline.
Result<> LocalTextEngine::wait_until_loaded(TextServerProcess& server, const GenerationControl& control) {
  const GenerationInstant start = options_.clock->now();
  for (;;) {
    // Without a deadline a slow load may take as long as it takes.
    if (control.deadline && options_.clock->now() - start >= options_.load_bound) return fail(std::string(kLoadTimedOut));
    VX_RETURN_IF_ERROR(check_generation_control(control));
    // Tested before each probe, because a process that has ended would otherwise just look not
    // ready until some limit ran out.
    if (!server.running()) return fail(std::string(kExitedDuringLoading));
    VX_ASSIGN_OR_RETURN(const bool ready, probe_health(server, control));
    // Checked again because the probe takes time: a stop that arrived meanwhile wins over a ready
    // answer.
    VX_RETURN_IF_ERROR(check_generation_control(control));
    if (ready) {
      if (auto status = resources_.lock_server_status();
          status && **status && (**status)->process_id == server.process_id()) {
        (**status)->loading = false;
      }
      return {};
    }
    std::this_thread::sleep_for(options_.poll_interval);
  }
}

// The guard must be held throughout, also while `start` runs, so that two callers cannot launch at
// once. The returned pointer is borrowed: the slot owns the server, and the pointer is valid only
// until the slot is emptied or refilled.
Result<TextServerProcess*> LocalTextEngine::ensure_server(
    SlotGuard& slot, const fs::path& models_root, std::string_view model_id,
    const std::function<Result<std::unique_ptr<TextServerProcess>>()>& start) {
  std::unique_ptr<models::LocalTextServer>& held = *slot;
  if (held && server_reusable(*held, models_root, model_id)) return dynamic_cast<TextServerProcess*>(held.get());
  // The old server is stopped before the new one starts, so their models do not occupy memory
  // together. A failed shutdown does not prevent the start.
  if (held) (void)shutdown_text_server(resources_, std::move(held));
  held.reset();
  // On failure the slot stays empty, and the next call tries a fresh start.
  VX_ASSIGN_OR_RETURN(std::unique_ptr<TextServerProcess> started, start());
  TextServerProcess* raw = started.get();
  held = std::move(started);
  return raw;
}

// Loads the models ahead of first use, but only if they are kept until exit and a setup profile
// exists. Failures are not reported, since nothing depends on the prewarm.
void prewarm_local_models(LocalTextEngine& engine, const PrewarmInputs& inputs) {
  const store::Settings& settings = inputs.settings;
  if (settings.modelRetention != store::ModelRetention::Exit || !settings.setupProfile) return;
  try {
    if (!inputs.recognition_shutting_down && inputs.prewarm_speech) inputs.prewarm_speech(settings.asrModel);
  } catch (...) {
    // A speech prewarm that could not be sent only leaves the first dictation to load the model.
  }
  const std::string& model = settings.cleanupModel;
  if (model == kLocalRules) return;
  // The small formatting model is prewarmed only for the Clean mode.
  if (model == store::kSmartCleanupModel && settings.cleanupMode != store::CleanupMode::Clean) return;
  models::TextServerResources& resources = engine.resources();
  // An admission has to be paired with release_local_inference at the end. The block below
  // swallows exceptions so that a failed start still gets there; a refused admission returns with
  // nothing to release.
  if (!resources.admit_local_text_inference("cleanup", model, "startup prewarm")) return;
  bool loaded = false;
  try {
    // Waits for the small model's verification here, before the slot is locked, because
    // start_local_text_server checks that model without waiting. The other models skip this step,
    // as their start does the waiting itself.
    const bool files_ready =
        model != store::kSmartCleanupModel ||
        local_text_engine_files(inputs.models_root, model, true, engine.pins()) == VerifyOutcome::Ready;
    if (files_ready) {
      // The guard lives only inside this block, so the slot is free again before the use is noted
      // and the admission released.
      if (auto slot = engine.lock_cleanup_server(); slot) {
        loaded = engine
                     .ensure_server(*slot, inputs.models_root, model,
                                    [&] { return engine.start_text_server_with_deadline(inputs.models_root, model); })
                     .has_value();
      }
    }
  } catch (...) {
    // The prewarm is an optimisation; the first real use starts the server itself.
  }
  // Only a model whose server runs is resident; admission must not count one that never loaded.
  if (loaded) resources.note_local_model_use(model);
  resources.release_local_inference();
}

// Built on the first call, which the language makes thread-safe for a static local. The object is
// never deleted, so its destructor cannot run among other statics being torn down at exit.
LocalTextEngine& local_text_engine() {
  static LocalTextEngine* engine = new LocalTextEngine(models::resource_manager());  // lives until exit
  return *engine;
}

}  // namespace vx::cleanup
