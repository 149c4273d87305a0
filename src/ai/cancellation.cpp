#include "ai/cancellation.hpp"

#include <string>

#include "store/store.hpp"

namespace vx::ai {

Guarded<std::shared_ptr<std::atomic<bool>>>& sign_in_job() {
  static Guarded<std::shared_ptr<std::atomic<bool>>> slot{std::string(store::kOperationInterrupted)};
  return slot;
}

void cancel_sign_in_job() {
  auto slot = sign_in_job().lock();
  if (slot && **slot) (**slot)->store(true);
}

}  // namespace vx::ai
