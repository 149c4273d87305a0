#include "platform/pointer_tracker.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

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

// What the listening thread tells the tracker and its waiters: input arrived, the watch ended.
struct InputSignal {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool input = true;       // input since the last read (at first: never read)
  bool poked = false;      // a wake not yet seen by a wait
  bool listening = false;  // a watch is running

  void raise_input(bool still_listening) {
    {
      std::lock_guard lock(mutex);
      input = true;
      listening = still_listening;
    }
    changed.notify_all();
  }
  bool take_input() {
    std::lock_guard lock(mutex);
    return std::exchange(input, false);
  }
};

// A connection that hears of pointer input, and the thread that listens on it. The thread sleeps
// in poll(2) while the pointer rests, so an idle pointer costs nothing at all.
class InputWatch {
 public:
  static std::unique_ptr<InputWatch> start(InputSignal& signal) {
    auto opened = X11Connection::open();
    if (!opened || !watch_raw_input(opened->get())) return nullptr;
    auto watch = std::unique_ptr<InputWatch>(new InputWatch(std::move(*opened), signal));
    if (!watch->wake_) return nullptr;
    signal.raise_input(true);  // before the thread, whose end clears it
    auto thread = start_named_thread<std::thread>(thread_names::kPointerWatch, [raw = watch.get()] { raw->listen(); });
    if (!thread) {
      signal.raise_input(false);
      return nullptr;
    }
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

 private:
  InputWatch(X11Connection connection, InputSignal& signal)
      : connection_(std::move(connection)), signal_(signal), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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
      if (got) signal_.raise_input(true);
      if (connection_.broken() || (fds[0].revents & (POLLERR | POLLHUP)) != 0) break;
    }
    // Whatever the pointer did meanwhile, the next read asks the server; a waiter looks again.
    ended_.store(true);
    signal_.raise_input(false);
  }

  X11Connection connection_;
  InputSignal& signal_;
  UniqueFd wake_;
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

}  // namespace

struct PointerTracker::State {
  std::chrono::milliseconds max_age{};
  InputSignal signal;  // outlives the watch, whose thread raises it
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
  const bool input = s.watch && s.signal.take_input();
  if (s.watch && !input && s.last && now - s.asked_at < s.max_age) return s.last;

  // Asking the server: the moment to check that the watch still listens to the session's display.
  const std::string display = x11_display_name();
  // A watch's thread marks the signal as no longer listening when it ends.
  if (s.watch && (s.watch->ended() || s.watch->display_name() != display)) s.watch.reset();
  if (!s.watch && s.unwatchable != display) {
    s.watch = InputWatch::start(s.signal);
    if (!s.watch) s.unwatchable = display;
    (void)s.signal.take_input();  // the answer below is the one to compare with
  }
  s.last = x11_pointer_position();
  s.asked_at = now;
  return s.last;
}

std::optional<bool> PointerTracker::wait_for_input(std::chrono::steady_clock::time_point until,
                                                   std::stop_token stop) {
  InputSignal& signal = state_->signal;
  std::unique_lock lock(signal.mutex);
  if (!signal.listening) return std::nullopt;
  const bool woken = signal.changed.wait_until(lock, stop, until,
                                               [&] { return signal.input || signal.poked || !signal.listening; });
  signal.poked = false;
  return woken || stop.stop_requested();
}

void PointerTracker::wake() {
  InputSignal& signal = state_->signal;
  {
    std::lock_guard lock(signal.mutex);
    signal.poked = true;
  }
  signal.changed.notify_all();
}

}  // namespace vx::platform
