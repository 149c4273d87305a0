#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vx::platform {

// A program started to outlive its starter: a session (and so a process group) of its own, no
// controlling terminal, no death signal, standard streams on the null device, no inherited
// descriptors beyond 0-2, default signal dispositions. Dropping the handle leaves it running.
class DetachedProcess {
 public:
  int pid() const noexcept { return pid_; }
  // Whether it has ended, without waiting; none when the question itself fails.
  std::optional<bool> has_ended();

 private:
  friend Result<DetachedProcess> start_detached_process(const std::filesystem::path& program,
                                                         const std::vector<std::string>& arguments);
  explicit DetachedProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
  bool ended_ = false;
};

// Starts `program` (a path) with `arguments`; the error is the system's text for the failure.
[[nodiscard]] Result<DetachedProcess> start_detached_process(const std::filesystem::path& program,
                                                             const std::vector<std::string>& arguments);

// The same for a program nobody waits for (a browser opener, a settings window): a thread of its
// own reaps it when it ends, so no zombie stays behind.
[[nodiscard]] Result<> start_unwaited_process(const std::filesystem::path& program,
                                              const std::vector<std::string>& arguments);

}  // namespace vx::platform
