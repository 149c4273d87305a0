#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/x11_focus.hpp"

// Which window and control had the keyboard focus when a dictation was triggered, and whether
// that target is still the same one and in front again. Window handles are X window ids; a
// window's "thread" is the X client that created it (see platform::WindowOwner).
namespace vx::app {

using WindowHandle = platform::WindowId;
using platform::FocusTarget;

// How long after the clipboard write a paste may still be sent, and how often the target is
// tested meanwhile; a trigger waits for a focus that is still settling no longer than that.
inline constexpr std::chrono::milliseconds kPasteWindow{450};
inline constexpr std::chrono::milliseconds kPastePass{10};

// A momentary reading of the front; all zero/false when there is no foreground window.
struct ForegroundFocus {
  WindowHandle foreground = 0;
  WindowHandle focus = 0;  // 0 when unknown
  std::uint32_t process = 0;
  std::uint32_t thread = 0;
  bool focus_known = false;  // the focus query was answered
};

enum class TargetReadiness {
  ready,
  own_app_in_front,
  no_foreground_window,
  focus_unknown,
  control_changed,
  other_window_in_front,
  target_gone,
};

ForegroundFocus read_foreground_focus();

// The external window and control in front, or none (this application in front, no focus, no X
// display, or a window whose owner cannot be told). Right after a focus change it first waits
// for the focus to settle, at most the paste window.
std::optional<FocusTarget> capture_focus_target();

// The target's window and control still exist, the control lies in the window and both have the
// owners recorded. The control is the X meaning of it (platform::x11_focused_control): the top
// level and its focus proxy are one control, any other window inside it is another.
bool focus_target_still_valid(const FocusTarget& target);

TargetReadiness check_focus_target(const FocusTarget& target);

// Asks for the target's window to be brought to the front, only while the target is valid and a
// window of this application is in front; true when the request was accepted.
bool restore_focus_target(const FocusTarget& target);

// One line that describes the target and the current front, for the delivery record.
std::string probe_focus_target(const std::optional<FocusTarget>& target);

// Whether Ctrl, Shift, Alt or a Windows (Super) key is down, or the shortcut's own key: a paste
// waits for all of them to come up.
bool shortcut_modifiers_held();

// "0x" and the handle in lower-case hexadecimal.
std::string format_window_handle(WindowHandle handle);

}  // namespace vx::app
