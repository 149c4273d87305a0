#pragma once

#include <atomic>
#include <memory>
#include <string_view>

#include "common/ai_cancelled.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"

namespace vx::ai {

// The slot where a running OpenRouter sign-in keeps its cancel flag.
Guarded<std::shared_ptr<std::atomic<bool>>>& sign_in_job();
// Raises the registered sign-in's cancel flag; an empty or unusable slot does nothing.
void cancel_sign_in_job();

}  // namespace vx::ai
