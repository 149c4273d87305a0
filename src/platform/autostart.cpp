/*
 * Builds, reads and removes the desktop entry that launches a program at login. Text goes through
 * two levels: quote_exec_argument quotes one argument for the command line, then
 * write_autostart_entry escapes the finished command as a file string, and read_autostart_entry
 * undoes only that second level. Lines that record the user's on/off choice travel unparsed from
 * reader to writer, and enabled() interprets them on demand. The functions share no state, and
 * failures come back as the system's error code.
 */
#include "platform/autostart.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "common/unicode.hpp"
#include "platform/process.hpp"

namespace vx::platform {
namespace {

// An autostart entry is a few hundred bytes; anything this large is not one of ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// An absolute HOME wins; otherwise the password database is asked for the real user's folder. A
// relative path from either source is ignored. The path is copied out before the buffer that
// pw_dir points into goes away.
std::optional<std::filesystem::path> home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return std::filesystem::path(home);
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

// The string-value escapes of the Desktop Entry format, applied after the Exec quoting.
std::string escape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only a leading space needs the escape, because the reader strips plain spaces after '='. "
      // a b" is written as "\sa b" and comes back whole.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

// Each escape consumes both of its characters in one left-to-right pass, so an escaped backslash
// followed by 'n' gives a backslash and an 'n', not a newline. A lone backslash at the end is
// kept.
std::string unescape_string_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    switch (next) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      default:
        // Not a string escape: leave both characters for the quoting level.
        out += '\\';
        out += next;
    }
  }
  return out;
}

bool is_approval_key(std::string_view key) { return key == "Hidden" || key == "X-GNOME-Autostart-enabled"; }

}  // namespace

// One line that switches the entry off outweighs the others, whatever their order. The comparison
// is exact, so "Hidden=false" or a line without '=' leaves the entry on, as does an empty list.
bool AutostartEntry::enabled() const {
  for (const auto& line : approval) {
    const auto eq = line.find('=');
    const auto key = text::trim(std::string_view(line).substr(0, eq));
    const auto value = eq == std::string::npos ? std::string_view() : text::trim(std::string_view(line).substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false")) return false;
  }
  return true;
}

SystemResult<std::filesystem::path> autostart_directory() {
  // Relative values are invalid by the base-directory rules and are ignored.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/') {
    return std::filesystem::path(config) / "autostart";
  }
  auto home = home_directory();
  if (!home) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  return *home / ".config" / "autostart";
}

SystemResult<std::optional<AutostartEntry>> read_autostart_entry(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    // A missing file is a normal answer, not an error; other failures, such as denied permission,
    // are reported.
    if (errno == ENOENT) return std::optional<AutostartEntry>();
    return std::unexpected(last_error());
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(last_error());
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
    // Checked after each chunk, so memory use stays within the limit plus one 4096-byte buffer
    // however large the file is.
    if (content.size() > kMaxEntryBytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }

  AutostartEntry entry;
  bool in_main_group = false;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    // A last line without a newline ends at the end of the content; start then moves past it and
    // the loop stops.
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Every group header sets this anew, so an Exec key in a later group, such as a desktop
      // action, can't replace the main one.
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = text::trim(line.substr(0, eq));
    auto value = line.substr(eq + 1);
    // With nothing but spaces the search gives npos, which min cuts to the value's length.
    // Stripping must come before unescaping, or a leading space written as "\s" would be lost too.
    value.remove_prefix(std::min(value.find_first_not_of(' '), value.size()));
    if (key == "Exec") {
      // A repeated Exec key overwrites the earlier one, while approval lines accumulate in file
      // order.
      entry.command = unescape_string_value(value);
    } else if (is_approval_key(key)) {
      entry.approval.emplace_back(line);
    }
  }
  return entry;
}

SystemResult<> write_autostart_entry(const std::filesystem::path& file, std::string_view name,
                                     std::string_view comment, const AutostartEntry& entry) {
  // The content is built from scratch: of an existing file, only what the caller carries over in
  // `entry` survives.
  std::string content = "[Desktop Entry]\nType=Application\n";
  content += "Name=" + escape_string_value(name) + "\n";
  content += "Comment=" + escape_string_value(comment) + "\n";
  content += "Exec=" + escape_string_value(entry.command) + "\n";
  content += "Terminal=false\n";
  for (const auto& line : entry.approval) content += line + "\n";

  // The temporary file sits in the target's folder because rename can't cross file systems.
  // mkostemp replaces the X's in place, so `temp` afterwards holds the real name for unlink and
  // rename.
  std::string temp = (file.parent_path() / ".voxtane-autostart-XXXXXX").string();
  UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  // The error code is taken as an argument, before unlink can change errno.
  auto fail_with = [&](std::error_code error) -> SystemResult<> {
    ::unlink(temp.c_str());
    return std::unexpected(error);
  };
  std::size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_with(last_error());
    // A write may accept only part of the data; the next round continues from this offset.
    written += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file readable by its owner alone, and fchmod widens that regardless of
  // the umask. Syncing before the rename keeps a crash from leaving the final name on incomplete
  // data.
  if (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0) return fail_with(last_error());
  fd.reset();
  // Readers see either the old entry or the complete new one, since rename swaps the name in one
  // step.
  if (::rename(temp.c_str(), file.c_str()) != 0) return fail_with(last_error());
  return {};
}

SystemResult<bool> remove_autostart_entry(const std::filesystem::path& file) {
  if (::unlink(file.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(last_error());
}

// Each input character is looked at once, so added backslashes aren't escaped again. 50%$x becomes
// "50%%\$x" including the quotes; writing the entry then doubles that backslash.
std::string quote_exec_argument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace vx::platform
