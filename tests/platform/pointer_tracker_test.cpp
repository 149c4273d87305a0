#include "platform/pointer_tracker.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "platform/scoped_env.hpp"
#include "support/x11_display.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

bool at(const std::optional<ScreenPoint>& point, int x, int y) { return point && point->x == x && point->y == y; }

// A tracker on an X server of the test's own, with a connection of the test's to move the pointer:
// through XTest, as a device does, or by a warp, as a program does.
class DesktopPointerTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test::X11Display::start(/*window_manager=*/false);
    ASSERT_TRUE(display) << display.error();
    server_ = std::move(*display);
    mover_ = XOpenDisplay(nullptr);
    ASSERT_NE(mover_, nullptr);
  }
  void TearDown() override {
    if (mover_ != nullptr) XCloseDisplay(mover_);
  }

  void move_as_device(int x, int y) {
    XTestFakeMotionEvent(mover_, -1, x, y, CurrentTime);
    XSync(mover_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(mover_, None, DefaultRootWindow(mover_), 0, 0, 0, 0, x, y);
    XSync(mover_, False);
  }

  std::unique_ptr<test::X11Display> server_;
  Display* mover_ = nullptr;
};

TEST_F(DesktopPointerTracker, DeviceMotionIsSeenThroughTheServersReportsAlone) {
  move_as_device(10, 20);
  // So long an age that only the server's reports of input can renew the answer.
  PointerTracker tracker(24h);
  ASSERT_TRUE(at(tracker.position(), 10, 20));
  for (const auto& [x, y] : {std::pair{321, 123}, std::pair{50, 60}, std::pair{1023, 0}}) {
    move_as_device(x, y);
    EXPECT_TRUE(test::wait_until([&] { return at(tracker.position(), x, y); }, 5s)) << x << "," << y;
  }
}

TEST_F(DesktopPointerTracker, AWarpIsSeenOnceTheAnswerHasAged) {
  PointerTracker tracker(50ms);
  ASSERT_TRUE(tracker.position());
  warp(400, 300);
  EXPECT_TRUE(test::wait_until([&] { return at(tracker.position(), 400, 300); }, 5s));
}

// A caller rests in the wait while the pointer does: device motion and a wake end it early, the
// deadline otherwise; before anything listens there is no wait at all.
TEST_F(DesktopPointerTracker, TheWaitEndsOnDeviceMotionAWakeOrItsDeadline) {
  PointerTracker tracker(24h);
  using Clock = std::chrono::steady_clock;
  EXPECT_EQ(tracker.wait_for_input(Clock::now() + 10s, {}), std::nullopt) << "nothing listens yet";
  ASSERT_TRUE(tracker.position());

  auto began = Clock::now();
  EXPECT_EQ(tracker.wait_for_input(began + 200ms, {}), false);
  EXPECT_GE(Clock::now() - began, 200ms);

  std::thread mover([&] {
    std::this_thread::sleep_for(100ms);
    move_as_device(70, 80);
  });
  began = Clock::now();
  EXPECT_EQ(tracker.wait_for_input(began + 20s, {}), true);
  EXPECT_LT(Clock::now() - began, 10s);
  mover.join();
  EXPECT_TRUE(at(tracker.position(), 70, 80));

  std::thread waker([&] {
    std::this_thread::sleep_for(100ms);
    tracker.wake();
  });
  began = Clock::now();
  EXPECT_EQ(tracker.wait_for_input(began + 20s, {}), true);
  EXPECT_LT(Clock::now() - began, 10s);
  waker.join();

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(tracker.wait_for_input(Clock::now() + 20s, stop.get_token()), true);
}

TEST(PointerTracker, WithoutAnXServerThereIsNoPosition) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  PointerTracker tracker(50ms);
  EXPECT_FALSE(tracker.position());
  EXPECT_FALSE(tracker.position());
}

}  // namespace
}  // namespace vx::platform
