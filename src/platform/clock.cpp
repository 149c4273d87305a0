/*
 * Splits the real-time clock into seconds and nanoseconds; setting the system time makes it jump.
 */
#include "platform/clock.hpp"

#include <ctime>

namespace vx::platform {

WallClockReading read_wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return WallClockReading{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
}

}  // namespace vx::platform
