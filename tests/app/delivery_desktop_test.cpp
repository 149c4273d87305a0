#include <gmock/gmock.h>
#include "vx_test_paths.h"
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "app/delivery.hpp"
#include "app/delivery_fixture.hpp"
#include "app/focus_target.hpp"
#include "platform/process.hpp"
#include "platform/x11_clipboard.hpp"
#include "platform/x11_focus.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The programs pasted into, each a real X11 client of another toolkit.
enum class Program {
  gtk,         // tests/tools/delivery_target: GTK 3, focus on a focus proxy inside its top level
  xterm,       // Xt: focus on the top level (the shell), the terminal widget inside it
  lxterminal,  // a VTE terminal on GTK 3, focus on a focus proxy as with `gtk`
  tk,      // wish: focus on Tk's wrapper window, widgets switched inside the process
  fields,  // tests/tools/x11_fields_target: plain Xlib, each field a window that takes the focus
};

// A target program: its process, its managed top level, the window its toolkit settles the focus
// on, and the file where it writes its text (for `fields`, the first field's; for a terminal, what
// the program inside it reads).
struct Target {
  platform::ChildProcess process;
  WindowHandle window = 0;
  WindowHandle settled_focus = 0;
  fs::path output;
  std::vector<WindowHandle> fields;  // `fields` only

  std::string text() const { return file_text(output); }
  std::string field_text(int field) const { return file_text(output.string() + "." + std::to_string(field)); }

  static std::string file_text(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) return {};
    return vx::test::read_text_file(file);
  }
};

// The window ids of a "ready 0x… 0x…" line.
std::vector<WindowHandle> ready_windows(const std::string& line) {
  std::vector<WindowHandle> ids;
  std::istringstream words(line.substr(std::string_view("ready ").size()));
  for (std::string word; words >> word;) ids.push_back(std::stoull(word, nullptr, 16));
  return ids;
}

