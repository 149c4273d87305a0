/*
 * Keeps a shaped, borderless tab window at the top edge of a display and slides it in when the
 * pointer dwells at that edge. Requests to show or refresh it, and the edge watcher's own reveal()
 * and conceal(), go through Core::apply(), which starts the watcher thread if needed, prepares the
 * window and launches the slide. Geometry is kept in TabState behind its own lock, the visible,
 * expanded and temporary flags in the Runtime's main state; the screen_tab section is taken before
 * both. A generation counter, raised by apply(), slides and drags, makes older slides and pending
 * reveals give up.
 */
#include "app/screen_tab.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cmath>
#include <condition_variable>
#include <utility>

#include "app/focus_target.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "common/guarded.hpp"
#include "common/task_pool.hpp"
#include "common/threads.hpp"
#include "platform/pointer_tracker.hpp"
#include "store/diagnostics.hpp"

namespace vx::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTabWidth = 600;
constexpr int kTabHeight = 104;
// Logical pixels, multiplied by the display's scale: 664 against the tab's 600 lets the trigger
// strip reach 32 beyond the tab on either side.
constexpr int kZoneWidth = 664;
// Physical pixels, used without the display's scale.
constexpr int kZoneHeight = 2;
constexpr auto kPollInterval = 16ms;
// Compared with the time since the pass that first saw the pointer in the strip, so a reveal takes
// at least two passes there.
constexpr auto kDwell = 16ms;
constexpr auto kDisplayRefresh = 500ms;
constexpr auto kStalled = 500ms;
constexpr auto kResumedAfter = 2s;
constexpr auto kRetriggerPause = 1s;
constexpr auto kTemporaryShowing = 5s;
constexpr auto kSlide = 200ms;
constexpr auto kFrame = 16ms;
constexpr auto kDragLimit = 59s;

void record_tab_event(std::string_view event, std::uint64_t ms, std::uint64_t value) {
  store::record_recognition_event(event, "screen-tab", static_cast<std::uint32_t>(::getpid()), 0, ms, value);
}

// Chooses between the two full extents of the tab: a meeting recording counts as busy even while
// dictation is idle or in error.
bool is_busy(const AppSnapshot& snapshot) {
  switch (snapshot.state) {
    case DictationState::Loading:
    case DictationState::Listening:
    case DictationState::Finishing:
    case DictationState::Cleaning:
      return true;
    case DictationState::Idle:
    case DictationState::Error:
      break;
  }
  return snapshot.meetingRecording;
}

// One run of pixels [begin, end) in a row.
struct Span {
  int begin = 0;
  int end = 0;
  bool operator==(const Span&) const = default;
};

// A rounded rectangle as the window system builds it: the right and bottom edges lie outside, and
// each corner is a quarter of an ellipse `corner` pixels across.
struct RoundRect {
  int left = 0, top = 0, right = 0, bottom = 0, corner = 0;

  // Gives the pixels of row y, or nothing outside the shape. Both far edges are dropped, so
  // callers pass right and bottom one larger than the last edge they want. With corner 16 the
  // radius is 8: the top row's centre lies 7.5 above the corner's centre, so the inset is round(8
  // - sqrt(64 - 56.25)) = 5 pixels on both sides.
  std::optional<Span> row(int y) const {
    const int last_right = right - 1;
    const int last_bottom = bottom - 1;
    if (y < top || y >= last_bottom) return std::nullopt;
    const double r = corner / 2.0;
    const double centre = y + 0.5;
    double dy = 0;
    if (centre < top + r) dy = top + r - centre;
    if (centre > last_bottom - r) dy = centre - (last_bottom - r);
    const int inset = dy > 0 ? round_pixels(r - std::sqrt(std::max(0.0, r * r - dy * dy))) : 0;
    if (left + inset >= last_right - inset) return std::nullopt;
    return Span{left + inset, last_right - inset};
  }
};

// What the edge watcher carries from one pass to the next. It is a local of the watcher's thread
// and therefore needs no lock.
struct WatcherMemory {
  std::vector<TabDisplay> displays;
  Clock::time_point last_pass{};
  Clock::time_point last_refresh{};
  bool first = true;
  // Set while placement keeps failing, so that only the change to failure and the change back are
  // recorded, not each refresh in between.
  bool placement_failed = false;
  std::optional<TabRect> last_zone;
  bool previously_revealed = false;
  // Holds back a new reveal after the tab was hidden with the pointer still in the strip; leaving
  // the strip clears it.
  bool suppressed = false;
  std::optional<Clock::time_point> dwell_since;
  std::optional<Clock::time_point> pause_until;
};

}  // namespace

