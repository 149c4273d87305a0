/*
 * Checks how keyboard focus is read from an X server: which control a focused window stands for,
 * whether a focus change is still under way, how long to wait for it, and which process owns a
 * window. The fixture starts a private server and opens two connections to it, so that a test can
 * build windows belonging to two different clients. Its helpers give windows the hints and
 * properties that the code under test reads, and each one syncs before it returns, so a later
 * query sees the finished state.
 */
#include "platform/x11_focus.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "support/x11_display.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// Windows made by hand on an X server without a window manager, standing for what toolkits and
// window managers do: the test sets the active-window property and the focus itself.
class DesktopX11Focus : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test::X11Display::start(/*window_manager=*/false);
    ASSERT_TRUE(display) << display.error();
    server_ = std::move(*display);
    // A null name makes Xlib take the server from DISPLAY, so the test server has to be started
    // first.
    display_ = XOpenDisplay(nullptr);
    other_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  // This runs even when an assertion in SetUp failed, hence the null checks. The connections close
  // here, while the server still runs, since server_ is destroyed only with the fixture.
  void TearDown() override {
    if (other_ != nullptr) XCloseDisplay(other_);
    if (display_ != nullptr) XCloseDisplay(display_);
  }

  // A parent of None makes a top level under the root window. Passing other_ as the display makes
  // the window belong to the second client.
  Window window(Window parent, int x, int y, unsigned width, unsigned height, Display* display = nullptr) {
    Display* d = display != nullptr ? display : display_;
    const Window created = XCreateSimpleWindow(d, parent == None ? DefaultRootWindow(d) : parent, x, y, width, height,
                                               0, 0, 0xffffff);
    XMapWindow(d, created);
    // Requests are buffered per connection. Without the sync, code asking over another connection
    // might not find the window yet.
    XSync(d, False);
    return created;
  }
  Window input_only(Window parent) {
    XSetWindowAttributes attributes{};
    // The X protocol demands depth 0 and border width 0 for an InputOnly window; other values are
    // a BadMatch error.
    const Window created =
        XCreateWindow(display_, parent, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, &attributes);
    XMapWindow(display_, created);
    XSync(display_, False);
    return created;
  }
  // Announces WM_TAKE_FOCUS, by which a client says that it sets the focus inside its window
  // itself.
  void takes_focus_itself(Window top_level) {
    Atom protocols[] = {XInternAtom(display_, "WM_DELETE_WINDOW", False), XInternAtom(display_, "WM_TAKE_FOCUS", False)};
    XSetWMProtocols(display_, top_level, protocols, 2);
    XSync(display_, False);
  }
  void no_input(Window top_level) {
    XWMHints hints{};
    // The flag marks the input field as set; without it the False below would count for nothing.
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(display_, top_level, &hints);
    XSync(display_, False);
  }
  void managed(Window top_level) {
    const Atom state = XInternAtom(display_, "WM_STATE", False);
    // Xlib takes property data of format 32 as an array of long, even where long has 64 bits, so a
    // 32-bit type here would be read wrongly.
    const long value[2] = {NormalState, None};
    XChangeProperty(display_, top_level, state, state, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(value),
                    2);
    XSync(display_, False);
  }
  void set_active(Window top_level) {
    const long value = static_cast<long>(top_level);
    XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                    XA_WINDOW, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(display_, False);
  }
  void focus(Window window) {
    // The server refuses the focus for a window that is not viewable, so the window and its
    // parents must be mapped. The window helpers above see to that.
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

  std::unique_ptr<test::X11Display> server_;
  Display* display_ = nullptr;
  Display* other_ = nullptr;  // another client
};

TEST_F(DesktopX11Focus, TheTopLevelAndItsFocusProxiesAreOneControlEveryOtherWindowItsOwn) {
  const Window top = window(None, 0, 0, 300, 200);
  const Window proxy = input_only(top);
  const Window tiny = window(top, -1, -1, 1, 1);
  const Window field = window(top, 10, 10, 200, 30);
  const Window embedded = window(top, 10, 50, 1, 1, other_);  // tiny, but another client's
  const Window elsewhere = window(None, 400, 0, 100, 100);
  struct Case {
    Window focus;
    WindowId control;
    const char* what;
  };
  // Size alone does not make a proxy: tiny and embedded are both 1x1 inside the same top level,
  // and only the one made by the top level's own client counts as the top level. A control of 0
  // means that the focus is not in this top level at all.
  const Case cases[] = {
      {top, top, "the top level"},
      {proxy, top, "an input-only proxy"},
      {tiny, top, "a 1x1 proxy"},
      {field, field, "a field with a window of its own"},
      {embedded, embedded, "another client's window inside"},
      {elsewhere, 0, "another top level"},
      {None, 0, "no focus"},
  };
  for (const Case& c : cases) EXPECT_EQ(x11_focused_control(c.focus, top), c.control) << c.what;
}

