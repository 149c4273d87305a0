#include "platform/spawner.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>

#include "common/threads.hpp"

namespace vx::platform {
namespace {

struct Task {
  const std::function<void()>* body = nullptr;
  bool done = false;
};

class Spawner {
 public:
  // Started on first use; never destroyed, so its thread outlives every static
  // destructor that might still release a child.
  static Spawner& instance() {
    alignas(Spawner) static unsigned char storage[sizeof(Spawner)];
    static Spawner* spawner = new (storage) Spawner();
    return *spawner;
  }

  Result<> run(const std::function<void()>& body) {
    std::unique_lock lock(mutex_);
    if (!started_) {
      VX_RETURN_IF_ERROR(start_locked());
    }
    if (std::this_thread::get_id() == thread_id_) {
      lock.unlock();
      body();
      return {};
    }
    Task task{&body, false};
    queue_.push_back(&task);
    wake_.notify_all();
    finished_.wait(lock, [&] { return task.done; });
    return {};
  }

 private:
  Spawner() = default;

  Result<> start_locked() {
    // The thread starts with every signal blocked: the application's handlers never
    // run on it, and children unblock everything themselves before exec.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    auto thread = start_named_thread<std::thread>(thread_names::kChildSpawner, [this] { loop(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!thread) return fail("Cannot start the thread that starts child processes.");
    thread_id_ = thread->get_id();
    thread->detach();
    started_ = true;
    return {};
  }

  void loop() noexcept {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return !queue_.empty(); });
      Task* task = queue_.front();
      queue_.pop_front();
      lock.unlock();
      try {
        (*task->body)();
      } catch (...) {
        // The task's owner reports its own failure; the thread must survive for
        // the death signal of every child it already started.
      }
      lock.lock();
      task->done = true;
      finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<Task*> queue_;
  bool started_ = false;
  std::thread::id thread_id_;
};

}  // namespace

Result<> run_on_spawner_thread(const std::function<void()>& task) {
  return Spawner::instance().run(task);
}

}  // namespace vx::platform
