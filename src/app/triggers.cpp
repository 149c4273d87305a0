#include "app/triggers.hpp"

#include "app/runtime.hpp"

namespace vx::app {

Result<StopStamp> next_action_id(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  const std::uint64_t previous = runtime.action_counter.fetch_add(1);
  return StopStamp{main->sessionId, main->pendingActionId.value_or(previous)};
}

}  // namespace vx::app
