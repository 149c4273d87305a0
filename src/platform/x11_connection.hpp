#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/result.hpp"

// Xlib's connection type, named here so that headers need not include Xlib.
struct _XDisplay;

// Connections of our own to the X server of the session (also XWayland on a Wayland desktop).
// Xlib ends the process on a protocol or connection error unless told otherwise; our connections
// record their errors instead, and errors on connections that are not ours (the toolkit's) still
// reach the handler that was installed before our first connection.
namespace vx::platform {

// The display the session names in DISPLAY; empty when there is none (a Wayland session
// without XWayland, a console).
std::string x11_display_name();

class X11Connection {
 public:
  // Opens the display named by DISPLAY; the error is the sentence for an unreachable one.
  [[nodiscard]] static Result<X11Connection> open();

  X11Connection(X11Connection&&) noexcept;
  X11Connection& operator=(X11Connection&&) noexcept;
  ~X11Connection();

  _XDisplay* get() const noexcept { return display_; }
  // The DISPLAY value the connection was opened with.
  const std::string& name() const noexcept { return name_; }
  // The server went away: every further request is void.
  bool broken() const noexcept;

 private:
  X11Connection(_XDisplay* display, std::string name) noexcept;
  _XDisplay* display_ = nullptr;
  std::string name_;
};

// Whether an X server can be reached through DISPLAY right now.
bool x11_session_available();

// Collects the protocol errors of the requests made on one connection while it lives (windows of
// other programs can vanish at any moment). Use it on the thread that makes the requests.
class X11ErrorTrap {
 public:
  explicit X11ErrorTrap(_XDisplay* display);
  X11ErrorTrap(const X11ErrorTrap&) = delete;
  X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;
  ~X11ErrorTrap();

  // Waits for the server to answer every request so far; true when none of them failed.
  bool ok();

  // The innermost trap of this thread for a connection, if any; the error handler's way in.
  static X11ErrorTrap* active(_XDisplay* display) noexcept;
  void record(int error_code) noexcept;

 private:
  _XDisplay* display_;
  X11ErrorTrap* outer_;
  int first_error_ = 0;
};

// Runs fn(display) on the process's shared query connection, one caller at a time. It is opened
// on first use and opened again when DISPLAY changes or the server went away; nothing when no X
// server can be reached.
bool with_query_display(const std::function<void(_XDisplay*)>& fn);

template <typename Fn>
auto query_x11(Fn&& fn) -> std::optional<std::invoke_result_t<Fn, _XDisplay*>> {
  std::optional<std::invoke_result_t<Fn, _XDisplay*>> result;
  if (!with_query_display([&](_XDisplay* display) { result.emplace(fn(display)); })) return std::nullopt;
  return result;
}

}  // namespace vx::platform
