#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/ai_cancelled.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"

namespace vx::ai {

// One kind of AI operation's slot: the running operation's cancel flag, empty while none runs.
using AiOperationSlot = Guarded<std::shared_ptr<std::atomic<bool>>>;

// The slot of a running OpenRouter sign-in.
AiOperationSlot& sign_in_job();
// The slot of a running vocabulary review.
AiOperationSlot& vocabulary_review_job();

// Raises the flag the slot holds; an empty or unusable slot does nothing.
void cancel_ai_operation(AiOperationSlot& slot);
// cancel_ai_operation on the sign-in's slot.
void cancel_sign_in_job();

}  // namespace vx::ai
