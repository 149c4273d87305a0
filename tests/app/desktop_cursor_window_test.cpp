// The dictation status window beside the caret or the pointer: where it goes (pure
// placement), and in a real shell on a private X server with a window manager how it
// appears, follows, lets clicks through and goes away.

#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cursor_window.hpp"
#include "platform/process.hpp"
#include "platform/x11_connection.hpp"
#include "app/focus_target.hpp"
#include "platform/x11_focus.hpp"
#include "support/temp_dir.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

// Last: Xlib's macros (None, Status, …) would clash with the headers above.
#include <X11/Xlib.h>

namespace vx::test {
namespace {

using namespace std::chrono_literals;
using app::CursorDisplay;
using app::PhysicalPoint;

TEST(CursorWindowPosition, OffsetScaleAndWorkAreaClamp) {
  const CursorDisplay plain{{0, 0, 1600, 1000}, {0, 0, 1600, 960}, 1.0};
  const CursorDisplay scaled{{1600, 0, 1920, 1080}, {1600, 0, 1920, 1040}, 1.5};
  struct Case {
    PhysicalPoint anchor;
    std::optional<PhysicalPoint> expected;
  };
  const Case cases[] = {
      {{400, 300}, PhysicalPoint{409, 310}},
      {{0, 0}, PhysicalPoint{9, 10}},
      // Near the right and bottom edges of the work area it stays wholly inside.
      {{1599, 999}, PhysicalPoint{1552, 912}},
      {{1580, 930}, PhysicalPoint{1552, 912}},
      // Scale 1.5: 72 pixels square, 14 right of and 15 below the anchor (13.5 and 15 rounded).
      {{2000, 100}, PhysicalPoint{2014, 115}},
      {{3519, 1079}, PhysicalPoint{3520 - 72, 1040 - 72}},
      // Outside every display: nowhere.
      {{-5, 10}, std::nullopt},
      {{1600 + 1920, 10}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(app::cursor_window_position_for(c.anchor, {plain, scaled}), c.expected)
        << c.anchor.x << "," << c.anchor.y;
  }
  // A work area smaller than the window: held at its top left rather than pushed out of it.
  const CursorDisplay tiny{{0, 0, 100, 100}, {10, 20, 30, 30}, 1.0};
  EXPECT_EQ(app::cursor_window_position_for({50, 50}, {tiny}), (PhysicalPoint{10, 20}));
  EXPECT_EQ(app::cursor_window_position_for({50, 50}, {}), std::nullopt);
}

struct Geometry {
  int x = -1, y = -1, width = -1, height = -1;
  bool operator==(const Geometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Geometry& g) {
  return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// An X client program on the test's display (DISPLAY names it) run to its end.
std::string run_x(std::vector<std::string> command) {
  platform::ProcessCommand process;
  process.program = command.front();
  process.arguments.assign(command.begin() + 1, command.end());
  auto done = platform::run_to_completion(std::move(process), 10s);
  EXPECT_TRUE(done) << command.front();
  return done ? done->output : std::string();
}

// What the server itself says about windows and the pointer, on a connection whose errors
// are dropped: windows of the web processes come and go while we look (xdotool's search
// dies of that, and its geometry is wrong for reparented windows).
class ServerView {
 public:
  static Result<ServerView> open() {
    VX_ASSIGN_OR_RETURN(platform::X11Connection connection, platform::X11Connection::open());
    return ServerView(std::move(connection));
  }

  // Every viewable window with exactly this title, now.
  std::vector<platform::WindowId> windows_named(const std::string& title) const {
    std::vector<platform::WindowId> found;
    collect(DefaultRootWindow(display_), title, found);
    return found;
  }

  // Position on the screen and size.
  Geometry geometry(platform::WindowId window) const {
    Window root = None, child = None;
    int x = 0, y = 0;
    unsigned int width = 0, height = 0, border = 0, depth = 0;
    if (!XGetGeometry(display_, window, &root, &x, &y, &width, &height, &border, &depth)) return {};
    if (!XTranslateCoordinates(display_, window, root, 0, 0, &x, &y, &child)) return {};
    return {x, y, static_cast<int>(width), static_cast<int>(height)};
  }

  // The innermost window that would receive a click at the pointer.
  platform::WindowId window_under_pointer() const {
    Window current = DefaultRootWindow(display_);
    for (;;) {
      Window root = None, child = None;
      int root_x = 0, root_y = 0, x = 0, y = 0;
      unsigned int mask = 0;
      if (!XQueryPointer(display_, current, &root, &child, &root_x, &root_y, &x, &y, &mask) || child == None)
        return current;
      current = child;
    }
  }

 private:
  explicit ServerView(platform::X11Connection connection)
      : connection_(std::move(connection)), display_(connection_.get()) {}

  void collect(Window window, const std::string& title, std::vector<platform::WindowId>& found) const {
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display_, window, &attributes) || attributes.map_state != IsViewable) return;
    char* name = nullptr;
    if (XFetchName(display_, window, &name) && name != nullptr) {
      if (title == name) found.push_back(window);
      XFree(name);
    }
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, window, &root, &parent, &children, &count)) return;
    for (unsigned int i = 0; i < count; ++i) collect(children[i], title, found);
    if (children != nullptr) XFree(children);
  }

