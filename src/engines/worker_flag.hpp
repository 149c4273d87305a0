#pragma once

// The process-wide mark that this process is the recognition worker, the only process in which
// native speech engines may be built. The worker sets it once it has accepted its first load.
namespace vx::engines {

void mark_recognition_worker_process() noexcept;
bool is_recognition_worker_process() noexcept;

}  // namespace vx::engines
