/*
 * Drives the application's main window from outside, as a user would, and judges it by the colours
 * in its screenshots. Clicks, key presses and screenshots are separate programs run through x().
 * open() has to succeed first, because it stores the window id that the screenshots and clicks
 * name. A look goes through an image file in the test's folder into memory, where find_colour()
 * turns a colour into a box. wait_for() repeats looks until a condition holds, and the page and
 * button helpers build on it.
 */
#include "support/meetings_window.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/process.hpp"

namespace vx::test::meetings_window {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The region is half-open (x1 and y1 are excluded) and is cut to the image, so callers may pass
// bounds that reach past it.
Box find_colour(const RgbImage& image, Rgb colour, int x0, int y0, int x1, int y1, int tolerance) {
  // The box starts inside out, so the first match sets all four edges. Without a match it stays
  // that way, which is why callers test `pixels` before they use the centre.
  Box box{x1, y1, -1, -1, 0};
  for (int y = std::max(0, y0); y < std::min(image.height, y1); ++y) {
    for (int x = std::max(0, x0); x < std::min(image.width, x1); ++x) {
      // Three bytes a pixel, rows without padding: in an image 800 wide, x = 5, y = 2 starts at
      // byte (2 * 800 + 5) * 3 = 4815.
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

MainWindow::MainWindow(DictationDesktop& desk, const std::string& artefacts) : desk_(desk) {
  artefacts_ = fs::path(VX_ARTEFACTS_DIR) / "desktop" / artefacts;
  fs::create_directories(artefacts_);
}

MainWindow::~MainWindow() {
  std::error_code ignored;
  fs::remove(desk_.root() / "look.ppm", ignored);
}

bool MainWindow::open(const std::string& page) {
  const ClientRun opened = desk_.cli({"open", page});
  EXPECT_EQ(opened.code, 0) << opened.err;
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    const auto found = x({"xdotool", "search", "--onlyvisible", "--name", "^Voxtane$"});
    // A search that fails or prints nothing only means another round, until the deadline.
    if (found && !found->empty()) {
      window_ = found->substr(0, found->find('\n'));
      // Key presses and typed text name no window and go to whichever has the focus, so the window
      // is activated before the caller goes on.
      return x({"xdotool", "windowactivate", "--sync", window_}).has_value();
    }
    std::this_thread::sleep_for(50ms);
  }
  ADD_FAILURE() << "the main window did not appear";
  return false;
}

std::optional<RgbImage> MainWindow::look() {
  // Each test has its own: tests run side by side.
  const fs::path ppm = desk_.root() / "look.ppm";
  // Returning here on a failed capture also keeps the file of an earlier look from being read as
  // the present one.
  if (!x({"import", "-window", window_, "-depth", "8", ppm.string()})) return std::nullopt;
  return RgbImage::read_ppm(ppm);
}

std::optional<RgbImage> MainWindow::wait_for(const std::function<bool(const RgbImage&)>& condition,
                                             std::chrono::milliseconds limit) {
  std::optional<RgbImage> image;
  const auto deadline = Clock::now() + limit;
  // The limit is checked only between looks, so a slow look can overrun it, and a limit of zero
  // takes no look at all.
  while (Clock::now() < deadline) {
    image = look();
    if (image && condition(*image)) return image;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::optional<RgbImage> MainWindow::settled(std::chrono::milliseconds limit) {
  std::vector<std::uint8_t> previous;
  int same = 0;
  return wait_for([&](const RgbImage& image) {
    // Looks A, B, B, B count 0, 0, 1, 2 and end at the fourth. The first is compared with an empty
    // vector and so counts as a change.
    same = image.pixels == previous ? same + 1 : 0;
    previous = image.pixels;
    return same >= 2;
  }, limit);
}

// Made in the test's own folder, then put in place whole: runs side by side share the artefacts folder.
void MainWindow::keep(const std::string& name) {
  const fs::path made = desk_.root() / (name + ".png");
  EXPECT_TRUE(x({"import", "-window", window_, made.string()})) << name;
  EXPECT_TRUE(keep_artefact(made, artefacts_ / (name + ".png"))) << name;
}

void MainWindow::keep_screen(const std::string& name) {
  const fs::path made = desk_.root() / (name + ".png");
  EXPECT_TRUE(x({"import", "-window", "root", made.string()})) << name;
  EXPECT_TRUE(keep_artefact(made, artefacts_ / (name + ".png"))) << name;
}

void MainWindow::keys(std::vector<std::string> names) {
  std::vector<std::string> command = {"xdotool", "key", "--clearmodifiers", "--delay", "60"};
  command.insert(command.end(), names.begin(), names.end());
  EXPECT_TRUE(x(std::move(command)));
}

void MainWindow::type(const std::string& text) { EXPECT_TRUE(x({"xdotool", "type", "--delay", "60", text})); }

void MainWindow::click(int x_in_window, int y_in_window) {
  EXPECT_TRUE(x({"xdotool", "mousemove", "--window", window_, std::to_string(x_in_window),
                 std::to_string(y_in_window), "click", "1"}));
}

std::optional<Box> MainWindow::enabled_save_button() {
  std::optional<Box> found;
  // The result of the wait is dropped: `found` is set only when a look is accepted, so it stays
  // empty after a timeout. The search starts right of the page list, whose current entry is pine
  // too.
  wait_for([&](const RgbImage& image) {
    // The save bar is at the top of the page, or stuck to the window's top once the page scrolled.
    const Box box = find_colour(image, kPine, kSidebarWidth + 10, 0, image.width, 200, 4);
    if (box.pixels < 500) return false;
    found = box;
    return true;
  });
  return found;
}

// The entries follow the current one's box at its own pitch.
bool MainWindow::go(int from_index, int to_index) {
  auto image = look();
  if (!image) return false;
  const Box current = find_colour(*image, kPine, 0, 110, kSidebarWidth, image->height, 4);
  if (current.pixels < 500) return false;
  // `bottom` is inclusive, hence the 1; the 4 is the gap between entries. A box from 200 to 235
  // gives a pitch of 40 and a centre of 217, so going from index 1 to 3 clicks at 297.
  const int pitch = current.bottom - current.top + 1 + 4;
  const int target_y = current.centre_y() + (to_index - from_index) * pitch;
  // A click that a busy web process drops is given again: choosing the same page twice changes
  // nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    click(current.centre_x(), target_y);
    if (wait_for([&](const RgbImage& now) {
          const Box moved = find_colour(now, kPine, 0, 110, kSidebarWidth, now.height, 4);
          // Success is read from the screen: the pine box has to sit within 4 pixels of the
          // clicked height.
          return moved.pixels >= 500 && std::abs(moved.centre_y() - target_y) <= 4;
        }, 10s)) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> MainWindow::windows() {
  std::vector<std::string> found;
  const auto listed = x({"xdotool", "search", "--onlyvisible", "--name", "^Voxtane$"});
  if (!listed) return found;
  std::istringstream lines(*listed);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) found.push_back(line);
  }
  return found;
}

// `command` must hold at least the program's name, as front() and begin() + 1 need an element. A
// program that cannot be run and one that exits with an error both give nullopt.
std::optional<std::string> MainWindow::x(std::vector<std::string> command) {
  platform::ProcessCommand c;
  c.program = command.front();
  c.arguments.assign(command.begin() + 1, command.end());
  auto done = platform::run_to_completion(c, 30s);
  if (!done || !done->status.success()) return std::nullopt;
  return done->output;
}

}  // namespace vx::test::meetings_window
