#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/guarded.hpp"
#include "common/result.hpp"

namespace vx::ai {

// The one cancellation text of AI work; callers compare results with it to tell a cancel from a failure.
inline constexpr std::string_view kAiCancelled = "AI operation cancelled.";

// "AI operation cancelled." when the flag is raised, else success. Only reads the flag.
[[nodiscard]] Result<> check_ai_cancelled(const std::atomic<bool>& cancelled);

// The slot where a running OpenRouter sign-in keeps its cancel flag.
Guarded<std::shared_ptr<std::atomic<bool>>>& sign_in_job();
// Raises the registered sign-in's cancel flag; an empty or unusable slot does nothing.
void cancel_sign_in_job();

}  // namespace vx::ai
