/*
 * Holds one process-wide slot for each kind of AI operation, and cancels by raising the flag found
 * there.
 */
#include "ai/cancellation.hpp"

#include <string>

#include "store/store.hpp"

namespace vx::ai {

AiOperationSlot& sign_in_job() {
  static AiOperationSlot slot{std::string(store::kOperationInterrupted)};
  return slot;
}

AiOperationSlot& vocabulary_review_job() {
  static AiOperationSlot slot{std::string(store::kOperationInterrupted)};
  return slot;
}

void cancel_ai_operation(AiOperationSlot& slot) {
  auto held = slot.lock();
  // The lock result is tested before the pointer inside it.
  if (held && **held) (**held)->store(true);
}

void cancel_sign_in_job() { cancel_ai_operation(sign_in_job()); }

}  // namespace vx::ai
