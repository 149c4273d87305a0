/*
 * Starts an Xvfb server of its own, with openbox on request, and gives tests the means to open a
 * window, move the focus and read window properties. `X11Display::start` depends on its order: the
 * server reports its number, `DISPLAY` is set from it, and only then is the window manager started
 * and probed. The focus and property helpers open a connection for a single call, while
 * `OwnWindow` keeps one for as long as its window lives. Requests are followed by `XSync`, so the
 * server has handled them before a helper returns or disconnects.
 */
#include "support/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/x11_connection.hpp"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

Display* as_display(void* display) { return static_cast<Display*>(display); }

// A window manager that follows EWMH sets this root property to a window of its own. Reading an
// absent property also returns `Success`, but with type `None`, so the type and count decide.
bool has_window_manager(const std::string& name) {
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return false;
  Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                                        &format, &items, &remaining, &data);
  const bool found = status == Success && type == XA_WINDOW && items == 1;
  if (data != nullptr) XFree(data);
  XCloseDisplay(display);
  return found;
}

// A connection for one helper call, closed when dropped. Errors on it (a window of another
// program that vanished) are dropped, as on every connection of the platform layer.
struct HelperDisplay {
  // Owns the connection that `display` borrows. `display` stays null when opening fails, and users
  // of this struct test for that.
  std::optional<platform::X11Connection> connection;
  Display* display = nullptr;
  HelperDisplay() {
    if (auto opened = platform::X11Connection::open()) {
      connection.emplace(std::move(*opened));
      display = connection->get();
    }
  }
};

// Gives 0 for a property that is absent, is not of type WINDOW or cannot be read.
std::uint64_t read_window_property(Display* display, Window window, const char* name) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  const int status = XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, XA_WINDOW,
                                        &type, &format, &items, &remaining, &data);
  std::uint64_t value = 0;
  // Xlib hands out format 32 items as longs, 8 bytes each on 64-bit Linux, hence the cast to
  // `unsigned long` and not to a 32-bit type.
  if (status == Success && type == XA_WINDOW && format == 32 && items == 1 && data != nullptr)
    value = *reinterpret_cast<unsigned long*>(data);
  if (data != nullptr) XFree(data);
  return value;
}

void send_to_root(Display* display, Window window, const char* message, long first, long second) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, message, False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = first;
  event.xclient.data.l[1] = second;
  // Requests to a window manager go to the root window with these two masks, which it selects
  // there; the window meant is named inside the event.
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
}


