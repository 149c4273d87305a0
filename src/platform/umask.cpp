/*
 * Hands every caller a held lock on one process-wide mutex.
 */
#include "platform/umask.hpp"

namespace vx::platform {

std::unique_lock<std::mutex> lock_umask() {
  static std::mutex mutex;
  return std::unique_lock(mutex);
}

}  // namespace vx::platform
