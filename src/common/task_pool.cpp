/*
 * Runs queued tasks on threads that are started on demand up to a cap and retire when idle.
 * submit() appends to the queue in State and starts or wakes a worker; worker_main() takes entries
 * from the front and runs them without the lock. State's mutex guards the queue, the worker list
 * and the counters. Draining is one-way: new work is refused and stop is raised, but the workers
 * still empty the queue before they end. A Lane keeps its own queue and has one runner at a time
 * in the pool to work through it.
 */
#include "common/task_pool.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "common/threads.hpp"

namespace vx {

namespace {

struct Entry {
  std::string name;
  TaskPool::Task task;
};

struct Worker {
  std::thread thread;
  // The running task's name; empty while idle.
  std::string current;
  bool busy = false;
  // Set under the lock as the thread's last use of this node; take_finished() moves out only nodes
  // marked so.
  bool done = false;
};

// Runs one task; what it throws ends only that task.
void run_entry(Entry& entry, std::stop_token stop) noexcept {
  // An exception leaving a std::thread's function would terminate the process, so both handlers
  // stop it here.
  try {
    entry.task(std::move(stop));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "Voxtane: the background task \"%s\" failed: %s\n", entry.name.c_str(), error.what());
  } catch (...) {
    std::fprintf(stderr, "Voxtane: the background task \"%s\" failed.\n", entry.name.c_str());
  }
}

// Joins before clearing, because destroying a std::thread that is still joinable terminates the
// process.
void join_all(std::list<Worker>& finished) {
  for (Worker& worker : finished) {
    if (worker.thread.joinable()) worker.thread.join();
  }
  finished.clear();
}

}  // namespace

struct TaskPool::State {
  // A cap of 0 becomes 1, since with no thread allowed a queued task would never run.
  explicit State(std::size_t max_threads) : cap(max_threads == 0 ? 1 : max_threads) {}

  const std::size_t cap;
  std::mutex mutex;
  std::condition_variable work;     // idle workers wait here
  std::condition_variable settled;  // drain waits here
  std::deque<Entry> queue;
  std::list<Worker> workers;  // node addresses stay put while threads use them
  // Threads waiting for work, including one already notified that has not got the lock back yet.
  std::size_t idle = 0;
  std::size_t busy = 0;
  // Threads started and not yet retired; submit() counts a new one before it can take its first
  // entry.
  std::size_t alive = 0;
  std::size_t peak = 0;
  bool draining = false;
  std::stop_source stop;

  // Moves the workers that have ended out, for joining without the lock.
  std::list<Worker> take_finished() {
    std::list<Worker> finished;
    for (auto it = workers.begin(); it != workers.end();) {
      // Taken before the splice, after which `it` belongs to the other list.
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), workers, it);
      it = next;
    }
    return finished;
  }
};

namespace {

// Set once by each pool thread and null on other threads, so comparing it with a pool's State
// tells whose thread is calling.
thread_local TaskPool::State* current_pool = nullptr;
thread_local Worker* current_worker = nullptr;

void worker_main(const std::shared_ptr<TaskPool::State>& state, Worker* self) {
  current_pool = state.get();
  current_worker = self;
  // submit() starts this thread while holding the mutex, so the worker gets past here only once
  // its thread handle and the alive count are in place.
  std::unique_lock lock(state->mutex);
  for (;;) {
    ++state->idle;
    // Does not wait at all when work is already queued. False means the idle time ran out with an
    // empty queue and no drain, which is when the thread retires.
    const bool woken =
        state->work.wait_for(lock, TaskPool::kIdleRetire, [&] { return !state->queue.empty() || state->draining; });
    --state->idle;
    if (state->queue.empty()) {
      if (!woken || state->draining) {
        self->done = true;
        --state->alive;
        state->settled.notify_all();
        return;
      }
      continue;
    }
    Entry entry = std::move(state->queue.front());
    state->queue.pop_front();
    ++state->busy;
    self->busy = true;
    self->current = entry.name;
    std::stop_token stop = state->stop.get_token();
    lock.unlock();
    run_entry(entry, std::move(stop));
    // What the task captured goes before the lock is taken again: its destructors may submit.
    entry = Entry{};
    lock.lock();
    --state->busy;
    self->busy = false;
    self->current.clear();
    state->settled.notify_all();
  }
}

// Names what the calling pool thread runs now (a lane's current task).
void rename_current(const std::string& name) {
  if (current_pool == nullptr || current_worker == nullptr) return;
  std::lock_guard lock(current_pool->mutex);
  current_worker->current = name;
}

}  // namespace

TaskPool::TaskPool(std::size_t max_threads) : state_(std::make_shared<State>(max_threads)) {}

TaskPool::~TaskPool() {
  std::list<Worker> finished;
  {
    std::unique_lock lock(state_->mutex);
    state_->draining = true;
    state_->stop.request_stop();
    state_->work.notify_all();
    // The workers run what is still queued first, so this can take as long as the slowest task. It
    // must not be reached from a pool task, whose own busy count would keep the wait from ending.
    state_->settled.wait(lock, [&] { return state_->queue.empty() && state_->busy == 0 && state_->alive == 0; });
    finished = state_->take_finished();
  }
  join_all(finished);
}