std::optional<std::string> clipboard_text(std::string_view selection = "clipboard") {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-o", "-selection", std::string(selection)};
  auto done = platform::run_to_completion(command, 10s);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

// xclip taking a selection with `text` and serving it until another program takes it.
platform::ChildProcess xclip_serving(std::string_view text, std::string_view selection = "clipboard") {
  platform::ProcessCommand command;
  command.program = "xclip";
  command.arguments = {"-quiet", "-selection", std::string(selection), "-i"};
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

  // Starts a target and waits until the X focus has settled where its toolkit places it.
  Target start_target(std::string_view name, Program program = Program::gtk) {
    const fs::path output = fixture_.temp_ / std::string(name);
    Target target{start(program, output), 0, 0, output, {}};
    if (program == Program::xterm || program == Program::lxterminal) {
      // The shell inside names the terminal's window when the terminal names it (xterm); else it is
      // the terminal's own window that comes to the front.
      const fs::path window_file = output.string() + ".window";
      EXPECT_TRUE(vx::test::wait_until([&] { return fs::exists(window_file); }, 20s));
      const std::string id = Target::file_text(window_file);
      if (!id.empty()) {
        target.window = std::stoull(id);
      } else {
        const auto pid = static_cast<std::uint32_t>(target.process.pid());
        EXPECT_TRUE(vx::test::wait_until([&] { return read_foreground_focus().process == pid; }, 20s));
        target.window = read_foreground_focus().foreground;
      }
      target.settled_focus = target.window;
      if (program == Program::lxterminal)
        target.settled_focus = vx::test::window_property(target.window, "_NET_WM_USER_TIME_WINDOW");
    } else {
      auto line = vx::test::read_line_within(target.process.stdout_pipe(), 20s);
      EXPECT_TRUE(line && line->starts_with("ready 0x")) << line.value_or("(nothing)");
      const std::vector<WindowHandle> ids = line ? ready_windows(*line) : std::vector<WindowHandle>{};
      if (ids.size() >= (program == Program::fields ? 3u : 1u)) {
        switch (program) {
          case Program::gtk:
            target.window = ids.at(0);
            // GTK names its focus proxy as the window of its user time.
            target.settled_focus = vx::test::window_property(target.window, "_NET_WM_USER_TIME_WINDOW");
            break;
          case Program::tk:
            // The window manager manages Tk's wrapper, the parent of the main window.
            target.window = vx::test::parent_window(ids.at(0));
            target.settled_focus = target.window;
            break;
          case Program::fields:
            target.window = ids.at(0);
            target.fields = {ids.at(1), ids.at(2)};
            target.settled_focus = ids.at(1);
            break;
          case Program::xterm:
          case Program::lxterminal:
            break;
        }
      }
    }
    EXPECT_NE(target.settled_focus, 0u);
    EXPECT_TRUE(vx::test::wait_for_settled_focus(target.window, target.settled_focus, 20s))
        << "the focus did not settle on " << format_window_handle(target.settled_focus);
    return target;
  }

  platform::ChildProcess start(Program program, const fs::path& output) {
    platform::ProcessCommand command;
    // What the terminal passes on arrives unchanged in the file: no echo, and no line buffering that
    // would hold back a last line without a line feed. The window file tells that cat is about to read.
    const std::vector<std::string> shell_cat = {
        "-e", "sh", "-c", R"(stty -icanon -echo; printf %s "$WINDOWID" > "$1.window"; exec cat > "$1")", "sh",
        output.string()};
    switch (program) {
      case Program::gtk:
        command.program = fs::path(VX_TOOLS_DIR) / "delivery_target";
        command.arguments = {output.string()};
        break;
      case Program::xterm:
        command.program = "xterm";
        command.arguments = {"-u8"};
        command.arguments.insert(command.arguments.end(), shell_cat.begin(), shell_cat.end());
        break;
      case Program::lxterminal:
        command.program = "lxterminal";
        command.arguments = {"--no-remote"};
        command.arguments.insert(command.arguments.end(), shell_cat.begin(), shell_cat.end());
        break;
      case Program::tk:
        command.program = "wish";
        command.arguments = {(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "tk_paste_target.tcl").string(),
                             output.string()};
        break;
      case Program::fields:
        command.program = fs::path(VX_TOOLS_DIR) / "x11_fields_target";
        command.arguments = {output.string()};
        command.stdin_mode = platform::Stdio::pipe;
        break;
    }
    command.stdout_mode = platform::Stdio::pipe;
    command.set_env("NO_AT_BRIDGE", "1");
    command.set_env("GTK_IM_MODULE", "gtk-im-context-simple");
    command.set_env("LC_ALL", "C.UTF-8");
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
  EXPECT_THAT(record, HasSubstr("] paste_chord=ctrl+v | cleanupPolicyVersion=v3 cleanupPolicyHash=abc123 recognitionCompleteness=complete "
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
  EXPECT_THAT(fixture_.log->notices, ::testing::ElementsAre(std::string("Text ready. Copy it to paste in your editor.")));
  EXPECT_EQ(clipboard_text(), "Lost words.");
}

// The selection the target pastes is watched: the clipboard, and for xterm PRIMARY as well.
TEST_F(DesktopDelivery, ClipboardTakenByAnotherProgramInsideThePasteWindow) {
  struct Case {
    Program program;
    std::string taken;  // the selection another program takes
  };
  const Case cases[] = {{Program::gtk, "clipboard"}, {Program::xterm, "primary"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    Target target = start_target("changed-" + c.taken, c.program);
    auto request = fixture_.request("Mine.");
    request.target = capture(target);
    // Ctrl held keeps the paste waiting, long enough for xclip to take the selection.
    vx::test::set_control_key(true);
    std::thread delivery([&] { fixture_.deliver(std::move(request), DeliveryTiming{20s, 10ms}); });
    EXPECT_TRUE(vx::test::wait_until([] { return platform::x11_clipboard_serves("Mine.") == true; }, 10s));
    platform::ChildProcess other = xclip_serving("Theirs.", c.taken);
    delivery.join();
    vx::test::set_control_key(false);
    EXPECT_THAT(fixture_.record(), StartsWith("code=clipboard_changed "));
    EXPECT_EQ(clipboard_text(c.taken), "Theirs.");
    EXPECT_EQ(target.text(), "");
    target.process.stop();
  }
}

TEST_F(DesktopDelivery, ThePreviousClipboardContentIsReplacedAndTheTextStays) {
  platform::ChildProcess previous = xclip_serving("what the user copied before");
  ASSERT_TRUE(vx::test::wait_until([] { return clipboard_text() == "what the user copied before"; }, 10s));
  auto request = fixture_.request("Dictated text.");
  request.auto_paste = false;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=disabled "));
  EXPECT_THAT(fixture_.record(), HasSubstr("] paste_chord=none | "));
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
    if (auto control = lock_runtime(fixture_.runtime->dictation_control)) {
      (*control)->active = true;
      (*control)->session_id = 7;
      (*control)->delivering = true;
    }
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
  EXPECT_EQ(live().deliveryNotice, std::string("Text ready. Copy it to paste in your editor."));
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

// The same text lands exactly in terminals and in programs of other toolkits, each placing its
// focus its own way and pasting on its own chord: xterm pastes PRIMARY on Shift+Insert, a VTE
// terminal the clipboard on Ctrl+Shift+V, the others the clipboard on Ctrl+V.
TEST_F(DesktopDelivery, PastesExactlyWithEachProgramsOwnChord) {
  struct Case {
    Program program;
    std::string name;
    std::string chord;
    bool focus_on_top_level;
  };
  const Case cases[] = {
      {Program::xterm, "xterm", "shift+insert", true},
      {Program::lxterminal, "lxterminal", "ctrl+shift+v", false},
      {Program::gtk, "gtk", "ctrl+v", false},
      {Program::tk, "tk", "ctrl+v", true},
  };
  const std::string text =
      "Grüße aus Zürich — 日本語のテキスト, emoji 😀 and a new line:\nsecond line “quoted” and \"plain\", it's done.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Target target = start_target(c.name, c.program);
    auto request = fixture_.request(text);
    request.target = capture(target);
    ASSERT_TRUE(request.target);
    if (c.focus_on_top_level) {
      EXPECT_EQ(request.target->focus, target.window);
    }
    fixture_.deliver(std::move(request));
    EXPECT_THAT(fixture_.record(), StartsWith("code=paste_sent "));
    EXPECT_THAT(fixture_.record(), HasSubstr("] paste_chord=" + c.chord + " | "));
    EXPECT_TRUE(vx::test::wait_until([&] { return target.text() == text; }, 10s)) << target.text();
    EXPECT_EQ(clipboard_text(), text);
    if (c.chord == "shift+insert") {
      EXPECT_EQ(clipboard_text("primary"), text);
    }
    target.process.stop();
  }
}

TEST_F(DesktopDelivery, ASwitchToAnotherProgramRefuses) {
  Target terminal = start_target("terminal", Program::xterm);
  const auto captured = capture(terminal);
  Target tk = start_target("tk", Program::tk);
  auto request = fixture_.request("Not for Tk.");
  request.target = captured;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=external_focus_changed "));

  // And back: captured in Tk, the terminal brought to the front.
  const auto in_tk = capture(tk);
  vx::test::activate_window(terminal.window);
  ASSERT_TRUE(vx::test::wait_for_settled_focus(terminal.window, terminal.settled_focus, 20s));
  request = fixture_.request("Not for the terminal.");
  request.target = in_tk;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=external_focus_changed "));
  EXPECT_EQ(terminal.text(), "");
  EXPECT_EQ(tk.text(), "");
}

// A program whose fields are windows of their own that take the X focus: the captured field gets
// the text, and a move to the other field of the same window refuses the paste.
TEST_F(DesktopDelivery, AnotherFieldOfTheSameWindowRefuses) {
  Target target = start_target("fields", Program::fields);
  const auto captured = capture(target);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->focus, target.fields.at(0));
  auto request = fixture_.request("Into the first field ✓.");
  request.target = captured;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=paste_sent "));
  EXPECT_TRUE(vx::test::wait_until([&] { return target.field_text(1) == "Into the first field ✓."; }, 10s));

  const std::string order = "field 2\n";
  ASSERT_EQ(::write(target.process.stdin_pipe().get(), order.data(), order.size()),
            static_cast<ssize_t>(order.size()));
  ASSERT_TRUE(vx::test::wait_for_settled_focus(target.window, target.fields.at(1), 20s));
  EXPECT_EQ(check_focus_target(*captured), TargetReadiness::control_changed);
  request = fixture_.request("Meant for the first field.");
  request.target = captured;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=target_control_changed "));
  EXPECT_EQ(target.field_text(2), "");
  EXPECT_EQ(target.field_text(1), "Into the first field ✓.");
}

// GTK keeps the focus on a focus proxy inside its top level and moves it there from the top level
// whenever the window manager activates the window: both are the one control the user sees.
TEST_F(DesktopDelivery, TheTopLevelAndItsFocusProxyAreOneControl) {
  Target target = start_target("proxy");
  const WindowHandle proxy = target.settled_focus;
  ASSERT_NE(proxy, target.window);
  EXPECT_EQ(platform::x11_focused_control(proxy, target.window), target.window);
  EXPECT_EQ(platform::x11_focused_control(target.window, target.window), target.window);

  // Captured on the proxy, the focus back on the top level: still ready, and pasted.
  const auto on_proxy = capture(target);
  ASSERT_TRUE(on_proxy);
  EXPECT_EQ(on_proxy->focus, proxy);
  vx::test::set_input_focus(target.window);
  ASSERT_TRUE(vx::test::wait_for_settled_focus(target.window, target.window, 10s));
  EXPECT_EQ(check_focus_target(*on_proxy), TargetReadiness::ready);

  // Captured on the top level (nobody moves the focus on), then the proxy takes it: ready.
  const auto on_top_level = capture(target);
  ASSERT_TRUE(on_top_level);
  EXPECT_EQ(on_top_level->focus, target.window);
  vx::test::set_input_focus(proxy);
  ASSERT_TRUE(vx::test::wait_for_settled_focus(target.window, proxy, 10s));
  EXPECT_EQ(check_focus_target(*on_top_level), TargetReadiness::ready);
  auto request = fixture_.request("Through the proxy.");
  request.target = on_top_level;
  fixture_.deliver(std::move(request));
  EXPECT_THAT(fixture_.record(), StartsWith("code=paste_sent "));
  EXPECT_TRUE(vx::test::wait_until([&] { return target.text() == "Through the proxy."; }, 10s)) << target.text();
}

// A trigger right after the window manager handed the focus to GTK's top level waits until GTK has
// moved it on into its focus proxy, and records the proxy.
TEST_F(DesktopDelivery, ACaptureRightAfterAnActivationWaitsForTheFocusToSettle) {
  Target target = start_target("settle");
  vx::test::set_input_focus(target.window);
  ASSERT_TRUE(vx::test::wait_for_settled_focus(target.window, target.window, 10s));
  vx::test::send_take_focus(target.window);
  const auto captured = capture(target);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->focus, target.settled_focus);
}

}  // namespace
}  // namespace vx::app
