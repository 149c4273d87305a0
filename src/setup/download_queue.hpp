#pragma once

#include <filesystem>
#include <string_view>

#include "common/result.hpp"

// The setup download queue: model ids that setup queued for download, kept in the setup progress
// file's "downloads" list.
namespace vx::setup {

inline constexpr std::string_view kSetupProgressFile = "setup-seen.json";

// Removes every occurrence of `id` from the queue and saves the file; a missing file or an id that
// is not queued is success. The caller holds the application lock. A read or save failure gives
// the store's sentence.
[[nodiscard]] Result<> dequeue_setup_download(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace vx::setup