// Halves round away from zero: 2.5 becomes 3 and -2.5 becomes -3.
int round_pixels(double value) { return static_cast<int>(std::lround(value)); }

// The last argument 0 keeps a value the user has already set. It has to run before WebKit reads
// the variable.
void prepare_screen_tab_rendering() { ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0); }

TrackedPointer tracked_pointer_on_screen() {
  // The edge watcher's 16 ms passes read the last known position; only pointer input (or a warp,
  // noticed within the display refresh interval) costs a round trip to the server.
  auto tracker = std::make_shared<platform::PointerTracker>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kDisplayRefresh));
  // The three functions share one tracker, which lives until the last of them is destroyed. It
  // must be the same one, since wake() has to end the wait that wait_for_input() began.
  TrackedPointer tracked;
  tracked.position = [tracker]() -> std::optional<PhysicalPoint> {
    auto point = tracker->position();
    if (!point) return std::nullopt;
    return PhysicalPoint{point->x, point->y};
  };
  tracked.wait_for_input = [tracker](Clock::time_point until, std::stop_token stop) {
    return tracker->wait_for_input(until, std::move(stop));
  };
  tracked.wake = [tracker] { tracker->wake(); };
  return tracked;
}

// Turns position and size into edges. The right and bottom edges are exclusive, which is how
// choose_display() tests a point, so neighbouring displays don't both claim their common border.
TabDisplay tab_display(const desktop::DisplayInfo& d) {
  const CursorDisplay p = physical_display(d);
  return TabDisplay{d.name, p.bounds.x, p.bounds.y, p.bounds.x + p.bounds.width, p.bounds.y + p.bounds.height,
                    d.scale, d.primary};
}

// A name takes precedence: when it is given but no longer listed, the point is not consulted and
// the primary display is taken, then the first. The result points into `displays`, which must
// outlive it; null means the list is empty.
const TabDisplay* choose_display(const std::optional<std::string>& name, std::optional<PhysicalPoint> point,
                                 const std::vector<TabDisplay>& displays) {
  if (name) {
    for (const TabDisplay& d : displays)
      if (d.name == name) return &d;
  } else if (point) {
    for (const TabDisplay& d : displays)
      if (point->x >= d.left && point->x < d.right && point->y >= d.top && point->y < d.bottom) return &d;
  }
  for (const TabDisplay& d : displays)
    if (d.primary) return &d;
  return displays.empty() ? nullptr : &displays.front();
}

std::optional<TabRect> edge_trigger_zone(const std::optional<std::string>& name, std::optional<PhysicalPoint> point,
                                         const std::vector<TabDisplay>& displays) {
  const TabDisplay* d = choose_display(name, point, displays);
  if (d == nullptr) return std::nullopt;
  // Centres the strip and cuts it to the display. On a display from 0 to 1920 at scale 1 it runs
  // from 628 to 1292; on one narrower than the strip it covers the full width.
  const int w = round_pixels(kZoneWidth * d->scale);
  const int left = std::max(d->left + (d->right - d->left - w) / 2, d->left);
  const int right = std::min(d->right, left + w);
  return TabRect{left, d->top, right - left, kZoneHeight};
}

