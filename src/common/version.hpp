#pragma once

#include <string_view>

namespace vx {

// The application's version, shown by both programs and written into crash and session records.
inline constexpr std::string_view kAppVersion = "0.28.8";

}  // namespace vx
