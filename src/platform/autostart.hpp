#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vx::platform {

// A value or the operating system's error, for callers that word the sentence themselves.
template <typename T = void>
using SystemResult = std::expected<T, std::error_code>;

// "$XDG_CONFIG_HOME/autostart" when that is an absolute path, else "~/.config/autostart".
[[nodiscard]] SystemResult<std::filesystem::path> autostart_directory();

// What launch at login reads from an XDG autostart entry.
struct AutostartEntry {
  // The Exec value with the file's string escapes undone (the quoting level stays).
  std::string command;
  // The lines that say whether the user switched the entry off ("Hidden",
  // "X-GNOME-Autostart-enabled"), kept verbatim so a rewrite preserves them.
  std::vector<std::string> approval;
  // False when an approval line switches the entry off.
  bool enabled() const;
};

// The entry in a file; none when the file or its folder does not exist.
[[nodiscard]] SystemResult<std::optional<AutostartEntry>> read_autostart_entry(const std::filesystem::path& file);

// Replaces the file with an application entry (written beside it, then renamed over it).
// The folder must exist.
[[nodiscard]] SystemResult<> write_autostart_entry(const std::filesystem::path& file, std::string_view name,
                                                   std::string_view comment, const AutostartEntry& entry);

// Removes the entry; false when there was none.
[[nodiscard]] SystemResult<bool> remove_autostart_entry(const std::filesystem::path& file);

// One Exec argument in double quotes, with '"', '`', '$' and '\' escaped by a
// backslash and '%' doubled, as the Desktop Entry rules ask.
std::string quote_exec_argument(std::string_view argument);

}  // namespace vx::platform
