#pragma once

#include <atomic>
#include <string_view>

#include "common/result.hpp"

namespace vx::ai {

// The one cancellation text of AI work; callers compare results with it to tell a cancel from a failure.
inline constexpr std::string_view kAiCancelled = "AI operation cancelled.";

// "AI operation cancelled." when the flag is raised, else success. Only reads the flag.
[[nodiscard]] Result<> check_ai_cancelled(const std::atomic<bool>& cancelled);

}  // namespace vx::ai
