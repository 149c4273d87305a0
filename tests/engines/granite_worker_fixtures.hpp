#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <sstream>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/engine_fixtures.hpp"
#include "engines/granite_printers.hpp"
#include "engines/granite_worker/client.hpp"
#include "engines/granite_worker/protocol.hpp"
#include "models/models_folder.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/transcribe_standin/standin_text.hpp"

// The real Granite worker (the application executable with "--granite-worker") against a models
// folder that make_test_models laid out with the stand-in runtime, the stand-in nvidia-smi on its
// PATH and the test seam's runtime commit: a rig for each test and a worker process driven over
// its two pipes through the parent's own protocol code.
namespace vx::test::granite {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace protocol = vx::engines::granite;
namespace fixtures = vx::test::engines;
using protocol::GraniteIo;
using protocol::GraniteOperation;
using protocol::GraniteOutcome;
using protocol::GraniteReply;
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline const fs::path kVoxtaneBin = VX_VOXTANE_BIN;
// A device line as the stand-in nvidia-smi prints it: capability 8.9, driver 577.00.
inline constexpr std::string_view kCapableGpu = "0, 24564, 22000, NVIDIA GeForce RTX 4090, 577.00, 8.9\n";

// One models folder with the Granite package, laid out once for the test program.
inline const fixtures::ModelsFolder& granite_models() {
  static const auto* models = new fixtures::ModelsFolder({"granite"});
  return *models;
}

class GraniteRig {
 public:
  explicit GraniteRig(const fixtures::ModelsFolder& models = granite_models()) : models_(models.path()) {
    const fs::path smi = tools_ / "nvidia-smi";
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_nvidia_smi.sh", smi);
    fs::permissions(smi, fs::perms::owner_all);
    smi_mode("normal");
    write_text_file(tools_ / "reply", kCapableGpu);
  }

  const fs::path& models() const { return models_; }
  fs::path package() const { return vx::models::granite_model_dir(models_); }
  fs::path runtime() const { return fs::canonical(package() / "runtime"); }
  fs::path log() const { return tools_ / "standin.jsonl"; }
  void smi_mode(std::string_view mode) { write_text_file(tools_ / "mode", mode); }

  // The worker's environment, changed by `changes` (a value sets, none removes).
  platform::ProcessCommand command(const Changes& changes = {},
                                   std::vector<std::string> extra_arguments = {}) const {
    platform::ProcessCommand command;
    command.program = kVoxtaneBin;
    command.arguments = {"--granite-worker"};
    for (auto& argument : extra_arguments) command.arguments.push_back(std::move(argument));
    const char* path = std::getenv("PATH");
    command.set_env("PATH", tools_.path().string() + (path != nullptr ? std::string(":") + path : std::string()));
    command.set_env("LD_LIBRARY_PATH", runtime().string());
    command.set_env("VOXTANE_TEST_PINS", (models_ / "test-pins.tsv").string());
    command.set_env("VOXTANE_TEST_GRANITE_COMMIT", std::string(transcribe_standin::kDefaultCommit));
    command.set_env("VOXTANE_GRANITE_OWNER", std::to_string(::getpid()));
    command.set_env("VOXTANE_TRANSCRIBE_STANDIN_LOG", log().string());
    for (const auto& [name, value] : changes) {
      if (value) {
        command.set_env(name, *value);
      } else {
        command.remove_env(name);
      }
    }
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    command.stderr_mode = platform::Stdio::pipe;
    return command;
  }

  // The stand-in's calls so far, one JSON object each.
  std::vector<nlohmann::json> calls() const {
    std::vector<nlohmann::json> out;
    if (!fs::exists(log())) return out;
    std::istringstream lines(read_text_file(log()));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> call_names() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.at("call").get<std::string>());
    return names;
  }

 private:
  fs::path models_;
  TempDir tools_;
};

