/*
 * Drives a GlobalShortcut with real key presses from xdotool on an X display and checks which
 * dictation service each press reaches. RecordingServices takes the pipeline's place: it logs each
 * call and moves the state and session id in the shared Runtime, which is what lets one key
 * alternate between start and stop. The tests register a combination, send keys, wait for the
 * number of logged calls and then compare the whole log, since a call can arrive after xdotool has
 * returned. Failures are read from the returned error or from the error in the live state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "app/shortcut.hpp"
#include "app/test_runtime.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"
#include "support/x11_display.hpp"

// After the application's headers: X11 defines None and friends as macros.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vx::app {
namespace {

using namespace std::chrono_literals;

// Dictation services that record what reached them and move the state as the pipeline would:
// a start makes the dictation listen, a stop makes it idle again.
class RecordingServices {
 public:
  explicit RecordingServices(Runtime& runtime) : runtime_(runtime) {}

  DictationServices services() {
    DictationServices s;
    s.start = [this](std::optional<FocusTarget>, std::uint64_t counter) -> Result<> {
      // A start whose counter is no longer the current one is logged under another name and leaves
      // the state alone, so it shows up as a mismatch in the log.
      if (counter != runtime_.action_counter.load()) return record("overtaken start");
      if (auto main = runtime_.main.lock()) {
        (*main)->state = DictationState::Listening;
        (*main)->sessionId = ++session_;
      }
      // Logged only after the state has moved: once wait_for sees this call, the next key press
      // already finds the dictation listening.
      return record("start");
    };
    s.stop = [this](const StopStamp& stamp) -> Result<> {
      if (auto main = runtime_.main.lock()) {
        // The first start gives session 1. After its stop the id is empty, so a second stop
        // stamped with 1 is stale and changes nothing.
        if (stamp.session_id != (*main)->sessionId) return record("stale stop");
        (*main)->state = DictationState::Idle;
        (*main)->sessionId.reset();
      }
      return record("stop");
    };
    s.stop_cleanup = [this](const StopStamp&) -> Result<> { return record("stop clean-up"); };
    return s;
  }

  // Returns a copy made under the lock, so a test can compare it while further calls are being
  // logged.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Is satisfied by more calls than asked for; the comparison of the full log is what notices a
  // surplus one.
  bool wait_for(std::size_t count) {
    return vx::test::wait_until([&] { return calls().size() >= count; }, 10s);
  }

 private:
  // Reports success for the overtaken and stale calls too, so those appear in the log and not as
  // an error in the live state.
  Result<> record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return {};
  }

  Runtime& runtime_;
  std::uint64_t session_ = 0;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

class DesktopShortcut : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = vx::test::X11Display::start(false);
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    shared_ = runtime_.shared();
    shortcut_ = std::make_unique<GlobalShortcut>(shared_, events_, recorder_.services());
  }
  void TearDown() override { shortcut_.reset(); }

  void set_mode(store::HotkeyMode mode) {
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    (*main)->settings.hotkeyMode = mode;
  }

  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on to its
  // next wait.
  static void xdotool(std::vector<std::string> arguments) {
    platform::ProcessCommand command;
    command.program = "xdotool";
    command.arguments = std::move(arguments);
    auto done = platform::run_to_completion(command, 10s);
    ASSERT_TRUE(done) << done.error();
    ASSERT_TRUE(done->status.success()) << done->output;
  }

  // A state that cannot be locked reads the same as no error, so compare the result with an
  // expected text and not with nullopt.
  std::optional<std::string> live_error() {
    auto main = runtime_->main.lock();
    return main ? (*main)->error : std::nullopt;
  }

  // The order of these members matters: recorder_ is bound to *runtime_, and the shortcut holds
  // lambdas that point into recorder_. Each has to be built after what it uses and destroyed
  // before it.
  std::unique_ptr<vx::test::X11Display> display_;
  test::TestRuntime runtime_;
  std::shared_ptr<Runtime> shared_;
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  RecordingServices recorder_{*runtime_};
  std::unique_ptr<GlobalShortcut> shortcut_;
};

TEST_F(DesktopShortcut, ToggleModePressesStartAndStop) {
  // The spaces around the plus sign are dropped: registered() gives the normalised form.
  ASSERT_TRUE(shortcut_->register_hotkey("Ctrl + Space"));
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  xdotool({"key", "ctrl+space"});
  // Each press waits for the previous call, because a press handled while the state is still idle
  // would give a second start instead of a stop.
  ASSERT_TRUE(recorder_.wait_for(1));
  xdotool({"key", "ctrl+space"});
  ASSERT_TRUE(recorder_.wait_for(2));
  xdotool({"key", "ctrl+space"});
  ASSERT_TRUE(recorder_.wait_for(3));
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start", "stop", "start"}));
}

TEST_F(DesktopShortcut, HoldModeGivesOneStartAndOneStopForAHeldKey) {
  set_mode(store::HotkeyMode::Hold);
  {
    // A short repeat delay, so that the hold below repeats the key many times.
    auto keys = platform::X11Connection::open();
    ASSERT_TRUE(keys) << keys.error();
    // The first repeat comes after 30 ms and the next ones every 10 ms, so the 300 ms hold below
    // yields roughly 27 repeats, none of which may add a call.
    ASSERT_TRUE(XkbSetAutoRepeatRate(keys->get(), XkbUseCoreKbd, 30, 10));
    XAutoRepeatOn(keys->get());
    // Waits until the server has handled both requests, so the new rate applies before the key
    // goes down.
    XSync(keys->get(), False);
  }
  ASSERT_TRUE(shortcut_->register_hotkey("Ctrl+Space"));
  xdotool({"keydown", "ctrl+space"});
  ASSERT_TRUE(recorder_.wait_for(1));
  std::this_thread::sleep_for(300ms);  // the hold itself, long enough for repeats
  xdotool({"keyup", "space"});
  xdotool({"keyup", "ctrl"});
  ASSERT_TRUE(recorder_.wait_for(2));
  // Once more, briefly: whatever the hold left behind would come before this start and stop.
  xdotool({"keydown", "ctrl+space"});
  ASSERT_TRUE(recorder_.wait_for(3));
  xdotool({"keyup", "space"});
  xdotool({"keyup", "ctrl"});
  ASSERT_TRUE(recorder_.wait_for(4));
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start", "stop", "start", "stop"}));
}

TEST_F(DesktopShortcut, AfterAHotkeyChangeOnlyTheNewCombinationActs) {
  ASSERT_TRUE(shortcut_->register_hotkey("Ctrl+Space"));
  ASSERT_TRUE(shortcut_->register_hotkey("Ctrl+Alt+D"));
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Alt+D");

  xdotool({"key", "ctrl+space"});
  xdotool({"key", "ctrl+alt+d"});
  ASSERT_TRUE(recorder_.wait_for(1));

  // The old combination is free again: another client can have it.
  auto other = platform::X11Connection::open();
  ASSERT_TRUE(other) << other.error();
  Display* x = other->get();
  {
    // A grab that another client holds is answered with BadAccess, which Xlib's default handler
    // would end the process for; the trap makes it a result to check.
    platform::X11ErrorTrap trap(x);
    XGrabKey(x, XKeysymToKeycode(x, XK_space), ControlMask, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
    EXPECT_TRUE(trap.ok()) << "Ctrl+Space is still grabbed after the change";
  }
  xdotool({"key", "ctrl+alt+d"});
  ASSERT_TRUE(recorder_.wait_for(2));
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start", "stop"}));
}

TEST_F(DesktopShortcut, AFailedChangeKeepsTheOldShortcut) {
  ASSERT_TRUE(shortcut_->register_hotkey("Ctrl+Space"));
  auto other = platform::X11Connection::open();
  ASSERT_TRUE(other) << other.error();
  Display* x = other->get();
  XGrabKey(x, XKeysymToKeycode(x, XK_d), ControlMask | Mod1Mask, DefaultRootWindow(x), False, GrabModeAsync,
           GrabModeAsync);
  // Without this the grab could still sit in the client's buffer, and the registration below would
  // reach the server first and succeed.
  XSync(x, False);

  auto taken = shortcut_->register_hotkey("Ctrl+Alt+D");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "The shortcut Ctrl+Alt+D is already in use by another application.");
  auto bad = shortcut_->register_hotkey("Ctrl+Nothing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Invalid keyboard shortcut: unknown key \"Nothing\"");
  // Neither failure, a combination that is taken or a key that does not parse, may release the
  // former grab: both the name and the key press are checked.
  EXPECT_EQ(shortcut_->registered(), "Ctrl+Space");
  xdotool({"key", "ctrl+space"});
  ASSERT_TRUE(recorder_.wait_for(1));
  EXPECT_EQ(recorder_.calls(), (std::vector<std::string>{"start"}));
}

TEST_F(DesktopShortcut, StartUpRegistrationSetsTheCapabilityOrPublishesWhy) {
  // Success here does not mean that the hotkey works: the second call below also succeeds with an
  // unusable one and reports it through the live state.
  ASSERT_TRUE(register_startup_shortcut(*shortcut_, *runtime_, *events_));
  {
    // The lock is held only within these braces, because the registration that follows needs the
    // same state.
    auto main = runtime_->main.lock();
    ASSERT_TRUE(main);
    EXPECT_TRUE((*main)->capabilities.globalShortcut);
    EXPECT_EQ((*main)->error, std::nullopt);
    (*main)->capabilities.globalShortcut = false;
    (*main)->settings.hotkey = "Ctrl+Nothing";
  }
  GlobalShortcut second(shared_, events_, recorder_.services());
  ASSERT_TRUE(register_startup_shortcut(second, *runtime_, *events_));
  EXPECT_EQ(live_error(), "Invalid keyboard shortcut: unknown key \"Nothing\"");
  auto main = runtime_->main.lock();
  ASSERT_TRUE(main);
  EXPECT_FALSE((*main)->capabilities.globalShortcut);
}

TEST_F(DesktopShortcut, ServiceErrorsArePublished) {
  GlobalShortcut refusing(shared_, events_, unavailable_dictation_services());
  ASSERT_TRUE(refusing.register_hotkey("Ctrl+Shift+K"));
  xdotool({"key", "ctrl+shift+k"});
  EXPECT_TRUE(vx::test::wait_until([&] { return live_error() == std::string("Dictation is not available in this version of Voxtane yet."); }, 10s));
}

}  // namespace
}  // namespace vx::app
