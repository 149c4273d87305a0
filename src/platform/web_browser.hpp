#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

// Handing a web address to the desktop's browser, or a folder to its file manager.
namespace vx::platform {

// The parts of an absolute URL as libcurl parses it (scheme lower-cased); none when it is no URL.
struct WebAddressParts {
  std::string scheme;
  std::string host;
  std::string user;
  bool has_password = false;
};
std::optional<WebAddressParts> parse_web_address(std::string_view address);

// Starts "xdg-open" from the PATH with the address as its one argument and no shell, in a session
// of its own so the browser outlives us; it is reaped when it ends and never waited for here. The
// error is the system's text when it cannot start.
[[nodiscard]] Result<> start_web_browser(const std::string& address);
// The same opener with a folder's path as its one argument.
[[nodiscard]] Result<> open_folder(const std::filesystem::path& folder);

}  // namespace vx::platform
