#include "app/screen_tab.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"

namespace vx::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::size_t area(const std::vector<TabRect>& rects) {
  std::size_t total = 0;
  for (const TabRect& r : rects) total += static_cast<std::size_t>(r.width) * static_cast<std::size_t>(r.height);
  return total;
}

TabRect bounds(const std::vector<TabRect>& rects) {
  int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (const TabRect& r : rects) {
    left = std::min(left, r.x), top = std::min(top, r.y);
    right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

bool covers(const std::vector<TabRect>& rects, PhysicalPoint p) {
  return std::ranges::any_of(rects, [&](const TabRect& r) { return r.contains(p); });
}

TEST(ScreenTabShape, CollapsedIsThePillAndExpandedThePanelAboveIt) {
  EXPECT_TRUE(screen_tab_shape(0, 74, 1).empty());
  EXPECT_TRUE(screen_tab_shape(-3, 104, 1).empty());

  // Collapsed: the bottom 26 rows of the 34-row handle, square at the screen edge, round below.
  const auto collapsed = screen_tab_shape(26, 74, 1);
  EXPECT_EQ(bounds(collapsed), (TabRect{275, 48, 50, 26}));
  EXPECT_TRUE(covers(collapsed, {275, 48}));
  EXPECT_TRUE(covers(collapsed, {324, 48}));
  EXPECT_FALSE(covers(collapsed, {275, 73}));  // a rounded corner
  EXPECT_GT(area(collapsed), 50u * 26u - 40u);
  EXPECT_LT(area(collapsed), 50u * 26u);

  // Expanded while busy: a 600-wide panel 78 rows tall with the pill below it.
  const auto busy = screen_tab_shape(104, 104, 1);
  EXPECT_EQ(bounds(busy), (TabRect{0, 0, 600, 104}));
  EXPECT_TRUE(covers(busy, {0, 0}));
  EXPECT_TRUE(covers(busy, {599, 0}));
  EXPECT_TRUE(covers(busy, {300, 77}));
  EXPECT_FALSE(covers(busy, {0, 77}));    // the panel's rounded corner
  EXPECT_FALSE(covers(busy, {100, 78}));  // beside the pill
  EXPECT_TRUE(covers(busy, {300, 78}));
  EXPECT_TRUE(covers(busy, {276, 90}));
  EXPECT_FALSE(covers(busy, {274, 90}));

  // Half-way through a slide only the bottom rows of the full extent show.
  const auto sliding = screen_tab_shape(50, 74, 1);
  EXPECT_EQ(bounds(sliding), (TabRect{0, 24, 600, 50}));

  // Scale 2 doubles every edge.
  EXPECT_EQ(bounds(screen_tab_shape(26, 74, 2)), (TabRect{550, 96, 100, 52}));
}

TEST(ScreenTabDisplays, ChoiceAndEdgeZoneFollowNamePointAndPrimary) {
  const std::vector<TabDisplay> displays = {
      {"left", -1280, 0, 0, 1024, 1.0, false},
      {"main", 0, 0, 1920, 1080, 1.0, true},
      {"small", 1920, 0, 2420, 400, 1.0, false},
  };
  struct Case {
    std::optional<std::string> name;
    std::optional<PhysicalPoint> point;
    std::string expected;
  };
  const Case cases[] = {
      {"small", PhysicalPoint{-10, 10}, "small"},
      {std::nullopt, PhysicalPoint{-10, 10}, "left"},
      {std::nullopt, PhysicalPoint{0, 1079}, "main"},
      {std::nullopt, PhysicalPoint{5000, 5}, "main"},
      {"unplugged", std::nullopt, "main"},
      {std::nullopt, std::nullopt, "main"},
  };
  for (const Case& c : cases) {
    const TabDisplay* chosen = choose_display(c.name, c.point, displays);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->name, c.expected);
  }
  EXPECT_EQ(choose_display(std::nullopt, std::nullopt, {}), nullptr);
  const std::vector<TabDisplay> no_primary = {displays[0], displays[2]};
  EXPECT_EQ(choose_display(std::nullopt, std::nullopt, no_primary)->name, "left");

  EXPECT_EQ(edge_trigger_zone("main", std::nullopt, displays), (TabRect{628, 0, 664, 2}));
  // Narrower than the zone: the display's whole width.
  EXPECT_EQ(edge_trigger_zone("small", std::nullopt, displays), (TabRect{1920, 0, 500, 2}));
  EXPECT_EQ(edge_trigger_zone(std::nullopt, std::nullopt, {}), std::nullopt);
}

// The screen tab host (tests/tools/desktop_screen_tab_host.cpp) on a display of its own.
class DesktopScreenTab : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    platform::ProcessCommand command =
        folders_.command(display_, (fs::path(VX_TOOLS_DIR) / "desktop_screen_tab_host").string(), {});
    command.set_env("XDG_CONFIG_HOME", (folders_.root() / "config").string());
    command.set_env("XDG_DATA_HOME", (folders_.root() / "share").string());
    command.set_env("HOME", (folders_.root() / "home").string());
    command.stdin_mode = platform::Stdio::pipe;
    command.stdout_mode = platform::Stdio::pipe;
    auto started = platform::start_process(command);
    ASSERT_TRUE(started) << started.error().message;
    host_.emplace(std::move(*started));
    ASSERT_TRUE(wait_line("ready", 60s)) << transcript_;
    artefacts_ = fs::path(VX_ARTEFACTS_DIR) / "screen-tab";
    fs::create_directories(artefacts_);
  }
  void TearDown() override {
    if (host_) host_->stop();
  }

  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = test::read_line_within(host_->stdout_pipe(), left);
      if (!line) return std::nullopt;
      transcript_ += *line + "\n";
      if (line->starts_with(prefix)) return line->substr(prefix.size());
    }
    return std::nullopt;
  }

  void order(std::string_view text) {
    std::string line = std::string(text) + "\n";
    ASSERT_EQ(::write(host_->stdin_pipe().get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Asks for the tab state until it reads as wanted.
  bool wait_state(const std::string& wanted, std::chrono::milliseconds timeout = 10s) {
    return test::wait_until(
        [&] {
          order("state");
          auto line = wait_line("state ");
          return line && line->find(wanted) != std::string::npos;
        },
        timeout);
  }
  std::string flags() {
    order("flags");
    return wait_line("flags ").value_or("");
  }

  std::string diagnostics() const { return folders_.diagnostics(); }

  void xdotool(std::vector<std::string> arguments) const { display_.xdotool(std::move(arguments)); }

  // A screenshot of the whole screen, kept as a test artefact, once `ready` holds for it.
  template <typename Ready>
  std::optional<test::RgbImage> screen_when(const std::string& name, Ready ready) {
    std::optional<test::RgbImage> image;
    const fs::path ppm = folders_.root() / (name + ".ppm");
    const bool held = test::wait_until(
        [&] {
          if (!display_.screenshot("root", ppm)) return false;
          image = test::RgbImage::read_ppm(ppm);
          return image && ready(*image);
        },
        20s);
    display_.screenshot("root", artefacts_ / (name + ".png"));
    if (!held) ADD_FAILURE() << "the screen never showed " << name;
    return image;
  }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> host_;
  std::string transcript_;
  fs::path artefacts_;
};

// The page's colour, where the shape lets it show.
bool pine(const test::RgbImage& image, int x, int y) {
  const std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(image.width) + static_cast<std::size_t>(x)) * 3;
  return std::abs(image.pixels[i] - 0x2f) <= 6 && std::abs(image.pixels[i + 1] - 0x5d) <= 6 &&
         std::abs(image.pixels[i + 2] - 0x4a) <= 6;
}

// Every page-coloured pixel of the screen, as a bounding box.
TabRect pine_bounds(const test::RgbImage& image) {
  int left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!pine(image, x, y)) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x + 1), bottom = std::max(bottom, y + 1);
    }
  }
  if (left == INT32_MAX) return {};
  return {left, top, right - left, bottom - top};
}

