/*
 * Answers each public call by a job run on one owner thread, which also serves the text to other
 * programs. with_owner picks or starts the process's ClipboardOwner under one mutex; call queues
 * the job, wakes the thread through an eventfd and waits for a future. The thread takes turns
 * between X events and jobs, so the selection state needs no lock and only the job queue has one.
 * Jobs handle the queued events around their round trips to the server, so that their answers take
 * in owner changes reported before. Text too large for one property goes out in pieces, each sent
 * once the requestor has deleted the property before it.
 */
#include "platform/x11_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/threads.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// Bounds the caller's wait, not the job: a write that timed out here may still run later and take
// the clipboard.
constexpr auto kAnswerTimeout = 2s;
// In bytes. Text up to the chunk size goes out in one property, longer text by INCR.
constexpr std::size_t kLargestChunk = 256 * 1024;

// Counts across owners, so that a number read before an owner was replaced never matches one
// read after.
std::atomic<std::uint32_t> owner_changes = 0;

// One connection, one hidden window and one thread that own the selections. It stays at one heap
// address for life, because the thread and the queued jobs hold plain pointers or references to
// it.
class ClipboardOwner {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ClipboardOwner>> start();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;
  ~ClipboardOwner();

  const std::string& display_name() const { return connection_.name(); }
  // Asked from the callers' threads, hence the atomic flag. False once the server went away or the
  // thread's loop ended; with_owner then replaces the owner.
  bool usable() const { return !connection_.broken() && !ended_.load(); }

  // Runs fn on the owner thread and waits for its answer.
  template <typename R>
  [[nodiscard]] Result<R> call(std::function<Result<R>()> fn) {
    // Shared, because the job can outlive a caller that timed out, and because std::function needs
    // a copyable callable, which a promise alone is not. For the same reason fn must own the data
    // it uses and not refer to the caller's stack.
    auto promise = std::make_shared<std::promise<Result<R>>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([promise, fn = std::move(fn)] {
        try {
          promise->set_value(fn());
        } catch (const std::exception& error) {
          promise->set_value(fail(std::string("The clipboard owner failed: ") + error.what()));
        }
      });
    }
    // After the push, so that the woken thread finds the job. Calling this from the owner thread
    // itself could only time out, since the job waits for that very thread.
    wake();
    if (answer.wait_for(kAnswerTimeout) != std::future_status::ready)
      return fail("The clipboard did not answer in time.");
    return answer.get();
  }

  Result<std::uint32_t> write(std::string text, Selections selections);
  Result<std::uint32_t> sequence();
  Result<bool> serves(std::string_view text);

 private:
  struct Transfer {  // one INCR transfer of a large text to a requestor
    Window requestor;
    Atom property;
    Atom type;
    // A copy of its own, so that a new write or the loss of the selection does not change a
    // transfer half way.
    std::string data;
    std::size_t offset = 0;
  };

  ClipboardOwner(X11Connection connection, UniqueFd wake_fd, int xfixes_event_base);
  void run(std::stop_token stop);
  void wake();
  void run_jobs();
  void drain();
  void handle(XEvent& event);
  void serve(const XSelectionRequestEvent& request);
  void continue_transfer(const XPropertyEvent& event);
  std::optional<Time> server_time();
  void give_up_primary(Time time);

  // Declared before display_, which the constructor reads from it.
  X11Connection connection_;
  Display* display_;
  UniqueFd wake_fd_;
  int xfixes_event_base_;
  Window window_ = None;
  Atom clipboard_, primary_ = XA_PRIMARY, targets_, timestamp_, utf8_, text_, text_plain_, incr_, stamp_;
  // Most bytes put into one property, set once from the server's request limit.
  std::size_t chunk_;

  // Owned by the thread.
  bool owning_ = false;
  // May be false while with_primary_ is true: another program took PRIMARY but CLIPBOARD is still
  // ours. serves then answers false.
  bool owning_primary_ = false;
  // The last write took PRIMARY too and CLIPBOARD has not been lost since.
  bool with_primary_ = false;
  // Server time of the last write. It dates both selections, decides which requests are too old,
  // and lets PRIMARY be given up without touching a later owner.
  Time owned_since_ = CurrentTime;
  std::string text_served_;
  std::vector<Transfer> transfers_;

  // Guards jobs_ only; it is not held while a job runs.
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> ended_ = false;
  std::jthread thread_;
};

