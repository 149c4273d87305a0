/*
 * Ties a child process to its temporary folder, and on shutdown removes the folder even when the
 * process is still alive.
 */
#include "models/text_server.hpp"

#include <system_error>
#include <utility>

namespace vx::models {

// pid_ is read from child_, not from the moved-from parameter, so it must stay declared after
// child_.
ProcessTextServer::ProcessTextServer(platform::ChildProcess child, std::filesystem::path temp_folder)
    : child_(std::move(child)), temp_folder_(std::move(temp_folder)),
      pid_(static_cast<std::uint32_t>(child_.pid())) {}

std::uint32_t ProcessTextServer::process_id() const { return pid_; }

Result<> ProcessTextServer::shut_down() {
  (void)child_.stop();
  const bool ended = !platform::process_is_alive(static_cast<int>(pid_));
  if (!temp_folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(temp_folder_, ignored);
  }
  if (!ended) return fail(std::string(kTextServerStopFailed));
  return {};
}

}  // namespace vx::models