TEST_F(DesktopScreenTab, HangsFromTheTopEdgeCollapsedAndExpandedWithItsShape) {
  // The launch state (the tab shown, collapsed) on the 1600-pixel screen: the window starts at x 500.
  ASSERT_TRUE(wait_state("revealed=1 extent=26 full=74 x=500 y=0")) << transcript_;
  EXPECT_EQ(flags(), "visible=1 expanded=0 temporary=0");
  order("show");
  ASSERT_TRUE(wait_line("done show")) << transcript_;
  ASSERT_TRUE(wait_state("revealed=1 extent=26 full=74 x=500 y=0")) << transcript_;
  auto collapsed = screen_when("collapsed", [](const test::RgbImage& image) {
    return pine_bounds(image) == TabRect{775, 0, 50, 26};
  });
  ASSERT_TRUE(collapsed);
  EXPECT_TRUE(pine(*collapsed, 776, 0));
  EXPECT_FALSE(pine(*collapsed, 775, 25)) << "the pill's lower corners are round";
  EXPECT_EQ(flags(), "visible=1 expanded=0 temporary=0");

  // Busy and expanded: the panel 78 rows tall, the pill below it.
  order("busy");
  ASSERT_TRUE(wait_line("done busy")) << transcript_;
  order("expand");
  ASSERT_TRUE(wait_line("done expand")) << transcript_;
  ASSERT_TRUE(wait_state("revealed=1 extent=104 full=104 x=500 y=0")) << transcript_;
  auto expanded = screen_when("expanded-busy", [](const test::RgbImage& image) {
    return pine_bounds(image) == TabRect{500, 0, 600, 104};
  });
  ASSERT_TRUE(expanded);
  EXPECT_TRUE(pine(*expanded, 510, 40));
  EXPECT_TRUE(pine(*expanded, 800, 95) || pine(*expanded, 780, 95));
  EXPECT_FALSE(pine(*expanded, 600, 90)) << "beside the pill the screen shows through";
  EXPECT_FALSE(pine(*expanded, 500, 77)) << "the panel's lower corners are round";
  EXPECT_EQ(flags(), "visible=1 expanded=1 temporary=0");

  order("hide");
  ASSERT_TRUE(wait_line("done hide")) << transcript_;
  ASSERT_TRUE(wait_state("revealed=0 extent=0")) << transcript_;
  screen_when("hidden", [](const test::RgbImage& image) { return pine_bounds(image) == TabRect{}; });
  EXPECT_EQ(flags(), "visible=0 expanded=0 temporary=0");
}