  platform::X11Connection connection_;
  Display* display_;
};

class DesktopCursorWindow : public ::testing::Test {
 protected:
  void SetUp() override { start(false); }

  // The display with its window manager, then the host; with the accessibility bus the host
  // reaches it through a session bus of the test's own.
  void start(bool accessibility) {
    auto started_display = X11Display::start();
    ASSERT_TRUE(started_display) << started_display.error();
    display = std::move(*started_display);
    auto view = ServerView::open();
    ASSERT_TRUE(view) << view.error();
    server.emplace(std::move(*view));
    platform::ProcessCommand command;
    command.program = std::filesystem::path(VX_TOOLS_DIR) / "desktop_cursor_host";
    command.set_env("XDG_RUNTIME_DIR", runtime.path().string());
    command.set_env("VOXTANE_DATA_DIR", (runtime.path() / "data").string());
    command.set_env("XDG_CONFIG_HOME", (runtime.path() / "config").string());
    command.set_env("XDG_DATA_HOME", (runtime.path() / "share").string());
    command.set_env("HOME", (runtime.path() / "home").string());
    command.remove_env("VOXTANE_MODELS");
    command.remove_env("BRINDLECOURT_DATA_DIR");
    // The host's own windows stay off the accessibility bus; only its reader uses it.
    command.set_env("NO_AT_BRIDGE", "1");
    if (accessibility) {
      bus.emplace();
      ASSERT_FALSE(bus->address().empty());
      command.set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    } else {
      command.remove_env("DBUS_SESSION_BUS_ADDRESS");
    }
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    auto started = platform::start_process(command);
    ASSERT_TRUE(started) << started.error().message;
    host.emplace(std::move(*started));
    ASSERT_TRUE(wait_line("ready")) << transcript;
    ASSERT_TRUE(wait_until([this] { return windows_named(kBeneath).size() == 1; }, 30s));
  }

  void TearDown() override {
    if (host) host->stop();
  }

