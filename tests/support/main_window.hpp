#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/dictation_desktop.hpp"
#include "support/xvfb_display.hpp"

// The real application's main window in the desktop tests: opened through the console client,
// looked at through screenshots, driven with xdotool as a user drives it. Screenshots are kept
// among the test artefacts, in "desktop/pages".
namespace vx::test {

// Colours of the front end's fog theme that mark what a page shows.
struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kPine{0x2f, 0x5d, 0x4a};       // headings, the current page, enabled main buttons, a result's edge
inline constexpr Rgb kDanger{0xa2, 0x3b, 0x1f};     // a refusal's sentence and its field's border
inline constexpr Rgb kListening{0xc0, 0x39, 0x2b};  // the dot of a running dictation or recording
inline constexpr Rgb kFocus{0x1b, 0x6f, 0xd1};      // the focus ring: the shortcut box or a text box that has it
// The page list is the window's left 15rem; the pages start to its right.
inline constexpr int kSidebarWidth = 240;

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  std::size_t pixels = 0;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The pixels of one colour inside a region, and the box around them.
inline Box find_colour(const RgbImage& image, Rgb colour, int x0, int y0, int x1, int y1, int tolerance = 6) {
  Box box{x1, y1, -1, -1, 0};
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      const std::uint8_t* p = &image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3];
      if (std::abs(p[0] - colour.r) > tolerance || std::abs(p[1] - colour.g) > tolerance ||
          std::abs(p[2] - colour.b) > tolerance) {
        continue;
      }
      ++box.pixels;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// The real application's main window on the fixture's display, driven as a user drives it.
// The box of the rows in a region that hold at least `row_pixels` of the colour: a filled button
// among texts and borders of the same colour, which give only a few pixels a row.
inline Box find_filled(const RgbImage& image, Rgb colour, int x0, int y0, int x1, int y1, int row_pixels = 100,
                       int tolerance = 4) {
  Box box{x1, y1, -1, -1, 0};
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    const Box row = find_colour(image, colour, x0, y, x1, y + 1, tolerance);
    if (row.pixels < static_cast<std::size_t>(row_pixels)) continue;
    box.pixels += row.pixels;
    box.left = std::min(box.left, row.left);
    box.top = std::min(box.top, y);
    box.right = std::max(box.right, row.right);
    box.bottom = std::max(box.bottom, y);
  }
  return box;
}

