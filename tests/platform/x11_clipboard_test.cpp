#include "platform/x11_clipboard.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "app/focus_target.hpp"
#include "platform/process.hpp"
#include "support/x11_display.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> xclip_output(std::string_view target = "UTF8_STRING") {
  ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", "clipboard", "-t", std::string(target)};
  auto done = run_to_completion(command, 20s, 8 << 20);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

class DesktopClipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = test::X11Display::start(false);
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
  }
  std::unique_ptr<test::X11Display> display_;
};

TEST_F(DesktopClipboard, ServesTheWrittenTextAndCountsOwnerChanges) {
  auto first = x11_write_clipboard_text("Ünïcödé ✓ 𝄞");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(x11_clipboard_sequence(), *first);
  EXPECT_EQ(xclip_output(), "Ünïcödé ✓ 𝄞");
  EXPECT_EQ(xclip_output("text/plain;charset=utf-8"), "Ünïcödé ✓ 𝄞");
  EXPECT_EQ(x11_clipboard_serves("Ünïcödé ✓ 𝄞"), true);
  EXPECT_EQ(x11_clipboard_serves("something else"), false);

  // A second write of our own counts as one change too.
  auto second = x11_write_clipboard_text("two");
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, *first + 1);

  // Another program takes it: counted at once, and we no longer serve.
  ProcessCommand take;
  take.program = "xclip";
  take.arguments = {"-quiet", "-selection", "clipboard", "-i"};
  take.stdin_mode = Stdio::pipe;
  auto other = start_process(take);
  ASSERT_TRUE(other);
  [[maybe_unused]] auto w = ::write(other->stdin_pipe().get(), "theirs", 6);
  other->stdin_pipe().reset();
  ASSERT_TRUE(test::wait_until([&] { return x11_clipboard_sequence() != *second; }, 10s));
  EXPECT_EQ(x11_clipboard_serves("two"), false);
  EXPECT_EQ(xclip_output(), "theirs");

  // The owner going away is a change as well.
  const auto before = x11_clipboard_sequence();
  other->stop();
  EXPECT_TRUE(test::wait_until([&] { return x11_clipboard_sequence() != before; }, 10s));
}

TEST_F(DesktopClipboard, ServesALargeTextInPieces) {
  std::string large;
  while (large.size() < 3 * 1024 * 1024) large += "Große Menge Text — line " + std::to_string(large.size()) + "\n";
  ASSERT_TRUE(x11_write_clipboard_text(large));
  EXPECT_EQ(xclip_output(), large);
}

TEST_F(DesktopClipboard, FollowsTheDisplayAndReportsNone) {
  ASSERT_TRUE(x11_write_clipboard_text("on the first display"));
  {
    auto second = test::X11Display::start(false);
    ASSERT_TRUE(second) << second.error();
    ASSERT_TRUE(x11_write_clipboard_text("on the second display"));
    EXPECT_EQ(xclip_output(), "on the second display");
  }
  test::ScopedEnv none("DISPLAY", std::nullopt);
  auto written = x11_write_clipboard_text("nowhere");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "This session has no X display, so Voxtane cannot reach other applications.");
  EXPECT_EQ(x11_clipboard_sequence(), std::nullopt);
  EXPECT_EQ(app::capture_focus_target(), std::nullopt);
}

}  // namespace
}  // namespace vx::platform