// Builds the visible region in window pixels as rectangles one or more rows high. The window keeps
// its full size; a smaller extent merely uncovers less of its lower part. An extent of zero or
// less gives an empty list.
std::vector<TabRect> screen_tab_shape(double extent, double full_extent, double scale) {
  std::vector<TabRect> rects;
  if (extent <= 0) return rects;
  const double d = scale;
  const double e = full_extent;
  const int corner = round_pixels(16 * d);
  // At scale 1 the handle covers columns 275 to 324, centred in the 600 wide window, and the
  // lowest 34 rows of the full extent. The added 1 makes up for the edge that row() drops.
  const RoundRect handle{round_pixels(275 * d), round_pixels((e - 34) * d), round_pixels(325 * d) + 1,
                         round_pixels(e * d) + 1, corner};
  // Beyond the collapsed extent the panel shows above the handle.
  const bool has_body = extent > kCollapsedExtent;
  // Starting 8 above the window puts the rounded upper corners, whose radius is also 8, outside
  // it, so the panel meets the screen edge with a straight side.
  const RoundRect body{0, round_pixels(-8 * d), round_pixels(kTabWidth * d) + 1,
                       round_pixels((e - kCollapsedExtent) * d) + 1, corner};
  // Keeps the bottom `extent` of the full extent. Were the full extent 100 and the extent 40 at
  // scale 1, rows 60 to 99 would remain.
  const int clip_top = round_pixels(d * (e - extent));
  const int clip_bottom = round_pixels(d * e);
  const int clip_right = round_pixels(kTabWidth * d);

  // Row by row: the union of handle and body, cut to the clip; equal neighbouring rows merge.
  std::vector<Span> previous;
  std::vector<std::size_t> open;  // index in rects of each span of the previous row
  for (int y = std::max(clip_top, 0); y < clip_bottom; ++y) {
    std::vector<Span> spans;
    for (const auto& part : {handle.row(y), has_body ? body.row(y) : std::nullopt}) {
      if (!part) continue;
      Span s{std::max(part->begin, 0), std::min(part->end, clip_right)};
      if (s.begin >= s.end) continue;
      bool merged = false;
      for (Span& other : spans) {
        // Spans that merely touch are joined as well. With two parts at most in a row, one pass
        // over the list is enough.
        if (s.begin <= other.end && other.begin <= s.end) {
          other = {std::min(other.begin, s.begin), std::max(other.end, s.end)};
          merged = true;
        }
      }
      if (!merged) spans.push_back(s);
    }
    std::ranges::sort(spans, {}, &Span::begin);
    // A row with the same spans as the one above makes those rectangles taller by one. `open`
    // still names them, because it changes only when a new set of rectangles is begun.
    if (spans == previous && !spans.empty()) {
      for (std::size_t i : open) rects[i].height += 1;
      continue;
    }
    open.clear();
    for (const Span& s : spans) {
      open.push_back(rects.size());
      rects.push_back(TabRect{s.begin, y, s.end - s.begin, 1});
    }
    previous = std::move(spans);
  }
  return rects;
}

struct ScreenTab::Core : std::enable_shared_from_this<ScreenTab::Core> {
  std::shared_ptr<const ScreenTabShell> shell;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<EventBus> events;
  Guarded<TabState> tab{std::string(kTabStatePoisoned)};
  // Raised by whatever supersedes a running slide. A slide or a pending reveal remembers the value
  // it started from and stops once the two differ.
  std::atomic<std::uint64_t> generation{0};
  // While set, place() and shape() return success without touching the window, so neither the
  // watcher nor a slide pulls it away from the pointer.
  std::atomic<bool> dragging{false};
  std::atomic<bool> watcher_started{false};

  // Guards the watcher handle, the animation count and the closing flag below.
  std::mutex threads_mutex;
  std::condition_variable threads_changed;
  std::jthread watcher;
  int animations = 0;
  bool closing = false;

  Result<> hide_window();
  Result<> place(const std::vector<TabDisplay>& displays);
  Result<> shape(double extent);
  void start_animation(double target);
  Result<> apply(bool visible, bool expanded, bool focus, bool busy, bool temporary);
  bool focused();
  void run_edge_watcher(std::stop_token stop);
  // One pass; true when the next may wait for pointer input (or the display refresh).
  bool watch_pass(WatcherMemory& memory);
  void reveal(std::uint64_t generation_seen);
  void conceal();
  Result<> set_tab_flags(bool visible, std::optional<bool> expanded, bool temporary);

  // A resting watcher looks again after every change to the tab, so it never misses one.
  void wake_watcher() const {
    if (shell->wake_pointer_wait) shell->wake_pointer_wait();
  }
  struct WakeWatcherAfter {
    const Core& core;
    ~WakeWatcherAfter() { core.wake_watcher(); }
  };
};

bool ScreenTab::Core::focused() {
  if (!shell->has_window(kScreenTabLabel)) return false;
  return shell->is_focused(kScreenTabLabel).value_or(false);
}

// Shows `extent` of the tab: cuts the window to that region, then moves it up by the hidden
// remainder so the visible part begins at the display's top edge. Until a placement is known it
// works at scale 1 and leaves the position alone. The tab's lock is released before the shell is
// called.
Result<> ScreenTab::Core::shape(double extent) {
  if (dragging.load()) return {};
  std::optional<TabPlacement> placement;
  double e = kIdleFullExtent;
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    placement = state->placement;
    e = state->full_extent;
  }
  const double d = placement ? placement->scale : 1.0;
  VX_RETURN_IF_ERROR(shell->set_shape(kScreenTabLabel, screen_tab_shape(extent, e, d), d));
  // The visible part starts at the display's top edge.
  if (placement) {
    const double shown = std::max(extent, 0.0);
    VX_RETURN_IF_ERROR(shell->set_position(
        kScreenTabLabel, PhysicalPoint{placement->x, placement->y - round_pixels(d * (e - shown))}, d));
  }
  return {};
}

