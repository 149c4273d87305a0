#include "platform/pointer_tracker.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <string>
#include <thread>

#include "common/threads.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"

namespace vx::platform {
namespace {

// Asks the server for raw pointer input on the root window; false when it has no XInput 2.
bool watch_raw_input(Display* display) {
  int opcode = 0, first_event = 0, first_error = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &first_event, &first_error)) return false;
  int major = 2, minor = 2;
  if (XIQueryVersion(display, &major, &minor) != Success || major < 2) return false;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  // A touch screen moves the pointer through touches, which have raw events of their own.
  if (major > 2 || minor >= 2) {
    XISetMask(bits, XI_RawTouchBegin);
    XISetMask(bits, XI_RawTouchUpdate);
    XISetMask(bits, XI_RawTouchEnd);
  }
  XIEventMask mask{XIAllDevices, static_cast<int>(sizeof bits), bits};
  X11ErrorTrap trap(display);
  XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
  return trap.ok();
}

// A connection that hears of pointer input, and the thread that listens on it. The thread sleeps
// in poll(2) while the pointer rests, so an idle pointer costs nothing at all.
class InputWatch {
 public:
  static std::unique_ptr<InputWatch> start() {
    auto opened = X11Connection::open();
    if (!opened || !watch_raw_input(opened->get())) return nullptr;
    auto watch = std::unique_ptr<InputWatch>(new InputWatch(std::move(*opened)));
    if (!watch->wake_) return nullptr;
    auto thread = start_named_thread<std::thread>(thread_names::kPointerWatch, [raw = watch.get()] { raw->listen(); });
    if (!thread) return nullptr;
    watch->thread_ = std::move(*thread);
    return watch;
  }

  ~InputWatch() {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
      thread_.join();
    }
  }

  const std::string& display_name() const { return connection_.name(); }
  // The thread has ended (the server went away): the watch is of no further use.
  bool ended() const { return ended_.load(); }
  // Pointer input arrived since the last call.
  bool take_input() { return input_.exchange(false); }

 private:
  explicit InputWatch(X11Connection connection)
      : connection_(std::move(connection)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  void listen() {
    Display* display = connection_.get();
    const int server = ConnectionNumber(display);
    for (;;) {
      pollfd fds[2] = {{server, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      bool got = false;
      while (!connection_.broken() && XEventsQueued(display, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        got = true;
      }
      if (got) input_.store(true);
      if (connection_.broken() || (fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    }
    // Whatever the pointer did meanwhile, the next read asks the server.
    input_.store(true);
    ended_.store(true);
  }

  X11Connection connection_;
  UniqueFd wake_;
  std::atomic<bool> input_{true};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace

struct PointerTracker::State {
  std::chrono::milliseconds max_age{};
  std::mutex mutex;
  std::unique_ptr<InputWatch> watch;
  // The display on which a watch could not be had: its reads always ask the server.
  std::optional<std::string> unwatchable;
  std::optional<ScreenPoint> last;
  std::chrono::steady_clock::time_point asked_at;
};

PointerTracker::PointerTracker(std::chrono::milliseconds max_age) : state_(std::make_unique<State>()) {
  state_->max_age = max_age;
}

PointerTracker::~PointerTracker() = default;

std::optional<ScreenPoint> PointerTracker::position() {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  const auto now = std::chrono::steady_clock::now();
  const bool input = s.watch && s.watch->take_input();
  if (s.watch && !input && s.last && now - s.asked_at < s.max_age) return s.last;

  // Asking the server: the moment to check that the watch still listens to the session's display.
  const std::string display = x11_display_name();
  if (s.watch && (s.watch->ended() || s.watch->display_name() != display)) s.watch.reset();
  if (!s.watch && s.unwatchable != display) {
    s.watch = InputWatch::start();
    if (!s.watch) s.unwatchable = display;
  }
  s.last = x11_pointer_position();
  s.asked_at = now;
  return s.last;
}

}  // namespace vx::platform