// Builds the owner completely before its thread starts, so the constructor's Xlib calls never run
// beside the thread's. If the thread cannot start, the owner is dropped with thread_ not joinable,
// and the destructor only destroys the window.
Result<std::unique_ptr<ClipboardOwner>> ClipboardOwner::start() {
  VX_ASSIGN_OR_RETURN(X11Connection connection, X11Connection::open());
  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(connection.get(), &event_base, &error_base))
    return fail("The X server lacks the XFIXES extension that the clipboard needs.");
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return fail("Could not start the clipboard owner.");
  std::unique_ptr<ClipboardOwner> owner(new ClipboardOwner(std::move(connection), UniqueFd(fd), event_base));
  auto thread = start_named_thread(thread_names::kClipboardOwner,
                                   [raw = owner.get()](std::stop_token stop) { raw->run(stop); });
  if (!thread) return fail("Could not start the clipboard owner.");
  owner->thread_ = std::move(*thread);
  return owner;
}

ClipboardOwner::ClipboardOwner(X11Connection connection, UniqueFd wake_fd, int xfixes_event_base)
    : connection_(std::move(connection)),
      display_(connection_.get()),
      wake_fd_(std::move(wake_fd)),
      xfixes_event_base_(xfixes_event_base) {
  Display* d = display_;
  window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // server_time depends on this: it learns the time from a property change on this window.
  XSelectInput(d, window_, PropertyChangeMask);
  clipboard_ = XInternAtom(d, "CLIPBOARD", False);
  targets_ = XInternAtom(d, "TARGETS", False);
  timestamp_ = XInternAtom(d, "TIMESTAMP", False);
  utf8_ = XInternAtom(d, "UTF8_STRING", False);
  text_ = XInternAtom(d, "TEXT", False);
  text_plain_ = XInternAtom(d, "text/plain;charset=utf-8", False);
  incr_ = XInternAtom(d, "INCR", False);
  stamp_ = XInternAtom(d, "_VOXTANE_CLIPBOARD_TIME", False);
  for (Atom selection : {clipboard_, primary_})
    XFixesSelectSelectionInput(d, window_, selection,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
  // Property data beyond a request's size goes by INCR in pieces.
  const long largest_request = XExtendedMaxRequestSize(d) > 0 ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
  // The request limit is in units of 4 bytes, and 256 bytes are left for the request's own header.
  // A limit of 65535 gives 65535 * 4 - 256 = 261884, just under the cap of 262144; a larger limit
  // gives the cap.
  chunk_ = std::min<std::size_t>(kLargestChunk, static_cast<std::size_t>(largest_request) * 4 - 256);
  // Waits until the server has handled the window and the selection watch, so that later owner
  // changes are reported to it.
  XSync(d, False);
}

ClipboardOwner::~ClipboardOwner() {
  if (thread_.joinable()) {
    // The stop request alone does not interrupt poll; the wake does, else the join could take up
    // to 500 ms. The window goes only after the join, when no thread uses the display any more.
    thread_.request_stop();
    wake();
    thread_.join();
  }
  if (!connection_.broken()) XDestroyWindow(display_, window_);
}

void ClipboardOwner::wake() {
  // Adds one to the eventfd's counter. Several wakes before the thread looks add up, and its
  // single read sets them all back to zero.
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wake_fd_.get(), &one, sizeof one);
}