// Puts the window on its display, centred at the top: 660 from the left for a 1920 wide display at
// scale 1. Once placed, the display's name is remembered and the tab stays there while that
// display is listed; without a name the pointer chooses.
Result<> ScreenTab::Core::place(const std::vector<TabDisplay>& displays) {
  if (dragging.load()) return {};
  // Asserted again on each call, even when the placement turns out unchanged.
  VX_RETURN_IF_ERROR(shell->set_always_on_top(kScreenTabLabel, true));
  const std::optional<PhysicalPoint> pointer = shell->pointer_position();
  TabState now;
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    now = *state;
  }
  const TabDisplay* d = choose_display(now.display_name, pointer, displays);
  if (d == nullptr) return fail(std::string(kNoTabDisplay));
  const int width = round_pixels(kTabWidth * d->scale);
  const int height = round_pixels(kTabHeight * d->scale);
  const TabPlacement wanted{d->left + (d->right - d->left - width) / 2, d->top, static_cast<std::uint32_t>(width),
                            static_cast<std::uint32_t>(height), d->scale};
  // The watcher calls this at every display refresh, so an unchanged placement must cost no move
  // or resize.
  if (now.placement == wanted) return {};
  VX_RETURN_IF_ERROR(shell->set_position(
      kScreenTabLabel,
      PhysicalPoint{wanted.x, wanted.y - round_pixels((now.full_extent - now.current_extent) * d->scale)}, d->scale));
  VX_RETURN_IF_ERROR(shell->set_size(kScreenTabLabel, width, height, d->scale));
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    state->placement = wanted;
    state->display_name = d->name;
  }
  // A tab not yet revealed is shaped to nothing. On failure the placement is forgotten, so that
  // the next call doesn't take it for unchanged and tries again.
  if (auto shaped = shape(now.revealed ? now.current_extent : 0); !shaped) {
    if (auto state = tab.lock()) (*state)->placement.reset();
    return shaped;
  }
  return {};
}

// Moves the extent from its current value to `target` on a pool task and posts the window work to
// the shell. Raising the generation first ends any slide still running, and this one starts where
// that one had got to.
void ScreenTab::Core::start_animation(double target) {
  const std::uint64_t g = generation.fetch_add(1) + 1;
  double start = kCollapsedExtent;
  if (auto state = tab.lock()) start = (*state)->current_extent;
  const bool animate = shell->animations_enabled && shell->animations_enabled();
  {
    std::lock_guard lock(threads_mutex);
    if (closing) return;
    ++animations;
  }
  // Counts the slide as running for as long as its task holds it.
  struct Running {
    std::shared_ptr<Core> core;
    ~Running() {
      std::lock_guard lock(core->threads_mutex);
      --core->animations;
      core->threads_changed.notify_all();
    }
  };
  auto running = std::make_shared<Running>(Running{shared_from_this()});
  // A refused task drops `running` at once: the tab then stays at its current extent.
  (void)task_pool().submit("screen tab slide", [running, g, start, target, animate](std::stop_token stop) {
    const std::shared_ptr<Core>& self = running->core;
    const auto began = Clock::now();
    try {
      while (self->generation.load() == g) {
        const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();
        // Without animation p is 1 at once, so the slide is a single step to the target.
        const double p = animate ? std::min(elapsed / std::chrono::duration<double>(kSlide).count(), 1.0) : 1.0;
        // Fast at first, then slowing: after 100 ms of the 200, p is 0.5 and 1 - 0.5^3 = 87.5 % of
        // the way is done.
        const double extent = start + (target - start) * (1 - std::pow(1 - p, 3));
        // The step may run after the tab was hidden or another change began, so it checks both
        // again under the lock. That lock has to be released before shape(), which takes it
        // itself.
        const bool posted = self->shell->post([self, g, extent] {
          {
            auto state = self->tab.lock();
            if (!state || !(*state)->revealed || self->generation.load() != g) return;
            (*state)->current_extent = extent;
          }
          (void)self->shape(extent);
        });
        if (!posted || p >= 1 || !pause(stop, kFrame)) break;
      }
    } catch (...) {
      // A slide that fails leaves the tab at the last extent it reached.
    }
  });
}

// Clears the revealed mark first, so slide steps already posted do nothing when they run. shown_at
// goes too, which lets the next temporary showing start its own five seconds. A missing window
// counts as hidden.
Result<> ScreenTab::Core::hide_window() {
  if (auto state = tab.lock()) {
    (*state)->revealed = false;
    (*state)->current_extent = 0;
    (*state)->shown_at.reset();
  }
  if (!shell->has_window(kScreenTabLabel)) return {};
  VX_RETURN_IF_ERROR(shell->set_ignore_cursor_events(kScreenTabLabel, true));
  VX_RETURN_IF_ERROR(shell->hide(kScreenTabLabel));
  VX_RETURN_IF_ERROR(shell->set_focusable(kScreenTabLabel, false));
  return shape(0);
}

