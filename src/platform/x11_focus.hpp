#pragma once

#include <cstdint>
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
  std::uint32_t process = 0;  // _NET_WM_PID of the window or of its nearest ancestor that has one
  std::uint32_t client = 0;
};

// One reading of the active top-level window and the keyboard focus.
struct X11FocusReading {
  WindowId active = 0;       // _NET_ACTIVE_WINDOW, or without a window manager the focus's top level
  WindowId focus = 0;        // XGetInputFocus; 0 for None and PointerRoot
  bool focus_known = false;  // the focus query was answered
};

// Nothing when no X server can be reached.
std::optional<X11FocusReading> read_x11_focus();

// Whether the window still exists.
bool x11_window_exists(WindowId window);

// Whether `window` lies inside `ancestor` (a child, grandchild, …); false for the same window.
bool x11_is_descendant(WindowId window, WindowId ancestor);

// The window's owner; zeros when the window is gone.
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
