/*
 * Runs a callback in a forked child that gives up root first, and carries its text back through a
 * pipe. Failures come back as text too, so callers have to compare the answer.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vx::test {

std::string run_unprivileged(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe for the child";
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return "fork failed";
  }
  // The child leaves through `_exit`, so it runs none of the exit handlers and flushes none of the
  // stdio buffers copied from the parent.
  if (child == 0) {
    ::close(pipe_fds[0]);
    constexpr uid_t kNobody = 65534;
    std::string answer;
    // The user id changes last: dropping groups and changing the group id still need root.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      answer = "could not become nobody";
    } else {
      try {
        answer = body();
      } catch (const std::exception& error) {
        answer = std::string("exception: ") + error.what();
      }
    }
    // One `write` may take only part of a long answer.
    std::size_t written = 0;
    while (written < answer.size()) {
      const ssize_t n = ::write(pipe_fds[1], answer.data() + written, answer.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Read to the end before waiting, or a child blocked on a full pipe would never exit.
  std::string answer;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return "the child did not finish";
  return answer;
}

void let_others_through(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::permissions(folder, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add, error);
  EXPECT_FALSE(error) << folder << ": " << error.message();
}

}  // namespace vx::test
