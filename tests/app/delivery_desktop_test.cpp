#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "app/delivery.hpp"
#include "app/delivery_fixture.hpp"
#include "app/focus_target.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The GTK target program: its process, its window and the file where it writes its text.
struct Target {
  platform::ChildProcess process;
  WindowHandle window = 0;
  fs::path output;

  std::string text() const {
    std::error_code error;
    if (!fs::exists(output, error)) return {};
    return vx::test::read_text_file(output);
  }
};

std::optional<std::string> clipboard_text() {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", "clipboard"};
  auto done = platform::run_to_completion(command, 10s);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

// xclip taking the clipboard with `text` and serving it until another program takes it.
platform::ChildProcess xclip_serving(std::string_view text) {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-quiet", "-selection", "clipboard", "-i"};
  command.stdin_mode = platform::Stdio::pipe;
  auto child = platform::start_process(command);
  EXPECT_TRUE(child);
  [[maybe_unused]] auto written = ::write(child->stdin_pipe().get(), text.data(), text.size());
  child->stdin_pipe().reset();
  return std::move(*child);
}

class DesktopDelivery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto display = vx::test::X11Display::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    ASSERT_EQ(fixture_.create(), "");
  }

  // Starts a target and waits until it is the active window.
  Target start_target(std::string_view name) {
    Target target{start(name), 0, fixture_.temp_ / std::string(name)};
    auto line = vx::test::read_line_within(target.process.stdout_pipe(), 20s);
    EXPECT_TRUE(line && line->starts_with("ready 0x")) << line.value_or("(nothing)");
    if (line && line->starts_with("ready 0x")) target.window = std::stoull(line->substr(8), nullptr, 16);
    EXPECT_TRUE(vx::test::wait_until([&] { return read_foreground_focus().foreground == target.window; }, 10s));
    return target;
  }

  platform::ChildProcess start(std::string_view name) {
    platform::ProcessCommand command;
    command.program = fs::path(VX_TOOLS_DIR) / "delivery_target";
    command.arguments = {(fixture_.temp_ / std::string(name)).string()};
    command.stdout_mode = platform::Stdio::pipe;
    command.set_env("NO_AT_BRIDGE", "1");
    command.set_env("GTK_IM_MODULE", "gtk-im-context-simple");
    auto child = platform::start_process(command);
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    return std::move(*child);
  }

  std::optional<FocusTarget> capture(const Target& target) {
    auto captured = capture_focus_target();
    EXPECT_TRUE(captured);
    if (captured) {
      EXPECT_EQ(captured->window, target.window);
      EXPECT_EQ(captured->window_process, static_cast<std::uint32_t>(target.process.pid()));
    }
    return captured;
  }

  std::unique_ptr<vx::test::X11Display> display_;
  test_support::DeliveryRuntime fixture_;
};

TEST_F(DesktopDelivery, PastesExactlyTheDictatedText) {
  Target target = start_target("editor");
  const std::string text = "Grüße aus Zürich — 日本語のテキスト, emoji 😀 and a new line:\nsecond line “quoted”.";
  auto request = fixture_.request(text);
  request.target = capture(target);
  fixture_.deliver(std::move(request));

  const std::string record = fixture_.record();
  EXPECT_THAT(record, StartsWith("code=paste_sent elapsed_ms="));
  EXPECT_THAT(record, HasSubstr(" clipboard_attempts=1 restore_attempted=false restore_accepted=false initial=[target_pid="));
  EXPECT_THAT(record, HasSubstr("capture_status=external_target modifiers_held=false]"));
  EXPECT_THAT(record, HasSubstr("] | cleanupPolicyVersion=v3 cleanupPolicyHash=abc123 recognitionCompleteness=complete "
                                "recognitionWarnings=2"));
  EXPECT_TRUE(vx::test::wait_until([&] { return target.text() == text; }, 10s)) << target.text();
  // The text stays on the clipboard after the paste, served by this process.
  EXPECT_EQ(clipboard_text(), text);
  EXPECT_EQ(fixture_.copy_text(), text);
  EXPECT_EQ(fixture_.log->copy_available, 1);
  EXPECT_TRUE(fixture_.log->notices.empty());
  EXPECT_FALSE(fixture_.session_active());
  EXPECT_EQ(fixture_.log->publishes, 1);
}

