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

// What a program reading the selection gets; nothing when no program holds it.
std::optional<std::string> xclip_output(std::string_view target = "UTF8_STRING", std::string_view selection = "clipboard") {
  ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", std::string(selection), "-t", std::string(target)};
  auto done = run_to_completion(command, 20s, 8 << 20);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

std::optional<std::string> primary_text() { return xclip_output("UTF8_STRING", "primary"); }

// xclip taking a selection with `text` and serving it until another program takes it.
ChildProcess xclip_taking(std::string_view selection, std::string_view text) {
  ProcessCommand take;
  take.program = "xclip";
  take.arguments = {"-quiet", "-selection", std::string(selection), "-i"};
  take.stdin_mode = Stdio::pipe;
  auto other = start_process(take);
  EXPECT_TRUE(other);
  [[maybe_unused]] auto w = ::write(other->stdin_pipe().get(), text.data(), text.size());
  other->stdin_pipe().reset();
  return std::move(*other);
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
  ChildProcess other = xclip_taking("clipboard", "theirs");
  ASSERT_TRUE(test::wait_until([&] { return x11_clipboard_sequence() != *second; }, 10s));
  EXPECT_EQ(x11_clipboard_serves("two"), false);
  EXPECT_EQ(xclip_output(), "theirs");

  // The owner going away is a change as well.
  const auto before = x11_clipboard_sequence();
  other.stop();
  EXPECT_TRUE(test::wait_until([&] { return x11_clipboard_sequence() != before; }, 10s));
}

// For a program that pastes PRIMARY the text is there too, for as long as it is on the clipboard.
TEST_F(DesktopClipboard, HoldsPrimaryForTheSameSpanAsTheClipboard) {
  const std::string text = "Grüße, \"quoted\" ✓";
  auto written = x11_write_clipboard_text(text, Selections::clipboard_and_primary);
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(primary_text(), text);
  EXPECT_EQ(xclip_output(), text);
  EXPECT_EQ(x11_clipboard_serves(text), true);

  // A selection made elsewhere replaces our PRIMARY: a change, and the text is no longer served.
  ChildProcess selection = xclip_taking("primary", "selected elsewhere");
  ASSERT_TRUE(test::wait_until([&] { return x11_clipboard_sequence() != *written; }, 10s));
  EXPECT_EQ(x11_clipboard_serves(text), false);
  EXPECT_EQ(xclip_output(), text);

  // Another program takes the clipboard: PRIMARY is given up with it.
  ASSERT_TRUE(x11_write_clipboard_text(text, Selections::clipboard_and_primary));
  EXPECT_TRUE(selection.wait_for(10s));  // xclip lost PRIMARY to us and ends
  EXPECT_EQ(primary_text(), text);
  ChildProcess clipboard = xclip_taking("clipboard", "theirs");
  EXPECT_TRUE(test::wait_until([] { return !primary_text(); }, 10s)) << primary_text().value_or("");
  EXPECT_EQ(xclip_output(), "theirs");

  // A write without PRIMARY gives it up, and later selections elsewhere are no change of ours.
  ASSERT_TRUE(x11_write_clipboard_text(text, Selections::clipboard_and_primary));
  EXPECT_EQ(primary_text(), text);
  auto plain = x11_write_clipboard_text("plain copy");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(primary_text(), std::nullopt);
  ChildProcess later = xclip_taking("primary", "selected later");
  ASSERT_TRUE(test::wait_until([] { return primary_text() == "selected later"; }, 10s));
  EXPECT_EQ(x11_clipboard_sequence(), *plain);
  EXPECT_EQ(x11_clipboard_serves("plain copy"), true);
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
