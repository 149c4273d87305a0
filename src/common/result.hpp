#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vx {

// Every operation that can fail returns its value or the exact user-facing sentence.
template <typename T = void>
using Result = std::expected<T, std::string>;

// The failure side of a Result, for `return vx::fail("...");`.
inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace vx

#define VX_CONCAT_INNER(a, b) a##b
#define VX_CONCAT(a, b) VX_CONCAT_INNER(a, b)

// Returns the error of a failed Result expression from the enclosing function.
#define VX_RETURN_IF_ERROR(expr)                                 \
  do {                                                           \
    auto&& vx_result_ = (expr);                                  \
    if (!vx_result_) {                                           \
      return ::std::unexpected<std::string>(                     \
          std::move(vx_result_).error());                        \
    }                                                            \
  } while (false)

#define VX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                             \
  if (!tmp) {                                                    \
    return ::std::unexpected<std::string>(std::move(tmp).error()); \
  }                                                              \
  lhs = std::move(*tmp)

// `VX_ASSIGN_OR_RETURN(auto x, f());` declares x from f()'s value or returns its error.
#define VX_ASSIGN_OR_RETURN(lhs, expr) \
  VX_ASSIGN_OR_RETURN_IMPL(VX_CONCAT(vx_assign_, __LINE__), lhs, expr)
