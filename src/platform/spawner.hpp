#pragma once

#include <functional>

#include "common/result.hpp"

namespace vx::platform {

// Runs task on the spawner thread ("child-spawner") and returns once it has run. The thread lives as
// long as the process, because a child's PR_SET_PDEATHSIG fires when the thread
// that forked it ends, not the process. Fails only when the thread cannot be started.
[[nodiscard]] Result<> run_on_spawner_thread(const std::function<void()>& task);

}  // namespace vx::platform
