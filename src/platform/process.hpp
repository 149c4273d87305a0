#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace vx::platform {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

// Where one standard stream of a child goes: the null device, or a pipe whose
// other end the parent holds.
enum class Stdio { null, pipe };

// Everything needed to start one child program. Secrets belong in `environment`
// (or a 0600 file), never in `arguments`: every local user can read a command line.
struct ProcessCommand {
  // A path, or a bare name looked up on the PATH the child will receive.
  std::filesystem::path program;
  // The arguments after the program name.
  std::vector<std::string> arguments;
  // Changes to the parent's environment, in order: a value sets, none removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  // The child's working folder; the parent's when empty.
  std::filesystem::path working_directory;
  Stdio stdin_mode = Stdio::null;
  Stdio stdout_mode = Stdio::null;
  Stdio stderr_mode = Stdio::null;

  // Sets a variable for the child, replacing an earlier change of the same name.
  void set_env(std::string name, std::string value);
  // Removes a variable from the child's environment, replacing an earlier change.
  void remove_env(std::string name);
  // The change recorded for a name: absent when untouched, a null value when removed.
  const std::optional<std::string>* find_env(std::string_view name) const;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code when the program exited, else -1
  int signal = 0;  // the signal that ended it, else 0
  bool success() const { return signal == 0 && code == 0; }
};

// Why a start failed: the program did not start, or it could not be contained
// (in that case it has already been ended and reaped).
struct StartError {
  enum class Stage { start, contain };
  Stage stage = Stage::start;
  std::string message;
};

// A running child in its own process group, killed with SIGKILL when the parent
// dies. Dropping the handle kills the whole group and reaps the child.
class ChildProcess {
 public:
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The child's process id, which is also its process group id.
  int pid() const noexcept { return pid_; }

  // The parent's ends of the pipes asked for (empty for Stdio::null).
  UniqueFd& stdin_pipe() noexcept { return stdin_; }
  UniqueFd& stdout_pipe() noexcept { return stdout_; }
  UniqueFd& stderr_pipe() noexcept { return stderr_; }

  // How the child ended, or none while it runs; never blocks.
  std::optional<ExitStatus> try_wait();
  // Waits up to timeout for the child to end.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL to the child's whole process group; the handle still reaps it.
  void kill_group() noexcept;
  // Kills the group, reaps the child and returns how it ended; the handle is empty afterwards.
  ExitStatus stop() noexcept;

 private:
  friend std::expected<ChildProcess, StartError> start_process(const ProcessCommand& command);
  ChildProcess(int pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err) noexcept;

  int pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
};

// Starts a child from the one long-lived spawner thread, in its own process group,
// with PR_SET_PDEATHSIG(SIGKILL), the given stdio, no inherited descriptors beyond
// 0-2, default signal dispositions and an empty signal mask.
[[nodiscard]] std::expected<ChildProcess, StartError> start_process(const ProcessCommand& command);

// What run_to_completion collected.
struct CompletedProcess {
  ExitStatus status;
  std::string output;  // standard output, at most max_output bytes
  bool timed_out = false;
};

// Runs a command (its stdin null, stdout captured, stderr null) until it ends or
// the timeout passes, when its group is killed; for short probes such as nvidia-smi.
[[nodiscard]] Result<CompletedProcess> run_to_completion(ProcessCommand command,
                                                         std::chrono::milliseconds timeout,
                                                         std::size_t max_output = 1 << 20);

// Kills the process group of every live child; runs by itself when the process exits.
void kill_all_child_processes() noexcept;

// The absolute path of the running executable.
[[nodiscard]] Result<std::filesystem::path> current_executable_path();

// The executable file of another process ("/proc/<pid>/exe"); none for process 0, a process that
// is gone, or one whose image this user may not read.
std::optional<std::filesystem::path> process_executable_path(std::uint32_t pid);

// Reads a variable once and removes it from this process's environment, wiping its
// bytes so it no longer shows in /proc/self/environ. Call before starting threads.
std::optional<std::string> take_environment_variable(const char* name);

// Whether a process id names a live process (not ended, not a zombie).
bool process_is_alive(int pid);

// A pidfd of a running process (close-on-exec), for waiting on its end; none once it has gone.
std::optional<UniqueFd> open_process_watch(int pid);
// Blocks until the process of a pidfd has ended; false when the wait itself fails.
bool wait_process_end(int pidfd);

}  // namespace vx::platform
