#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/dictation_desktop.hpp"
#include "support/xvfb_display.hpp"

// The real application's main window under the fixture's X server, driven as a user drives it:
// xdotool keys and clicks, and looks at the window through screenshots.
namespace vx::test::meetings_window {

// Colours of the front end's fog theme that mark what a page shows.
struct Rgb {
  std::uint8_t r, g, b;
};
inline constexpr Rgb kPine{0x2f, 0x5d, 0x4a};       // headings, the current page, enabled main buttons, a result's edge
inline constexpr Rgb kDanger{0xa2, 0x3b, 0x1f};     // a refusal's sentence and its field's border
inline constexpr Rgb kListening{0xc0, 0x39, 0x2b};  // the dot of a running dictation or recording
inline constexpr Rgb kFocus{0x1b, 0x6f, 0xd1};      // the focus ring, and a text box while it has the focus
// The page list is the window's left 15rem; the pages start to its right.
inline constexpr int kSidebarWidth = 240;

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  std::size_t pixels = 0;
  int centre_x() const { return (left + right) / 2; }
  int centre_y() const { return (top + bottom) / 2; }
};

// The pixels of one colour inside a region, and the box around them.
Box find_colour(const RgbImage& image, Rgb colour, int x0, int y0, int x1, int y1, int tolerance = 6);

class MainWindow {
 public:
  // Screenshots kept by `keep` go to the artefacts folder's desktop/`artefacts` folder.
  MainWindow(DictationDesktop& desk, const std::string& artefacts);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Opens the window at a page through the console client and waits for the window.
  bool open(const std::string& page);
  // The window as it looks now.
  std::optional<RgbImage> look();
  // Looks until `condition` holds; the last look.
  std::optional<RgbImage> wait_for(const std::function<bool(const RgbImage&)>& condition,
                                   std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Waits until three looks in a row are the same; the settled look.
  std::optional<RgbImage> settled(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Keeps what the window shows now as an artefact.
  void keep(const std::string& name);
  // Keeps the whole screen (the window with a dialog over it) as an artefact.
  void keep_screen(const std::string& name);

  void keys(std::vector<std::string> names);
  void type(const std::string& text);
  void click(int x_in_window, int y_in_window);

  // The enabled Save button (the only pine button of the settings page), once it shows.
  std::optional<Box> enabled_save_button();
  // Goes to a page by clicking its entry in the page list.
  bool go(int from_index, int to_index);

  // The visible windows titled "Voxtane": the main window, and a dialog of the page above it.
  std::vector<std::string> windows();
  const std::string& id() const { return window_; }

  // Runs an X client on the fixture's display; its standard output.
  std::optional<std::string> x(std::vector<std::string> command);

 private:
  DictationDesktop& desk_;
  std::filesystem::path artefacts_;
  std::string window_;
};

}  // namespace vx::test::meetings_window
