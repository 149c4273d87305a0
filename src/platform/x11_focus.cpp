#include "platform/x11_focus.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

#include "platform/x11_connection.hpp"

// Last, for the connection's resource mask: it defines macros that clash with the library's.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace vx::platform {
namespace {

struct XFreeDeleter {
  void operator()(void* data) const noexcept {
    if (data != nullptr) XFree(data);
  }
};
using XData = std::unique_ptr<unsigned char, XFreeDeleter>;

// One 32-bit property item (a window or a cardinal); nothing when the property is absent.
std::optional<unsigned long> read_cardinal_property(Display* display, Window window, const char* name, Atom type) {
  Atom property = XInternAtom(display, name, False);
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0;
  unsigned long remaining = 0;
  unsigned char* raw = nullptr;
  X11ErrorTrap trap(display);
  const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format,
                                        &items, &remaining, &raw);
  XData data(raw);
  if (!trap.ok() || status != Success || actual_type != type || actual_format != 32 || items < 1) return std::nullopt;
  // Xlib hands 32-bit items out as longs.
  return *reinterpret_cast<unsigned long*>(data.get());
}

// The parent of a window; nothing when it is gone or is the root.
std::optional<Window> parent_of(Display* display, Window window) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  X11ErrorTrap trap(display);
  const Status status = XQueryTree(display, window, &root, &parent, &children, &count);
  XData owned(reinterpret_cast<unsigned char*>(children));
  if (!trap.ok() || status == 0 || parent == None || window == root) return std::nullopt;
  return parent;
}

bool exists(Display* display, Window window) {
  if (window == None) return false;
  XWindowAttributes attributes;
  X11ErrorTrap trap(display);
  const Status status = XGetWindowAttributes(display, window, &attributes);
  return trap.ok() && status != 0;
}

// Without a window manager the top level of a window is the root's child that holds it.
Window top_level_of(Display* display, Window window) {
  const Window root = DefaultRootWindow(display);
  Window current = window;
  while (true) {
    auto parent = parent_of(display, current);
    if (!parent) return None;
    if (*parent == root) return current;
    current = *parent;
  }
}

}  // namespace

std::optional<X11FocusReading> read_x11_focus() {
  return query_x11([](Display* display) {
    X11FocusReading reading;
    Window focus = None;
    int revert = 0;
    {
      X11ErrorTrap trap(display);
      XGetInputFocus(display, &focus, &revert);
      reading.focus_known = trap.ok();
    }
    if (reading.focus_known && focus != None && focus != PointerRoot) reading.focus = focus;
    const Window root = DefaultRootWindow(display);
    if (auto active = read_cardinal_property(display, root, "_NET_ACTIVE_WINDOW", XA_WINDOW)) {
      reading.active = *active;
    } else if (reading.focus != 0) {
      reading.active = top_level_of(display, reading.focus);
    }
    return reading;
  });
}

bool x11_window_exists(WindowId window) {
  return query_x11([&](Display* display) { return exists(display, window); }).value_or(false);
}

bool x11_is_descendant(WindowId window, WindowId ancestor) {
  if (window == 0 || ancestor == 0 || window == ancestor) return false;
  return query_x11([&](Display* display) {
           Window current = window;
           while (auto parent = parent_of(display, current)) {
             if (*parent == ancestor) return true;
             current = *parent;
           }
           return false;
         })
      .value_or(false);
}

WindowOwner x11_window_owner(WindowId window) {
  if (window == 0) return {};
  return query_x11([&](Display* display) {
           WindowOwner owner;
           if (!exists(display, window)) return owner;
           // The id bits above the server's per-client mask name the client that created it.
           owner.client = static_cast<std::uint32_t>(window & ~display->resource_mask);
           for (std::optional<Window> current = window; current; current = parent_of(display, *current)) {
             if (auto pid = read_cardinal_property(display, *current, "_NET_WM_PID", XA_CARDINAL)) {
               owner.process = static_cast<std::uint32_t>(*pid);
               break;
             }
           }
           return owner;
         })
      .value_or(WindowOwner{});
}

bool x11_activate_window(WindowId window) {
  if (window == 0) return false;
  return query_x11([&](Display* display) {
           const Window root = DefaultRootWindow(display);
           X11ErrorTrap trap(display);
           if (read_cardinal_property(display, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW)) {
             XEvent event{};
             event.xclient.type = ClientMessage;
             event.xclient.window = window;
             event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
             event.xclient.format = 32;
             // Source 2: the request comes on the user's behalf, as from a pager, so the window
             // manager's focus-stealing prevention lets it through.
             event.xclient.data.l[0] = 2;
             event.xclient.data.l[1] = CurrentTime;
             const Status sent =
                 XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
             return sent != 0 && trap.ok();
           }
           XRaiseWindow(display, window);
           XSetInputFocus(display, window, RevertToParent, CurrentTime);
           return trap.ok();
         })
      .value_or(false);
}

bool x11_set_override_redirect(WindowId window) {
  if (window == 0) return false;
  return query_x11([&](Display* display) {
           X11ErrorTrap trap(display);
           XSetWindowAttributes attributes{};
           attributes.override_redirect = True;
           XChangeWindowAttributes(display, window, CWOverrideRedirect, &attributes);
           // The trap's round trip also makes sure the change is in before the toolkit maps it.
           return trap.ok();
         })
      .value_or(false);
}

std::optional<ScreenPoint> x11_pointer_position() {
  return query_x11([](Display* display) -> std::optional<ScreenPoint> {
           Window root_return = None;
           Window child = None;
           int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
           unsigned int mask = 0;
           if (!XQueryPointer(display, DefaultRootWindow(display), &root_return, &child, &root_x, &root_y, &win_x,
                              &win_y, &mask))
             return std::nullopt;
           return ScreenPoint{root_x, root_y};
         })
      .value_or(std::nullopt);
}

}  // namespace vx::platform
