#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/result.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

// An X server of the test's own (Xvfb on a display it picks itself), optionally with the openbox
// window manager, and small X helpers for desktop tests.
namespace vx::test {

class X11Display {
 public:
  // Starts Xvfb, waits until it accepts connections and, when asked, starts openbox and waits
  // until it manages the screen. DISPLAY names the server while the object lives.
  [[nodiscard]] static Result<std::unique_ptr<X11Display>> start(bool window_manager = true);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  const std::string& name() const { return name_; }

 private:
  X11Display() = default;
  TempDir home_;
  std::optional<platform::ChildProcess> xvfb_;
  std::optional<platform::ChildProcess> window_manager_;
  std::string name_;
  std::unique_ptr<ScopedEnv> display_env_;
};

// A top-level window of this process (so it counts as the application's own), mapped and
// activated; destroyed when dropped.
class OwnWindow {
 public:
  [[nodiscard]] static Result<std::unique_ptr<OwnWindow>> open();
  ~OwnWindow();
  std::uint64_t id() const { return window_; }

 private:
  OwnWindow() = default;
  void* display_ = nullptr;
  std::uint64_t window_ = 0;
};

// Presses or releases the left Control key through XTest, as a user would.
void set_control_key(bool down);

// Waits for the X focus events until the keyboard focus is on `focus` and, with a window manager,
// its active-window property names `top_level`: the moment a program's focus has settled, however
// its toolkit places it. False when that does not happen within the timeout.
bool wait_for_settled_focus(std::uint64_t top_level, std::uint64_t focus, std::chrono::milliseconds timeout);

// Asks the window manager to activate a window, as a click on it in a task bar would.
void activate_window(std::uint64_t window);

// Puts the keyboard focus on a window directly, as a toolkit or window manager does.
void set_input_focus(std::uint64_t window);

// Sends WM_TAKE_FOCUS to a top level, as a window manager does when it activates a window whose
// toolkit places the focus itself.
void send_take_focus(std::uint64_t top_level);

// The window a window property names (such as _NET_WM_USER_TIME_WINDOW); 0 when there is none.
std::uint64_t window_property(std::uint64_t window, const char* name);

// The parent of a window; 0 for the root or a window that is gone.
std::uint64_t parent_window(std::uint64_t window);

// Ends an X server with SIGTERM, so that it removes its socket and lock file, and kills it only
// when it has not ended within five seconds.
void end_x_server(platform::ChildProcess& server);

// Reads one line from a pipe (without its line feed) within the timeout; nothing at its end or on
// timeout.
std::optional<std::string> read_line_within(platform::UniqueFd& pipe, std::chrono::milliseconds timeout);

// Polls a condition every 5 ms until it holds or the timeout passes.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vx::test
