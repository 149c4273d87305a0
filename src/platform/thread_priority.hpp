#pragma once

// Scheduling of the calling thread.
namespace vx::platform {

// Background mode for the calling thread: the scheduler's idle class for CPU and for I/O, else
// the lowest nice value. Failures leave the thread as it was.
void lower_current_thread_priority() noexcept;

}  // namespace vx::platform