TEST_F(DesktopScreenTab, EdgeWatcherRevealsAHiddenTabAndConcealsItLater) {
  ASSERT_TRUE(test::wait_until([&] { return diagnostics().find("\"tab-edge-watcher-started\"") != std::string::npos; },
                               10s))
      << diagnostics();
  // The launch state shows the tab; hidden, it waits for the pointer at the edge.
  order("hide");
  ASSERT_TRUE(wait_line("done hide")) << transcript_;
  // Outside the 664-pixel strip nothing happens; inside it the tab comes down expanded.
  xdotool({"mousemove", "100", "0"});
  const auto at_edge = std::chrono::steady_clock::now();
  xdotool({"mousemove", "800", "0"});
  ASSERT_TRUE(wait_state("revealed=1")) << transcript_ << diagnostics();
  ASSERT_TRUE(wait_state("extent=74 full=74")) << transcript_;
  EXPECT_TRUE(test::wait_until([&] { return flags() == "visible=1 expanded=1 temporary=1"; }, 5s));
  EXPECT_NE(diagnostics().find("\"tab-edge-trigger\""), std::string::npos);
  EXPECT_NE(diagnostics().find("\"tab-edge-revealed\""), std::string::npos);
  screen_when("revealed", [](const test::RgbImage& image) { return pine_bounds(image) == TabRect{500, 0, 600, 74}; });

  // Away from the tab, it goes up again five seconds after it came.
  xdotool({"mousemove", "800", "600"});
  ASSERT_TRUE(wait_state("revealed=0", 15s)) << transcript_ << diagnostics();
  EXPECT_GE(std::chrono::steady_clock::now() - at_edge, 5s);
  // The flags follow the window, so they may come a moment later.
  EXPECT_TRUE(test::wait_until([&] { return flags() == "visible=0 expanded=1 temporary=0"; }, 5s));
  EXPECT_TRUE(test::wait_until([&] { return diagnostics().find("\"tab-edge-concealed\"") != std::string::npos; }, 5s));
}


