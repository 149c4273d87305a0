#pragma once

#include <functional>

// Blocking work off the caller's thread: command bodies, tray and window actions, finishing work.
namespace vx {

// Runs work on a thread of its own, so that the caller never waits for it; an exception that
// escapes the work ends only that work.
void spawn_blocking(std::function<void()> work);

}  // namespace vx
