/*
 * Holds a key grab on the root window over a connection of its own and turns the key's events into
 * pressed and released calls on a dedicated thread. Registration opens the connection, grabs the
 * key and only then starts the thread, which from there on reads the display until the destructor
 * has stopped, woken and joined it. The grab is released after that, so the two threads do not use
 * the connection at once. A process-wide atomic flag mirrors the key's state for callers
 * elsewhere.
 */
#include "platform/x11_shortcut.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/threads.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"

namespace vx::platform {

namespace {

// Set while a registered shortcut's key is down, between its press and its release.
std::atomic<bool> shortcut_key_held = false;

}  // namespace

// One flag serves the whole process, so it does not tell which shortcut is down; being atomic, it
// can be read from any thread.
bool x11_shortcut_key_down() { return shortcut_key_held.load(); }

class X11GlobalShortcut::Impl {
 public:
  Impl(X11Connection connection, UniqueFd wake_fd, Handler handler)
      : connection_(std::move(connection)), display_(connection_.get()), wake_fd_(std::move(wake_fd)),
        handler_(std::move(handler)) {}

  [[nodiscard]] Result<void> grab(const Shortcut& shortcut);
  void ungrab();
  void run(std::stop_token stop);
  void wake();

  // Stays declared before display_, whose initialiser takes the pointer from this member after the
  // parameter has been moved from.
  X11Connection connection_;
  Display* display_;
  UniqueFd wake_fd_;
  Handler handler_;
  KeyCode keycode_ = 0;
  unsigned modifiers_ = 0;
  // The full modifier masks passed to XGrabKey, kept so that ungrab() can undo exactly those.
  std::vector<unsigned> grabbed_;
  // Used by run() alone, to tell a first press from a repeat.
  bool down_ = false;
  std::jthread thread_;
};

namespace {

// The modifier bit that NumLock is mapped to on this server (usually Mod2), 0 when none.
unsigned num_lock_mask(Display* display) {
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  // Unused slots in the modifier map are 0 too, so searching for keycode 0 would match an empty
  // slot.
  if (num_lock == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return 0;
  unsigned mask = 0;
  // The map has eight rows of max_keypermod keycodes, and the row number is the bit number: a
  // match in row 4 gives 1 << 4, which is Mod2Mask.
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier)
    for (int i = 0; i < map->max_keypermod; ++i)
      if (map->modifiermap[modifier * map->max_keypermod + i] == num_lock) {
        mask = 1u << modifier;
        break;
      }
  XFreeModifiermap(map);
  return mask;
}

unsigned x11_modifiers(std::uint8_t modifiers) {
  unsigned mask = 0;
  if (modifiers & kShortcutShift) mask |= ShiftMask;
  if (modifiers & kShortcutControl) mask |= ControlMask;
  if (modifiers & kShortcutAlt) mask |= Mod1Mask;
  if (modifiers & kShortcutSuper) mask |= Mod4Mask;
  return mask;
}

}  // namespace

Result<void> X11GlobalShortcut::Impl::grab(const Shortcut& shortcut) {
  const std::string text = shortcut_text(shortcut);
  keycode_ = XKeysymToKeycode(display_, shortcut.keysym);
  if (keycode_ == 0) return fail(fmt::format("The keyboard has no key for the shortcut {}.", text));
  modifiers_ = x11_modifiers(shortcut.modifiers);
  // Without it a held key sends a release before every repeated press.
  Bool supported = False;
  // Those extra releases would clear down_ in run(), and the handler would be called again at
  // every repeat.
  XkbSetDetectableAutoRepeat(display_, True, &supported);
  const unsigned num_lock = num_lock_mask(display_);
  const Window root = DefaultRootWindow(display_);
  // A passive grab matches the exact modifier state, so each lock combination needs its own.
  // Control (4) with NumLock on Mod2 (16) is grabbed as 4, 6, 20 and 22.
  std::vector<unsigned> variants{0, LockMask};
  if (num_lock != 0) variants.insert(variants.end(), {num_lock, num_lock | LockMask});
  X11ErrorTrap trap(display_);
  for (unsigned extra : variants) {
    XGrabKey(display_, keycode_, modifiers_ | extra, root, False, GrabModeAsync, GrabModeAsync);
    grabbed_.push_back(modifiers_ | extra);
  }
  // The server's refusals surface only here, after all variants were requested. One refusal gives
  // up the whole set, so the shortcut never works under just some lock states.
  if (!trap.ok()) {
    ungrab();
    return fail(fmt::format("The shortcut {} is already in use by another application.", text));
  }
  return {};
}

// Runs only while no thread is reading the display: before one has started or after it was joined.
// A broken connection needs no release, since the server drops a client's grabs when it
// disconnects.
void X11GlobalShortcut::Impl::ungrab() {
  if (connection_.broken()) return;
  X11ErrorTrap trap(display_);
  for (unsigned mask : grabbed_) XUngrabKey(display_, keycode_, mask, DefaultRootWindow(display_));
  grabbed_.clear();
  [[maybe_unused]] const bool ok = trap.ok();
}

void X11GlobalShortcut::Impl::wake() {
  const std::uint64_t one = 1;
  // The eventfd keeps its count until it is read, so a wake sent before the thread reaches poll()
  // still ends that poll.
  [[maybe_unused]] auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void X11GlobalShortcut::Impl::run(std::stop_token stop) {
  try {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    bool hung_up = false;
    while (!stop.stop_requested() && !connection_.broken()) {
      // Xlib may already have moved events from the socket into its own queue, where poll() cannot
      // see them, so the queue is emptied before each wait.
      while (!connection_.broken() && XEventsQueued(display_, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        // The modifier state is not compared, so the release still counts when Control was let go
        // before the key.
        if ((event.type != KeyPress && event.type != KeyRelease) || event.xkey.keycode != keycode_) continue;
        // Auto-repeat sends further presses while the key is held; only the first one counts.
        if (event.type == KeyPress && !down_) {
          down_ = true;
          shortcut_key_held = true;
          handler_(KeyState::pressed);
        } else if (event.type == KeyRelease && down_) {
          down_ = false;
          // Cleared before the handler runs, so a handler that asks x11_shortcut_key_down() on
          // release gets false.
          shortcut_key_held = false;
          handler_(KeyState::released);
        }
      }
      // Checked only after the queue was drained, so events that came in with the hang-up still
      // reach the handler.
      if (hung_up) break;
      // No timeout: a stop writes the wake descriptor, and a vanished server hangs up the
      // connection (its last events are read on the way out).
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        // Reading resets the counter; otherwise the descriptor would stay readable and every later
        // poll would return at once.
        [[maybe_unused]] auto got = ::read(wake_fd_.get(), &count, sizeof count);
      }
      hung_up = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    }
  } catch (...) {
    // A handler that throws ends the shortcut's events; the grab stays until it is released.
  }
  // No release can be seen from here on.
  shortcut_key_held = false;
}

Result<std::unique_ptr<X11GlobalShortcut>> X11GlobalShortcut::register_shortcut(const Shortcut& shortcut,
                                                                                Handler handler) {
  VX_ASSIGN_OR_RETURN(X11Connection connection, X11Connection::open());
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("Could not start the global shortcut.");
  auto impl = std::make_unique<Impl>(std::move(connection), UniqueFd(fd), std::move(handler));
  VX_RETURN_IF_ERROR(impl->grab(shortcut));
  auto thread = start_named_thread(thread_names::kGlobalShortcut,
                                   [raw = impl.get()](std::stop_token stop) { raw->run(stop); });
  if (!thread) {
    impl->ungrab();
    return fail("Could not start the global shortcut.");
  }
  impl->thread_ = std::move(*thread);
  return std::unique_ptr<X11GlobalShortcut>(new X11GlobalShortcut(shortcut, std::move(impl)));
}

X11GlobalShortcut::X11GlobalShortcut(Shortcut shortcut, std::unique_ptr<Impl> impl)
    : shortcut_(std::move(shortcut)), impl_(std::move(impl)) {}

X11GlobalShortcut::~X11GlobalShortcut() {
  if (impl_->thread_.joinable()) {
    // The stop has to be requested before the wake: a thread woken first could find no stop, use
    // up the wake and block in poll() again, and the join would never return.
    impl_->thread_.request_stop();
    impl_->wake();
    impl_->thread_.join();
  }
  impl_->ungrab();
  if (!impl_->connection_.broken()) XFlush(impl_->display_);
}

}  // namespace vx::platform
