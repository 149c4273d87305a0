#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vx::app {

// Launch at login is the XDG autostart entry "voxtane.desktop" whose Exec starts the
// installed executable hidden; its state is always read back from the entry.

// Registers or removes launch at login for an executable and returns the state read back.
[[nodiscard]] Result<bool> set_launch_at_login(bool enabled, const std::filesystem::path& executable);

// The canonical path of an executable that may be registered, or why it may not.
[[nodiscard]] Result<std::filesystem::path> validate_installed_executable(const std::filesystem::path& path);

// Writes (enabled) or removes (disabled) the entry for a canonical path; removing also
// drops the former product's entry when it starts this installation.
[[nodiscard]] Result<> write_login_registration(bool enabled, const std::filesystem::path& canonical);

// Whether the entry's command is exactly the login command of a canonical path.
[[nodiscard]] Result<bool> read_login_registration(const std::filesystem::path& canonical);

// The quoted path followed by " --startup", as the entry's Exec holds it.
std::string login_command(const std::filesystem::path& path);

// True when a command is the login command of the path or of one of its former executables.
bool is_own_login_command(std::string_view command, const std::filesystem::path& canonical);

// The former product's executable and the lower-case name beside an installed
// "voxtane" or "Voxtane", without the path itself; empty for any other name.
std::vector<std::filesystem::path> former_executables(const std::filesystem::path& canonical);

// Moves the former product's entry to this product's when it starts this installation (or a
// former executable beside it): keeps its approval lines, writes the new entry, removes the old.
[[nodiscard]] Result<> carry_over_former_registration(const std::filesystem::path& canonical);

// The start-up reconcile for the running executable: carries the former registration over,
// re-points an entry that starts a former executable beside it, and returns whether launch at
// login is registered; none when that cannot be told (every failure is dropped).
std::optional<bool> reconcile_launch_at_login(const std::filesystem::path& running);

// "--register-startup": registers the running executable and reads it back; 0 when it
// reads back as registered, else 1. Prints nothing.
int register_startup();

}  // namespace vx::app
