#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vx::platform {

// The PATH value of this process, or "/usr/local/bin:/usr/bin:/bin" when it has none.
std::string inherited_search_path();

// The first executable regular file named `name` in the folders of the PATH value `search`. Only
// absolute entries are searched: an empty or relative one names the working folder or a folder
// below it.
std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search);

// A regular file (links followed) that this process may execute.
bool is_executable_file(const std::filesystem::path& path);

}  // namespace vx::platform
