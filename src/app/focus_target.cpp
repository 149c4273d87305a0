#include "app/focus_target.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "platform/x11_focus.hpp"
#include "platform/x11_input.hpp"
#include "platform/x11_shortcut.hpp"

namespace vx::app {
namespace {

std::uint32_t own_process() { return static_cast<std::uint32_t>(::getpid()); }

bool inside(WindowHandle focus, WindowHandle window) { return platform::x11_focused_control(focus, window) != 0; }

ForegroundFocus front_of(const std::optional<platform::X11FocusReading>& reading) {
  if (!reading || reading->active == 0) return {};
  // The owner query tells whether the window is there, one round trip fewer than asking apart.
  const auto owner = platform::x11_window_owner(reading->active);
  if (!owner.exists) return {};
  ForegroundFocus front;
  front.foreground = reading->active;
  front.process = owner.process;
  front.thread = owner.client;
  front.focus_known = reading->focus_known;
  front.focus = reading->focus;
  return front;
}

// Right after a focus change the toolkit may still be placing the focus; a trigger waits for it
// as long as a paste would, but never for a window of this process, whose toolkit may be the
// very thread that waits.
ForegroundFocus settled_foreground_focus() {
  const auto first = platform::read_x11_focus();
  const ForegroundFocus front = front_of(first);
  if (front.process == 0 || front.process == own_process() || !platform::x11_focus_settling(*first)) return front;
  return front_of(platform::wait_for_x11_focus(
      [](const platform::X11FocusReading& reading) {
        return reading.active == 0 || platform::x11_window_owner(reading.active).process == own_process() ||
               !platform::x11_focus_settling(reading);
      },
      kPasteWindow, kPastePass));
}

std::string_view flag(bool value) { return value ? "true" : "false"; }

std::string_view capture_status(const ForegroundFocus& front) {
  if (front.foreground == 0) return "no_foreground";
  if (front.process == own_process()) return "own_app";
  if (!front.focus_known) return "focus_query_failed";
  if (front.focus == 0) return "no_focused_control";
  if (inside(front.focus, front.foreground)) return "external_target";
  return "focus_outside_window";
}

}  // namespace

std::string format_window_handle(WindowHandle handle) { return fmt::format("0x{:x}", handle); }

ForegroundFocus read_foreground_focus() { return front_of(platform::read_x11_focus()); }

std::optional<FocusTarget> capture_focus_target() {
  const ForegroundFocus front = settled_foreground_focus();
  if (front.process == 0 || front.process == own_process() || !front.focus_known || front.focus == 0) return std::nullopt;
  if (!inside(front.focus, front.foreground)) return std::nullopt;
  const auto focus_owner = platform::x11_window_owner(front.focus);
  if (focus_owner.client == 0 || focus_owner.process == 0) return std::nullopt;
  return FocusTarget{front.foreground, front.focus, front.process, front.thread, focus_owner.process,
                     focus_owner.client};
}

// Every condition must hold, so their order is free: the owner queries also say whether each
// window is still there.
bool focus_target_still_valid(const FocusTarget& target) {
  const auto window_owner = platform::x11_window_owner(target.window);
  if (!window_owner.exists) return false;
  if (window_owner.client != target.window_thread || window_owner.process != target.window_process) return false;
  if (target.focus == 0) return false;
  const auto focus_owner = platform::x11_window_owner(target.focus);
  if (!focus_owner.exists) return false;
  if (focus_owner.client != target.focus_thread || focus_owner.process != target.focus_process) return false;
  return inside(target.focus, target.window);
}

TargetReadiness check_focus_target(const FocusTarget& target) {
  const ForegroundFocus front = read_foreground_focus();
  if (!focus_target_still_valid(target)) return TargetReadiness::target_gone;
  if (front.foreground == 0) return TargetReadiness::no_foreground_window;
  if (front.process == own_process()) return TargetReadiness::own_app_in_front;
  if (front.foreground != target.window || front.process != target.window_process ||
      front.thread != target.window_thread)
    return TargetReadiness::other_window_in_front;
  if (front.focus_known && front.focus != 0) {
    // The very window captured has the focus; the validity check above has just placed it in
    // the target.
    if (front.focus == target.focus) return TargetReadiness::ready;
    // Compared as the controls the windows stand for: a toolkit may move the focus between its
    // top level and its focus proxy at any time.
    const WindowHandle now = platform::x11_focused_control(front.focus, target.window);
    // A focus that has not reached the window in front yet names no control of it.
    if (now == 0) return TargetReadiness::focus_unknown;
    return now == platform::x11_focused_control(target.focus, target.window) ? TargetReadiness::ready
                                                                              : TargetReadiness::control_changed;
  }
  return TargetReadiness::focus_unknown;
}

bool restore_focus_target(const FocusTarget& target) {
  if (!focus_target_still_valid(target)) return false;
  const ForegroundFocus front = read_foreground_focus();
  if (front.foreground == 0 || front.process != own_process()) return false;
  return platform::x11_activate_window(target.window);
}

bool shortcut_modifiers_held() { return platform::x11_shortcut_modifier_down() || platform::x11_shortcut_key_down(); }

std::string probe_focus_target(const std::optional<FocusTarget>& target) {
  std::string line;
  if (!target) {
    line = "target=none";
  } else {
    line = fmt::format(
        "target_pid={} target_thread={} target_window={} target_focus={} target_focus_pid={} "
        "target_focus_thread={} target_valid={}",
        target->window_process, target->window_thread, format_window_handle(target->window),
        format_window_handle(target->focus), target->focus_process, target->focus_thread,
        flag(focus_target_still_valid(*target)));
  }
  const ForegroundFocus front = read_foreground_focus();
  line += fmt::format(
      " observed_pid={} observed_thread={} observed_window={} observed_focus={} focus_query_ok={} "
      "capture_status={} modifiers_held={}",
      front.process, front.thread, format_window_handle(front.foreground), format_window_handle(front.focus),
      flag(front.focus_known), capture_status(front), flag(shortcut_modifiers_held()));
  return line;
}

}  // namespace vx::app
