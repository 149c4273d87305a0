#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

// The pool for blocking work: command bodies, tray and window actions, finishing work, the
// refreshers. One per process (task_pool()); tests make their own. It grows a thread
// ("voxtane-worker") whenever work arrives and none is idle, up to its cap, and beyond that queues
// the work in arrival order. Every task gets a stop token, raised when the pool drains; loops poll
// it. A task that throws fails alone.
namespace vx {

inline constexpr std::string_view kPoolShuttingDown = "Voxtane is shutting down.";

class TaskPool {
 public:
  static constexpr std::size_t kMaxThreads = 64;
  // A thread idle this long ends; the next busy moment grows the pool again.
  static constexpr std::chrono::seconds kIdleRetire{30};

  using Task = std::function<void(std::stop_token)>;

  // What drain() leaves behind when its deadline passes.
  struct DrainReport {
    bool complete = true;
    // The names of the tasks still running, then of those still queued.
    std::vector<std::string> running;
    std::size_t queued = 0;
  };

  explicit TaskPool(std::size_t max_threads = kMaxThreads);
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;
  // Drains without a deadline and joins every thread.
  ~TaskPool();

  // Queues `task` under `name` (which drain() reports while it runs); "Voxtane is shutting down."
  // once the pool drains, or the system's reason when no thread can run it.
  [[nodiscard]] Result<> submit(std::string name, Task task);
  // The same for work that takes no stop token.
  template <typename Fn>
    requires(!std::is_invocable_v<Fn, std::stop_token> && std::is_invocable_v<Fn>)
  [[nodiscard]] Result<> submit(std::string name, Fn&& work) {
    return submit(std::move(name), Task([work = std::forward<Fn>(work)](std::stop_token) mutable { work(); }));
  }

  // Runs `task` on the pool and waits for it to end; on a thread of this pool it runs inline, so
  // that pool work never waits for pool work. The error when it could not run or threw.
  [[nodiscard]] Result<> run_and_wait(std::string name, Task task);

  // Stops taking work, raises every task's stop token and waits until `deadline` for the running
  // and queued tasks to end (the threads are joined when they all did).
  DrainReport drain(std::chrono::steady_clock::time_point deadline);

  // Whether the calling thread is one of this pool's.
  bool on_pool_thread() const;
  // Threads alive now, and the most there ever were.
  std::size_t thread_count() const;
  std::size_t peak_thread_count() const;

  // Tasks of one lane run one at a time, in the order they were submitted, on the pool's threads.
  class Lane;
  std::shared_ptr<Lane> make_lane(std::string name);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

class TaskPool::Lane : public std::enable_shared_from_this<TaskPool::Lane> {
 public:
  Lane(TaskPool& pool, std::string name);
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // Queues `task` behind the lane's earlier tasks; the pool's refusal when it no longer takes work.
  [[nodiscard]] Result<> submit(std::string name, Task task);

  struct Queue;

 private:
  void run(std::stop_token stop);

  TaskPool& pool_;
  std::string name_;
  std::shared_ptr<Queue> queue_;
};

// The process's pool.
TaskPool& task_pool();

// Waits `duration` or until `stop` is raised; false when it was raised (the loop should end).
bool pause(const std::stop_token& stop, std::chrono::milliseconds duration);

}  // namespace vx