void ClipboardOwner::run(std::stop_token stop) {
  try {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
    while (!stop.stop_requested() && !connection_.broken()) {
      // Events come before the poll because Xlib may already hold some that it read from the
      // socket, which poll does not show. A job queued just before the poll is not missed either:
      // its wake leaves the eventfd readable, so poll returns at once.
      drain();
      run_jobs();
      // Xlib buffers requests, and replies to requestors would otherwise sit in that buffer while
      // the thread sleeps.
      XFlush(display_);
      // The timeout only bounds how late a vanished server is noticed.
      if (::poll(fds, 2, 500) > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] auto got = ::read(wake_fd_.get(), &count, sizeof count);
      }
    }
  } catch (...) {
  }
  ended_ = true;
  // Whoever still waits gets an answer from the jobs themselves; the connection may be void.
  run_jobs();
}

void ClipboardOwner::run_jobs() {
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(jobs_mutex_);
    // Takes the whole queue under the lock and runs it outside, in order, so callers can queue
    // more while a job waits for the server.
    jobs.swap(jobs_);
  }
  for (auto& job : jobs) job();
}

void ClipboardOwner::drain() {
  // XNextEvent blocks on an empty queue, so it is called only when an event is there. The
  // connection is checked each round because handling an event can be what finds it broken.
  while (!connection_.broken() && XEventsQueued(display_, QueuedAfterReading) > 0) {
    XEvent event;
    XNextEvent(display_, &event);
    handle(event);
  }
}

void ClipboardOwner::handle(XEvent& event) {
  if (event.type == xfixes_event_base_ + XFixesSelectionNotify) {
    const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
    // Selecting text anywhere changes PRIMARY; that matters only while our text is meant to be there.
    if (notify.selection == clipboard_ || (notify.selection == primary_ && with_primary_)) ++owner_changes;
    return;
  }
  switch (event.type) {
    case SelectionClear:
      if (event.xselectionclear.window != window_) break;
      if (event.xselectionclear.selection == clipboard_) {
        // Another program took CLIPBOARD. with_primary_ is cleared before PRIMARY is given up, so
        // that our own release does not count as an owner change.
        owning_ = false;
        text_served_.clear();
        text_served_.shrink_to_fit();
        with_primary_ = false;
        give_up_primary(owned_since_);
      } else if (event.xselectionclear.selection == primary_) {
        owning_primary_ = false;
      }
      break;
    case SelectionRequest:
      serve(event.xselectionrequest);
      break;
    case PropertyNotify:
      // Only deletions matter: they say that the requestor has read a piece. Our own writes to its
      // property also raise this event, as a new value, and must not send the next piece.
      if (event.xproperty.state == PropertyDelete) continue_transfer(event.xproperty);
      break;
    default:
      break;
  }
}

// Answers one paste request. A reply is sent in every case; its property stays None when the
// request is refused or the target is unknown, which tells the requestor that nothing was
// converted.
void ClipboardOwner::serve(const XSelectionRequestEvent& request) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = display_;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients older than ICCCM 2 leave the property out and mean the target's name.
  const Atom property = request.property != None ? request.property : request.target;
  const bool owned = (request.selection == clipboard_ && owning_) || (request.selection == primary_ && owning_primary_);
  // Refuses requests from before the present ownership: with owned_since_ at 5000, a request
  // stamped 4990 is refused, while 5000 or CurrentTime is served.
  const bool ours =
      owned && request.owner == window_ && (request.time == CurrentTime || request.time >= owned_since_);
  // A trap of its own, so that the error of a vanished requestor is not recorded by the trap of a
  // job that is draining events, which would take it for its own failure.
  X11ErrorTrap trap(display_);
  if (ours) {
    if (request.target == targets_) {
      const Atom offered[] = {targets_, timestamp_, utf8_, text_plain_, text_};
      XChangeProperty(display_, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered), 5);
      reply.property = property;
    } else if (request.target == timestamp_) {
      // Xlib takes 32-bit property data as an array of long, also where long has 64 bits; the
      // sizes and times here are therefore held as long.
      const long since = static_cast<long>(owned_since_);
      XChangeProperty(display_, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&since), 1);
      reply.property = property;
    } else if (request.target == utf8_ || request.target == text_plain_ || request.target == text_) {
      // A request for TEXT leaves the type to the owner, so it is answered as UTF8_STRING.
      const Atom type = request.target == text_plain_ ? text_plain_ : utf8_;
      if (text_served_.size() <= chunk_) {
        XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_served_.data()),
                        static_cast<int>(text_served_.size()));
      } else {
        // Watches the requestor's window before the INCR property is set: its deletion starts the
        // transfer, and one that came before the watch would be missed.
        XSelectInput(display_, request.requestor, PropertyChangeMask);
        const long size = static_cast<long>(text_served_.size());
        XChangeProperty(display_, request.requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back({request.requestor, property, type, text_served_, 0});
      }
      reply.property = property;
    }
  }
  XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  if (!trap.ok()) {
    // The requestor went away meanwhile; forget what was meant for it.
    std::erase_if(transfers_, [&](const Transfer& t) { return t.requestor == request.requestor; });
  }
}

