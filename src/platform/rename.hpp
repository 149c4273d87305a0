#pragma once

#include <filesystem>

#include "platform/files.hpp"

namespace vx::platform {

// renameat2(RENAME_NOREPLACE): never replaces; EEXIST when anything already has the new name.
OsResult<> rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace vx::platform