// A started worker and the parent's I/O thread on its pipes; its standard error is collected.
class WorkerProcess {
 public:
  explicit WorkerProcess(const platform::ProcessCommand& command) {
    auto started = platform::start_process(command);
    if (!started) {
      ADD_FAILURE() << "cannot start the worker: " << started.error().message;
      return;
    }
    child_.emplace(std::move(*started));
    stderr_reader_ = std::thread([this, fd = child_->stderr_pipe().release()] {
      platform::UniqueFd owned(fd);
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(owned.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        errors_.append(buffer, static_cast<std::size_t>(n));
      }
    });
    auto io = GraniteIo::start(std::move(child_->stdout_pipe()), std::move(child_->stdin_pipe()));
    if (!io) {
      ADD_FAILURE() << io.error();
      return;
    }
    io_.emplace(std::move(*io));
  }
  ~WorkerProcess() {
    io_.reset();
    if (child_) (void)child_->stop();
    if (stderr_reader_.joinable()) stderr_reader_.join();
  }

  int pid() const { return child_ ? child_->pid() : -1; }
  bool running() { return child_ && !child_->try_wait(); }

  // A raw payload through the I/O thread and the outcome it delivers, within `limit`.
  GraniteOutcome exchange(std::string payload, std::chrono::milliseconds limit = 30s) {
    if (!io_) return fail("no I/O thread");
    if (auto submitted = io_->submit(std::move(payload)); !submitted) return fail(submitted.error());
    auto outcome = io_->receive_for(limit);
    if (!outcome) return fail("no outcome in time");
    return std::move(*outcome);
  }
  // The next request in order, its reply matched to it.
  Result<GraniteReply> request(GraniteOperation operation, std::string_view body) {
    const std::uint64_t sequence = ++sequence_;
    return protocol::match_granite_outcome(
        exchange(protocol::granite_request_payload(sequence, static_cast<std::uint8_t>(operation), body)),
        sequence);
  }
  Result<GraniteReply> load(const fs::path& models) {
    return request(GraniteOperation::Load, protocol::encode_granite_model_source(models).value());
  }
  std::uint64_t& sequence() { return sequence_; }

  // Ends the parent's side: the worker sees its input close.
  void close_pipes() { io_.reset(); }

  // How the worker ended, waiting at most `limit`; its standard error is complete afterwards.
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit = 10s) {
    if (!child_) return std::nullopt;
    auto status = child_->wait_for(limit);
    if (status && stderr_reader_.joinable()) stderr_reader_.join();
    return status;
  }
  const std::string& errors() const { return errors_; }
  // The last line of standard error, the text the worker ended with.
  std::string last_error_line() const {
    std::string text = errors_;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    const auto newline = text.rfind('\n');
    return newline == std::string::npos ? text : text.substr(newline + 1);
  }

 private:
  std::optional<platform::ChildProcess> child_;
  std::optional<GraniteIo> io_;
  std::thread stderr_reader_;
  std::string errors_;
  std::uint64_t sequence_ = 0;
};

// Little-endian 32-bit floats, as a `Transcribe` body carries them.
inline std::string section_body(const std::vector<float>& samples) {
  std::string body(samples.size() * sizeof(float), '\0');
  std::memcpy(body.data(), samples.data(), body.size());
  return body;
}

// This process's environment as a worker started through the client needs it, for one test.
class ClientRig : public GraniteRig {
 public:
  explicit ClientRig(const Changes& changes = {}, const fixtures::ModelsFolder& models = granite_models())
      : GraniteRig(models) {
    const platform::ProcessCommand base = command(changes);
    for (const auto& [name, value] : base.environment) {
      if (name != "VOXTANE_GRANITE_OWNER" && name != "LD_LIBRARY_PATH") env_.push_back(std::make_unique<ScopedEnv>(name, value));
    }
  }
  protocol::GraniteClientOptions options() const {
    protocol::GraniteClientOptions options;
    options.executable = kVoxtaneBin;
    return options;
  }
  Result<protocol::GraniteWorkerClient> start(const std::atomic<bool>& cancel) const {
    return protocol::start_granite_worker(models(), cancel, options());
  }

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace vx::test::granite
