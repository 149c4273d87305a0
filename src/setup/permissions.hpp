#pragma once

#include <string_view>

#include "common/result.hpp"

// The operating-system permission screen.
namespace vx::setup {

inline constexpr std::string_view kPermissionHelperLabel = "permission-helper";
inline constexpr std::string_view kPermissionMacOnly = "This permission is needed only on macOS.";
inline constexpr std::string_view kDragFromHelper = "Drag the icon from the Voxtane helper.";

// Dragging the application's icon into a system list is a macOS step: it always fails, from the
// helper window because no such list exists here, from any other window because only the helper
// offers the icon.
[[nodiscard]] Result<> permission_drag(std::string_view calling_window);

}  // namespace vx::setup