class MainWindow {
  using Clock = std::chrono::steady_clock;
 public:
  // Screenshots kept by `keep` go to the artefacts folder's desktop/`artefacts` folder.
  explicit MainWindow(DictationDesktop& desk, const std::string& artefacts = "pages") : desk_(desk) {
    artefacts_ = std::filesystem::path(VX_ARTEFACTS_DIR) / "desktop" / artefacts;
    std::filesystem::create_directories(artefacts_);
  }
  ~MainWindow() {
    std::error_code ignored;
    std::filesystem::remove(desk_.root() / "look.ppm", ignored);
  }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Opens the window at a page through the console client and waits for the window.
  bool open(const std::string& page) {
    const ClientRun opened = desk_.cli({"open", page});
    EXPECT_EQ(opened.code, 0) << opened.err;
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      const auto found = x({"xdotool", "search", "--onlyvisible", "--name", "^Voxtane$"});
      if (found && !found->empty()) {
        window_ = found->substr(0, found->find('\n'));
        return x({"xdotool", "windowactivate", "--sync", window_}).has_value();
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the main window did not appear";
    return false;
  }

  // The window as it looks now.
  std::optional<RgbImage> look() {
    // Each test has its own: tests of this suite run side by side.
    const std::filesystem::path ppm = desk_.root() / "look.ppm";
    if (!x({"import", "-window", window_, "-depth", "8", ppm.string()})) return std::nullopt;
    return RgbImage::read_ppm(ppm);
  }

  // Looks until `condition` holds; the last look.
  std::optional<RgbImage> wait_for(const std::function<bool(const RgbImage&)>& condition,
                                   std::chrono::milliseconds limit = 30s) {
    std::optional<RgbImage> image;
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      image = look();
      if (image && condition(*image)) return image;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // Keeps what the window shows now as an artefact (made in the test's own folder, then put in
  // place whole: runs side by side share the artefacts folder).
  void keep(const std::string& name) {
    const std::filesystem::path made = desk_.root() / (name + ".png");
    EXPECT_TRUE(x({"import", "-window", window_, made.string()})) << name;
    EXPECT_TRUE(keep_artefact(made, artefacts_ / (name + ".png"))) << name;
  }

  // Waits until three looks in a row are the same; the settled look.
  std::optional<RgbImage> settled(std::chrono::milliseconds limit = 10s) {
    std::vector<std::uint8_t> previous;
    int same = 0;
    return wait_for([&](const RgbImage& image) {
      same = image.pixels == previous ? same + 1 : 0;
      previous = image.pixels;
      return same >= 2;
    }, limit);
  }

  // Keeps the whole screen (the window with a dialog over it) as an artefact.
  void keep_screen(const std::string& name) {
    const std::filesystem::path made = desk_.root() / (name + ".png");
    EXPECT_TRUE(x({"import", "-window", "root", made.string()})) << name;
    EXPECT_TRUE(keep_artefact(made, artefacts_ / (name + ".png"))) << name;
  }

  void keys(std::vector<std::string> names) {
    std::vector<std::string> command = {"xdotool", "key", "--clearmodifiers", "--delay", "60"};
    command.insert(command.end(), names.begin(), names.end());
    EXPECT_TRUE(x(std::move(command)));
  }
  void type(const std::string& text) { EXPECT_TRUE(x({"xdotool", "type", "--delay", "60", text})); }
  // Moves the pointer without clicking (away from a button whose hover edge would count).
  void point(int x_in_window, int y_in_window) {
    EXPECT_TRUE(
        x({"xdotool", "mousemove", "--window", window_, std::to_string(x_in_window), std::to_string(y_in_window)}));
  }
  void click(int x_in_window, int y_in_window) {
    EXPECT_TRUE(x({"xdotool", "mousemove", "--window", window_, std::to_string(x_in_window),
                   std::to_string(y_in_window), "click", "1"}));
  }

  // The enabled Save button (the only pine button of the settings page), once it shows.
  std::optional<Box> enabled_save_button() {
    std::optional<Box> found;
    wait_for([&](const RgbImage& image) {
      // The save bar is at the top of the page, or stuck to the window's top once the page scrolled.
      const Box box = find_colour(image, kPine, kSidebarWidth + 10, 0, image.width, 200, 4);
      if (box.pixels < 500) return false;
      found = box;
      return true;
    });
    return found;
  }

  // Goes to a page by clicking its entry in the page list: the entries follow the current one's
  // box at its own pitch.
  bool go(int from_index, int to_index) {
    auto image = look();
    if (!image) return false;
    const Box current = find_colour(*image, kPine, 0, 110, kSidebarWidth, image->height, 4);
    if (current.pixels < 500) return false;
    const int pitch = current.bottom - current.top + 1 + 4;
    const int target_y = current.centre_y() + (to_index - from_index) * pitch;
    // A click that a busy web process drops is given again: choosing the same page twice changes
    // nothing.
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(current.centre_x(), target_y);
      if (wait_for([&](const RgbImage& now) {
            const Box moved = find_colour(now, kPine, 0, 110, kSidebarWidth, now.height, 4);
            return moved.pixels >= 500 && std::abs(moved.centre_y() - target_y) <= 4;
          }, 10s)) {
        return true;
      }
    }
    return false;
  }

  // The visible windows titled "Voxtane": the main window, and a dialog of the page above it.
  std::vector<std::string> windows() {
    std::vector<std::string> found;
    const auto listed = x({"xdotool", "search", "--onlyvisible", "--name", "^Voxtane$"});
    if (!listed) return found;
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) found.push_back(line);
    }
    return found;
  }
  const std::string& id() const { return window_; }

  // Runs an X client on the fixture's display (the test's DISPLAY while the fixture lives); its
  // standard output.
  std::optional<std::string> x(std::vector<std::string> command) {
    platform::ProcessCommand c;
    c.program = command.front();
    c.arguments.assign(command.begin() + 1, command.end());
    auto done = platform::run_to_completion(c, 30s);
    if (!done || !done->status.success()) return std::nullopt;
    return done->output;
  }

 private:
  DictationDesktop& desk_;
  std::filesystem::path artefacts_;
  std::string window_;
};


}  // namespace vx::test
