/*
 * Keeps a small click-through status window beside the text caret, or beside the mouse pointer
 * when no caret can be read. Creation removes the old window, then builds, styles, places and
 * shows a new one and leaves a pool task to move it about every 33 ms. The generation counter ties
 * these tasks together: a removal raises it, which ends the follower and cancels a pending close.
 * Positions are worked out in physical pixels and converted where the shell wants logical ones.
 */
#include "app/cursor_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "common/task_pool.hpp"
#include "platform/atspi_caret.hpp"
#include "platform/x11_focus.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kLabel = "cursor";
// The side and both offsets are logical; placement multiplies them by the display's scale, so at
// 1.5 the side is 72 pixels.
constexpr int kSide = 48;
constexpr int kOffsetX = 9;
constexpr int kOffsetY = 10;
constexpr auto kFollowInterval = 33ms;
constexpr auto kCloseDelay = 650ms;

// Every removal raises it; a follow task or a delayed close that started under an older
// value has been overtaken and stops.
std::atomic<std::uint64_t> generation{0};

bool contains(const PhysicalRect& r, PhysicalPoint p) {
  // Right and bottom edges are excluded, so a point on the border of two adjacent displays belongs
  // to just one of them.
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

// Keeps [start, start + size) inside [low, high), but never below low.
int clamp_into(int start, int size, int low, int high) {
  // With size 48 in [0, 1920), a start of 1900 becomes 1872. In a range of only 40, high - size is
  // -8 and the last max brings the result back to 0.
  start = std::max(start, low);
  return std::max(std::min(start, high - size), low);
}

// None when there is no anchor or it lies on no listed display; the window then stays where it is.
std::optional<PhysicalPoint> current_position(const CursorWindowShell& shell) {
  std::optional<PhysicalPoint> anchor = shell.caret_position ? shell.caret_position() : std::nullopt;
  if (!anchor && shell.pointer_position) anchor = shell.pointer_position();
  if (!anchor) return std::nullopt;
  return cursor_window_position_for(*anchor, shell.displays ? shell.displays() : std::vector<CursorDisplay>{});
}

void follow(const CursorWindowShell& shell, std::uint64_t started_with, std::optional<PhysicalPoint> last,
            const std::stop_token& stop) {
  while (generation.load() == started_with) {
    auto position = current_position(shell);
    // The counter is read again because finding the caret takes time, in which the window may have
    // been removed or replaced.
    if (position && position != last && generation.load() == started_with) {
      (void)shell.set_position(kLabel, *position);
      // Updated even when the move failed, so the same position is not tried again until the
      // anchor moves.
      last = position;
    }
    if (!pause(stop, kFollowInterval)) return;
  }
}

}  // namespace

std::optional<PhysicalPoint> cursor_window_position_for(PhysicalPoint anchor,
                                                        const std::vector<CursorDisplay>& displays) {
  // The display is found by its full bounds but the window is clamped to the work area, so an
  // anchor over a panel still gets a position, beside the panel. At scale 1.5 an anchor of (100,
  // 200) gives (114, 215) before clamping.
  auto display = std::ranges::find_if(displays, [&](const CursorDisplay& d) { return contains(d.bounds, anchor); });
  if (display == displays.end()) return std::nullopt;
  const double s = display->scale;
  const int size = static_cast<int>(std::ceil(kSide * s));
  const int x = static_cast<int>(std::lround(anchor.x + kOffsetX * s));
  const int y = static_cast<int>(std::lround(anchor.y + kOffsetY * s));
  const PhysicalRect& work = display->work_area;
  return PhysicalPoint{clamp_into(x, size, work.x, work.x + work.width),
                       clamp_into(y, size, work.y, work.y + work.height)};
}

