/*
 * Registers, removes and reads back the autostart entry that starts this executable at login.
 * Callers first turn a path into its canonical form with validate_installed_executable, because
 * the entry's state is judged by comparing its command, as text, with the one login_command builds
 * from that path. Enabling keeps the approval lines of an existing entry. An entry under the
 * former name is touched only when its command starts this installation: it is dropped on removal
 * and carried over at start-up.
 */
#include "app/launch_at_login.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <system_error>

#include "common/unicode.hpp"
#include "platform/autostart.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"

namespace vx::app {

namespace names = platform::names;

namespace {

constexpr char kEntryName[] = "Voxtane";
constexpr char kEntryComment[] = "Private local dictation and meetings";

constexpr std::string_view kCannotOpen = "Cannot open launch-at-login registration";

// The autostart folder, created when missing.
Result<std::filesystem::path> ensure_autostart_directory() {
  auto folder = platform::autostart_directory();
  if (!folder) return fail(fmt::format("{}: {}", kCannotOpen, folder.error().message()));
  std::error_code error;
  std::filesystem::create_directories(*folder, error);
  // The entry file is put inside this path, so it must be a directory whatever create_directories
  // reported.
  if (!error && !std::filesystem::is_directory(*folder)) error = std::make_error_code(std::errc::not_a_directory);
  if (error) return fail(fmt::format("{}: {}", kCannotOpen, error.message()));
  return *folder;
}

Result<> write_entry(const std::filesystem::path& file, const std::filesystem::path& canonical,
                     std::vector<std::string> approval) {
  platform::AutostartEntry entry;
  entry.approval = std::move(approval);
  entry.command = login_command(canonical);
  if (auto written = platform::write_autostart_entry(file, kEntryName, kEntryComment, entry); !written) {
    return fail(fmt::format("Cannot register launch at login: {}", written.error().message()));
  }
  return {};
}

// Refuses the double quote, the controls below 0x20 and the range 0x7F to 0x9F. A line break
// (0x0A) is among them, and a desktop entry is read line by line.
bool is_unsupported_character(char32_t c) { return c == U'"' || c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Looks for two adjacent components: /src/target/release/app is refused, while /opt/release/app
// passes because "release" follows "opt" there.
bool is_build_output(const std::filesystem::path& path) {
  std::string previous;
  for (const auto& component : path) {
    const std::string name = component.string();
    if (previous == "target" && (name == "debug" || name == "release")) return true;
    previous = name;
  }
  return false;
}

}  // namespace

Result<bool> set_launch_at_login(bool enabled, const std::filesystem::path& executable) {
  VX_ASSIGN_OR_RETURN(auto canonical, validate_installed_executable(executable));
  VX_RETURN_IF_ERROR(write_login_registration(enabled, canonical));
  VX_ASSIGN_OR_RETURN(bool registered, read_login_registration(canonical));
  // The write's success is not taken as proof: after enabling, the entry must read back true,
  // after disabling false, or the call fails.
  if (registered != enabled) return fail("Login registration did not match the requested state after writing it.");
  return registered;
}

Result<std::filesystem::path> validate_installed_executable(const std::filesystem::path& path) {
  std::error_code error;
  if (!path.is_absolute() || !std::filesystem::exists(path, error)) {
    return fail("Launch at login requires an existing, absolute installed executable path.");
  }
  // Links are resolved before the remaining checks, so a link that leads to a file in target/debug
  // is judged by that file, and the registered command names the file and not the link.
  auto canonical = std::filesystem::canonical(path, error);
  if (error) return fail(fmt::format("Cannot resolve installed executable: {}", error.message()));
  const std::string text = canonical.string();
  // Must come before the loop below, which decodes the text as code points.
  if (!text::is_valid_utf8(text)) return fail("The installed executable path is not valid Unicode.");
  for (char32_t c : text::code_points(text)) {
    if (is_unsupported_character(c)) return fail("The installed executable path contains unsupported characters.");
  }
  if (is_build_output(canonical)) {
    return fail("Launch at login must use an installed executable, not a development build output.");
  }
  // Executables carry no suffix here: what matters is a regular file the user may run.
  if (!std::filesystem::is_regular_file(canonical, error) || ::access(canonical.c_str(), X_OK) != 0) {
    return fail("Launch at login requires an installed executable file.");
  }
  return canonical;
}

Result<> write_login_registration(bool enabled, const std::filesystem::path& canonical) {
  if (enabled) {
    VX_ASSIGN_OR_RETURN(auto folder, ensure_autostart_directory());
    const auto entry_file = folder / names::kAutostartEntry;
    // Whether the user switched the entry off belongs to the user, not to this write.
    std::vector<std::string> approval;
    // A missing or unreadable entry leaves the approval empty and is written afresh; it does not
    // stop the registration.
    if (auto existing = platform::read_autostart_entry(entry_file); existing && *existing) {
      approval = (*existing)->approval;
    }
    return write_entry(entry_file, canonical, std::move(approval));
  }
  // Removal only asks for the folder's path and does not create it.
  auto folder = platform::autostart_directory();
  if (!folder) return fail(fmt::format("{}: {}", kCannotOpen, folder.error().message()));
  const auto entry_file = *folder / names::kAutostartEntry;
  const auto former_file = *folder / names::kFormerAutostartEntry;
  // Left in place, an entry of the former name that starts this installation would be carried over
  // by the next reconcile and switch launch at login on again. One that starts something else
  // stays.
  if (auto former = platform::read_autostart_entry(former_file);
      former && *former && is_own_login_command((*former)->command, canonical)) {
    (void)platform::remove_autostart_entry(former_file);
  }
  if (auto removed = platform::remove_autostart_entry(entry_file); !removed) {
    return fail(fmt::format("Cannot remove launch-at-login registration: {}", removed.error().message()));
  }
  return {};
}

Result<bool> read_login_registration(const std::filesystem::path& canonical) {
  auto folder = platform::autostart_directory();
  if (!folder) return fail(fmt::format("Cannot read launch-at-login registration: {}", folder.error().message()));
  std::error_code error;
  const auto status = std::filesystem::status(*folder, error);
  // Without a folder nothing is registered, which is an answer and not a failure. This is tested
  // before the error code, which may be set for a missing path too.
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (!error && status.type() != std::filesystem::file_type::directory) {
    error = std::make_error_code(std::errc::not_a_directory);
  }
  if (error) return fail(fmt::format("Cannot read launch-at-login registration: {}", error.message()));
  auto entry = platform::read_autostart_entry(*folder / names::kAutostartEntry);
  if (!entry) return fail(fmt::format("Cannot read launch-at-login value: {}", entry.error().message()));
  if (!*entry) return false;
  // Exact text comparison: an entry for another path, or for this one without " --startup", reads
  // as false. The approval lines are not consulted here.
  return (*entry)->command == login_command(canonical);
}

std::string login_command(const std::filesystem::path& path) {
  // Writing and comparing both go through this function, so a change to its format makes entries
  // already on disk read as not registered.
  return platform::quote_exec_argument(path.string()) + " --startup";
}

bool is_own_login_command(std::string_view command, const std::filesystem::path& canonical) {
  if (command == login_command(canonical)) return true;
  for (const auto& former : former_executables(canonical)) {
    if (command == login_command(former)) return true;
  }
  return false;
}

std::vector<std::filesystem::path> former_executables(const std::filesystem::path& canonical) {
  const std::string suffix(names::kExecutableSuffix);
  const std::string file_name = canonical.filename().string();
  // An executable under any other name has no former neighbours, so it cannot claim their entries
  // as its own.
  if (file_name != std::string(names::kAppExecutableTitleCase) + suffix &&
      file_name != std::string(names::kAppExecutable) + suffix) {
    return {};
  }
  std::vector<std::filesystem::path> formers;
  for (std::string_view name : {names::kFormerAppExecutable, names::kAppExecutable}) {
    auto candidate = canonical.parent_path() / (std::string(name) + suffix);
    // The title-case name yields both neighbours, the lower-case one only the former name. Whether
    // the files exist is not checked, so an entry still matches once its old executable is gone.
    if (candidate != canonical) formers.push_back(std::move(candidate));
  }
  return formers;
}

Result<> carry_over_former_registration(const std::filesystem::path& canonical) {
  auto folder = platform::autostart_directory();
  if (!folder) return fail(fmt::format("{}: {}", kCannotOpen, folder.error().message()));
  const auto former_file = *folder / names::kFormerAutostartEntry;
  auto former = platform::read_autostart_entry(former_file);
  if (!former) return fail(fmt::format("{}: {}", kCannotOpen, former.error().message()));
  // No former entry, or one that starts something else, is left as it is and counts as success.
  if (!*former || !is_own_login_command((**former).command, canonical)) return {};
  // The old entry's approval travels with it: an entry the user switched off stays off.
  VX_RETURN_IF_ERROR(write_entry(*folder / names::kAutostartEntry, canonical, (**former).approval));
  // The old entry goes only after the new one is written, so a failed write loses nothing. If this
  // removal fails both entries remain, and the next start repeats the move.
  if (auto removed = platform::remove_autostart_entry(former_file); !removed) {
    return fail(fmt::format("Cannot remove the previous launch-at-login value: {}", removed.error().message()));
  }
  return {};
}

std::optional<bool> reconcile_launch_at_login(const std::filesystem::path& running) {
  auto canonical = validate_installed_executable(running);
  // An executable that may not be registered, such as a build output, leaves the entries
  // untouched.
  if (!canonical) return std::nullopt;
  (void)carry_over_former_registration(*canonical);
  // An entry left pointing at a former executable beside this one now starts this one.
  if (auto folder = platform::autostart_directory()) {
    auto entry = platform::read_autostart_entry(*folder / names::kAutostartEntry);
    if (entry && *entry) {
      for (const auto& former : former_executables(*canonical)) {
        if ((**entry).command == login_command(former)) {
          (void)write_login_registration(true, *canonical);
          break;
        }
      }
    }
  }
  // Read last, so the answer reflects both repairs above; a repair that failed shows only in what
  // the entry says now.
  auto registered = read_login_registration(*canonical);
  if (!registered) return std::nullopt;
  return *registered;
}

int register_startup() {
  auto running = platform::current_executable_path();
  if (!running) return 1;
  auto registered = set_launch_at_login(true, *running);
  return registered && *registered ? 0 : 1;
}

}  // namespace vx::app
