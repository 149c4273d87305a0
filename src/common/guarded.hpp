#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <type_traits>
#include <string>
#include <thread>
#include <utility>

#include "common/result.hpp"

namespace vx {

// A mutex with the value it guards. The value is reached only through a Guard.
// When a holder unwinds by an exception the lock is marked poisoned and every
// later lock() answers with the owner's sentence instead of handing out the value.
template <typename T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      if (lock_.owns_lock()) owner_->holder_ = std::thread::id();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

    // Releases the lock while waiting on `changes` for a notification or `timeout`, then holds it again.
    template <typename Rep, typename Period>
    void wait_for(std::condition_variable& changes, std::chrono::duration<Rep, Period> timeout) {
      owner_->holder_ = std::thread::id();
      changes.wait_for(lock_, timeout);
      owner_->holder_ = std::this_thread::get_id();
    }

   private:
    friend class Guarded;
    explicit Guard(Guarded* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_(std::uncaught_exceptions()) {
      owner_->holder_ = std::this_thread::get_id();
    }
    Guard(Guarded* owner, std::unique_lock<std::mutex> held)
        : owner_(owner), lock_(std::move(held)), exceptions_(std::uncaught_exceptions()) {
      owner_->holder_ = std::this_thread::get_id();
    }
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  explicit Guarded(std::string poisoned_message, T value = T{})
      : value_(std::move(value)), poisoned_message_(std::move(poisoned_message)) {}

  // The guard, or the poisoned sentence when a previous holder failed inside.
  [[nodiscard]] Result<Guard> lock() {
    Guard guard(this);
    if (poisoned_) return fail(poisoned_message_);
    return guard;
  }

  // Runs fn with the value under the lock; fn's own result is passed through.
  template <typename Fn>
  [[nodiscard]] auto with_locked(Fn&& fn) -> Result<std::invoke_result_t<Fn, T&>> {
    VX_ASSIGN_OR_RETURN(Guard guard, lock());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
      fn(*guard);
      return {};
    } else {
      return fn(*guard);
    }
  }

  // Like lock(), without waiting: none while another thread holds the lock, and none when the
  // calling thread holds it already (trying a std::mutex one already owns is undefined).
  [[nodiscard]] std::optional<Result<Guard>> try_lock() {
    if (holder_.load() == std::this_thread::get_id()) return std::nullopt;
    std::unique_lock<std::mutex> held(mutex_, std::try_to_lock);
    if (!held.owns_lock()) return std::nullopt;
    Guard guard(this, std::move(held));
    if (poisoned_) return Result<Guard>(fail(poisoned_message_));
    return Result<Guard>(std::move(guard));
  }

  bool poisoned() const { return poisoned_.load(); }

  // The guard even after a holder failed inside, for owners that record the failure and go on;
  // poisoned() tells them.
  Guard lock_even_if_poisoned() { return Guard(this); }

 private:
  std::mutex mutex_;
  T value_;
  std::string poisoned_message_;
  std::atomic<bool> poisoned_ = false;
  // The thread that holds the lock, so that its own try answers busy.
  std::atomic<std::thread::id> holder_{};
};

// A lock that guards no data of its own but is poisoned like Guarded (the data-store lock).
struct Unit {};
using PoisonableLock = Guarded<Unit>;

}  // namespace vx
