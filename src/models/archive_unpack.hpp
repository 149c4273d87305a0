#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/archive.hpp"

// What installers take out of downloaded archives, and how: an entry's path is rebuilt from its
// plain components only, and every accepted entry becomes a new regular file that the installer
// creates itself, never a link or a device, whatever the archive says it is.
namespace vx::models {

// The path as text (invalid UTF-8 replaced, "\" read as "/") split into its plain components with
// "." dropped; none for an empty path, a NUL, a root, a drive ("C:"), a ".." component, or a path
// with no component left.
std::optional<std::vector<std::string>> safe_archive_path(std::string_view raw);

// The components begin with exactly `folder`.
bool begins_with_folder(std::span<const std::string> components, std::string_view folder);

// `base` joined with the components.
std::filesystem::path joined_path(const std::filesystem::path& base, std::span<const std::string> components);

// Creates `target` (or empties the file of that name; a link in its place is refused, mode 0644)
// and copies the reader's current entry into it through one 8 KiB buffer; more than `limit`
// bytes is an error. Returns the bytes written, or the system's or the archive library's text.
[[nodiscard]] Result<std::uint64_t> write_archive_entry(platform::ArchiveReader& reader,
                                                        const std::filesystem::path& target, std::uint64_t limit);

// Creates `path` with its parents; the system's text on failure.
[[nodiscard]] Result<> create_folders(const std::filesystem::path& path);

}  // namespace vx::models