// The set_screen_tab command over the real tab window, as the pages call it.
TEST_F(DesktopScreenTab, SetScreenTabKeepsTheFlagsAndGivesTheFocusBack) {
  ASSERT_TRUE(wait_state("revealed=1 extent=26")) << transcript_;
  // A window of another program has the focus, in its first field.
  platform::ProcessCommand target_command = folders_.command(
      display_, (fs::path(VX_TOOLS_DIR) / "x11_fields_target").string(), {(folders_.root() / "fields").string()});
  target_command.stdin_mode = platform::Stdio::pipe;
  target_command.stdout_mode = platform::Stdio::pipe;
  auto target = platform::start_process(target_command);
  ASSERT_TRUE(target) << target.error().message;
  auto ready = test::read_line_within(target->stdout_pipe(), 20s);
  ASSERT_TRUE(ready && ready->starts_with("ready ")) << ready.value_or("");
  std::istringstream words(ready->substr(6));
  std::string top, field;
  words >> top >> field;
  const std::string field_id = std::to_string(std::stoull(field, nullptr, 16));
  const auto focus_on = [&](const std::string& window) {
    return test::wait_until(
        [&] {
          order("focus");
          return wait_line("focus ") == window;
        },
        10s);
  };
  xdotool({"windowfocus", top});
  ASSERT_TRUE(focus_on(field_id)) << transcript_;

  // Shown with the focus: the tab takes it and keeps the field to give it back.
  order(R"(set {"visible":true,"expanded":true,"focus":true})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  EXPECT_EQ(flags(), "visible=1 expanded=1 temporary=0");
  ASSERT_TRUE(test::wait_until(
      [&] {
        order("focus");
        auto now = wait_line("focus ");
        return now && *now != field_id && *now != "0";
      },
      10s))
      << transcript_;
  // Hidden: the three flags false and the focus back in the field.
  order(R"(set {"visible":false,"expanded":null})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  EXPECT_EQ(flags(), "visible=0 expanded=0 temporary=0");
  EXPECT_TRUE(focus_on(field_id)) << transcript_;

  // Without `expanded` the tab keeps how it was.
  order(R"(set {"visible":true,"expanded":true})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  order(R"(set {"visible":true})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  EXPECT_EQ(flags(), "visible=1 expanded=1 temporary=0");
  ASSERT_TRUE(wait_state("revealed=1 extent=74")) << transcript_;

  // A temporary showing stays temporary until it is pinned.
  order("temporary");
  ASSERT_TRUE(wait_line("done temporary")) << transcript_;
  order(R"(set {"visible":true,"expanded":false})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  EXPECT_EQ(flags(), "visible=1 expanded=0 temporary=1");
  order(R"(set {"visible":true,"pinned":true})");
  ASSERT_TRUE(wait_line("done set")) << transcript_;
  EXPECT_EQ(flags(), "visible=1 expanded=0 temporary=0");

  // The pages' reader refuses a call without `visible`.
  order(R"(set {"expanded":true})");
  EXPECT_NE(wait_line("error set: ").value_or("").find("missing required key visible"), std::string::npos)
      << transcript_;
  target->stop();
}

}  // namespace
}  // namespace vx::app