CursorDisplay physical_display(const desktop::DisplayInfo& d) {
  // Sizes are differences of scaled edges, not scaled sizes, so that displays of one scale that
  // touch still touch after rounding. At 1.5, edges 1 and 4 become 2 and 6, a width of 4, where
  // scaling the width 3 would give 5.
  auto scaled = [&](int v) { return static_cast<int>(std::lround(v * d.scale)); };
  return CursorDisplay{
      {scaled(d.left), scaled(d.top), scaled(d.right) - scaled(d.left), scaled(d.bottom) - scaled(d.top)},
      {scaled(d.work_left), scaled(d.work_top), scaled(d.work_right) - scaled(d.work_left),
       scaled(d.work_bottom) - scaled(d.work_top)},
      d.scale};
}

desktop::Position logical_position(PhysicalPoint position, double scale) {
  // Avoids a division by zero; such a display is treated as unscaled.
  if (scale <= 0) scale = 1.0;
  return {static_cast<int>(std::lround(position.x / scale)), static_cast<int>(std::lround(position.y / scale))};
}

Result<> make_popup_window(std::uint64_t native_handle) {
  if (!platform::x11_set_override_redirect(native_handle))
    return fail("The cursor status window could not be made a pop-up window.");
  return {};
}

std::optional<PhysicalPoint> caret_on_screen() {
  const auto front = platform::read_x11_focus();
  if (!front || front->active == 0) return std::nullopt;
  const auto caret = platform::atspi_focused_caret(platform::x11_window_owner(front->active).process);
  if (!caret) return std::nullopt;
  return PhysicalPoint{caret->x + caret->width, caret->y};
}

std::optional<PhysicalPoint> pointer_on_screen() {
  auto point = platform::x11_pointer_position();
  if (!point) return std::nullopt;
  return PhysicalPoint{point->x, point->y};
}

Result<> create_cursor_window(std::shared_ptr<const CursorWindowShell> shell) {
  destroy_cursor_window(*shell);
  // Must be read after the removal above, which raises the counter; an earlier value would stop
  // the new follower on its first check.
  const std::uint64_t g = generation.load();

  desktop::WindowSpec request;
  request.label = std::string(kLabel);
  request.url = "index.html?view=cursor";
  request.title = "Voxtane cursor status";
  request.inner_size = {kSide, kSide};
  request.min_inner_size = desktop::Size{kSide, kSide};
  // A borderless pop-up that never takes the focus from the application being typed in.
  request.visible = false;
  request.decorations = false;
  request.resizable = false;
  request.always_on_top = true;
  request.skip_taskbar = true;
  request.focusable = false;
  request.transparent = true;
  VX_RETURN_IF_ERROR(shell->build_window(request));
  VX_RETURN_IF_ERROR(shell->set_ignore_cursor_events(kLabel, true));
  // The pop-up style goes on before the window is first shown: a window manager takes over
  // every window that is mapped without it, frames it, and its frame would catch the clicks.
  VX_RETURN_IF_ERROR(shell->make_popup(kLabel));
  std::optional<PhysicalPoint> placed = current_position(*shell);
  // A refused move is forgotten, so the follower's first pass tries that position again.
  if (placed && !shell->set_position(kLabel, *placed)) placed.reset();
  VX_RETURN_IF_ERROR(shell->show(kLabel));
  VX_RETURN_IF_ERROR(shell->set_size(kLabel, {kSide, kSide}));
  // Without a task the window stays where it was placed.
  (void)task_pool().submit("cursor window follower", [shell = std::move(shell), g, placed](std::stop_token stop) {
    follow(*shell, g, placed, stop);
  });
  return {};
}

void destroy_cursor_window(const CursorWindowShell& shell) {
  // Raised before the window goes, and even when there is none, so that a follower stops moving it
  // and an older delayed close does nothing.
  generation.fetch_add(1);
  if (shell.has_window(kLabel)) (void)shell.destroy(kLabel);
}

void schedule_cursor_window_close(std::shared_ptr<const CursorWindowShell> shell) {
  // Taken now and not after the wait: a window created within the 650 ms raises the counter and is
  // left alone.
  const std::uint64_t g = generation.load();
  (void)task_pool().submit("cursor window close", [shell = std::move(shell), g](std::stop_token stop) {
    if (pause(stop, kCloseDelay) && generation.load() == g) destroy_cursor_window(*shell);
  });
}

}  // namespace vx::app
