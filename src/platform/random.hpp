#pragma once

#include <cstddef>
#include <span>

namespace vx::platform {

// Fills `out` with random bytes from the operating system's generator (getrandom). Never fails.
void fill_random(std::span<std::byte> out);

}  // namespace vx::platform
