#pragma once

#include <optional>
#include <string_view>

namespace vx {

// The document embedded at build time from assets/<name>; none when no such file was embedded.
std::optional<std::string_view> embedded_document(std::string_view name);

}  // namespace vx
