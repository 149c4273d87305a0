#pragma once

#include "cleanup/proofreader.hpp"

// The proofreading stage as the application runs it: OpenRouter's proofreading request with the
// cached model policy, and the saved connection key.
namespace vx::dictation {

cleanup::ProofreaderServices openrouter_proofreader_services();

}  // namespace vx::dictation
