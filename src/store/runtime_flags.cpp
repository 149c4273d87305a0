/*
 * Holds one shared atomic per switch, off until some caller stores a value.
 */
#include "store/runtime_flags.hpp"

namespace vx::store {

std::atomic<bool>& do_not_save_dictations_flag() {
  static std::atomic<bool> flag = false;
  return flag;
}

std::atomic<bool>& cleanup_cpu_flag() {
  static std::atomic<bool> flag = false;
  return flag;
}

}  // namespace vx::store
