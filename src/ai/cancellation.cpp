#include "ai/cancellation.hpp"

namespace vx::ai {

Result<> check_ai_cancelled(const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_acquire)) return fail(std::string(kAiCancelled));
  return {};
}

}  // namespace vx::ai
