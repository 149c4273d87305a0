/*
 * Asks the desktop and the os-release files how the system looks and what it is called, and
 * reduces the answers to plain values. The colour scheme comes from running the settings tool, at
 * most twice, with its output unquoted. The version text comes from parsing shell-style
 * assignments, file by file, until one yields a name. A source that cannot be read ends in a
 * fallback value, not an error.
 */
#include "platform/system_info.hpp"

#include <chrono>
#include <fstream>
#include <string_view>

#include "common/unicode.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"

namespace vx::platform {
namespace {

using namespace std::chrono_literals;

// One value of the desktop interface settings, without GVariant's quotes.
std::optional<std::string> read_interface_setting(const char* key) {
  // The call blocks until the tool ends or the 2 s limit passes, so a desktop that does not answer
  // delays the caller by a bounded time per setting.
  ProcessCommand command;
  command.program = std::string(names::kGsettings);
  command.arguments = {"get", "org.gnome.desktop.interface", key};
  auto completed = run_to_completion(std::move(command), 2s, 4096);
  if (!completed || completed->timed_out || !completed->status.success()) return std::nullopt;
  std::string_view value = text::trim(completed->output);
  // The size test comes first because a lone quote would pass as both opening and closing quote.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::nullopt;
  return std::string(value.substr(1, value.size() - 2));
}

// A value of an os-release assignment: quoted with ' or ", or bare, with the
// backslash escapes of the shell's double quotes.
std::string os_release_value(std::string_view raw) {
  raw = text::trim(raw);
  // Quotes are removed only as a matching pair; a value with just one stays as written.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    const char quote = raw.front();
    raw = raw.substr(1, raw.size() - 2);
    // Single quotes keep backslashes literally, so this returns before the escape loop.
    if (quote == '\'') return std::string(raw);
  }
  std::string value;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // Only a backslash before one of these four characters is dropped: \$ becomes $, while \n
    // stays two characters, as does a backslash at the very end.
    if (raw[i] == '\\' && i + 1 < raw.size() && std::string_view("\"\\$`").find(raw[i + 1]) != std::string_view::npos) {
      ++i;
    }
    value += raw[i];
  }
  return value;
}

}  // namespace

ColourScheme desktop_colour_scheme() {
  auto scheme = read_interface_setting("color-scheme");
  // An unreadable setting ends here without asking for the theme; the theme decides only when a
  // value was read and is neither of the two below.
  if (!scheme) return ColourScheme::unknown;
  if (*scheme == "prefer-dark") return ColourScheme::dark;
  if (*scheme == "prefer-light") return ColourScheme::light;
  // "default" leaves it to the theme, whose dark variants end in "-dark" by convention.
  auto theme = read_interface_setting("gtk-theme");
  if (!theme) return ColourScheme::unknown;
  // Lower-casing lets "Adwaita-Dark" match too. A theme name without the suffix counts as light,
  // not unknown.
  return text::ascii_lower(*theme).ends_with("-dark") ? ColourScheme::dark : ColourScheme::light;
}

std::optional<OsRelease> read_os_release(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  OsRelease release;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view view = text::trim(line);
    if (view.empty() || view.front() == '#') continue;
    // The first "=" splits the line, so a value may contain more of them.
    const auto eq = view.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = view.substr(0, eq);
    // When a key is repeated, its last line wins, as it would in a shell.
    if (key == "NAME") {
      release.name = os_release_value(view.substr(eq + 1));
    } else if (key == "VERSION_ID") {
      release.version_id = os_release_value(view.substr(eq + 1));
    } else if (key == "PRETTY_NAME") {
      release.pretty_name = os_release_value(view.substr(eq + 1));
    }
  }
  return release;
}

std::string os_version_text() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto release = read_os_release(file);
    if (!release) continue;
    // A file that opens but names nothing does not end the search; the loop goes on to the next
    // path.
    if (!release->pretty_name.empty()) return release->pretty_name;
    if (!release->name.empty()) {
      return release->version_id.empty() ? release->name : release->name + " " + release->version_id;
    }
  }
  return "Linux";
}

}  // namespace vx::platform
