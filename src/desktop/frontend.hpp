#pragma once

#include <optional>
#include <string_view>

namespace vx::desktop {

// The front-end file embedded at build time from frontend/<name>; none when no such file was embedded.
std::optional<std::string_view> frontend_document(std::string_view name);

}  // namespace vx::desktop
