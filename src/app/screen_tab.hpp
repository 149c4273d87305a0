#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/cursor_window.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "desktop/shell.hpp"

// The screen tab: a small always-on-top panel hanging from the top edge of a display. The window
// "overlay" is always 600 x 104 logical pixels; what shows is cut out of it by a window shape:
// collapsed only the 50-pixel handle, expanded the 600-pixel panel above it. The tab slides between
// the two in 200 ms, an edge watcher shows a hidden tab for a while when the pointer touches the
// top edge, and the user can drag it to another display.
namespace vx::app {

class EventBus;
class Runtime;

inline constexpr std::string_view kScreenTabLabel = "overlay";
inline constexpr std::string_view kNoTabDisplay = "No display is available for the screen tab.";
inline constexpr std::string_view kTabStatePoisoned = "poisoned lock: another task failed inside";
inline constexpr std::string_view kDragWithLogo = "Drag the screen tab using its logo.";

// Logical extents: how much of the tab hangs below the screen edge.
inline constexpr double kCollapsedExtent = 26;
inline constexpr double kIdleFullExtent = 74;
inline constexpr double kBusyFullExtent = 104;

// One display in physical pixels (right and bottom exclusive).
struct TabDisplay {
  std::optional<std::string> name;
  int left = 0, top = 0, right = 0, bottom = 0;
  double scale = 1.0;
  bool primary = false;
  bool operator==(const TabDisplay&) const = default;
};

// A rectangle in physical pixels.
struct TabRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(PhysicalPoint p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const TabRect&) const = default;
};

// Rounds to the nearest whole pixel, halves away from zero.
int round_pixels(double value);

// The display named `name`; without a name the one under the point; else the first primary
// display, else the first one; none for an empty list.
const TabDisplay* choose_display(const std::optional<std::string>& name, std::optional<PhysicalPoint> point,
                                 const std::vector<TabDisplay>& displays);

// The 2-pixel strip at the top of the chosen display, 664 logical pixels wide around its centre,
// where a dwelling pointer reveals a hidden tab.
std::optional<TabRect> edge_trigger_zone(const std::optional<std::string>& name, std::optional<PhysicalPoint> point,
                                         const std::vector<TabDisplay>& displays);

// The visible part of the window for an extent, in window coordinates (physical pixels), as
// rectangles: the rounded handle, with the rounded panel above it beyond the collapsed extent,
// cut to the bottom `extent` pixels of the full extent. Empty for an extent of 0 or less.
std::vector<TabRect> screen_tab_shape(double extent, double full_extent, double scale);

// Where the tab was last placed: `x` the window's left edge, `y` the display's top edge.
struct TabPlacement {
  int x = 0, y = 0;
  std::uint32_t width = 0, height = 0;
  double scale = 1.0;
  bool operator==(const TabPlacement&) const = default;
};

struct TabState {
  std::optional<TabPlacement> placement;
  std::optional<std::string> display_name;
  // Set while the tab is shown for a while only (the edge watcher hides it again).
  std::optional<std::chrono::steady_clock::time_point> shown_at;
  double current_extent = 0;
  double full_extent = kIdleFullExtent;
  bool revealed = false;
};

// What the tab needs of the desktop shell, in physical pixels; every call may come from any thread.
struct ScreenTabShell {
  std::function<Result<>(const desktop::WindowSpec&)> build_window;
  std::function<bool(std::string_view label)> has_window;
  std::function<Result<>(std::string_view label)> show;
  std::function<Result<>(std::string_view label)> hide;
  std::function<Result<>(std::string_view label)> focus;
  std::function<Result<bool>(std::string_view label)> is_focused;
  std::function<Result<>(std::string_view label, bool focusable)> set_focusable;
  std::function<Result<>(std::string_view label, bool on_top)> set_always_on_top;
  std::function<Result<>(std::string_view label, bool ignore)> set_ignore_cursor_events;
  std::function<Result<>(std::string_view label, PhysicalPoint position, double scale)> set_position;
  std::function<Result<PhysicalPoint>(std::string_view label, double scale)> outer_position;
  std::function<Result<>(std::string_view label, int width, int height, double scale)> set_size;
  // The window's visible (and clickable) part, in window coordinates.
  std::function<Result<>(std::string_view label, const std::vector<TabRect>& shape, double scale)> set_shape;
  std::function<std::vector<TabDisplay>()> displays;
  std::function<std::optional<PhysicalPoint>()> pointer_position;
  // Rests until pointer input, `wake_pointer_wait`, the deadline or the stop: true when woken,
  // false at the deadline, nothing at once when the shell cannot tell of pointer input (the caller
  // then keeps looking). Either may be empty.
  std::function<std::optional<bool>(std::chrono::steady_clock::time_point, std::stop_token)> wait_for_pointer_input;
  std::function<void()> wake_pointer_wait;
  std::function<bool()> left_button_down;
  // The desktop's setting for animations in windows.
  std::function<bool()> animations_enabled;
  // Queues work on the shell's main thread; false once the loop has ended.
  std::function<bool(std::function<void()>)> post;
};

TabDisplay tab_display(const desktop::DisplayInfo& display);

// The pointer as the tab reads it, many times a second: the X server is asked again only after it
// has reported pointer input, and at least every half second; and the wait for that input.
struct TrackedPointer {
  std::function<std::optional<PhysicalPoint>()> position;
  std::function<std::optional<bool>(std::chrono::steady_clock::time_point, std::stop_token)> wait_for_input;
  std::function<void()> wake;
};
TrackedPointer tracked_pointer_on_screen();

