#include <sys/stat.h>
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "app/tray_menu.hpp"
#include "app/triggers.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "platform/x11_connection.hpp"
#include "support/app_folders.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

// After the application's headers: X11 defines None and friends as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real application on a display and a session bus of the test's own: its shortcut and its
// tray menu, reached as a user reaches them (keys through xdotool, menu clicks over D-Bus).
class DesktopShortcutApp : public ::testing::Test {
 protected:
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand c = folders_.command(display_, program, std::move(arguments));
    c.set_env("XDG_CONFIG_HOME", (folders_.root() / "config").string());
    c.set_env("XDG_DATA_HOME", (folders_.root() / "share").string());
    c.set_env("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    return c;
  }

  std::string cli(std::vector<std::string> arguments) {
    auto done = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 30s);
    if (!done) return "(cli did not run)";
    return done->output;
  }
  std::string state() { return cli({"invoke", "get_state"}); }
  bool state_shows(const std::string& text, std::chrono::milliseconds timeout = 15s) {
    return test::wait_until([&] { return state().find(text) != std::string::npos; }, timeout);
  }

  std::string diagnostics() const { return folders_.diagnostics(); }

  void xdotool(std::vector<std::string> arguments) const { display_.xdotool(std::move(arguments)); }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
  test::SessionBus bus_;
};

TEST_F(DesktopShortcutApp, ShortcutAndTrayReachTheDictationAndAHotkeyChangeMovesTheShortcut) {
  ASSERT_TRUE(display_.ok());
  ASSERT_FALSE(bus_.address().empty());
  auto app = platform::start_process(command(VX_VOXTANE_BIN, {"--startup"}));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(test::wait_until([&] { return diagnostics().find("\"desktop-windows-created\"") != std::string::npos; },
                               60s))
      << diagnostics();
  EXPECT_NE(state().find("\"globalShortcut\": true"), std::string::npos) << state();
  // The launch state shows the screen tab.
  EXPECT_TRUE(display_.wait_for_window("^Voxtane screen tab$", 30s));

  // The tray menu: six entries in their order.
  const test::TrayMenu tray(bus_);
  ASSERT_TRUE(tray.found()) << "the tray item never appeared on the bus";
  EXPECT_EQ(tray.labels(), (std::vector<std::string>{"Open Voxtane", "Show screen tab", "Start / stop dictation",
                                                     "Copy original dictation", "Quit Voxtane"}))
      << tray.layout();
  auto click = [&](const std::string& label) { tray.click(label); };

  click("Copy original dictation");
  EXPECT_TRUE(state_shows(std::string("There is no dictation to copy yet."))) << state();
  // A fresh installation: the dictation the tray starts stops at the terms.
  click("Start / stop dictation");
  EXPECT_TRUE(state_shows(std::string("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."))) << state();
  click("Show screen tab");
  EXPECT_TRUE(state_shows("\"tabExpanded\": true")) << state();

  // A new hotkey: the save clears the error and the old combination is let go.
  const std::string saved = cli({"settings", "set", "hotkey=Ctrl+Alt+D"});
  EXPECT_NE(saved.find("Ctrl+Alt+D"), std::string::npos) << saved;
  EXPECT_NE(state().find("\"error\": null"), std::string::npos) << state();
  {
    vx::test::ScopedEnv display_env("DISPLAY", display_.display());
    auto other = platform::X11Connection::open();
    ASSERT_TRUE(other) << other.error();
    Display* x = other->get();
    platform::X11ErrorTrap trap(x);
    XGrabKey(x, XKeysymToKeycode(x, XK_space), ControlMask, DefaultRootWindow(x), False, GrabModeAsync,
             GrabModeAsync);
    EXPECT_TRUE(trap.ok()) << "Ctrl+Space is still grabbed after the change";
    XUngrabKey(x, XKeysymToKeycode(x, XK_space), ControlMask, DefaultRootWindow(x));
    XSync(x, False);
  }
  xdotool({"key", "ctrl+alt+d"});
  EXPECT_TRUE(state_shows(std::string("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."))) << state();

  auto quit = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, {"quit"}), 30s);
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->status.code, 0) << quit->output;
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::app
