#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace vx::platform {
namespace {

// Our live connections and whether the server behind each went away.
struct OwnDisplays {
  std::mutex mutex;
  std::vector<std::pair<Display*, bool>> displays;
};
OwnDisplays& own_displays() {
  static OwnDisplays* own = new OwnDisplays();  // never destroyed: handlers may run at exit
  return *own;
}

bool is_own(Display* display) {
  auto& own = own_displays();
  std::lock_guard lock(own.mutex);
  return std::any_of(own.displays.begin(), own.displays.end(), [&](const auto& d) { return d.first == display; });
}

XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;
thread_local X11ErrorTrap* innermost_trap = nullptr;

int on_x_error(Display* display, XErrorEvent* event) noexcept {
  if (X11ErrorTrap* trap = X11ErrorTrap::active(display)) {
    trap->record(event->error_code);
    return 0;
  }
  if (is_own(display)) return 0;  // an untrapped request on our own connection: nothing to do
  return previous_error_handler != nullptr ? previous_error_handler(display, event) : 0;
}

// Called first when a connection breaks; for our own the exit handler below keeps the process.
int on_io_error(Display* display) noexcept {
  if (is_own(display)) return 0;
  return previous_io_handler != nullptr ? previous_io_handler(display) : 0;
}

void on_io_exit(Display* display, void*) noexcept {
  auto& own = own_displays();
  std::lock_guard lock(own.mutex);
  for (auto& d : own.displays)
    if (d.first == display) d.second = true;
}

void install_handlers_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    previous_error_handler = XSetErrorHandler(on_x_error);
    previous_io_handler = XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

std::string x11_display_name() {
  const char* name = std::getenv("DISPLAY");
  return name != nullptr ? std::string(name) : std::string();
}

Result<X11Connection> X11Connection::open() {
  std::string name = x11_display_name();
  if (name.empty())
    return fail("This session has no X display, so Voxtane cannot reach other applications.");
  install_handlers_once();
  Display* display = XOpenDisplay(name.c_str());
  if (display == nullptr) return fail(fmt::format("Cannot connect to the X display \"{}\".", name));
  {
    auto& own = own_displays();
    std::lock_guard lock(own.mutex);
    own.displays.emplace_back(display, false);
  }
  XSetIOErrorExitHandler(display, on_io_exit, nullptr);
  return X11Connection(display, std::move(name));
}

X11Connection::X11Connection(Display* display, std::string name) noexcept
    : display_(display), name_(std::move(name)) {}

X11Connection::X11Connection(X11Connection&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), name_(std::move(other.name_)) {}

X11Connection& X11Connection::operator=(X11Connection&& other) noexcept {
  if (this != &other) {
    X11Connection dropped(std::move(*this));
    display_ = std::exchange(other.display_, nullptr);
    name_ = std::move(other.name_);
  }
  return *this;
}

X11Connection::~X11Connection() {
  if (display_ == nullptr) return;
  if (broken()) {
    // Xlib can no longer close a connection whose server went away (it waits on its own lock
    // forever), so only the socket is closed and the small record is left behind.
    ::close(ConnectionNumber(display_));
  } else {
    XCloseDisplay(display_);
  }
  auto& own = own_displays();
  std::lock_guard lock(own.mutex);
  std::erase_if(own.displays, [&](const auto& d) { return d.first == display_; });
}

bool X11Connection::broken() const noexcept {
  auto& own = own_displays();
  std::lock_guard lock(own.mutex);
  for (const auto& d : own.displays)
    if (d.first == display_) return d.second;
  return true;
}

bool x11_session_available() {
  return query_x11([](Display*) { return true; }).has_value();
}

namespace {

// A reply comes only after the errors of every request before it, and Xlib hands those errors
// to the handler before it returns the reply: once the last request sent has been answered, a
// sync would learn nothing new and only cost a round trip.
bool all_answered(Display* display) { return LastKnownRequestProcessed(display) + 1 == NextRequest(display); }

}  // namespace

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(innermost_trap) {
  innermost_trap = this;
}

X11ErrorTrap::~X11ErrorTrap() {
  if (!all_answered(display_)) XSync(display_, False);
  innermost_trap = outer_;
}

bool X11ErrorTrap::ok() {
  if (!all_answered(display_)) XSync(display_, False);
  return first_error_ == 0;
}

X11ErrorTrap* X11ErrorTrap::active(Display* display) noexcept {
  for (X11ErrorTrap* trap = innermost_trap; trap != nullptr; trap = trap->outer_)
    if (trap->display_ == display) return trap;
  return nullptr;
}

void X11ErrorTrap::record(int error_code) noexcept {
  if (first_error_ == 0) first_error_ = error_code;
}

bool with_query_display(const std::function<void(Display*)>& fn) {
  static std::mutex mutex;
  static std::optional<X11Connection> connection;
  std::lock_guard lock(mutex);
  // A server that went away is only noticed at the next request; one that has come back under
  // the same name is then asked again on a fresh connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (connection && (connection->broken() || connection->name() != x11_display_name())) connection.reset();
    if (!connection) {
      auto opened = X11Connection::open();
      if (!opened) return false;
      connection.emplace(std::move(*opened));
    }
    fn(connection->get());
    if (!connection->broken()) return true;
  }
  return false;
}

}  // namespace vx::platform
