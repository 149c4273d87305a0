#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vx::test {

using namespace std::chrono_literals;

// A private X server for one test: Xvfb picks a free display number itself
// (-displayfd), so tests run side by side. Ended when dropped.
class XvfbDisplay {
 public:
  XvfbDisplay();  // fails the running test when Xvfb does not come up
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }

  // Runs an X client program on this display to its end.
  platform::CompletedProcess run(std::vector<std::string> command, std::chrono::milliseconds timeout = 10s) const;
  // Runs xdotool with the arguments; its failure fails the running test.
  void xdotool(std::vector<std::string> arguments) const;
  // The first mapped window whose title matches the regular expression, once one appears.
  std::optional<std::string> wait_for_window(std::string_view title_regex, std::chrono::milliseconds timeout) const;
  // Every mapped window whose title matches, now.
  std::vector<std::string> windows_named(std::string_view title_regex) const;
  // Saves what the window shows; the format follows the file's extension. The file appears whole
  // (written beside it and renamed), so a run beside this one never reads it half written.
  bool screenshot(const std::string& window_id, const std::filesystem::path& file) const;

 private:
  std::optional<platform::ChildProcess> server_;
  std::string display_;
};

// Copies a file a test made into place as the artefact `artefact`, whole (through a name of this
// process's own and a rename): runs side by side never leave a mix of two.
bool keep_artefact(const std::filesystem::path& made, const std::filesystem::path& artefact);

// A private D-Bus session bus, for what speaks StatusNotifier (the tray). Ended when dropped.
class SessionBus {
 public:
  SessionBus();  // fails the running test when the bus does not come up
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  const std::string& address() const { return address_; }
  // Runs a D-Bus client program (gdbus) on this bus to its end.
  platform::CompletedProcess run(std::vector<std::string> command) const;

 private:
  std::optional<platform::ChildProcess> daemon_;
  std::string address_;
};

// An 8-bit RGB image read from a binary PPM file (what `import` writes for ".ppm").
struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // r, g, b per pixel, rows top to bottom

  static std::optional<RgbImage> read_ppm(const std::filesystem::path& file);
  // Pixels within `tolerance` of the colour on every channel.
  std::size_t count_near(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const;
};

// The desktop test host (tests/tools/desktop_host.cpp) as a child on a display: orders
// go to its standard input, its report lines come back from its standard output.
class DesktopHost {
 public:
  // With a session bus the host reaches it; without one it runs with no bus at all.
  DesktopHost(const XvfbDisplay& display, const std::filesystem::path& runtime_dir, std::vector<std::string> arguments,
              const SessionBus* bus = nullptr);
  ~DesktopHost();
  DesktopHost(const DesktopHost&) = delete;
  DesktopHost& operator=(const DesktopHost&) = delete;

  bool started() const { return child_.has_value(); }
  // Waits for the next line not yet taken that starts with prefix and gives the rest of it.
  std::optional<std::string> wait_line(std::string_view prefix, std::chrono::milliseconds timeout = 30s);
  void send(std::string_view order);
  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds timeout);
  void kill();
  // Every line so far, for failure messages.
  std::string transcript() const;

 private:
  bool read_more(std::chrono::steady_clock::time_point deadline);

  std::optional<platform::ChildProcess> child_;
  std::string pending_;
  std::vector<std::string> lines_;
  std::vector<bool> taken_;
};

}  // namespace vx::test
