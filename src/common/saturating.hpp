#pragma once

#include <chrono>
#include <concepts>
#include <limits>

namespace vx {

// a + b, or the type's largest value where the sum would wrap.
template <std::unsigned_integral N>
constexpr N saturating_add(N a, N b) {
  return a > std::numeric_limits<N>::max() - b ? std::numeric_limits<N>::max() : a + b;
}

// a + b, or the longest duration where a positive b would overflow.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> saturating_add(std::chrono::duration<Rep, Period> a,
                                                            std::chrono::duration<Rep, Period> b) {
  using Duration = std::chrono::duration<Rep, Period>;
  if (b.count() > 0 && a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace vx
