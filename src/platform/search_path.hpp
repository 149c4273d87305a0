#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vx::platform {

// The PATH value of this process, or "/usr/local/bin:/usr/bin:/bin" when it has none.
std::string inherited_search_path();

// The first executable regular file named `name` in the folders of the PATH value `search`. An
// empty entry (the working folder) is never searched.
std::optional<std::string> find_on_search_path(std::string_view name, std::string_view search);

}  // namespace vx::platform
