/*
 * Starts child programs with fork and execve, follows them to their end and answers questions
 * about processes through /proc and pidfds. A start checks the command, finds the program and
 * prepares all the child needs before the fork on the spawner thread; the child reports a failure
 * over a close-on-exec pipe, which the parent reads before it hands out a handle. The handle reaps
 * the child when stopped or dropped, and until then the child's group id stays in a mutex-guarded
 * set. Process exit and process replacement both kill the groups in that set.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/names.hpp"
#include "platform/replace_process.hpp"
#include "platform/search_path.hpp"
#include "platform/spawner.hpp"

extern char** environ;

namespace vx::platform {
namespace {

// Every live child's process group, for the kill at the application's end.
std::mutex& groups_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::set<int>& live_groups() {
  // Never destroyed: the exit handler below reads it after static destructors may have run.
  alignas(std::set<int>) static unsigned char storage[sizeof(std::set<int>)];
  // Built in raw storage on first use, so no destructor is registered for the set itself; only the
  // pointer is static.
  static std::set<int>* groups = new (storage) std::set<int>();
  return *groups;
}

// The first child installs the exit handler, so a process that starts none never runs it.
void register_group(int pid) {
  static std::once_flag exit_hook;
  std::call_once(exit_hook, [] { std::atexit([]() noexcept { kill_all_child_processes(); }); });
  std::lock_guard lock(groups_mutex());
  live_groups().insert(pid);
}

void unregister_group(int pid) {
  std::lock_guard lock(groups_mutex());
  live_groups().erase(pid);
}

std::string error_text(int error) { return std::system_category().message(error); }

// A path that ends in a slash has an empty filename, so the whole path is shown instead:
// "/usr/bin/env" gives "env", "/usr/bin/" stays as it is.
std::string program_label(const ProcessCommand& command) {
  std::string name = command.program.filename().string();
  return name.empty() ? command.program.string() : name;
}

// ENOENT at the start stage for a program "foo" reads "Cannot start foo: No such file or
// directory".
StartError start_error(const ProcessCommand& command, StartError::Stage stage, int error) {
  const char* verb = stage == StartError::Stage::start ? "start" : "contain";
  return StartError{stage, fmt::format("Cannot {} {}: {}", verb, program_label(command), error_text(error))};
}

// Decodes the raw status of waitpid: exit code 3 gives code 3 and signal 0, a SIGKILL gives code
// -1 and signal 9.
ExitStatus status_from_wait(int wait_status) {
  ExitStatus status;
  if (WIFEXITED(wait_status)) {
    status.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    status.signal = WTERMSIG(wait_status);
  }
  return status;
}

// waitid has already split the status: si_status is the exit code for CLD_EXITED and the signal
// number otherwise, with or without a core dump.
ExitStatus status_from_siginfo(const siginfo_t& info) {
  ExitStatus status;
  if (info.si_code == CLD_EXITED) {
    status.code = info.si_status;
  } else {
    status.signal = info.si_status;
  }
  return status;
}

// Used when PATH is unset or removed. A PATH that is set but empty does not fall back to this; it
// finds nothing.
constexpr std::string_view kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

// The kernel takes C strings, so text after an embedded NUL would silently be lost.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Bare names are looked up here, in the parent, so the child only calls execve.
std::optional<std::string> resolve_program(const ProcessCommand& command) {
  const std::string program = command.program.string();
  // A name with a slash is passed on unchecked, and execve reports what is wrong with it. A
  // relative one is resolved after the child's chdir, so against the command's working folder.
  if (program.find('/') != std::string::npos) return program;
  // The pointer tells whether PATH was touched, the optional behind it whether it was set or
  // removed.
  if (const auto* change = command.find_env("PATH")) {
    return find_on_search_path(program, *change ? std::string_view(**change) : kDefaultSearchPath);
  }
  return find_on_search_path(program, inherited_search_path());
}

// The child's environment: the parent's, with the command's changes applied.
std::vector<std::string> child_environment(const ProcessCommand& command) {
  // Inherited entries that the command touches are left out first, then the set values are
  // appended. With A=1 and B=2 inherited, setting A to 5 and removing B leaves just A=5.
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    if (command.find_env(name) == nullptr) result.emplace_back(text);
  }
  for (const auto& [name, value] : command.environment) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers lead into the strings' own buffers, so the vector must stay alive and unchanged
// while they are in use. The closing null is how execve finds the end of the list.
std::vector<char*> pointer_array(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Moves a descriptor to 3 or above with close-on-exec, so the child's dup2 onto
// 0-2 never meets a descriptor that already sits on its target.
int lift_descriptor(UniqueFd& fd) {
  // dup2 of a descriptor onto itself does nothing and leaves close-on-exec set, so the stream
  // would vanish at exec. A low source could also be overwritten by an earlier dup2 before its own
  // turn.
  if (fd.get() >= 3) return 0;
  int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return errno;
  fd.reset(lifted);
  return 0;
}

// What the child reports on the close-on-exec pipe when it cannot reach exec.
struct ChildFailure {
  int stage;  // 0 start, 1 contain
  int error;
};

// Everything the child needs, prepared before fork: between fork and exec the child
// makes only async-signal-safe calls.
struct ChildPlan {
  // The pointers are borrowed from locals of start_process, which must outlive the fork; the child
  // then works on its own copy of that memory.
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int stdio[3] = {-1, -1, -1};
  const char* working_directory = nullptr;
  int report_fd = -1;
  // Compared with getppid in the child to notice a parent that is already gone.
  pid_t parent = 0;
  // Upper bound for the descriptor loop that runs only when close_range fails.
  int max_fd = 1024;
};

// Leaves with _exit, not exit: the child has copies of the exit handler and the group set, and
// running that handler here would kill the parent's other children.
[[noreturn]] void fail_in_child(const ChildPlan& plan, int stage, int error) noexcept {
  ChildFailure failure{stage, error};
  // The record is far smaller than PIPE_BUF, so the pipe takes it in one piece and the parent
  // never sees half of one.
  ssize_t ignored = ::write(plan.report_fd, &failure, sizeof failure);
  (void)ignored;
  ::_exit(127);
}

[[noreturn]] void run_child(const ChildPlan& plan) noexcept {
  // Group and death signal come first and count as containment (stage 1), so no program can run
  // without them; later failures count as stage 0.
  if (::setpgid(0, 0) != 0) fail_in_child(plan, 1, errno);
  // The setting survives a plain execve, but it is tied to the thread that forked: the kernel
  // sends the signal when that thread ends, not only when the whole process does.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan, 1, errno);
  // The parent may have died before the death signal was armed.
  if (::getppid() != plan.parent) ::_exit(127);

  // An ignored signal stays ignored across exec, so each is put back to its default. This comes
  // before the mask is cleared, or a signal let through could run one of the parent's handlers in
  // the child.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    // These two cannot be changed. Failures for other numbers are ignored, since some may be
    // reserved by the C library.
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &default_action, nullptr);
  }
  sigset_t empty;
  ::sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  // The copies dup2 makes do not carry close-on-exec, so 0-2 survive exec while their sources from
  // 3 up are closed by it.
  for (int target = 0; target < 3; ++target) {
    if (::dup2(plan.stdio[target], target) < 0) fail_in_child(plan, 0, errno);
  }
  if (plan.working_directory != nullptr && ::chdir(plan.working_directory) != 0) {
    fail_in_child(plan, 0, errno);
  }
  // Descriptors opened without close-on-exec by any library must not leak into the
  // child; the report pipe is marked too, so a successful exec closes it.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    // Fallback where the kernel lacks close_range or its flag. Descriptors are marked instead of
    // closed, because the report pipe must work until exec; numbers not in use fail F_GETFD and
    // are skipped.
    for (int fd = 3; fd < plan.max_fd; ++fd) {
      int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execve(plan.path, plan.argv, plan.envp);
  // Reached only when execve failed, as it does not return on success.
  fail_in_child(plan, 0, errno);
}

// Carries the fork's result from the spawner thread to the caller. The error is stored because
// errno belongs to the thread that forked.
struct SpawnOutcome {
  int pid = -1;
  int fork_error = 0;
};

}  // namespace

std::string inherited_search_path() {
  const char* inherited = std::getenv("PATH");
  return std::string(inherited != nullptr ? std::string_view(inherited) : kDefaultSearchPath);
}

bool is_executable_file(const std::filesystem::path& path) {
  // stat follows symbolic links, so a link to a program counts. The regular-file test is needed
  // because a folder may pass X_OK too.
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search) {
  std::size_t start = 0;
  // With "/a:/b" the passes take "/a" (start 0, end 2) and "/b" (start 3, end 5); start then
  // becomes 6, past the size of 5, and the loop ends. An empty search string gets one pass with an
  // empty entry, which is skipped.
  while (start <= search.size()) {
    const std::size_t end = std::min(search.find(':', start), search.size());
    const std::string_view folder = search.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would mean the working folder: never run a program from there
    // by accident.
    if (!folder.starts_with('/')) continue;
    std::string candidate = std::string(folder) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// The old descriptor is closed before the new one is stored, so fd must not be the one already
// held.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void ProcessCommand::set_env(std::string name, std::string value) {
  // Changing the entry in place keeps one change per name, which matters because find_env returns
  // the first match.
  for (auto& [existing, current] : environment) {
    if (existing == name) {
      current = std::move(value);
      return;
    }
  }
  environment.emplace_back(std::move(name), std::move(value));
}

// The entry is kept without a value and not erased: erasing it would let the parent's value
// through to the child.
void ProcessCommand::remove_env(std::string name) {
  for (auto& [existing, current] : environment) {
    if (existing == name) {
      current.reset();
      return;
    }
  }
  environment.emplace_back(std::move(name), std::nullopt);
}

// The result points into the environment list and holds only until that list next changes.
const std::optional<std::string>* ProcessCommand::find_env(std::string_view name) const {
  for (const auto& [existing, value] : environment) {
    if (existing == name) return &value;
  }
  return nullptr;
}

ChildProcess::ChildProcess(int pid, UniqueFd pidfd, UniqueFd in, UniqueFd out, UniqueFd err) noexcept
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_(std::move(in)), stdout_(std::move(out)),
      stderr_(std::move(err)) {}

// The source is left with pid -1, so its destructor finds nothing to kill or reap.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)), stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)), status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten, since afterwards
    // nothing could reap it. The self check keeps an assignment to itself from killing its own
    // child.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

// Blocks until the killed child is reaped; a handle that was moved from or already stopped returns
// at once.
ChildProcess::~ChildProcess() { stop(); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  // Once known, the status is kept, so later calls make no system call and still answer after
  // stop() has cleared the pid.
  if (status_ || pid_ < 0) return status_;
  // WNOWAIT leaves the child a zombie until the handle is released: the zombie keeps
  // its process group id taken, so the group kill can never reach a reused id.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
    // With WNOHANG waitid also returns 0 while the child runs, and si_pid then stays 0.
    if (info.si_pid == pid_) status_ = status_from_siginfo(info);
  } else if (errno == ECHILD) {
    // Someone else reaped it (SIGCHLD ignored); the status is lost.
    status_ = ExitStatus{};
  }
  return status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Checked before the time left, so a zero or negative timeout still gets one look at the
    // child.
    if (auto status = try_wait()) return status;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // A pidfd turns readable when the child ends, so the long poll wakes at once. Without one the
    // child is looked at every 10 ms or sooner. Both caps also keep the value within an int.
    if (pidfd_) {
      pollfd entry{pidfd_.get(), POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 10)));
    }
  }
}

void ChildProcess::kill_group() noexcept {
  // A pid of 0 would signal this process's own group, and kill with -1 would reach every process
  // the user may signal.
  if (pid_ <= 0) return;
  ::killpg(pid_, SIGKILL);
  // Also the child itself, in case it left its group: the reap after this must not hang.
  ::kill(pid_, SIGKILL);
}

ExitStatus ChildProcess::stop() noexcept {
  if (pid_ < 0) return status_.value_or(ExitStatus{});
  // Must precede the blocking waitpid, which would otherwise last as long as the child cares to
  // run.
  kill_group();
  int wait_status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &wait_status, 0);
  } while (reaped < 0 && errno == EINTR);
  // A status already seen by try_wait wins. A child that had ended by itself keeps its own exit
  // code, as SIGKILL does nothing to a zombie; one still running normally comes back with signal
  // 9.
  ExitStatus result = status_.value_or(reaped == pid_ ? status_from_wait(wait_status) : ExitStatus{});
  unregister_group(pid_);
  pid_ = -1;
  pidfd_.reset();
  stdin_.reset();
  stdout_.reset();
  stderr_.reset();
  // Kept so that stop() and try_wait() on the emptied handle still give the result.
  status_ = result;
  return result;
}

std::expected<ChildProcess, StartError> start_process(const ProcessCommand& command) {
  const auto invalid = [&] { return std::unexpected(start_error(command, StartError::Stage::start, EINVAL)); };
  if (command.program.empty() || has_nul(command.program.string()) ||
      has_nul(command.working_directory.string())) {
    return invalid();
  }
  for (const auto& argument : command.arguments) {
    if (has_nul(argument)) return invalid();
  }
  for (const auto& [name, value] : command.environment) {
    // An "=" inside a name would move the split: name "A=B" with value "c" becomes "A=B=c", which
    // reads as A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || (value && has_nul(*value))) {
      return invalid();
    }
  }
  auto path = resolve_program(command);
  if (!path) return std::unexpected(start_error(command, StartError::Stage::start, ENOENT));

  // Standard streams: the null device or a pipe, each opened with close-on-exec.
  UniqueFd child_ends[3];
  // Stays empty for a stream on the null device. Both arrays own their descriptors, so each early
  // return below closes whatever was opened.
  UniqueFd parent_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) {
      const std::string null_device(names::kNullDevice);
      child_ends[i].reset(::open(null_device.c_str(), (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!child_ends[i]) return std::unexpected(start_error(command, StartError::Stage::start, errno));
    } else {
      int fds[2];
      // Close-on-exec keeps these ends out of programs started at the same time by other threads;
      // a stray write end there would hold back end of file.
      if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(start_error(command, StartError::Stage::start, errno));
      // fds[0] reads, fds[1] writes; the child reads its stdin and writes the others.
      child_ends[i].reset(i == 0 ? fds[0] : fds[1]);
      parent_ends[i].reset(i == 0 ? fds[1] : fds[0]);
    }
    // Only the child's end needs this: a parent's end on 0-2 is simply replaced by dup2 in the
    // child's own table.
    if (int error = lift_descriptor(child_ends[i])) {
      return std::unexpected(start_error(command, StartError::Stage::start, error));
    }
  }
  // A successful exec closes the write end and the parent reads 0 bytes; a failure arrives as a
  // ChildFailure.
  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) {
    return std::unexpected(start_error(command, StartError::Stage::start, errno));
  }
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);
  // On 0-2 the write end would be overwritten by the child's dup2 calls, and later failures would
  // go to the wrong place.
  if (int error = lift_descriptor(report_write)) {
    return std::unexpected(start_error(command, StartError::Stage::start, error));
  }

  std::vector<std::string> argv_strings;
  // The program sees its name as the caller gave it, not the path found for it.
  argv_strings.push_back(command.program.string());
  argv_strings.insert(argv_strings.end(), command.arguments.begin(), command.arguments.end());
  const std::string working_directory = command.working_directory.string();

  ChildPlan plan;
  plan.path = path->c_str();
  for (int i = 0; i < 3; ++i) plan.stdio[i] = child_ends[i].get();
  plan.working_directory = working_directory.empty() ? nullptr : working_directory.c_str();
  plan.report_fd = report_write.get();
  plan.parent = ::getpid();
  long open_max = ::sysconf(_SC_OPEN_MAX);
  // No limit (-1) or one of 1048576 and above becomes 65536, which keeps the fallback loop short;
  // a limit of 1024 is used as it is.
  plan.max_fd = open_max > 0 && open_max < 1 << 20 ? static_cast<int>(open_max) : 1 << 16;

  std::vector<std::string> env_strings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  SpawnOutcome outcome;
  std::exception_ptr failure;
  // Forking on the caller's thread would tie the death signal to that thread, and the child would
  // be killed when it ended. The lambda writes to locals here, which are read only after this
  // call.
  auto spawned = run_on_spawner_thread([&] {
    try {
      // The environment is read here so that concurrent starts see it one at a time.
      env_strings = child_environment(command);
      argv = pointer_array(argv_strings);
      envp = pointer_array(env_strings);
      plan.argv = argv.data();
      plan.envp = envp.data();
    } catch (...) {
      // Held back from the spawner thread and reported by the caller as ENOMEM, whatever was
      // thrown.
      failure = std::current_exception();
      return;
    }
    pid_t pid = ::fork();
    if (pid == 0) run_child(plan);
    if (pid < 0) {
      outcome.fork_error = errno;
      return;
    }
    outcome.pid = pid;
    // Listed straight after the fork, before the caller gets a handle, so an exit in between still
    // kills the group.
    register_group(pid);
    // Also from this side, so the group exists before anyone signals it.
    ::setpgid(pid, pid);
  });
  if (!spawned) return std::unexpected(StartError{StartError::Stage::start, spawned.error()});
  if (failure) return std::unexpected(start_error(command, StartError::Stage::start, ENOMEM));
  if (outcome.pid < 0) return std::unexpected(start_error(command, StartError::Stage::start, outcome.fork_error));

  // The parent must drop its copies. With the report end still open here the read below would
  // never see end of file, and neither would a reader of the child's output.
  for (auto& end : child_ends) end.reset();
  report_write.reset();

  ChildFailure child_failure{};
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_failure, sizeof child_failure);
  } while (got < 0 && errno == EINTR);

  // Failure gives -1, which leaves the pidfd empty, and wait_for then falls back to short sleeps.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, outcome.pid, 0)));
  // From here the handle owns the child, so every way out of this function either returns it or
  // kills and reaps.
  ChildProcess child(outcome.pid, std::move(pidfd), std::move(parent_ends[0]), std::move(parent_ends[1]),
                     std::move(parent_ends[2]));
  if (got == static_cast<ssize_t>(sizeof child_failure)) {
    child.stop();
    auto stage = child_failure.stage == 1 ? StartError::Stage::contain : StartError::Stage::start;
    return std::unexpected(start_error(command, stage, child_failure.error));
  }
  if (got != 0) {
    // The child ended before exec without saying why (its parent check failed).
    child.stop();
    return std::unexpected(start_error(command, StartError::Stage::contain, ECHILD));
  }
  return child;
}

Result<CompletedProcess> run_to_completion(ProcessCommand command, std::chrono::milliseconds timeout,
                                           std::size_t max_output) {
  // Replaces whatever modes the caller set, in this function's own copy of the command.
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::null;
  auto started = start_process(command);
  if (!started) return fail(started.error().message);
  ChildProcess& child = *started;

  CompletedProcess result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  // Ends at end of file, not at the child's exit: a descendant that keeps stdout open holds the
  // loop until the deadline.
  while (child.stdout_pipe()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    pollfd entry{child.stdout_pipe().get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    // A timeout and an interrupted poll both go back to the deadline check.
    if (ready <= 0) continue;
    ssize_t got = ::read(entry.fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      child.stdout_pipe().reset();
      break;
    }
    // Output past the limit is still read and dropped, so the child does not block on a full pipe.
    // With a limit of 10, 8 bytes held and 5 read, room is 2 and 2 are kept; after that room is 0.
    std::size_t room = max_output - std::min(max_output, result.output.size());
    result.output.append(buffer, std::min(room, static_cast<std::size_t>(got)));
  }
  // A closed stdout does not mean the child has ended, so it gets the time that remains, and at
  // least one check.
  if (!result.timed_out) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    result.timed_out = !status;
  }
  // Also kills group members that outlived the child. After a timeout the status normally shows
  // signal 9.
  result.status = child.stop();
  return result;
}

// Only signals: the entries stay listed and each handle still has to reap its child.
void kill_all_child_processes() noexcept {
  std::lock_guard lock(groups_mutex());
  for (int group : live_groups()) ::killpg(group, SIGKILL);
}

Result<> replace_process(const std::filesystem::path& program, char* const* argv) {
  // exec runs no exit handlers, so the groups are killed here. If execv then fails, this process
  // goes on without its children.
  kill_all_child_processes();
  // Libraries open descriptors of their own, some without close-on-exec: none may reach the new
  // program, which would hold them for the rest of its run.
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    std::error_code error;
    // The entries are named after the open descriptors. Marking instead of closing keeps the
    // iterator's own descriptor working during the walk and leaves all of them open should execv
    // fail.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
      char* end = nullptr;
      const long fd = std::strtol(entry.path().filename().c_str(), &end, 10);
      if (*end != '\0' || fd < 3) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    }
  }
  ::execv(program.c_str(), argv);
  // Saved at once, because building the message may change errno.
  const int error = errno;
  return fail(fmt::format("cannot start {}: {}", program.string(), std::strerror(error)));
}

Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty() || !path.is_absolute()) return fail("Cannot determine the running executable.");
  return path;
}

std::optional<std::filesystem::path> process_executable_path(std::uint32_t pid) {
  if (pid == 0) return std::nullopt;
  std::error_code error;
  auto path = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::string> take_environment_variable(const char* name) {
  char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied first, since value points at the very bytes wiped below.
  std::string taken(value);
  ::unsetenv(name);
  // unsetenv only drops the pointer; the bytes stay in the initial environment block
  // (or glibc's retained copy), which /proc/<pid>/environ shows.
  ::explicit_bzero(value, taken.size());
  return taken;
}

std::optional<UniqueFd> open_process_watch(int pid) {
  if (pid <= 0) return std::nullopt;
  // A pidfd stays bound to this one process even if its number is later reused.
  UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!fd) return std::nullopt;
  return fd;
}

// Waits without a limit and does not reap. The descriptor must be a valid one: poll skips negative
// numbers, so -1 would never return.
bool wait_process_end(int pidfd) {
  for (;;) {
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool process_is_alive(int pid) {
  if (pid <= 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which sits in parentheses and may hold spaces.
  auto close = line.rfind(')');
  // In "42 (my app) S 1" the last ")" is at index 10 and the state at 12. Searching from the end
  // copes with a ")" inside the name; a line too short to hold a state counts as not alive.
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

}  // namespace vx::platform
