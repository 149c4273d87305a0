#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace vx::platform {

enum class ColourScheme { light, dark, unknown };

// The desktop's colour scheme: its "color-scheme" setting, and the GTK theme's name
// when that setting leaves the choice to the theme; unknown when neither can be read.
ColourScheme desktop_colour_scheme();

// The fields of an os-release file that reports name the system by.
struct OsRelease {
  std::string name;
  std::string version_id;
  std::string pretty_name;
};

// Reads an os-release file (shell-style assignments); none when it cannot be read.
std::optional<OsRelease> read_os_release(const std::filesystem::path& file);

// The operating system's name and version for reports, such as
// "Debian GNU/Linux 12 (bookworm)"; "Linux" when no os-release file says more.
std::string os_version_text();

}  // namespace vx::platform
