#pragma once

#include <functional>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The operating-system permission screen.
namespace vx::setup {

inline constexpr std::string_view kPermissionHelperLabel = "permission-helper";
inline constexpr std::string_view kPermissionMacOnly = "This permission is needed only on macOS.";
inline constexpr std::string_view kDragFromHelper = "Drag the icon from the Voxtane helper.";
inline constexpr std::string_view kPermissionStatusEvent = "permission-status";
inline constexpr std::string_view kUnknownAssistantAction = "Unknown permission assistant action.";
inline constexpr std::string_view kPaneUnavailable = "This permission pane is unavailable on this platform.";
inline constexpr std::string_view kNoSoundSettings =
    "Neither gnome-control-center nor pavucontrol was found to open the sound settings.";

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

// One row of the fixed permission table.
struct PermissionEntry {
  std::string_view kind;
  std::string_view title;
  std::string_view body;
  std::string_view staleHint;
  bool draggable = false;
};

// The three rows: "accessibility", "system_audio", "microphone", in this order.
std::span<const PermissionEntry> permission_table();
// The row whose kind is exactly `kind`, else "Unknown permission: {kind}.".
[[nodiscard]] Result<const PermissionEntry*> find_permission(std::string_view kind);

// Pasting needs X11 and capture needs the sound server, neither asks the user: every row is
// granted, not required, with no assistant and no reset.
[[nodiscard]] Result<PermissionStatus> permission_status(std::string_view kind);
// The status after the row check and then the action check ("open" or "close"); it is sent to
// every page through `emit`, whose failure is the answer. No window opens or closes.
[[nodiscard]] Result<PermissionStatus> permission_assistant(
    std::string_view kind, std::string_view action,
    const std::function<Result<>(const PermissionStatus&)>& emit);
// After the row check, always "This permission is needed only on macOS.".
[[nodiscard]] Result<> permission_reset(std::string_view kind);

// How the desktop's sound settings open: the first of gnome-control-center (with "sound") and
// pavucontrol found on the search path.
struct SettingsProgram {
  std::string program;
  std::vector<std::string> arguments;
};
std::optional<SettingsProgram> find_sound_settings(std::string_view search_path);
// "microphone" starts the sound settings without waiting (the system's text when that fails, the
// sentence naming both programs when neither is there); any other kind, "This permission pane is
// unavailable on this platform.".
[[nodiscard]] Result<> open_permission_settings(std::string_view kind, std::string_view search_path);

// The members in the pages' order.
json::Value permission_status_value(const PermissionStatus& status);

// The console's value of a permission_status result: the nine members with their keys in byte
// order; an error passes through as its text.
[[nodiscard]] Result<json::Value> encode_permission_status(const Result<PermissionStatus>& status);

}  // namespace vx::setup