// Brings the window into the requested state. The Runtime's flags are not touched; callers that
// want them changed do so afterwards. show_screen_tab(), refresh_overlay_window(), reveal() and
// conceal() hold the screen_tab section around it.
Result<> ScreenTab::Core::apply(bool visible, bool expanded, bool focus, bool busy, bool temporary) {
  // Wakes the watcher on every way out, errors included, since the window may have changed before
  // the failure.
  const WakeWatcherAfter wake{*this};
  // The exchange lets one caller start the thread. If that fails the flag is taken back, so a
  // later call can try again.
  if (!watcher_started.exchange(true)) {
    auto started = start_named_thread(thread_names::kScreenTabEdge,
                                      [this](std::stop_token stop) { run_edge_watcher(std::move(stop)); });
    if (!started) {
      watcher_started = false;
      return fail(started.error());
    }
    std::lock_guard lock(threads_mutex);
    watcher = std::move(*started);
  }
  // Stops a slide in progress before its extents are changed below; the new slide raises the
  // counter once more.
  generation.fetch_add(1);
  if (!visible) return hide_window();

  if (!shell->has_window(kScreenTabLabel)) {
    desktop::WindowSpec request;
    request.label = std::string(kScreenTabLabel);
    request.url = "overlay.html?view=overlay";
    request.title = "Voxtane screen tab";
    request.inner_size = {kTabWidth, kTabHeight};
    request.min_inner_size = desktop::Size{kTabWidth, kTabHeight};
    // A borderless pop-up without a taskbar entry; only the shaped part ever shows.
    request.visible = false;
    request.decorations = false;
    request.always_on_top = true;
    request.skip_taskbar = true;
    request.focusable = focus;
    VX_RETURN_IF_ERROR(shell->build_window(request));
    // A new window has no position or shape yet, so the remembered placement and extents of an
    // earlier one must go.
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    *state = TabState{};
  }
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    const double full = busy ? kBusyFullExtent : kIdleFullExtent;
    if (full != state->full_extent) {
      // Keeps the extent within the new full extent, as the slide below starts from it.
      state->current_extent = std::min(state->current_extent, full);
      state->full_extent = full;
    }
  }
  VX_RETURN_IF_ERROR(shell->set_focusable(kScreenTabLabel, focus));
  VX_RETURN_IF_ERROR(place(shell->displays()));
  double current = 0;
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    current = state->current_extent;
  }
  // Needed even after place(), which returns early when the placement is unchanged although the
  // full extent may have changed just above.
  VX_RETURN_IF_ERROR(shape(current));
  VX_RETURN_IF_ERROR(shell->set_ignore_cursor_events(kScreenTabLabel, false));
  VX_RETURN_IF_ERROR(shell->show(kScreenTabLabel));
  {
    VX_ASSIGN_OR_RETURN(auto state, tab.lock());
    // Has to precede start_animation(), whose steps do nothing while the tab is not marked
    // revealed.
    state->revealed = true;
    if (temporary) {
      // A temporary showing keeps its first start time, so refreshing the window in the meantime
      // doesn't prolong it.
      if (!state->shown_at) state->shown_at = Clock::now();
    } else {
      state->shown_at.reset();
    }
  }
  if (focus) VX_RETURN_IF_ERROR(shell->focus(kScreenTabLabel));
  start_animation(expanded ? (busy ? kBusyFullExtent : kIdleFullExtent) : kCollapsedExtent);
  return {};
}

// Without a value for `expanded` the stored one stays. The main state is released before the new
// state is published.
Result<> ScreenTab::Core::set_tab_flags(bool visible, std::optional<bool> expanded, bool temporary) {
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    main->tabVisible = visible;
    if (expanded) main->tabExpanded = *expanded;
    main->tabTemporary = temporary;
  }
  publish_app_state(*runtime, *events);
  return {};
}