  // Waits for an output line that starts with `prefix` and gives it.
  std::optional<std::string> wait_prefix(const std::string& prefix, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        std::string got = pending.substr(0, end);
        pending.erase(0, end + 1);
        transcript += got + "\n";
        if (got.starts_with(prefix)) return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{host->stdout_pipe().get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buffer[4096];
      const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending.append(buffer, static_cast<std::size_t>(n));
    }
  }
  bool wait_line(const std::string& line) { return wait_prefix(line) == line; }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(host->stdin_pipe().get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  void order(const std::string& line) {
    send(line);
    ASSERT_TRUE(wait_line("done " + line)) << transcript;
  }

  // The status window once it is shown; a replaced one can still be listed for a moment
  // while the window manager maps its successor, so that one is passed over.
  std::optional<platform::WindowId> wait_window(platform::WindowId replaced = 0) const {
    std::optional<platform::WindowId> found;
    wait_until(
        [&] {
          for (platform::WindowId id : windows_named(kTitle)) {
            if (id != replaced) found = id;
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  // The window's geometry once it equals `wanted`, else the last one read.
  Geometry wait_geometry(platform::WindowId window, Geometry wanted) const {
    Geometry g;
    wait_until([&] { return (g = server->geometry(window)) == wanted; }, 10s);
    return g;
  }

  bool wait_gone(std::chrono::milliseconds timeout) const {
    return wait_until([this] { return windows_named(kTitle).empty(); }, timeout);
  }

  static void move_pointer(int x, int y) { run_x({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}); }

  std::vector<platform::WindowId> windows_named(const std::string& title) const { return server->windows_named(title); }

  static constexpr const char* kTitle = "Voxtane cursor status";
  static constexpr const char* kBeneath = "Voxtane beneath";
  std::unique_ptr<X11Display> display;
  std::optional<SessionBus> bus;
  std::optional<ServerView> server;
  TempDir runtime;
  std::optional<platform::ChildProcess> host;
  std::string pending;
  std::string transcript;
};

TEST_F(DesktopCursorWindow, AppearsBesideThePointerFollowsItLetsClicksThroughAndGoes) {
  move_pointer(400, 300);
  order("create");
  auto window = wait_window();
  ASSERT_TRUE(window) << transcript;
  EXPECT_EQ(wait_geometry(*window, {409, 310, 48, 48}), (Geometry{409, 310, 48, 48}));

  move_pointer(800, 500);
  EXPECT_EQ(wait_geometry(*window, {809, 510, 48, 48}), (Geometry{809, 510, 48, 48}));

  // In the bottom right corner the window stays on screen, so the pointer is over it:
  // a click there still goes to the window beneath.
  move_pointer(1260, 780);
  ASSERT_EQ(wait_geometry(*window, {1232, 752, 48, 48}), (Geometry{1232, 752, 48, 48}));
  const auto beneath = windows_named(kBeneath);
  ASSERT_EQ(beneath.size(), 1u);
  const platform::WindowId under = server->window_under_pointer();
  EXPECT_TRUE(under == beneath.front() || platform::x11_is_descendant(under, beneath.front())) << under;
  EXPECT_FALSE(under == *window || platform::x11_is_descendant(under, *window));

  order("destroy");
  EXPECT_TRUE(wait_gone(10s));
}

TEST_F(DesktopCursorWindow, ClosesAfterDeliveryButANewWindowOutlivesTheOldClose) {
  move_pointer(200, 200);
  order("create");
  ASSERT_TRUE(wait_window()) << transcript;
  // The close waits a moment after the delivery before the window goes.
  const auto closed = std::chrono::steady_clock::now();
  order("close");
  EXPECT_TRUE(wait_gone(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 650ms);

  order("create");
  const auto first = wait_window();
  ASSERT_TRUE(first) << transcript;
  order("close");
  order("create");
  ASSERT_TRUE(wait_window(*first)) << transcript;
  // Well past the first close's delay the new window is still shown.
  EXPECT_FALSE(wait_until([this] { return windows_named(kTitle).empty(); }, 1500ms));
  order("destroy");
  EXPECT_TRUE(wait_gone(10s));
}

TEST_F(DesktopCursorWindow, TheDeliveryEndsTheSessionAndClosesTheWindowAMomentLater) {
  move_pointer(300, 300);
  order("create");
  ASSERT_TRUE(wait_window()) << transcript;
  const auto delivered = std::chrono::steady_clock::now();
  send("deliver Closing words.");
  // Written to the clipboard only: automatic paste is off.
  auto record = wait_prefix("record=");
  ASSERT_TRUE(record) << transcript;
  EXPECT_TRUE(record->starts_with("record=code=disabled elapsed_ms=")) << *record;
  EXPECT_TRUE(wait_line("state=idle canCopyLast=true session=none")) << transcript;
  EXPECT_TRUE(wait_line("done deliver Closing words.")) << transcript;
  EXPECT_TRUE(wait_gone(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - delivered, 650ms);
}

class DesktopCursorWindowCaret : public DesktopCursorWindow {
 protected:
  void SetUp() override { start(true); }
  void TearDown() override {
    if (target) target->stop();
    DesktopCursorWindow::TearDown();
  }

  // The GTK text editor of the delivery tests, on the accessibility bus, in front.
  platform::WindowId start_target() {
    platform::ProcessCommand command;
    command.program = std::filesystem::path(VX_TOOLS_DIR) / "delivery_target";
    command.arguments = {(runtime.path() / "typed.txt").string()};
    command.set_env("DBUS_SESSION_BUS_ADDRESS", bus->address());
    command.set_env("XDG_RUNTIME_DIR", runtime.path().string());
    command.remove_env("NO_AT_BRIDGE");
    command.set_env("GTK_IM_MODULE", "gtk-im-context-simple");
    command.stdout_mode = platform::Stdio::pipe;
    auto started = platform::start_process(command);
    EXPECT_TRUE(started);
    if (!started) return 0;
    target.emplace(std::move(*started));
    auto line = read_line_within(target->stdout_pipe(), 20s);
    EXPECT_TRUE(line && line->starts_with("ready 0x")) << line.value_or("(nothing)");
    if (!line || !line->starts_with("ready 0x")) return 0;
    const platform::WindowId window = std::stoull(line->substr(8), nullptr, 16);
    EXPECT_TRUE(wait_until([&] { return app::read_foreground_focus().foreground == window; }, 10s));
    return window;
  }

  std::string typed() const {
    std::error_code error;
    const auto file = runtime.path() / "typed.txt";
    return std::filesystem::exists(file, error) ? read_text_file(file) : std::string();
  }

  void type(const std::string& text) {
    const std::string before = typed();
    run_x({"xdotool", "type", "--delay", "10", text});
    ASSERT_TRUE(wait_until([&] { return typed() == before + text; }, 10s)) << typed();
  }

  std::optional<platform::ChildProcess> target;
};

TEST_F(DesktopCursorWindowCaret, FollowsTheCaretOfTheApplicationInFrontAndLeavesItTheFocus) {
  const platform::WindowId editor = start_target();
  ASSERT_NE(editor, 0u);
  const Geometry area = server->geometry(editor);
  // The pointer far off, below and right of the editor: the caret decides.
  move_pointer(1200, 760);
  type("Caret");
  order("create");
  auto window = wait_window();
  ASSERT_TRUE(window) << transcript;
  // A little right of and below the top right of the caret, which stands in the first line.
  Geometry first;
  const auto beside_caret = [&](const Geometry& g) {
    return g.width == 48 && g.height == 48 && g.x > area.x + 9 && g.x < area.x + area.width / 2 && g.y >= area.y + 10 &&
           g.y <= area.y + 14;
  };
  ASSERT_TRUE(wait_until([&] { return beside_caret(first = server->geometry(*window)); }, 15s))
      << first << " in " << area;
  EXPECT_EQ(app::read_foreground_focus().foreground, editor);

  // Typing on moves the caret to the right, and the window with it.
  type(" moves on");
  Geometry later;
  EXPECT_TRUE(wait_until([&] { return (later = server->geometry(*window)).x > first.x && beside_caret(later); }, 10s))
      << later << " after " << first;
  EXPECT_EQ(later.y, first.y);
  EXPECT_EQ(typed(), "Caret moves on");

  order("destroy");
  EXPECT_TRUE(wait_gone(10s));
}

}  // namespace
}  // namespace vx::test
