#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "desktop/shell.hpp"

namespace vx::app {

// A point or a display rectangle in physical pixels (the window system's own units).
struct PhysicalPoint {
  int x = 0;
  int y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PhysicalRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};
struct CursorDisplay {
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale = 1.0;
};

// Where the status window goes for an anchor (the caret's top right, else the pointer):
// a little right of and below it, kept wholly inside the work area of the anchor's display.
std::optional<PhysicalPoint> cursor_window_position_for(PhysicalPoint anchor, const std::vector<CursorDisplay>& displays);

// What the status window needs of the shell; every call may come from any thread.
struct CursorWindowShell {
  std::function<Result<>(const desktop::WindowSpec&)> build_window;
  std::function<bool(std::string_view label)> has_window;
  std::function<Result<>(std::string_view label)> show;
  std::function<Result<>(std::string_view label)> destroy;
  std::function<Result<>(std::string_view label, bool ignore)> set_ignore_cursor_events;
  std::function<Result<>(std::string_view label, desktop::Size size)> set_size;
  // Before it is shown: a pop-up that no window manager frames, focuses or stacks below others.
  std::function<Result<>(std::string_view label)> make_popup;
  // Physical pixels.
  std::function<Result<>(std::string_view label, PhysicalPoint position)> set_position;
  // The top right of the text caret in the application in front, when it can be read.
  std::function<std::optional<PhysicalPoint>()> caret_position;
  std::function<std::optional<PhysicalPoint>()> pointer_position;
  std::function<std::vector<CursorDisplay>()> displays;
};

CursorDisplay physical_display(const desktop::DisplayInfo& display);
desktop::Position logical_position(PhysicalPoint position, double scale);
// Turns the native window into a pop-up (see CursorWindowShell::make_popup).
[[nodiscard]] Result<> make_popup_window(std::uint64_t native_handle);
// The top right of the caret in the active window's application (through the accessibility
// bus), in physical pixels.
std::optional<PhysicalPoint> caret_on_screen();
// The mouse pointer from the X server, in physical pixels.
std::optional<PhysicalPoint> pointer_on_screen();

// The shell's calls in physical pixels: its displays and positions are logical.
template <class ShellT>
std::shared_ptr<const CursorWindowShell> cursor_window_shell(ShellT& shell) {
  auto ops = std::make_shared<CursorWindowShell>();
  ops->build_window = [&shell](const desktop::WindowSpec& request) { return shell.build_window(request); };
  ops->has_window = [&shell](std::string_view label) { return shell.has_window(label); };
  ops->show = [&shell](std::string_view label) { return shell.show(label); };
  ops->destroy = [&shell](std::string_view label) { return shell.destroy(label); };
  ops->set_ignore_cursor_events = [&shell](std::string_view label, bool ignore) {
    return shell.set_ignore_cursor_events(label, ignore);
  };
  ops->set_size = [&shell](std::string_view label, desktop::Size size) { return shell.set_size(label, size); };
  ops->make_popup = [&shell](std::string_view label) -> Result<> {
    VX_ASSIGN_OR_RETURN(const std::uint64_t handle, shell.native_handle(label));
    return make_popup_window(handle);
  };
  ops->displays = [&shell] {
    std::vector<CursorDisplay> out;
    auto listed = shell.displays();
    if (!listed) return out;
    for (const desktop::DisplayInfo& d : *listed) out.push_back(physical_display(d));
    return out;
  };
  ops->set_position = [&shell](std::string_view label, PhysicalPoint position) -> Result<> {
    double scale = 1.0;
    if (auto listed = shell.displays()) {
      for (const desktop::DisplayInfo& d : *listed) {
        const CursorDisplay p = physical_display(d);
        if (position.x >= p.bounds.x && position.x < p.bounds.x + p.bounds.width && position.y >= p.bounds.y &&
            position.y < p.bounds.y + p.bounds.height) {
          scale = d.scale;
          break;
        }
      }
    }
    return shell.set_position(label, logical_position(position, scale));
  };
  ops->caret_position = caret_on_screen;
  ops->pointer_position = pointer_on_screen;
  return ops;
}

// Replaces any status window by a new one next to the caret (or the pointer, when no caret
// can be read) and starts keeping it there until it is removed.
[[nodiscard]] Result<> create_cursor_window(std::shared_ptr<const CursorWindowShell> shell);
// Removes the status window; a failure is dropped.
void destroy_cursor_window(const CursorWindowShell& shell);
// Removes the status window a moment after a delivery, unless a new one came meanwhile.
void schedule_cursor_window_close(std::shared_ptr<const CursorWindowShell> shell);

}  // namespace vx::app
