#pragma once

#include <atomic>

// Process-wide switches that mirror settings for code that has no Runtime at hand. The Runtime's
// creation sets them from the loaded settings; saving the settings keeps them current.
namespace vx::store {

// On while `doNotSaveDictations` is on: nothing of a dictation is kept, worker crash dumps included.
std::atomic<bool>& do_not_save_dictations_flag();

// On when `textAcceleration` is "cpu": the local text model runs on the CPU.
std::atomic<bool>& cleanup_cpu_flag();

}  // namespace vx::store