// Sends the next piece each time the requestor deletes the property. With a chunk of 262144, a
// text of 600000 bytes goes out as 262144, 262144, 75712 and 0 bytes, the last one being the end
// mark.
void ClipboardOwner::continue_transfer(const XPropertyEvent& event) {
  auto it = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
    return t.requestor == event.window && t.property == event.atom;
  });
  if (it == transfers_.end()) return;
  const std::size_t piece = std::min(chunk_, it->data.size() - it->offset);
  X11ErrorTrap trap(display_);
  XChangeProperty(display_, it->requestor, it->property, it->type, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(piece));
  it->offset += piece;
  // A piece of length zero ends the transfer.
  const bool finished = piece == 0 || !trap.ok();
  if (finished) {
    // Copied first, since erasing ends the iterator's use. The window is watched until its last
    // transfer is done, as one requestor may run several on different properties.
    const Window requestor = it->requestor;
    transfers_.erase(it);
    if (std::none_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; }))
      XSelectInput(display_, requestor, NoEventMask);
  }
}

// The server's current time, from the notification of an empty append to a property of our own.
std::optional<Time> ClipboardOwner::server_time() {
  // Appending nothing leaves the property as it is but still raises a notification with the
  // server's time. The sync brings that event into the queue before the search below; other
  // property events found on the way are handled, not lost.
  XChangeProperty(display_, window_, stamp_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XSync(display_, False);
  XEvent event;
  while (XCheckTypedWindowEvent(display_, window_, PropertyNotify, &event)) {
    if (event.xproperty.atom == stamp_) return event.xproperty.time;
    handle(event);
  }
  return std::nullopt;
}

// Only while PRIMARY is still ours: a time before another owner's leaves theirs alone.
void ClipboardOwner::give_up_primary(Time time) {
  // The flag is cleared before the request, so a second call does nothing. The server ignores a
  // release dated before the selection's last change: PRIMARY taken by us at 5000 and by another
  // program at 6000 stays with that program when we release with 5000.
  if (!owning_primary_) return;
  owning_primary_ = false;
  X11ErrorTrap trap(display_);
  XSetSelectionOwner(display_, primary_, None, time);
  [[maybe_unused]] const bool ok = trap.ok();
}

// Runs on the owner thread. Takes the ownership, asks the server whether it was granted, and only
// then keeps the text. If either selection wanted is refused, the write fails and the text is
// dropped.
Result<std::uint32_t> ClipboardOwner::write(std::string text, Selections selections) {
  // A loss of the selection still queued must not undo the new ownership below.
  drain();
  const auto now = server_time();
  if (!now) return fail("The X server did not answer.");
  const bool primary = selections == Selections::clipboard_and_primary;
  // Set before the owner changes below, so that taking PRIMARY counts and giving it up does not.
  with_primary_ = primary;
  if (!primary) give_up_primary(*now);
  X11ErrorTrap trap(display_);
  // Dated with the server's time rather than CurrentTime, so that requests and releases can be
  // compared with the moment of taking.
  XSetSelectionOwner(display_, clipboard_, window_, *now);
  if (primary) XSetSelectionOwner(display_, primary_, window_, *now);
  // Setting an owner has no reply, and the server silently ignores a refused one, so the owner has
  // to be asked for.
  const bool clipboard_ours = XGetSelectionOwner(display_, clipboard_) == window_;
  const bool primary_ours = primary && XGetSelectionOwner(display_, primary_) == window_;
  const bool answered = trap.ok();
  owning_ = answered && clipboard_ours;
  owning_primary_ = answered && primary_ours;
  owned_since_ = *now;
  if (!owning_ || (primary && !owning_primary_)) {
    text_served_.clear();
    give_up_primary(*now);
    drain();
    return fail(owning_ ? "The X server did not give Voxtane the primary selection."
                        : "The X server did not give Voxtane the clipboard.");
  }
  // Stored before the drain, which may already serve requests for the new ownership; they would
  // get the old text otherwise.
  text_served_ = std::move(text);
  // The server reported our own owner change before it answered the owner query.
  drain();
  return owner_changes.load();
}

Result<std::uint32_t> ClipboardOwner::sequence() {
  // The round trip brings in the owner changes made before it, and the drain then counts them.
  XSync(display_, False);
  drain();
  if (connection_.broken()) return fail("The X server went away.");
  return owner_changes.load();
}

Result<bool> ClipboardOwner::serves(std::string_view text) {
  X11ErrorTrap trap(display_);
  // The owners are asked before the drain: a loss that the server reported ahead of its replies is
  // then handled before the flags are compared. If that loss clears with_primary_, owning_ is
  // false as well and the answer stays false.
  const Window owner = XGetSelectionOwner(display_, clipboard_);
  const Window primary_owner = with_primary_ ? XGetSelectionOwner(display_, primary_) : None;
  drain();
  const bool primary_held = !with_primary_ || (owning_primary_ && primary_owner == window_);
  if (!trap.ok()) return fail("The X server went away.");
  return owning_ && owner == window_ && primary_held && text_served_ == text;
}

// The process's one owner, started on first use and again when DISPLAY changed or the server
// went away.
struct SharedOwner {
  std::mutex mutex;
  std::unique_ptr<ClipboardOwner> owner;
};
SharedOwner& shared_owner() {
  static SharedOwner* shared = new SharedOwner();  // never destroyed: the clipboard may be used at exit
  return *shared;
}

// Holds the mutex for the whole of fn, so callers from different threads go one after another and
// the owner cannot be replaced while a job of theirs is awaited.
template <typename R>
Result<R> with_owner(const std::function<Result<R>(ClipboardOwner&)>& fn) {
  auto& shared = shared_owner();
  std::lock_guard lock(shared.mutex);
  auto& owner = shared.owner;
  // The old owner is ended fully, thread joined, before a new one starts. Text it still held is no
  // longer served after that.
  if (owner && (!owner->usable() || owner->display_name() != x11_display_name())) owner.reset();
  if (!owner) {
    VX_ASSIGN_OR_RETURN(owner, ClipboardOwner::start());
  }
  return fn(*owner);
}

}  // namespace

Result<std::uint32_t> x11_write_clipboard_text(std::string_view text, Selections selections) {
  return with_owner<std::uint32_t>([&](ClipboardOwner& owner) {
    // The text is copied into the job, as the caller's view may be gone when a late job runs.
    return owner.call<std::uint32_t>(
        [&owner, copy = std::string(text), selections]() mutable { return owner.write(std::move(copy), selections); });
  });
}

std::optional<std::uint32_t> x11_clipboard_sequence() {
  // The reason for a failure is dropped here; the caller learns only that there is no number.
  auto sequence = with_owner<std::uint32_t>(
      [](ClipboardOwner& owner) { return owner.call<std::uint32_t>([&owner] { return owner.sequence(); }); });
  if (!sequence) return std::nullopt;
  return *sequence;
}

std::optional<bool> x11_clipboard_serves(std::string_view text) {
  auto serves = with_owner<bool>([&](ClipboardOwner& owner) {
    return owner.call<bool>([&owner, copy = std::string(text)] { return owner.serves(copy); });
  });
  if (!serves) return std::nullopt;
  return *serves;
}

}  // namespace vx::platform
