#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vx::engines {

// The text of a model file or folder path as native speech runtimes take it (its c_str()): valid
// UTF-8 without NUL bytes, a verbatim "\\?\UNC\" prefix rewritten to "\\" and a verbatim drive
// prefix "\\?\X:" dropped; any other verbatim path is refused.
[[nodiscard]] Result<std::string> model_path_to_c(std::string_view path);
[[nodiscard]] Result<std::string> model_path_to_c(const std::filesystem::path& path);

}  // namespace vx::engines
