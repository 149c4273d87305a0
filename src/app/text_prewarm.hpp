#pragma once

#include <memory>

#include "app/runtime.hpp"

// The start-up set-up task's prewarm of the speech and clean-up models.
namespace vx::app {

// Once the terms are accepted and setup is done, asks the recognition thread to load
// the speech model and starts the local text server ahead of use (both only when models stay
// loaded until exit). Blocks; never reports a failure.
void run_setup_prewarm(Runtime& runtime);

}  // namespace vx::app
