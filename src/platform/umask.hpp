#pragma once

#include <mutex>

// The file creation mask belongs to the whole process. Code that narrows it for a moment and puts
// it back (ours, or a library's around its own files) must not interleave with another such
// change: the later restore would keep the narrowed mask for good, and every file made afterwards
// would lose its group and other bits.
namespace vx::platform {

// Holds the process-wide lock for changing the mask; keep it from the change until it is restored.
[[nodiscard]] std::unique_lock<std::mutex> lock_umask();

}  // namespace vx::platform
