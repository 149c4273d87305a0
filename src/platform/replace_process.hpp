#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace vx::platform {

// Replaces this process with `program` run with `argv` (its first member included), as the
// process's end does: every child's group killed, every descriptor above the standard three
// closed. Returns only when the exec failed, with the reason for the log.
[[nodiscard]] Result<> replace_process(const std::filesystem::path& program, char* const* argv);

}  // namespace vx::platform