// Shows the tab for a pointer at the edge, expanded, temporary and without taking the focus.
// `generation_seen` is the counter from the watcher's pass: if the tab has changed since, the
// reveal is dropped. A dropped reveal is not recorded; a failed one is.
void ScreenTab::Core::reveal(std::uint64_t generation_seen) {
  auto attempt = [&]() -> Result<bool> {
    VX_ASSIGN_OR_RETURN(auto section, lock_runtime(runtime->screen_tab));
    (void)section;
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    if (snapshot.tabVisible) return false;
    const std::vector<TabDisplay> displays = shell->displays();
    const std::optional<PhysicalPoint> pointer = shell->pointer_position();
    TabState now;
    {
      VX_ASSIGN_OR_RETURN(auto state, tab.lock());
      now = *state;
    }
    const auto zone = edge_trigger_zone(now.display_name, pointer, displays);
    // Everything the watcher saw is checked again, because waiting for the section may have taken
    // long enough for the pointer to leave or the tab to be shown.
    if (now.revealed || generation.load() != generation_seen || !pointer || !zone || !zone->contains(*pointer)) {
      return false;
    }
    VX_RETURN_IF_ERROR(apply(true, true, false, is_busy(snapshot), true));
    VX_RETURN_IF_ERROR(set_tab_flags(true, true, true));
    return true;
  };
  try {
    auto revealed = attempt();
    if (!revealed) {
      record_tab_event("tab-edge-reveal-failed", 0, generation_seen);
    } else if (*revealed) {
      record_tab_event("tab-edge-revealed", 0, generation_seen);
    }
  } catch (...) {
    record_tab_event("tab-edge-reveal-failed", 0, generation_seen);
  }
}

// Ends a temporary showing once its five seconds are over and neither the pointer nor the focus is
// on the tab. The time is not restarted by hovering: if the pointer leaves after eight seconds,
// the next pass may hide the tab.
void ScreenTab::Core::conceal() {
  auto still_due = [this](Clock::time_point now) {
    auto state = tab.lock();
    if (!state || !(*state)->revealed || !(*state)->shown_at || now - *(*state)->shown_at < kTemporaryShowing) {
      return false;
    }
    if (auto pointer = shell->pointer_position(); pointer && (*state)->placement) {
      const TabPlacement& p = *(*state)->placement;
      // The test area is the tab's full width by its current extent, and so includes the
      // transparent parts beside the handle.
      const TabRect visible{p.x, p.y, static_cast<int>(p.width), round_pixels((*state)->current_extent * p.scale)};
      if (visible.contains(*pointer)) return false;
    }
    return true;
  };
  // Checked here without the section, so that ordinary passes needn't wait for it, and again below
  // once it is held.
  if (!still_due(Clock::now()) || focused()) return;
  auto section = lock_runtime(runtime->screen_tab);
  if (!section) return;
  auto snapshot = build_app_snapshot(*runtime);
  if (!snapshot || !snapshot->tabTemporary || dragging.load()) return;
  if (!still_due(Clock::now()) || focused()) return;
  // If hiding fails the flags stay as they were, and a later pass tries again.
  if (!apply(false, false, false, false, false)) return;
  if (auto main = lock_runtime(runtime->main)) {
    (*main)->tabVisible = false;
    (*main)->tabTemporary = false;
  }
  publish_app_state(*runtime, *events);
  record_tab_event("tab-edge-concealed", 0, 0);
}

bool ScreenTab::Core::watch_pass(WatcherMemory& memory) {
  const auto now = Clock::now();
  bool stalled = false;
  if (!memory.first) {
    const auto gap = now - memory.last_pass;
    // A gap of over 2 s is only recorded; one of over 500 ms also clears the retrigger pause
    // further down.
    if (gap > kResumedAfter) {
      record_tab_event("tab-edge-poll-resumed",
                       static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()),
                       0);
    }
    stalled = gap > kStalled;
  }
  memory.last_pass = now;

  if (memory.first || now - memory.last_refresh >= kDisplayRefresh) {
    memory.last_refresh = now;
    std::vector<TabDisplay> listed = shell->displays();
    if (listed != memory.displays) {
      record_tab_event("tab-displays-refreshed", 0, listed.size());
      memory.displays = std::move(listed);
    }
    // The section is held just for this lambda: reveal() and conceal() take it themselves later in
    // the same pass.
    Result<> placed = [&]() -> Result<> {
      VX_ASSIGN_OR_RETURN(auto section, lock_runtime(runtime->screen_tab));
      (void)section;
      if (!shell->has_window(kScreenTabLabel)) return {};
      return place(memory.displays);
    }();
    if (!placed && !memory.placement_failed) {
      memory.placement_failed = true;
      record_tab_event("tab-placement-failed", 0, memory.displays.size());
    } else if (placed && memory.placement_failed) {
      memory.placement_failed = false;
      record_tab_event("tab-placement-recovered", 0, memory.displays.size());
    }
  }
  memory.first = false;

  const std::optional<PhysicalPoint> pointer = shell->pointer_position();
  TabState state;
  {
    auto locked = tab.lock();
    if (!locked) return false;
    state = **locked;
  }
  const std::uint64_t seen = generation.load();
  const auto zone = edge_trigger_zone(state.display_name, pointer, memory.displays);
  const bool in_zone = pointer && zone && zone->contains(*pointer);
  // The pause belongs to one strip. When the strip moves, or the watcher was held up, the pointer
  // may trigger again at once.
  if (zone != memory.last_zone || stalled) memory.pause_until.reset();
  memory.last_zone = zone;

  // Just hidden under the pointer: no new showing until the pointer has left the strip.
  if (in_zone && memory.previously_revealed && !state.revealed) memory.suppressed = true;
  memory.previously_revealed = state.revealed;
  if (!in_zone) {
    memory.dwell_since.reset();
    memory.pause_until.reset();
    memory.suppressed = false;
  } else if (!state.revealed && !memory.suppressed && !(memory.pause_until && now < *memory.pause_until)) {
    if (!memory.dwell_since) memory.dwell_since = now;
    if (now - *memory.dwell_since >= kDwell) {
      memory.dwell_since.reset();
      // Matters when the reveal was dropped or failed: with the pointer still in the strip, the
      // next attempt comes after 1 s plus a fresh dwell, not every 16 ms.
      memory.pause_until = now + kRetriggerPause;
      record_tab_event("tab-edge-trigger", static_cast<std::uint64_t>(kDwell.count()), seen);
      reveal(seen);
    }
  }
  // Uses the state read before reveal(), so a tab revealed in this pass is first considered for
  // hiding in the next.
  if (state.revealed && state.shown_at) {
    conceal();
    return false;
  }
  // Away from the edge with no temporary showing to end, only pointer input, a change to the tab
  // (which wakes the wait) or the display refresh can give a pass anything to do.
  return pointer && !in_zone && !dragging.load();
}

