/*
 * Keeps one pending flag under a mutex, so a wake that comes before the wait is not lost; the
 * waiter that sees it clears it. Cancelling goes through the token in the shared slot.
 */
#include "meetings/titles.hpp"

#include <utility>

namespace vx::meetings {

void WakeSignal::wake() {
  {
    std::lock_guard lock(mutex_);
    pending_ = true;
  }
  changed_.notify_one();
}

bool WakeSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::wait_for(const std::stop_token& stop, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // A pending wake gives true even after a stop request, so callers must check the token
  // themselves.
  if (!changed_.wait_for(lock, stop, timeout, [this] { return pending_; })) return false;
  pending_ = false;
  return true;
}

bool WakeSignal::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, false);
}

void cancel_automatic_title(TitleContext& context) {
  auto job = context.title_job.lock();
  if (job && **job) (**job)->cancel();
}

}  // namespace vx::meetings
