/*
 * Holds one counter in a function-local static and returns it by reference.
 */
#include "models/live_previews.hpp"

namespace vx::models {

std::atomic<std::uint64_t>& running_live_previews() {
  static std::atomic<std::uint64_t> count = 0;
  return count;
}

}  // namespace vx::models
