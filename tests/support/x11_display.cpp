#include "support/x11_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace vx::test {
namespace {

using namespace std::chrono_literals;

Display* as_display(void* display) { return static_cast<Display*>(display); }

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

}  // namespace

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
  std::unique_ptr<X11Display> display(new X11Display());
  platform::ProcessCommand xvfb;
  xvfb.program = "Xvfb";
  // With -displayfd the server takes the first free display and writes its number once it
  // accepts connections.
  xvfb.arguments = {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"};
  xvfb.stdout_mode = platform::Stdio::pipe;
  auto started = platform::start_process(xvfb);
  if (!started) return fail("Xvfb did not start: " + started.error().message);
  display->xvfb_.emplace(std::move(*started));
  auto number = read_line_within(display->xvfb_->stdout_pipe(), 20s);
  if (!number || number->empty()) return fail("Xvfb did not report its display.");
  display->name_ = ":" + *number;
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
  }
  return display;
}

X11Display::~X11Display() {
  display_env_.reset();
  if (window_manager_) window_manager_->stop();
  if (xvfb_) xvfb_->stop();
}

Result<std::unique_ptr<OwnWindow>> OwnWindow::open() {
  std::unique_ptr<OwnWindow> own(new OwnWindow());
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return fail("No X display for the own window.");
  own->display_ = display;
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 100, 100, 300, 200, 0, 0, 0xffffff);
  own->window_ = window;
  const long pid = ::getpid();
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  XStoreName(display, window, "Voxtane test window");
  XMapRaised(display, window);
  XSync(display, False);
  // Activate it through the window manager, as a click would.
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;
  XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XSync(display, False);
  return own;
}

OwnWindow::~OwnWindow() {
  if (display_ == nullptr) return;
  XDestroyWindow(as_display(display_), window_);
  XCloseDisplay(as_display(display_));
}

void set_control_key(bool down) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XTestFakeKeyEvent(display, XKeysymToKeycode(display, XK_Control_L), down ? True : False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

}  // namespace vx::test
