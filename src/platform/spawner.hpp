#pragma once

#include <functional>

#include "common/result.hpp"

namespace vx::platform {

// Name of the long-lived thread that forks every child.
inline constexpr char kSpawnerThreadName[] = "child-spawner";
static_assert(sizeof(kSpawnerThreadName) - 1 <= 15, "thread names fit 15 bytes");

// Runs task on the spawner thread and returns once it has run. The thread lives as
// long as the process, because a child's PR_SET_PDEATHSIG fires when the thread
// that forked it ends, not the process. Fails only when the thread cannot be started.
[[nodiscard]] Result<> run_on_spawner_thread(const std::function<void()>& task);

}  // namespace vx::platform
