#pragma once

#include <atomic>
#include <cstdint>

// The process-wide count of running live previews. The dictation's preview threads count
// themselves in and out; removing the preview model is refused while it is not 0.
namespace vx::models {

std::atomic<std::uint64_t>& running_live_previews();

}  // namespace vx::models
