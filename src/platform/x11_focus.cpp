#include "platform/x11_focus.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>
#include <poll.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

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

// A window's place in the tree; nothing when it is gone.
struct TreePlace {
  Window root = None;
  Window parent = None;
  std::vector<Window> children;  // bottom first
};

std::optional<TreePlace> tree_place(Display* display, Window window) {
  TreePlace place;
  Window* children = nullptr;
  unsigned int count = 0;
  X11ErrorTrap trap(display);
  const Status status = XQueryTree(display, window, &place.root, &place.parent, &children, &count);
  XData owned(reinterpret_cast<unsigned char*>(children));
  if (!trap.ok() || status == 0) return std::nullopt;
  if (children != nullptr) place.children.assign(children, children + count);
  return place;
}

// The parent of a window; nothing when it is gone or is the root.
std::optional<Window> parent_of(Display* display, Window window) {
  const auto place = tree_place(display, window);
  if (!place || place->parent == None || window == place->root) return std::nullopt;
  return place->parent;
}

std::optional<XWindowAttributes> attributes_of(Display* display, Window window) {
  if (window == None) return std::nullopt;
  XWindowAttributes attributes;
  X11ErrorTrap trap(display);
  const Status status = XGetWindowAttributes(display, window, &attributes);
  if (!trap.ok() || status == 0) return std::nullopt;
  return attributes;
}

bool exists(Display* display, Window window) { return attributes_of(display, window).has_value(); }

// The children of a window, bottom first; none when it is gone.
std::vector<Window> children_of(Display* display, Window window) {
  auto place = tree_place(display, window);
  return place ? std::move(place->children) : std::vector<Window>{};
}

bool descends_from(Display* display, Window window, Window ancestor) {
  if (window == None || ancestor == None || window == ancestor) return false;
  Window current = window;
  while (auto parent = parent_of(display, current)) {
    if (*parent == ancestor) return true;
    current = *parent;
  }
  return false;
}

// The id bits above the server's per-client mask name the client that created a window.
std::uint32_t client_of(Display* display, Window window) {
  return static_cast<std::uint32_t>(window & ~display->resource_mask);
}

// A window that exists only to hold the keyboard focus for its top level: it shows nothing.
bool is_focus_proxy(Display* display, Window window) {
  const auto attributes = attributes_of(display, window);
  if (!attributes) return false;
  return attributes->c_class == InputOnly || (attributes->width <= 1 && attributes->height <= 1);
}

// The focus proxies the top level's own client keeps right inside it (GTK keeps one).
std::vector<Window> focus_proxies_of(Display* display, Window top_level) {
  std::vector<Window> proxies;
  for (Window child : children_of(display, top_level)) {
    if (client_of(display, child) == client_of(display, top_level) && is_focus_proxy(display, child))
      proxies.push_back(child);
  }
  return proxies;
}

Window focused_control(Display* display, Window focus, Window top_level) {
  if (focus == None || top_level == None) return None;
  if (focus == top_level) return top_level;
  if (!descends_from(display, focus, top_level)) return None;
  // Inside the top level already: a focus proxy of its own client stands for the top level.
  const bool proxy = client_of(display, focus) == client_of(display, top_level) && is_focus_proxy(display, focus);
  return proxy ? top_level : focus;
}

// The client asks to be told when it gets the focus, so that it can place it itself (ICCCM).
bool takes_focus_itself(Display* display, Window window) {
  Atom* protocols = nullptr;
  int count = 0;
  X11ErrorTrap trap(display);
  const Status status = XGetWMProtocols(display, window, &protocols, &count);
  XData owned(reinterpret_cast<unsigned char*>(protocols));
  if (!trap.ok() || status == 0 || protocols == nullptr) return false;
  const Atom take_focus = XInternAtom(display, "WM_TAKE_FOCUS", False);
  return std::find(protocols, protocols + count, take_focus) != protocols + count;
}

// Whether the window manager gives the window the focus when it activates it: the input hint
// (true when absent, as window managers read it) or the client's own focus placement.
bool accepts_focus(Display* display, Window window) {
  bool input = true;
  {
    X11ErrorTrap trap(display);
    XWMHints* hints = XGetWMHints(display, window);
    XData owned(reinterpret_cast<unsigned char*>(hints));
    if (trap.ok() && hints != nullptr && (hints->flags & InputHint) != 0) input = hints->input != False;
  }
  return input || takes_focus_itself(display, window);
}