void ScreenTab::Core::run_edge_watcher(std::stop_token stop) {
  record_tab_event("tab-edge-watcher-started", 0, static_cast<std::uint64_t>(kPollInterval.count()));
  WatcherMemory memory;
  // Passes are 16 ms apart while the pointer moves or is at the edge, or the tab shows for the
  // moment. Otherwise the watcher rests until pointer input or a change to the tab, and at the
  // latest until the display refresh is due, which keeps every pass within the stall limit; a rest
  // that lasted to then is followed by its pass at once. A plain sleep is the cheapest of the short
  // waits; a stop is seen within one.
  bool rested = false;
  while (!stop.stop_requested()) {
    if (!rested) std::this_thread::sleep_for(kPollInterval);
    if (stop.stop_requested()) break;
    bool may_rest = false;
    try {
      may_rest = watch_pass(memory);
    } catch (...) {
      // The watcher never stops on errors; the next pass tries again.
    }
    rested = false;
    if (may_rest && shell->wait_for_pointer_input) {
      const std::optional<bool> woken = shell->wait_for_pointer_input(memory.last_refresh + kDisplayRefresh, stop);
      // False means the wait ran to its deadline, and the refresh pass follows without a sleep.
      // After input, or when the wait gives no answer, the usual 16 ms come first, which limits
      // the rate of passes while the pointer moves.
      rested = woken == false;
    }
  }
}

ScreenTab::ScreenTab(std::shared_ptr<const ScreenTabShell> shell, std::shared_ptr<Runtime> runtime,
                     std::shared_ptr<EventBus> events)
    : core_(std::make_shared<Core>()) {
  core_->shell = std::move(shell);
  core_->runtime = std::move(runtime);
  core_->events = std::move(events);
}

ScreenTab::~ScreenTab() {
  core_->generation.fetch_add(1);
  std::jthread watcher;
  {
    std::unique_lock lock(core_->threads_mutex);
    core_->closing = true;
    // Moved out so that the join happens without the mutex: a last reveal on the watcher's thread
    // takes it in start_animation(), and joining while holding it would never end.
    watcher = std::move(core_->watcher);
  }
  watcher = {};  // joins
  std::unique_lock lock(core_->threads_mutex);
  core_->threads_changed.wait_for(lock, 2s, [&] { return core_->animations == 0; });
}

bool ScreenTab::screen_tab_focused() { return core_->focused(); }

// Passes straight to apply(): unlike the two calls below it takes no screen_tab section and reads
// no flags.
Result<> ScreenTab::apply_screen_tab_window(bool visible, bool expanded, bool focus, bool busy, bool temporary) {
  return core_->apply(visible, expanded, focus, busy, temporary);
}