Result<> TaskPool::submit(std::string name, Task task) {
  std::list<Worker> finished;
  std::optional<Entry> refused;
  Result<> outcome;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->draining) return fail(std::string(kPoolShuttingDown));
    finished = state_->take_finished();
    state_->queue.push_back(Entry{std::move(name), std::move(task)});
    // Every queued task beyond the idle threads gets a thread of its own while the cap allows, so
    // that a long task never holds up a short one behind it.
    if (state_->queue.size() > state_->idle && state_->alive < state_->cap) {
      Worker& worker = state_->workers.emplace_back();
      auto started = start_named_thread<std::thread>(
          thread_names::kWorker, [state = state_, self = &worker] { worker_main(state, self); });
      if (started) {
        worker.thread = std::move(*started);
        ++state_->alive;
        state_->peak = std::max(state_->peak, state_->alive);
      } else {
        state_->workers.pop_back();
        // With threads left the task waits for one of them; with none it would wait for ever.
        if (state_->alive == 0) {
          outcome = fail(fmt::format("Cannot start a background task: {}", started.error()));
          // The new entry is still the last one, as the lock has been held since it was pushed.
          refused = std::move(state_->queue.back());
          state_->queue.pop_back();
        }
      }
    }
    if (outcome) state_->work.notify_one();
  }
  join_all(finished);
  // A refused task's captures are dropped here, outside the lock.
  refused.reset();
  return outcome;
}

Result<> TaskPool::run_and_wait(std::string name, Task task) {
  // Queued instead, this could wait for ever: in a pool capped at one thread, the caller would
  // hold the only thread its task could run on.
  if (on_pool_thread()) {
    Entry entry{std::move(name), std::move(task)};
    try {
      entry.task(state_->stop.get_token());
    } catch (...) {
      return fail(fmt::format("The background task \"{}\" ended abnormally.", entry.name));
    }
    return {};
  }
  // Shared because std::function needs a copyable callable and a promise can only be moved.
  auto done = std::make_shared<std::promise<Result<>>>();
  auto finished = done->get_future();
  const std::string label = name;
  VX_RETURN_IF_ERROR(submit(std::move(name), Task([task = std::move(task), done, label](std::stop_token stop) {
    try {
      task(std::move(stop));
      done->set_value({});
    } catch (...) {
      done->set_value(fail(fmt::format("The background task \"{}\" ended abnormally.", label)));
    }
  })));
  // An accepted task is run even during a drain, so the promise is always fulfilled.
  return finished.get();
}

TaskPool::DrainReport TaskPool::drain(std::chrono::steady_clock::time_point deadline) {
  DrainReport report;
  std::list<Worker> finished;
  {
    std::unique_lock lock(state_->mutex);
    state_->draining = true;
    state_->stop.request_stop();
    state_->work.notify_all();
    // Returns the condition itself, so a deadline already past still reports complete when nothing
    // is left.
    report.complete = state_->settled.wait_until(
        lock, deadline, [&] { return state_->queue.empty() && state_->busy == 0 && state_->alive == 0; });
    if (report.complete) {
      finished = state_->take_finished();
    } else {
      for (const Worker& worker : state_->workers) {
        if (worker.busy) report.running.push_back(worker.current);
      }
      for (const Entry& entry : state_->queue) report.running.push_back(entry.name);
      report.queued = state_->queue.size();
    }
  }
  join_all(finished);
  return report;
}

bool TaskPool::on_pool_thread() const { return current_pool == state_.get(); }

std::size_t TaskPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->alive;
}

std::size_t TaskPool::peak_thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->peak;
}

std::shared_ptr<TaskPool::Lane> TaskPool::make_lane(std::string name) {
  return std::make_shared<Lane>(*this, std::move(name));
}

struct TaskPool::Lane::Queue {
  std::mutex mutex;
  std::deque<Entry> entries;
  // True from the submit that starts a runner until that runner finds the queue empty or the pool
  // refuses it.
  bool running = false;
};

TaskPool::Lane::Lane(TaskPool& pool, std::string name)
    : pool_(pool), name_(std::move(name)), queue_(std::make_shared<Queue>()) {}

Result<> TaskPool::Lane::submit(std::string name, Task task) {
  bool start = false;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->entries.push_back(Entry{std::move(name), std::move(task)});
    // The first submit turns false into true and starts the runner; a second one finds true and
    // only queues its entry.
    start = !std::exchange(queue_->running, true);
  }
  if (!start) return {};
  // The captured pointer keeps the lane alive until its runner ends, even if its other owners let
  // go.
  auto started = pool_.submit(name_, [self = shared_from_this()](std::stop_token stop) { self->run(std::move(stop)); });
  if (started) return {};
  // Without a runner nothing queued here would ever run; it is dropped outside the lock.
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    dropped.swap(queue_->entries);
    queue_->running = false;
  }
  return started;
}

void TaskPool::Lane::run(std::stop_token stop) {
  for (;;) {
    Entry entry;
    {
      std::lock_guard lock(queue_->mutex);
      // The check and the reset share one lock, so a concurrent submit either leaves its entry for
      // this runner or sees false and starts a new one.
      if (queue_->entries.empty()) {
        queue_->running = false;
        return;
      }
      entry = std::move(queue_->entries.front());
      queue_->entries.pop_front();
    }
    // The pool knows this work only by the lane's name; with this, drain() reports "lane: task".
    rename_current(name_ + ": " + entry.name);
    run_entry(entry, stop);
  }
}

TaskPool& task_pool() {
  static TaskPool pool;
  return pool;
}

bool pause(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  // Nothing notifies this and the condition stays false, so only the stop token or the elapsed
  // time ends the wait.
  never.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace vx