TEST_F(DesktopDelivery, TargetClosedBeforeTheDelivery) {
  Target target = start_target("closed");
  auto request = fixture_.request("Lost words.");
  request.target = capture(target);
  target.process.stop();
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=target_invalid "));
  EXPECT_THAT(fixture_.record(), HasSubstr("target_valid=false"));
  EXPECT_THAT(fixture_.log->notices, ::testing::ElementsAre(std::string(kTextReadyNotice)));
  EXPECT_EQ(clipboard_text(), "Lost words.");
}

TEST_F(DesktopDelivery, ClipboardTakenByAnotherProgramInsideThePasteWindow) {
  Target target = start_target("changed");
  auto request = fixture_.request("Mine.");
  request.target = capture(target);
  // Ctrl held keeps the paste waiting, long enough for xclip to take the clipboard.
  vx::test::set_control_key(true);
  std::thread delivery([&] { fixture_.deliver(std::move(request), DeliveryTiming{20s, 10ms}); });
  EXPECT_TRUE(vx::test::wait_until([] { return platform::x11_clipboard_serves("Mine.") == true; }, 10s));
  platform::ChildProcess other = xclip_serving("Theirs.");
  delivery.join();
  vx::test::set_control_key(false);
  EXPECT_THAT(fixture_.record(), StartsWith("code=clipboard_changed "));
  EXPECT_EQ(clipboard_text(), "Theirs.");
  EXPECT_EQ(target.text(), "");
}

TEST_F(DesktopDelivery, ThePreviousClipboardContentIsReplacedAndTheTextStays) {
  platform::ChildProcess previous = xclip_serving("what the user copied before");
  ASSERT_TRUE(vx::test::wait_until([] { return clipboard_text() == "what the user copied before"; }, 10s));
  auto request = fixture_.request("Dictated text.");
  request.auto_paste = false;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=disabled "));
  EXPECT_TRUE(fixture_.log->notices.empty());
  EXPECT_EQ(fixture_.log->copy_available, 1);
  // xclip lost the selection and ends; the delivered text keeps being served.
  EXPECT_TRUE(previous.wait_for(10s));
  EXPECT_EQ(clipboard_text(), "Dictated text.");
  EXPECT_EQ(clipboard_text(), "Dictated text.");
}

TEST_F(DesktopDelivery, BringsTheTargetBackFromBehindTheOwnWindow) {
  Target target = start_target("behind");
  const auto captured = capture(target);
  auto own = vx::test::OwnWindow::open();
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(vx::test::wait_until([&] { return read_foreground_focus().foreground == (*own)->id(); }, 10s));
  auto request = fixture_.request("Back in front.");
  request.target = captured;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=paste_sent "));
  EXPECT_THAT(fixture_.record(), HasSubstr("restore_attempted=true restore_accepted=true initial=["));
  EXPECT_THAT(fixture_.record(), HasSubstr("capture_status=own_app"));
  EXPECT_TRUE(vx::test::wait_until([&] { return target.text() == "Back in front."; }, 10s)) << target.text();
}

TEST_F(DesktopDelivery, WaitsForHeldModifiersUntilThePasteWindowEnds) {
  Target target = start_target("held");
  auto request = fixture_.request("Too early.");
  request.target = capture(target);
  vx::test::set_control_key(true);
  const auto started = std::chrono::steady_clock::now();
  fixture_.deliver(std::move(request));
  const auto took = std::chrono::steady_clock::now() - started;
  vx::test::set_control_key(false);
  EXPECT_THAT(fixture_.record(), StartsWith("code=modifiers_held "));
  EXPECT_THAT(fixture_.record(), HasSubstr("modifiers_held=true]"));
  EXPECT_GE(took, 450ms);
  EXPECT_EQ(target.text(), "");
}

TEST_F(DesktopDelivery, AnotherWindowInFrontOrNoTarget) {
  Target first = start_target("first");
  const auto captured = capture(first);
  Target second = start_target("second");
  auto request = fixture_.request("Elsewhere.");
  request.target = captured;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=external_focus_changed "));
  EXPECT_EQ(first.text(), "");
  EXPECT_EQ(second.text(), "");

  // Started from the application's own window: no target at all.
  fixture_.deliver(fixture_.request("From our window."));
  EXPECT_THAT(fixture_.record(), StartsWith("code=target_missing "));
  EXPECT_THAT(fixture_.record(), HasSubstr("initial=[target=none observed_pid="));
  EXPECT_EQ(fixture_.log->notices.size(), 2u);
  EXPECT_EQ(second.text(), "");
}

