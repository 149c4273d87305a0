#include "platform/x11_shortcut.hpp"

#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/x11_connection.hpp"
#include "support/x11_display.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// The key states a registered shortcut reported, in order.
class Recorder {
 public:
  X11GlobalShortcut::Handler handler() {
    return [this](KeyState state) {
      std::lock_guard lock(mutex_);
      states_.push_back(state);
    };
  }
  std::vector<KeyState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }

 private:
  std::mutex mutex_;
  std::vector<KeyState> states_;
};

class DesktopGlobalShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test::X11Display::start(false);
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    auto keys = X11Connection::open();
    ASSERT_TRUE(keys) << keys.error();
    keys_.emplace(std::move(*keys));
    // A short repeat delay, so that a hold of a fraction of a second repeats many times.
    ASSERT_TRUE(XkbSetAutoRepeatRate(keys_->get(), XkbUseCoreKbd, 30, 10));
    XAutoRepeatOn(keys_->get());
    XSync(keys_->get(), False);
  }

  void key(KeySym symbol, bool down) {
    XTestFakeKeyEvent(keys_->get(), XKeysymToKeycode(keys_->get(), symbol), down ? True : False, CurrentTime);
    XSync(keys_->get(), False);
  }

  // A user's hold of Ctrl+Space for the given time.
  void hold_control_space(std::chrono::milliseconds hold) {
    key(XK_Control_L, true);
    key(XK_space, true);
    std::this_thread::sleep_for(hold);
    key(XK_space, false);
    key(XK_Control_L, false);
  }

  static Shortcut control_space() { return *parse_shortcut("Ctrl+Space"); }

  std::unique_ptr<test::X11Display> display_;
  std::optional<X11Connection> keys_;
};

TEST_F(DesktopGlobalShortcut, HeldKeyGivesOnePressAndOneReleaseAlsoWithNumLockOn) {
  Recorder recorder;
  auto shortcut = X11GlobalShortcut::register_shortcut(control_space(), recorder.handler());
  ASSERT_TRUE(shortcut) << shortcut.error();
  const std::vector<KeyState> once{KeyState::pressed, KeyState::released};

  hold_control_space(300ms);
  ASSERT_TRUE(test::wait_until([&] { return recorder.states().size() >= 2; }, 5s));
  EXPECT_EQ(recorder.states(), once);

  // NumLock on: the state carries its modifier bit, and the shortcut still fires.
  key(XK_Num_Lock, true);
  key(XK_Num_Lock, false);
  XkbStateRec lock_state{};
  XkbGetState(keys_->get(), XkbUseCoreKbd, &lock_state);
  ASSERT_NE(lock_state.locked_mods & Mod2Mask, 0u) << "NumLock did not lock";
  hold_control_space(300ms);
  const std::vector<KeyState> twice{KeyState::pressed, KeyState::released, KeyState::pressed, KeyState::released};
  ASSERT_TRUE(test::wait_until([&] { return recorder.states().size() >= 4; }, 5s));
  EXPECT_EQ(recorder.states(), twice);
}

TEST_F(DesktopGlobalShortcut, AShortcutAnotherClientHoldsIsAnError) {
  Display* other = keys_->get();
  XGrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other), False, GrabModeAsync,
           GrabModeAsync);
  XSync(other, False);

  Recorder recorder;
  auto shortcut = X11GlobalShortcut::register_shortcut(control_space(), recorder.handler());
  ASSERT_FALSE(shortcut);
  EXPECT_EQ(shortcut.error(), "The shortcut Ctrl+Space is already in use by another application.");

  // Once the other client lets go, the shortcut can be had, and released again for the next one.
  XUngrabKey(other, XKeysymToKeycode(other, XK_space), ControlMask, DefaultRootWindow(other));
  XSync(other, False);
  auto first = X11GlobalShortcut::register_shortcut(control_space(), recorder.handler());
  ASSERT_TRUE(first) << first.error();
  first->reset();
  auto second = X11GlobalShortcut::register_shortcut(control_space(), recorder.handler());
  ASSERT_TRUE(second) << second.error();
  hold_control_space(0ms);
  ASSERT_TRUE(test::wait_until([&] { return recorder.states().size() >= 2; }, 5s));
}

// The shortcut's thread of this process, by its name.
bool shortcut_thread_runs() {
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "global-shortcut") return true;
  }
  return false;
}

// The thread waits on the server without a timeout; a server that goes away ends it all the same.
TEST_F(DesktopGlobalShortcut, AVanishedServerEndsTheShortcutsThread) {
  Recorder recorder;
  auto shortcut = X11GlobalShortcut::register_shortcut(control_space(), recorder.handler());
  ASSERT_TRUE(shortcut) << shortcut.error();
  ASSERT_TRUE(shortcut_thread_runs());
  keys_.reset();
  display_.reset();
  EXPECT_TRUE(test::wait_until([] { return !shortcut_thread_runs(); }, 5s));
  shortcut->reset();
}

}  // namespace
}  // namespace vx::platform
