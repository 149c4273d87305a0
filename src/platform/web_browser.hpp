#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

// Handing a web address to the desktop's browser, or a folder to its file manager.
namespace vx::platform {

// The parts of an absolute URL as libcurl parses it (scheme lower-cased); none when it is no URL.
struct WebAddressParts {
  std::string scheme;
  std::string host;
  std::string user;
  bool has_password = false;
  std::string port;  // as written; empty when the address names none
  std::string path;  // dot segments resolved, percent escapes kept
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"
};
std::optional<WebAddressParts> parse_web_address(std::string_view address);

// `reference` (absolute, or relative such as "/path?query") resolved against the absolute `base`;
// none when the result is no URL.
std::optional<WebAddressParts> resolve_web_address(std::string_view base, std::string_view reference);

// The address with each name=value pair appended to its query, form-encoded (a space as "+",
// everything but letters, digits and "-._~" percent-escaped); none when the address is no URL.
std::optional<std::string> append_form_query(std::string_view address,
                                             std::span<const std::pair<std::string_view, std::string_view>> pairs);

// The name=value pairs of application/x-www-form-urlencoded text (a query), in order, each
// decoded: "+" is a space, "%XY" the byte XY, any other "%" itself. Empty pieces are skipped; a
// piece without "=" has an empty value.
std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text);

// The browser opener "xdg-open" as found on this process's PATH; none when it is not there.
std::optional<std::string> find_web_browser_opener();

// Starts "xdg-open" from the PATH with the address as its one argument and no shell, in a session
// of its own so the browser outlives us; it is reaped when it ends and never waited for here. The
// error is the system's text when it cannot start.
[[nodiscard]] Result<> start_web_browser(const std::string& address);
// The same opener with a folder's path as its one argument.
[[nodiscard]] Result<> open_folder(const std::filesystem::path& folder);

}  // namespace vx::platform