TEST_F(DesktopDelivery, TheApplicationHooksShowTheOutcomeInTheLiveRecord) {
  EventBus bus;
  int published = 0;
  bus.listen(std::string(kAppStateEvent), [&](std::string_view) { ++published; });
  int cues = 0;
  const DeliveryHooks hooks = application_delivery_hooks(fixture_.runtime, bus, nullptr, [&] { ++cues; });
  auto live = [&] { return **lock_runtime(fixture_.runtime->main); };
  auto begin_session = [&] {
    if (auto active = lock_runtime(fixture_.runtime->active_dictation)) (*active)->session = DictationSession{7, true};
    if (auto main = lock_runtime(fixture_.runtime->main)) {
      (*main)->state = DictationState::Cleaning;
      (*main)->sessionId = 7;
    }
  };

  // A write that fails: its sentence is shown, nothing is offered for copying, the session ends.
  begin_session();
  deliver_dictation_text(fixture_.runtime, fixture_.request(std::string("bad\0text", 8)), hooks);
  EXPECT_EQ(fixture_.record(),
            "delivery_error: Clipboard text contains a NUL character. | cleanupPolicyVersion=v3 "
            "cleanupPolicyHash=abc123 recognitionCompleteness=complete recognitionWarnings=2");
  EXPECT_EQ(live().error, "Clipboard text contains a NUL character.");
  EXPECT_FALSE(live().canCopyLast);
  EXPECT_EQ(live().deliveryNotice, std::nullopt);
  EXPECT_EQ(live().state, DictationState::Idle);
  EXPECT_EQ(live().sessionId, std::nullopt);
  EXPECT_FALSE(fixture_.session_active());
  EXPECT_EQ(fixture_.copy_text(), "");
  EXPECT_EQ(published, 2);  // the error, then the completion

  // No target: copied, offered for copying, and the notice says so.
  begin_session();
  deliver_dictation_text(fixture_.runtime, fixture_.request("From our window."), hooks);
  EXPECT_THAT(fixture_.record(), StartsWith("code=target_missing "));
  EXPECT_TRUE(live().canCopyLast);
  EXPECT_EQ(live().deliveryNotice, std::string(kTextReadyNotice));
  EXPECT_EQ(live().state, DictationState::Idle);
  EXPECT_EQ(clipboard_text(), "From our window.");
  EXPECT_EQ(published, 3);
  EXPECT_EQ(cues, live().settings.audioCues ? 2 : 0);
}

TEST_F(DesktopDelivery, CapturesTheTargetAndTellsWhenItIsGone) {
  Target target = start_target("focus");
  const auto captured = capture(target);
  ASSERT_TRUE(captured);
  EXPECT_NE(captured->focus, 0u);
  EXPECT_EQ(captured->focus_process, captured->window_process);
  EXPECT_NE(captured->window_thread, 0u);
  EXPECT_TRUE(focus_target_still_valid(*captured));
  EXPECT_EQ(check_focus_target(*captured), TargetReadiness::ready);
  const std::string target_part = fmt::format(
      "target_pid={} target_thread={} target_window=0x{:x} target_focus=0x{:x} target_focus_pid={} "
      "target_focus_thread={} target_valid=true",
      captured->window_process, captured->window_thread, captured->window, captured->focus, captured->focus_process,
      captured->focus_thread);
  EXPECT_EQ(probe_focus_target(captured),
            target_part + fmt::format(" observed_pid={} observed_thread={} observed_window=0x{:x} observed_focus=0x{:x} "
                                      "focus_query_ok=true capture_status=external_target modifiers_held=false",
                                      captured->window_process, captured->window_thread, captured->window,
                                      captured->focus));

  // With a window of this process in front nothing is captured.
  auto own = vx::test::OwnWindow::open();
  ASSERT_TRUE(own) << own.error();
  ASSERT_TRUE(vx::test::wait_until([&] { return read_foreground_focus().foreground == (*own)->id(); }, 10s));
  EXPECT_EQ(capture_focus_target(), std::nullopt);
  EXPECT_EQ(check_focus_target(*captured), TargetReadiness::own_app_in_front);
  EXPECT_THAT(probe_focus_target(std::nullopt), HasSubstr(" capture_status=own_app "));

  target.process.stop();
  EXPECT_FALSE(focus_target_still_valid(*captured));
  EXPECT_EQ(check_focus_target(*captured), TargetReadiness::target_gone);
  EXPECT_FALSE(restore_focus_target(*captured));
}

}  // namespace
}  // namespace vx::app
