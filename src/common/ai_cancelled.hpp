#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "common/result.hpp"

// The cancellation of AI work, checked by the language-model requests and by the local text work
// they share with the clean-up.
namespace vx::ai {

// The one cancellation text of AI work; callers compare results with it to tell a cancel from a failure.
inline constexpr std::string_view kAiCancelled = "AI operation cancelled.";

// "AI operation cancelled." when the flag is raised, else success. Only reads the flag.
[[nodiscard]] inline Result<> check_ai_cancelled(const std::atomic<bool>& cancelled) {
  if (cancelled.load(std::memory_order_acquire)) return fail(std::string(kAiCancelled));
  return {};
}

}  // namespace vx::ai
