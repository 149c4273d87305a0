/*
 * Gathers a child's two output streams into capped strings under one time limit. A single poll
 * loop serves both pipes, so a child that fills one cannot stall while the other is being read.
 * The loop ends once both pipes are closed or the deadline passes; the same deadline then bounds
 * the wait for the exit status, and the group is stopped last.
 */
#include "platform/process_output.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace vx::platform {

std::optional<CollectedOutput> run_collecting_output(ProcessCommand command, std::chrono::milliseconds limit,
                                                     std::size_t max_per_stream) {
  using Clock = std::chrono::steady_clock;
  command.stdin_mode = Stdio::null;
  command.stdout_mode = Stdio::pipe;
  command.stderr_mode = Stdio::pipe;
  auto started = start_process(command);
  if (!started) return std::nullopt;
  ChildProcess& child = *started;
  if (!child.stdout_pipe() || !child.stderr_pipe()) {
    child.stop();
    return std::nullopt;
  }

  CollectedOutput run;
  const auto deadline = Clock::now() + limit;
  std::array<UniqueFd*, 2> pipes{&child.stdout_pipe(), &child.stderr_pipe()};
  std::array<std::string*, 2> sinks{&run.out, &run.err};
  char buffer[4096];
  while (*pipes[0] || *pipes[1]) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> entries{};
    // poll ignores an entry whose descriptor is -1 and reports no events for it, so a closed
    // stream drops out.
    for (std::size_t i = 0; i < 2; ++i) entries[i] = pollfd{*pipes[i] ? pipes[i]->get() : -1, POLLIN, 0};
    if (::poll(entries.data(), entries.size(), static_cast<int>(std::min<long long>(left.count(), 1000))) <= 0) {
      continue;
    }
    for (std::size_t i = 0; i < 2; ++i) {
      if (!*pipes[i] || entries[i].revents == 0) continue;
      const ssize_t got = ::read(pipes[i]->get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        pipes[i]->reset();
        continue;
      }
      // Cannot wrap, as a stream is closed once its string reaches the cap. With a cap of 5000 and
      // 4096 bytes held, room is 904.
      const std::size_t room = max_per_stream - sinks[i]->size();
      sinks[i]->append(buffer, std::min(room, static_cast<std::size_t>(got)));
      if (sinks[i]->size() >= max_per_stream) pipes[i]->reset();
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  run.status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  // Also ends whatever it left behind in its group.
  child.stop();
  return run;
}

}  // namespace vx::platform