// Whether a window mapped now is managed (given WM_STATE, seen as its property event) within
// `within`.
bool probe_is_managed(Display* display, std::chrono::milliseconds within) {
  const Window probe = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
  // Selected before the window is mapped, so that the manager's `WM_STATE` change cannot come too
  // early to be seen.
  XSelectInput(display, probe, PropertyChangeMask);
  XMapWindow(display, probe);
  XSync(display, False);
  const Atom wm_state = XInternAtom(display, "WM_STATE", False);
  const auto deadline = std::chrono::steady_clock::now() + within;
  bool managed = false;
  while (!managed) {
    // Xlib may already have read events into its own queue, where `poll` on the socket does not
    // see them, so the queue is emptied before sleeping.
    while (!managed && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      managed = event.type == PropertyNotify && event.xproperty.atom == wm_state;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (managed || left <= 0ms) break;
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  XDestroyWindow(display, probe);
  XSync(display, False);
  return managed;
}

// openbox names itself before its event loop runs, and a window mapped in between is never
// managed (nor focused). A fresh probe window is mapped until one is managed.
bool window_manager_manages_new_windows(std::chrono::milliseconds timeout) {
  HelperDisplay connection;
  if (connection.display == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try takes up to 250 ms, so a 20 s timeout allows about 80 probes. The last one may run
    // past the deadline.
    if (probe_is_managed(connection.display, 250ms)) return true;
  }
  return false;
}

}  // namespace

// Reads byte by byte, so nothing after the newline is taken from the pipe. The result is empty on
// a timeout and also when the pipe ends before a newline; a partial line is dropped.
std::optional<std::string> read_line_within(platform::UniqueFd& pipe, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd fd{pipe.get(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char c = 0;
    const ssize_t got = ::read(pipe.get(), &c, 1);
    if (got <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

Result<std::unique_ptr<X11Display>> X11Display::start(bool window_manager) {
  // The object takes over each process once it has started, so an early `fail` return ends them
  // through the destructor.
  std::unique_ptr<X11Display> display(new X11Display());
  platform::ProcessCommand xvfb;
  xvfb.program = "Xvfb";
  // With -displayfd the server takes the first free display and writes its number once it
  // accepts connections.
  xvfb.arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  // `-displayfd 1` names standard output, so the display number arrives in this pipe.
  xvfb.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(xvfb);
  if (!started) return fail("Xvfb did not start: " + started.error().message);
  display->xvfb_.emplace(std::move(*started));
  auto number = read_line_within(display->xvfb_->stdout_pipe(), 20s);
  if (!number || number->empty()) return fail("Xvfb did not report its display.");
  display->name_ = ":" + *number;
  // Needed before the probe below, which is given no display name.
  display->display_env_ = std::make_unique<ScopedEnv>("DISPLAY", display->name_);

  if (window_manager) {
    platform::ProcessCommand openbox;
    openbox.program = "openbox";
    openbox.arguments = {"--sm-disable"};
    openbox.set_env("DISPLAY", display->name_);
    openbox.set_env("HOME", display->home_.path().string());
    openbox.set_env("XDG_CONFIG_HOME", (display->home_ / "config").string());
    openbox.set_env("XDG_CACHE_HOME", (display->home_ / "cache").string());
    auto wm = platform::start_process(openbox);
    if (!wm) return fail("openbox did not start: " + wm.error().message);
    display->window_manager_.emplace(std::move(*wm));
    if (!wait_until([&] { return has_window_manager(display->name_); }, 20s))
      return fail("openbox did not take over the screen.");
    if (!window_manager_manages_new_windows(20s)) return fail("openbox did not manage a new window.");
  }
  return display;
}

// The window manager is stopped before the server it is connected to.
X11Display::~X11Display() {
  display_env_.reset();
  if (window_manager_) window_manager_->stop();
  if (xvfb_) end_x_server(*xvfb_);
}

void end_x_server(platform::ChildProcess& server) {
  // A pid of zero or less would make `kill` signal a whole process group. SIGTERM with up to 5 s
  // of grace lets the server remove its lock file and socket; `stop` then deals with one that is
  // still running.
  if (server.pid() > 0 && !server.try_wait()) {
    ::kill(server.pid(), SIGTERM);
    (void)server.wait_for(5s);
  }
  server.stop();
}

Result<std::unique_ptr<OwnWindow>> OwnWindow::open() {
  std::unique_ptr<OwnWindow> own(new OwnWindow());
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("No X display for the own window.");
  own->display_ = display;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0xffffff);
  own->window_ = window;
  // A `long` and not a `pid_t`, because Xlib reads format 32 data as longs and would read past the
  // end of a smaller variable.
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "Voxtane test window");
  XMapRaised(display, window);
  XSync(display, False);
  // Activate it through the window manager, as a click would.
  send_to_root(display, window, "_NET_ACTIVE_WINDOW", 2, CurrentTime);
  // Activation has only been asked for at this point. A test that needs the focus has to wait for
  // it, as `wait_for_settled_focus` does.
  return own;
}

OwnWindow::~OwnWindow() {
  if (display_ == nullptr) return;
  XDestroyWindow(as_display(display_), window_);
  XCloseDisplay(as_display(display_));
}


// Succeeds when the X focus is on `focus` and, if a window manager runs, its active window is
// `top_level`. Both are required because the manager updates its property separately from the
// focus, so one can be ahead of the other.
bool wait_for_settled_focus(std::uint64_t top_level, std::uint64_t focus, std::chrono::milliseconds timeout) {
  HelperDisplay connection;
  Display* display = connection.display;
  if (display == nullptr) return false;
  const Window root = DefaultRootWindow(display);
  const bool managed = has_window_manager(DisplayString(display));
  // Asked for before the first look, so that no change after it goes unseen.
  XSelectInput(display, root, PropertyChangeMask);
  XSelectInput(display, static_cast<Window>(focus), FocusChangeMask);
  if (focus != top_level) XSelectInput(display, static_cast<Window>(top_level), FocusChangeMask);
  // Makes sure the selections are in force at the server before the first query.
  XSync(display, False);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Window focused = None;
    int revert = 0;
    XGetInputFocus(display, &focused, &revert);
    // The state is read afresh after each event and not taken from the event, which may describe a
    // focus that has already moved on. The first look comes before any deadline check, so a zero
    // timeout still gets one.
    if (focused == focus && (!managed || read_window_property(display, root, "_NET_ACTIVE_WINDOW") == top_level))
      return true;
    // Block until the next focus or property event, or the deadline.
    while (XPending(display) == 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(left.count()));
    }
    XEvent event;
    XNextEvent(display, &event);
  }
}

// Asks the window manager, which carries the request out in its own time; the return does not mean
// that the window is active.
void activate_window(std::uint64_t window) {
  HelperDisplay connection;
  if (connection.display == nullptr) return;
  send_to_root(connection.display, static_cast<Window>(window), "_NET_ACTIVE_WINDOW", 2, CurrentTime);
}

// Goes past the window manager and sets the X focus directly. The server refuses a window that is
// not viewable. If the window later disappears, `RevertToParent` passes the focus to its closest
// viewable ancestor.
void set_input_focus(std::uint64_t window) {
  HelperDisplay connection;
  if (connection.display == nullptr) return;
  XSetInputFocus(connection.display, static_cast<Window>(window), RevertToParent, CurrentTime);
  XSync(connection.display, False);
}

// Imitates a window manager offering the focus. This call moves nothing itself: the client that
// gets the message decides whether to take the focus.
void send_take_focus(std::uint64_t top_level) {
  HelperDisplay connection;
  Display* display = connection.display;
  if (display == nullptr) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(top_level);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_TAKE_FOCUS", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the event to the client that created the window.
  XSendEvent(display, static_cast<Window>(top_level), False, NoEventMask, &event);
  XSync(display, False);
}

std::uint64_t window_property(std::uint64_t window, const char* name) {
  HelperDisplay connection;
  if (connection.display == nullptr) return 0;
  return read_window_property(connection.display, static_cast<Window>(window), name);
}

// Under a window manager that puts windows in frames this is the frame. A window directly below
// the root gives 0, as does a failed query.
std::uint64_t parent_window(std::uint64_t window) {
  HelperDisplay connection;
  if (connection.display == nullptr) return 0;
  Window root = None, parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  const Status status = XQueryTree(connection.display, static_cast<Window>(window), &root, &parent, &children, &count);
  // The child list is not used, but Xlib allocates it and the caller has to free it.
  if (children != nullptr) XFree(children);
  return status != 0 && parent != root ? parent : 0;
}

// Press and release are separate calls. After a call with `true`, the server treats Control as
// held until one with `false`, which would alter later keys and clicks.
void set_control_key(bool down) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), down ? True : False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace vx::test
