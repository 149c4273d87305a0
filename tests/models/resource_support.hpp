#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "models/resource_manager.hpp"

// Shared pieces of the resource-manager tests: a clock the test moves, machine figures the memory
// probes answer with, and a bounded wait for a condition.
namespace vx::models::test {

inline constexpr std::uint64_t kMiB = 1'048'576;
inline constexpr std::uint64_t kGiB = 1'073'741'824;

class ManualClock {
 public:
  ResourceClock::time_point now() const {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void advance(std::chrono::seconds by) {
    std::lock_guard lock(mutex_);
    now_ += by;
  }

 private:
  mutable std::mutex mutex_;
  ResourceClock::time_point now_ = ResourceClock::time_point{} + std::chrono::hours(1'000);
};

// What the memory probes report; the test changes it while the manager runs.
struct Machine {
  std::mutex mutex;
  SystemMemory memory{true, 64 * kGiB, true, 48 * kGiB, std::nullopt};
  std::optional<GpuMemory> gpu;
  std::atomic<int> memory_probes = 0;
  std::atomic<int> release_passes = 0;
  std::function<void()> on_probe;  // runs inside every memory probe

  void set(SystemMemory figures, std::optional<GpuMemory> gpu_figures) {
    std::lock_guard lock(mutex);
    memory = figures;
    gpu = gpu_figures;
  }
};

inline SystemMemory ram(std::optional<std::uint64_t> total, std::optional<std::uint64_t> available) {
  return SystemMemory{total.has_value(), total.value_or(0), available.has_value(), available.value_or(0),
                      std::nullopt};
}

inline ResourceManagerOptions options_for(Machine& machine, ManualClock& clock) {
  ResourceManagerOptions options;
  options.probes.system_memory = [&machine] {
    ++machine.memory_probes;
    if (machine.on_probe) machine.on_probe();
    std::lock_guard lock(machine.mutex);
    return machine.memory;
  };
  options.probes.gpu_memory = [&machine] {
    std::lock_guard lock(machine.mutex);
    return machine.gpu;
  };
  options.hooks.release_punctuation_worker = [&machine] { ++machine.release_passes; };
  options.clock = [&clock] { return clock.now(); };
  options.release_wait = std::chrono::milliseconds(50);
  return options;
}

// A copy of the state, taken under the lock.
inline ResourceState snapshot(ResourceManager& manager) {
  auto guard = manager.resource_state();
  return guard ? **guard : ResourceState{};
}

// Waits for a condition up to a deadline; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Poisons the manager's state lock the way a panicking holder would.
inline void poison(ResourceManager& manager) {
  try {
    auto guard = manager.resource_state();
    if (guard) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace vx::models::test