// Shows, hides, expands or collapses the tab and returns the resulting snapshot. The section is
// held throughout, so the watcher cannot reveal or conceal in between.
Result<AppSnapshot> ScreenTab::show_screen_tab(bool visible, std::optional<bool> expanded, bool focus, bool pinned) {
  Runtime& runtime = *core_->runtime;
  VX_ASSIGN_OR_RETURN(auto section, lock_runtime(runtime.screen_tab));
  (void)section;
  const bool focused = core_->focused();
  // The focus is returned when a focused tab is hidden or explicitly collapsed. This comes before
  // apply(), while the tab still has it.
  const bool give_back = focused && (!visible || expanded == false);
  if (focus && !focused) {
    // Taken before the tab can take the focus, so that it can be given back.
    VX_ASSIGN_OR_RETURN(auto slot, lock_runtime(runtime.screen_tab_focus));
    *slot = capture_focus_target();
  }
  bool current_expanded = false;
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
    current_expanded = main->tabExpanded;
  }
  // A hidden tab is always stored as collapsed, so showing it again without a value for `expanded`
  // brings up the handle alone.
  const bool final_expanded = visible && expanded.value_or(current_expanded);
  if (give_back) {
    std::optional<FocusTarget> target;
    if (auto slot = lock_runtime(runtime.screen_tab_focus)) target = **slot;
    if (target) (void)restore_focus_target(*target);
  }
  VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(runtime));
  // Never starts a temporary showing, but continues one begun at the edge unless the caller pins
  // the tab.
  const bool temporary = visible && !pinned && snapshot.tabTemporary;
  VX_RETURN_IF_ERROR(core_->apply(visible, final_expanded, focus, is_busy(snapshot), temporary));
  VX_RETURN_IF_ERROR(core_->set_tab_flags(visible, final_expanded, temporary));
  return build_app_snapshot(runtime);
}

// Applies the stored flags again, for instance to change the full extent after the busy state
// changed. Focus is asked for only if the expanded tab already has it, so a refresh doesn't take
// it from another window.
Result<> ScreenTab::refresh_overlay_window() {
  Runtime& runtime = *core_->runtime;
  VX_ASSIGN_OR_RETURN(auto section, lock_runtime(runtime.screen_tab));
  (void)section;
  VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(runtime));
  return core_->apply(snapshot.tabVisible, snapshot.tabExpanded, snapshot.tabExpanded && core_->focused(),
                      is_busy(snapshot), snapshot.tabTemporary);
}

// Follows the pointer until the button is released, the tab is hidden or 59 s have passed, then
// docks at the top of the display under the pointer. It blocks its caller meanwhile. A second call
// during a drag returns success at once.
Result<> ScreenTab::drag_screen_tab(std::string_view calling_window) {
  if (calling_window != kScreenTabLabel) return fail(std::string(kDragWithLogo));
  Core& core = *core_;
  if (core.dragging.exchange(true)) return {};
  core.generation.fetch_add(1);
  core.wake_watcher();
  // Declared before the flag's guard and so destroyed after it: the watcher is woken when
  // `dragging` is already false.
  const Core::WakeWatcherAfter wake{core};
  struct DragFlag {
    std::atomic<bool>& flag;
    ~DragFlag() { flag = false; }
  } clear_flag{core.dragging};

  double scale = 1.0;
  if (auto state = core.tab.lock(); state && (*state)->placement) scale = (*state)->placement->scale;
  const std::optional<PhysicalPoint> grabbed = core.shell->pointer_position();
  auto origin = core.shell->outer_position(kScreenTabLabel, scale);
  const auto began = Clock::now();
  while (grabbed && origin) {
    if (!core.shell->left_button_down() || Clock::now() - began > kDragLimit) break;
    if (auto state = core.tab.lock(); !state || !(*state)->revealed) break;
    // The position is computed from the grab point, not from the last step, so a missed reading
    // causes no drift: a pointer 30 pixels right of the grab puts the window 30 right of its
    // origin.
    if (auto pointer = core.shell->pointer_position()) {
      (void)core.shell->set_position(
          kScreenTabLabel, PhysicalPoint{origin->x + pointer->x - grabbed->x, origin->y + pointer->y - grabbed->y},
          scale);
    }
    std::this_thread::sleep_for(kFrame);
  }
  {
    VX_ASSIGN_OR_RETURN(auto state, core.tab.lock());
    // Without a name place() goes by the pointer, and without a placement it cannot take the
    // dragged window for one already in position.
    state->display_name.reset();
    state->placement.reset();
  }
  // Cleared here and not left to the guard, because place() does nothing while it is set.
  core.dragging = false;
  // Now the display under the pointer, with the tab centred at its top edge.
  return core.place(core.shell->displays());
}

Result<TabState> ScreenTab::state() const {
  VX_ASSIGN_OR_RETURN(auto state, core_->tab.lock());
  return *state;
}

}  // namespace vx::app
