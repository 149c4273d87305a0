#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

// The active window, the input focus and the windows' owners on the X server of the session.
namespace vx::platform {

// An X window id; 0 is no window.
using WindowId = std::uint64_t;

// Who a window belongs to. X11 has no thread per window: the nearest thing to the thread that
// owns a window's message queue is the X client (connection) that created it, so `client` is the
// window's resource-id base (its id without the server's per-client id bits) and stands wherever
// a window's thread id is asked for. Both are 0 when unknown.
struct WindowOwner {
  // The process of the X client, as the server knows it from the local connection (X-Resource);
  // else the _NET_WM_PID of the window or of its nearest ancestor that has one.
  std::uint32_t process = 0;
  std::uint32_t client = 0;
  bool exists = false;  // the window was there when asked
};

// Which window and control had the keyboard focus at a moment worth keeping (recorded before any
// window of this application can take the focus). A window's "thread" is the X client that
// created it (see WindowOwner).
struct FocusTarget {
  WindowId window = 0;  // the active top-level window
  WindowId focus = 0;   // the window with the keyboard focus in it (never 0 when recorded)
  std::uint32_t window_process = 0;
  std::uint32_t window_thread = 0;
  std::uint32_t focus_process = 0;
  std::uint32_t focus_thread = 0;

  bool operator==(const FocusTarget&) const = default;
};

// One reading of the active top-level window and the keyboard focus.
struct X11FocusReading {
  WindowId active = 0;       // _NET_ACTIVE_WINDOW, or without a window manager the focus's top level
  WindowId focus = 0;        // XGetInputFocus; 0 for None and PointerRoot
  bool focus_known = false;  // the focus query was answered
};

// Nothing when no X server can be reached.
std::optional<X11FocusReading> read_x11_focus();

// What a user means by "the focused control" inside a top-level window. Toolkits place the X
// focus differently: GTK hands it from the top level to a focus proxy of its own (an input-only
// 1x1 child) in answer to WM_TAKE_FOCUS; xterm and Tk keep it on the top level and move between
// their widgets inside the process. So the focus on the top level itself or on a focus proxy of
// the top level's own client (an input-only window or one of at most 1x1 pixels) is the top level;
// any other window inside it that holds the focus (a field with a window of its own, another
// client's embedded window) is a control of its own; a focus outside the top level is none (0).
WindowId x11_focused_control(WindowId focus, WindowId top_level);

// Whether a reading catches a focus change halfway: the active top level takes the focus but does
// not hold it yet, the active-window property has not yet followed a focus that moved into another
// managed window, or a top level that hands its focus to a focus proxy (WM_TAKE_FOCUS) still holds
// it itself.
bool x11_focus_settling(const X11FocusReading& reading);

// Reads the focus until `done` holds for a reading, woken by the server's focus and active-window
// events and at the latest every `pass`; gives the last reading once `done` holds or `within` has
// passed. Nothing when no X server can be reached.
std::optional<X11FocusReading> wait_for_x11_focus(const std::function<bool(const X11FocusReading&)>& done,
                                                  std::chrono::milliseconds within, std::chrono::milliseconds pass);

// Whether `window` lies inside `ancestor` (a child, grandchild, …); false for the same window.
bool x11_is_descendant(WindowId window, WindowId ancestor);

// The window's owner; zeros (and `exists` false) when the window is gone.
WindowOwner x11_window_owner(WindowId window);

// Asks the window manager to activate the window (without one: raises and focuses it); true when
// the request was sent and accepted by the server.
bool x11_activate_window(WindowId window);

// Takes a window that is not shown yet out of the window manager's hands (override-redirect):
// it gets no frame and never the focus, sits exactly where it is put, above managed windows,
// and its input shape alone decides where clicks go. True when the server accepted it.
bool x11_set_override_redirect(WindowId window);

struct ScreenPoint {
  int x = 0;
  int y = 0;
};

// The mouse pointer on the root window.
std::optional<ScreenPoint> x11_pointer_position();

}  // namespace vx::platform
