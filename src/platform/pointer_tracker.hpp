#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "platform/x11_focus.hpp"

namespace vx::platform {

// The mouse pointer on the root window for a caller that asks many times a second. The server is
// asked only after it has reported pointer input since the last answer (XInput 2 raw events, which
// reach the root window whatever window the pointer is over and whoever grabs it), and otherwise
// the last answer stands, so an idle pointer costs no round trip. A move no device made (a warp by
// a program) sends no such event, so an answer older than `max_age` is renewed in any case. Without
// XInput 2 every call asks the server. Any thread may call; calls are serialised.
class PointerTracker {
 public:
  explicit PointerTracker(std::chrono::milliseconds max_age);
  ~PointerTracker();
  PointerTracker(const PointerTracker&) = delete;
  PointerTracker& operator=(const PointerTracker&) = delete;

  // Nothing when no X server can be reached.
  std::optional<ScreenPoint> position();

  // Waits until the server reports pointer input not yet read by `position`, `wake` is called,
  // `until` passes or `stop` is requested, so a caller can rest while the pointer does: true when
  // woken (input, a wake or the stop), false when `until` came first. Nothing, at once, when
  // nothing listens for input (no XInput 2, or before the first `position`): the caller must then
  // look for itself.
  std::optional<bool> wait_for_input(std::chrono::steady_clock::time_point until, std::stop_token stop);
  // Ends a wait, or the next one when none is running.
  void wake();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace vx::platform
