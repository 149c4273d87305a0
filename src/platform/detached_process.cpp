/*
 * Starts programs that keep running independently of their starter, using posix_spawn.
 * start_detached_process prepares the child's signals, descriptors and arguments and returns a
 * handle whose has_ended polls for the exit. start_unwaited_process builds on it but gives the
 * waiting to a background thread. A child can be reaped only once, so a process should have a
 * single waiter.
 */
#include "platform/detached_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/local_socket.hpp"
#include "platform/names.hpp"

extern char** environ;

namespace vx::platform {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Blocks until the process ends. Only an interrupted wait is repeated; any other error, such as no
// such child, ends the loop.
void reap(int pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<bool> DetachedProcess::has_ended() {
  // Once reaped, the pid may be reused by the system, so the remembered answer must come before
  // another waitpid.
  if (ended_) return true;
  int status = 0;
  const pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
  // waitpid gives 0 while the child still runs, which leaves ended_ false.
  if (reaped == pid_) ended_ = true;
  if (reaped < 0) return std::nullopt;
  return ended_;
}

Result<DetachedProcess> start_detached_process(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments) {
  SpawnSetup setup;
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  const std::string null_device(names::kNullDevice);
  // Ignored signals and the blocked mask would otherwise survive exec, so all are reset to default
  // and none stays blocked. Each later step runs only if the previous ones succeeded, so `error`
  // keeps the first failure.
  int error = posix_spawnattr_setflags(&setup.attributes,
                                       POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error == 0) error = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (error == 0) error = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 0, null_device.c_str(), O_RDONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 1, null_device.c_str(), O_WRONLY, 0);
  if (error == 0) error = posix_spawn_file_actions_addopen(&setup.actions, 2, null_device.c_str(), O_WRONLY, 0);
  // Descriptors some library opened without close-on-exec must not reach the new program.
  if (error == 0) error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (error != 0) return fail(describe_os_error(OsError{error}));

  // All strings are in place before pointers to them are taken; growing the vector afterwards
  // could leave argv dangling.
  std::vector<std::string> strings;
  strings.push_back(program.string());
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : strings) {
    // A C string ends at its first NUL, so such an argument would reach the program cut short.
    if (text.find('\0') != std::string::npos) return fail(describe_os_error(OsError{EINVAL}));
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, without a PATH search, and also becomes argv[0]. The failure is the
  // return value, not errno.
  error = posix_spawn(&pid, strings.front().c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  if (error != 0) return fail(describe_os_error(OsError{error}));
  return DetachedProcess(pid);
}

Result<> start_unwaited_process(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  VX_ASSIGN_OR_RETURN(DetachedProcess started, start_detached_process(program, arguments));
  // The thread gets the bare pid because the handle is gone once this function returns.
  const int pid = started.pid();
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // Without a thread it is reaped late, by the next look at it or when we end.
    (void)started.has_ended();
  }
  return {};
}

}  // namespace vx::platform