// The managed client window (the one the window manager gave WM_STATE) that holds a window.
Window managed_client_of(Display* display, Window window) {
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  for (std::optional<Window> current = window; current; current = parent_of(display, *current)) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long items = 0;
    unsigned long remaining = 0;
    unsigned char* raw = nullptr;
    X11ErrorTrap trap(display);
    const int status = XGetWindowProperty(display, *current, wm_state, 0, 0, False, AnyPropertyType, &actual_type,
                                          &actual_format, &items, &remaining, &raw);
    XData data(raw);
    if (trap.ok() && status == Success && actual_type != None) return *current;
  }
  return None;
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

X11FocusReading read_focus(Display* display) {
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
}

bool settling(Display* display, const X11FocusReading& reading) {
  if (!reading.focus_known) return false;
  const Window active = reading.active;
  const Window focus = reading.focus;
  if (focus != None) {
    // The window manager names the new active window only after the focus has arrived there.
    const Window client = managed_client_of(display, focus);
    if (client != None && client != active) return true;
  }
  if (active == None) return false;
  if (focus == None || (focus != active && !descends_from(display, focus, active))) {
    const auto attributes = attributes_of(display, active);
    return attributes && attributes->map_state == IsViewable && accepts_focus(display, active);
  }
  return focus == active && takes_focus_itself(display, active) && !focus_proxies_of(display, active).empty();
}

// The process behind the client that created a window, as the server knows it from the local
// connection; nothing for a remote client or a server without X-Resource 1.2.
std::optional<std::uint32_t> server_known_process(Display* display, Window window) {
  int event_base = 0;
  int error_base = 0;
  if (!XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* ids = nullptr;
  X11ErrorTrap trap(display);
  const Status status = XResQueryClientIds(display, 1, &spec, &count, &ids);
  std::optional<std::uint32_t> process;
  if (trap.ok() && status == Success && ids != nullptr) {
    for (long i = 0; i < count; ++i) {
      if ((ids[i].spec.mask & XRES_CLIENT_ID_PID_MASK) == 0) continue;
      const pid_t pid = XResGetClientPid(&ids[i]);
      if (pid > 0) process = static_cast<std::uint32_t>(pid);
    }
  }
  if (ids != nullptr) XResClientIdsDestroy(count, ids);
  return process;
}

// Asks for the events that tell the focus or the active window has moved on from this reading.
void watch_focus_of(Display* display, const X11FocusReading& reading) {
  X11ErrorTrap trap(display);
  XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
  std::vector<Window> watched{static_cast<Window>(reading.active), static_cast<Window>(reading.focus)};
  if (reading.active != 0) {
    for (Window proxy : focus_proxies_of(display, reading.active)) watched.push_back(proxy);
  }
  for (Window window : watched) {
    if (window != None) XSelectInput(display, window, FocusChangeMask);
  }
  (void)trap.ok();
}

}  // namespace

std::optional<X11FocusReading> read_x11_focus() { return query_x11(read_focus); }

WindowId x11_focused_control(WindowId focus, WindowId top_level) {
  return query_x11([&](Display* display) { return static_cast<WindowId>(focused_control(display, focus, top_level)); })
      .value_or(0);
}

bool x11_focus_settling(const X11FocusReading& reading) {
  return query_x11([&](Display* display) { return settling(display, reading); }).value_or(false);
}

std::optional<X11FocusReading> wait_for_x11_focus(const std::function<bool(const X11FocusReading&)>& done,
                                                  std::chrono::milliseconds within, std::chrono::milliseconds pass) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + within;
  std::optional<X11FocusReading> reading = read_x11_focus();
  if (!reading || done(*reading)) return reading;
  // A connection of its own, so that its event masks and queue serve this wait alone.
  auto connection = X11Connection::open();
  if (!connection) return reading;
  Display* display = connection->get();
  while (true) {
    watch_focus_of(display, *reading);
    // Read again after asking for the events, so that a change in between is not missed.
    reading = read_focus(display);
    if (done(*reading) || connection->broken()) return reading;
    // Rounded up: a wait cut to whole milliseconds downwards would end before its limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) return reading;
    if (XEventsQueued(display, QueuedAfterFlush) == 0) {
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      (void)::poll(&fd, 1, static_cast<int>(std::min(left, pass).count()));
    }
    while (XEventsQueued(display, QueuedAfterReading) > 0) {
      XEvent event;
      XNextEvent(display, &event);
    }
  }
}

bool x11_is_descendant(WindowId window, WindowId ancestor) {
  if (window == 0 || ancestor == 0 || window == ancestor) return false;
  return query_x11([&](Display* display) { return descends_from(display, window, ancestor); }).value_or(false);
}

WindowOwner x11_window_owner(WindowId window) {
  if (window == 0) return {};
  return query_x11([&](Display* display) {
           WindowOwner owner;
           if (!exists(display, window)) return owner;
           owner.exists = true;
           owner.client = client_of(display, window);
           if (auto process = server_known_process(display, window)) {
             owner.process = *process;
             return owner;
           }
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
