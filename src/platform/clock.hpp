#pragma once

#include <cstdint>

namespace vx::platform {

// The wall clock as seconds and nanoseconds since 1970-01-01T00:00:00Z (negative seconds
// before that).
struct WallClockReading {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
};

// The system's wall clock at its highest precision (clock_gettime with CLOCK_REALTIME).
WallClockReading read_wall_clock();

}  // namespace vx::platform