// Turns off the web views' accelerated compositing for this process, unless the environment says
// otherwise; called before the shell starts its web process. Its tiles follow the part of a window
// that was on screen when they were made, so a tab sliding in across the screen edge would keep
// unpainted rows.
void prepare_screen_tab_rendering();

// The shell's calls in physical pixels: its displays, positions and sizes are logical. `shell` is
// a pointer or a shared handle; each call holds a copy of it.
template <class ShellPtr>
std::shared_ptr<const ScreenTabShell> screen_tab_shell_of(ShellPtr shell) {
  auto ops = std::make_shared<ScreenTabShell>();
  auto logical = [](int v, double scale) { return static_cast<int>(round_pixels(v / (scale > 0 ? scale : 1.0))); };
  ops->build_window = [shell](const desktop::WindowSpec& request) { return shell->build_window(request); };
  ops->has_window = [shell](std::string_view label) { return shell->has_window(label); };
  ops->show = [shell](std::string_view label) { return shell->show(label); };
  ops->hide = [shell](std::string_view label) { return shell->hide(label); };
  ops->focus = [shell](std::string_view label) { return shell->focus(label); };
  ops->is_focused = [shell](std::string_view label) { return shell->is_focused(label); };
  ops->set_focusable = [shell](std::string_view label, bool focusable) { return shell->set_focusable(label, focusable); };
  ops->set_always_on_top = [shell](std::string_view label, bool on_top) { return shell->set_always_on_top(label, on_top); };
  ops->set_ignore_cursor_events = [shell](std::string_view label, bool ignore) {
    return shell->set_ignore_cursor_events(label, ignore);
  };
  ops->set_position = [shell](std::string_view label, PhysicalPoint position, double scale) {
    return shell->set_position(label, logical_position(position, scale));
  };
  ops->outer_position = [shell](std::string_view label, double scale) -> Result<PhysicalPoint> {
    VX_ASSIGN_OR_RETURN(desktop::Position p, shell->outer_position(label));
    return PhysicalPoint{round_pixels(p.x * scale), round_pixels(p.y * scale)};
  };
  ops->set_size = [shell, logical](std::string_view label, int width, int height, double scale) {
    return shell->set_size(label, desktop::Size{logical(width, scale), logical(height, scale)});
  };
  ops->set_shape = [shell, logical](std::string_view label, const std::vector<TabRect>& shape, double scale) {
    std::vector<desktop::Shell::ShapeRect> rects;
    for (const TabRect& r : shape) {
      rects.push_back({logical(r.x, scale), logical(r.y, scale), logical(r.width, scale), logical(r.height, scale)});
    }
    return shell->set_window_shape(label, rects);
  };
  ops->displays = [shell] {
    std::vector<TabDisplay> out;
    if (auto listed = shell->displays()) {
      for (const desktop::DisplayInfo& d : *listed) out.push_back(tab_display(d));
    }
    return out;
  };
  TrackedPointer pointer = tracked_pointer_on_screen();
  ops->pointer_position = std::move(pointer.position);
  ops->wait_for_pointer_input = std::move(pointer.wait_for_input);
  ops->wake_pointer_wait = std::move(pointer.wake);
  ops->left_button_down = [shell] { return shell->left_button_down().value_or(false); };
  ops->animations_enabled = [shell] { return shell->animations_enabled(); };
  ops->post = [shell](std::function<void()> work) { return shell->post(std::move(work)); };
  return ops;
}

template <class ShellT>
std::shared_ptr<const ScreenTabShell> screen_tab_shell(ShellT& shell) {
  return screen_tab_shell_of(&shell);
}
// The same holding the shell for as long as the tab's work may run.
template <class ShellT>
std::shared_ptr<const ScreenTabShell> screen_tab_shell(std::shared_ptr<ShellT> shell) {
  return screen_tab_shell_of(std::move(shell));
}

// The tab of this process: its window state, the generation that makes older slides and reveals
// harmless, the drag flag and the edge watcher thread ("screen-tab-edge", started at the first
// showing). Dropping it stops the watcher and waits for running slides.
class ScreenTab {
 public:
  ScreenTab(std::shared_ptr<const ScreenTabShell> shell, std::shared_ptr<Runtime> runtime,
            std::shared_ptr<EventBus> events);
  ~ScreenTab();
  ScreenTab(const ScreenTab&) = delete;
  ScreenTab& operator=(const ScreenTab&) = delete;

  // Shows or hides the tab as asked (expanded: as it is when not given; pinned: not a temporary
  // showing), keeps the snapshot's tab flags in step, publishes and returns a fresh snapshot.
  [[nodiscard]] Result<AppSnapshot> show_screen_tab(bool visible, std::optional<bool> expanded, bool focus,
                                                    bool pinned);
  // Makes the window match the request: created at the first showing, placed, shaped, shown and
  // slid towards the full or the collapsed extent; hidden and shaped to nothing otherwise.
  [[nodiscard]] Result<> apply_screen_tab_window(bool visible, bool expanded, bool focus, bool busy, bool temporary);
  // The window exists and has the keyboard focus.
  bool screen_tab_focused();
  // The window as the snapshot's tab flags say (the start-up and the dictation changes).
  [[nodiscard]] Result<> refresh_overlay_window();
  // Moves the tab with the pointer while the left button is down, then places it at the top of
  // the display under the pointer. Only the tab's own page may ask.
  [[nodiscard]] Result<> drag_screen_tab(std::string_view calling_window);

  // The tab state now (the poisoned-lock text when a holder failed inside).
  [[nodiscard]] Result<TabState> state() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace vx::app
