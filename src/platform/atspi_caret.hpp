#pragma once

#include <cstdint>
#include <optional>

// The text caret of another application, read over the accessibility bus (AT-SPI), which
// GTK, Qt, browsers and office suites serve on Linux desktops. X11 itself knows no caret.
namespace vx::platform {

// Screen pixels; a caret is a line, so `width` is 0 and `x` is where it stands.
struct CaretRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const CaretRect&) const = default;
};

// The caret of the control that has the focus in the given process; nothing when there is no
// accessibility bus, the application does not take part in it, or its focused control shows no
// caret. Every answer comes within a fraction of a second; callable from any thread.
std::optional<CaretRect> atspi_focused_caret(std::uint32_t process);

}  // namespace vx::platform