TEST_F(DesktopX11Focus, AFocusChangeHalfwayIsSettling) {
  const Window gtk_like = window(None, 0, 0, 300, 200);  // hands the focus to its proxy itself
  const Window proxy = input_only(gtk_like);
  takes_focus_itself(gtk_like);
  const Window plain = window(None, 0, 300, 300, 200);  // keeps the focus on itself
  const Window field = window(plain, 10, 10, 200, 30);
  const Window no_focus = window(None, 400, 0, 100, 100);  // never takes the focus
  no_input(no_focus);
  const Window managed_other = window(None, 400, 300, 100, 100);
  managed(managed_other);
  struct Case {
    Window active;
    Window focus;
    bool settling;
    const char* what;
  };
  // The same position can be final or not, depending on the window. Focus on gtk_like itself is
  // halfway because it announces WM_TAKE_FOCUS and has a proxy, while on plain it is the end
  // state. Focus outside the active window is halfway too, unless that window refuses input or no
  // window is active.
  const Case cases[] = {
      {gtk_like, gtk_like, true, "on a top level that moves the focus on into its proxy"},
      {gtk_like, proxy, false, "in the proxy"},
      {plain, plain, false, "on a top level that keeps it"},
      {plain, field, false, "in a field"},
      {plain, no_focus, true, "still outside the window in front"},
      {plain, None, true, "nowhere yet"},
      {no_focus, plain, false, "in front a window that never takes the focus"},
      {plain, managed_other, true, "in another managed window before the active window follows"},
      {None, plain, false, "nothing in front"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(x11_focus_settling(X11FocusReading{c.active, c.focus, true}), c.settling) << c.what;
  }
  // This pair was settling in the first case above. With the last member false the focus is not
  // known, and the answer must be no.
  EXPECT_FALSE(x11_focus_settling(X11FocusReading{gtk_like, gtk_like, false})) << "focus unknown";
}

TEST_F(DesktopX11Focus, TheWaitEndsAtTheFocusEventOrItsLimit) {
  const Window top = window(None, 0, 0, 300, 200);
  const Window proxy = input_only(top);
  takes_focus_itself(top);
  set_active(top);
  focus(top);
  // The predicate the wait runs on its readings; true ends the wait early.
  const auto settled = [](const X11FocusReading& reading) { return !x11_focus_settling(reading); };

  // Nothing moves the focus on: the wait gives the last reading at its limit.
  auto started = std::chrono::steady_clock::now();
  // The arguments are the limit and then the pause between looks. Running out of time is no error:
  // the caller gets the unsettled reading and has to judge it.
  auto reading = wait_for_x11_focus(settled, 300ms, 20ms);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->focus, top);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);

  // The focus event wakes the wait long before its next look would.
  started = std::chrono::steady_clock::now();
  // The pause is 30 s here, so an end within the 20 s checked below cannot come from the second
  // look. The wait runs on a thread of its own because this one has to move the focus meanwhile.
  auto waiting = std::async(std::launch::async, [&] { return wait_for_x11_focus(settled, 60s, 30s); });
  focus(proxy);
  reading = waiting.get();
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->active, top);
  EXPECT_EQ(reading->focus, proxy);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
}

TEST_F(DesktopX11Focus, TheServerNamesTheProcessOfAWindowWithoutItsPidProperty) {
  const Window top = window(None, 0, 0, 100, 100);
  // The window helper sets no _NET_WM_PID, so the process number has to come from the server's
  // knowledge of the client.
  const WindowOwner owner = x11_window_owner(top);
  EXPECT_EQ(owner.process, static_cast<std::uint32_t>(::getpid()));
  EXPECT_NE(owner.client, 0u);
  // Both connections belong to this process, yet their clients differ: client tells connections
  // apart, not processes.
  EXPECT_NE(x11_window_owner(window(None, 0, 0, 10, 10, other_)).client, owner.client);
}

}  // namespace
}  // namespace vx::platform
