#pragma once

#include <string>
#include <string_view>

#include "common/json.hpp"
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

// The answer for one permission, members in the order the pages receive them.
struct PermissionStatus {
  std::string kind;
  bool required = false;
  bool granted = true;
  bool assistantOpen = false;
  std::string title;
  std::string body;
  std::string staleHint;
  bool canReset = false;
  bool draggable = false;
  friend bool operator==(const PermissionStatus&, const PermissionStatus&) = default;
};

// The console's value of a permission_status result: the nine members with their keys in byte
// order; an error passes through as its text.
[[nodiscard]] Result<json::Value> encode_permission_status(const Result<PermissionStatus>& status);

}  // namespace vx::setup
