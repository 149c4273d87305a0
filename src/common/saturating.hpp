#pragma once

#include <chrono>
#include <concepts>
#include <limits>
#include <type_traits>

namespace vx {

// a + b, or the type's largest value where the sum would wrap. The sum has a's type; b (never
// negative, and never wider than a) converts to it.
template <std::unsigned_integral N, std::integral M>
  requires(sizeof(M) <= sizeof(N))
constexpr N saturating_add(N a, M b) {
  const N add = static_cast<N>(b);
  return a > std::numeric_limits<N>::max() - add ? std::numeric_limits<N>::max() : a + add;
}

// a + b, or the longest duration where a positive b would overflow.
template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> saturating_add(
    std::chrono::duration<Rep, Period> a, std::type_identity_t<std::chrono::duration<Rep, Period>> b) {
  using Duration = std::chrono::duration<Rep, Period>;
  if (b.count() > 0 && a > Duration::max() - b) return Duration::max();
  return a + b;
}

}  // namespace vx
