/*
 * Puts the command-line client on the user's login PATH, reports on that, or takes it away again,
 * and hands the agent tools to apply_tool_targets for the same mode. path_target handles the link
 * and the shell start files: it reads the whole state first, decides, and only then writes. Each
 * target yields a row with a state and a detail. Installing and removing also leave a marker in
 * the data folder, which ensure_agent_integration reads later to decide whether to act by itself.
 * Start files, marker and tool configurations are written through replace_file, and
 * run_tool_command runs outside programs under a time limit.
 */
#include "cli_server/agent_integration.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli_server/agent_tools.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/random.hpp"

namespace vx::cli_server {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kNoFolder = "The CLI has no folder.";
constexpr std::string_view kNoEnvironment = "Cannot open the user environment: ";
constexpr std::string_view kPathUpdateFailed = "Cannot update the user PATH: ";
// has_block and without_block find the block by comparing these two lines exactly. If either text
// changes, blocks already written to users' files are no longer recognised and `remove` leaves
// them in place.
constexpr std::string_view kBlockMark = "# Added by Voxtane: voxtane-cli on the login PATH";
// The colons around $PATH let the pattern match the first and last entries too:
// `/usr/bin:/home/a/.local/bin` is tested as `:/usr/bin:/home/a/.local/bin:`. A shell that reads
// several start files therefore adds the folder once.
constexpr std::string_view kBlockLine =
    R"(case ":$PATH:" in *":$HOME/.local/bin:"*) ;; *) PATH="$HOME/.local/bin:$PATH"; export PATH ;; esac)";
// The marker is small; anything larger is no marker.
constexpr std::uint64_t kMarkerReadLimit = 1 << 20;
constexpr std::chrono::milliseconds kPollInterval{100};

// Keeps an unset variable apart from one set to an empty string; the caller decides whether the
// two differ.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// For rows and for comparing with file text. Files are opened through the path itself, whose bytes
// need not be valid UTF-8.
std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

// Eight random bytes become 16 hex digits, high half first: the byte 0x3f gives "3f". It keeps two
// processes that write the same file from choosing the same temporary name.
std::string random_suffix() {
  std::array<std::byte, 8> bytes;
  platform::fill_random(bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::byte b : bytes) {
    out += kHex[static_cast<unsigned>(b) >> 4];
    out += kHex[static_cast<unsigned>(b) & 0xF];
  }
  return out;
}

// Components without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Compares the parts as text, so `/opt/app/` equals `/opt/app`. Nothing is read from the disk:
// links are not followed, and `..` is not resolved unless the caller did so first.
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Replaces the file whole through a new file beside it: the target of a link is written, so the
// link stays, and the mode of the file it replaces is kept. The error is the system's text.
std::expected<void, std::string> replace_file(const fs::path& path, std::string_view text, unsigned new_mode) {
  fs::path target = path;
  if (auto meta = platform::file_metadata(path, /*follow_links=*/false); meta && meta->kind == platform::FileKind::Symlink) {
    auto resolved = platform::canonical_path(path);
    if (!resolved) return std::unexpected(resolved.error().text());
    target = *resolved;
  }
  unsigned mode = new_mode;
  struct stat info {};
  if (::stat(target.c_str(), &info) == 0) {
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644. new_mode
    // applies only when there is no file yet.
    mode = info.st_mode & 07777;
  } else if (errno != ENOENT) {
    return std::unexpected(platform::last_os_error().text());
  }
  const fs::path parent = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  // In the target's own folder, because a rename is atomic only within one file system. `.profile`
  // gives a name like `..profile.<16 digits>.voxtane-tmp`.
  const fs::path temp = parent / ("." + target.filename().string() + "." + random_suffix() + ".voxtane-tmp");
  auto file = platform::File::create_new(temp);
  if (!file) return std::unexpected(file.error().text());
  // Each failure after the file is created goes through here, so no temporary file stays behind.
  // The system error is fetched before this runs, so the clean-up cannot change the reason
  // reported.
  auto abandon = [&temp](const platform::OsError& error) {
    (void)platform::remove_file(temp);
    return std::unexpected(error.text());
  };
  // Set explicitly, since a mode given at creation would be reduced by the umask. It happens
  // before any text is written and before the file gets its final name.
  if (::chmod(temp.c_str(), mode) != 0) return abandon(platform::last_os_error());
  if (auto written = file->write_all(text); !written) return abandon(written.error());
  // The data must be on the disk before the rename. Otherwise a crash could leave the final name
  // pointing at an empty or partial file.
  if (auto synced = file->sync(); !synced) return abandon(synced.error());
  if (auto closed = file->close(); !closed) return abandon(closed.error());
  if (auto moved = platform::rename_replacing(temp, target); !moved) return abandon(moved.error());
  (void)platform::sync_directory(parent);
  return {};
}

// What stands at ~/.local/bin/voxtane-cli.
enum class LinkState { none, this_client, other_client, foreign };

// Decides who owns the link's place, and with it what path_target may do. An entry that cannot be
// examined counts as foreign, so it is left alone.
LinkState link_state(const fs::path& link, const fs::path& client) {
  auto meta = platform::file_metadata(link, /*follow_links=*/false);
  if (!meta) return meta.error().not_found() ? LinkState::none : LinkState::foreign;
  if (meta->kind != platform::FileKind::Symlink) {
    // The client itself installed there needs no link.
    std::error_code error;
    // equivalent asks whether both paths lead to the same file. If that fails it returns false,
    // and the file counts as foreign.
    return fs::equivalent(link, client, error) ? LinkState::this_client : LinkState::foreign;
  }
  std::error_code error;
  fs::path target = fs::read_symlink(link, error);
  if (error) return LinkState::foreign;
  // A relative link counts from the folder it stands in: `../../app/voxtane-cli` in `~/.local/bin`
  // means `~/app/voxtane-cli`. The comparison is on text, so it works even when the target no
  // longer exists.
  if (target.is_relative()) target = link.parent_path() / target;
  if (same_path(target.lexically_normal(), client.lexically_normal())) return LinkState::this_client;
  // A link to a file with the client's name is taken for another copy of the client, which install
  // may replace. A link to anything else is left to its owner.
  return target.filename().string() == platform::names::kCliExecutable ? LinkState::other_client : LinkState::foreign;
}

std::expected<void, std::string> place_link(const fs::path& link, const fs::path& client) {
  std::error_code error;
  fs::create_directories(link.parent_path(), error);
  if (error) return std::unexpected(error.message());
  // A symlink cannot be created over an existing name, so it is made beside it and renamed into
  // place. An older link is replaced in one step, with no moment when the command is missing.
  const fs::path temp = link.parent_path() / ("." + link.filename().string() + "." + random_suffix() + ".voxtane-tmp");
  fs::create_symlink(client, temp, error);
  if (error) return std::unexpected(error.message());
  if (auto moved = platform::rename_replacing(temp, link); !moved) {
    (void)platform::remove_file(temp);
    return std::unexpected(moved.error().text());
  }
  (void)platform::sync_directory(link.parent_path());
  return {};
}

// One login-shell start file: its text, and whether it names the folder already.
struct ProfileFile {
  fs::path path;
  bool exists = false;
  std::string text;
};

// A missing file is a normal result with `exists` false and empty text. Any other failure is an
// error, so that an unreadable start file is not taken for an empty one and overwritten.
std::expected<ProfileFile, std::string> read_profile(const fs::path& path) {
  ProfileFile profile{path, false, {}};
  auto file = platform::File::open_read(path);
  if (!file) {
    if (file.error().not_found()) return profile;
    return std::unexpected(file.error().text());
  }
  auto text = file->read_up_to(16 << 20);
  if (!text) return std::unexpected(text.error().text());
  profile.exists = true;
  profile.text = std::move(*text);
  return profile;
}

// The views point into `text`, which has to outlive them. A final line feed makes no extra line:
// "a\n" and "a" both give one line, so without_block has to look at the ending itself. A carriage
// return stays on its line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string_view without_cr(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Whether a shell start file names the folder in a line that is not a comment.
bool names_folder(std::string_view text, std::string_view folder, std::string_view home) {
  static constexpr std::string_view kBreaks = " \t\r\"':=;()`|&<>";
  for (std::string_view line : split_lines(text)) {
    const std::string_view trimmed = text::trim(line);
    if (trimmed.starts_with('#')) continue;
    std::size_t start = 0;
    while (start <= trimmed.size()) {
      // Cuts the line at shell punctuation and compares each piece. `export
      // PATH="$HOME/.local/bin:$PATH"` gives export, PATH, $HOME/.local/bin and $PATH, and the
      // third one matches. The second line of our own block matches in the same way, so an
      // installed block is not added twice.
      std::size_t end = trimmed.find_first_of(kBreaks, start);
      if (end == std::string_view::npos) end = trimmed.size();
      if (end > start && path_entry_matches(folder, trimmed.substr(start, end - start), home)) return true;
      // After the last piece, end equals the size, so start moves one past it and the loop ends.
      start = end + 1;
    }
  }
  return false;
}

bool has_block(std::string_view text) {
  const auto lines = split_lines(text);
  // The two lines must follow each other. The bound i + 1 leaves out a mark on the last line and
  // also covers an empty list. Carriage returns are ignored, so a file converted to Windows line
  // ends is still recognised.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (without_cr(lines[i]) == kBlockMark && without_cr(lines[i + 1]) == kBlockLine) return true;
  }
  return false;
}

std::string with_block(std::string_view text) {
  std::string out(text);
  // Without this, the mark would be glued to an unfinished last line and change what that line
  // means.
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += kBlockMark;
  out += '\n';
  out += kBlockLine;
  out += '\n';
  return out;
}

// Takes out each complete block and keeps the other lines byte for byte, including their carriage
// returns. A mark whose second line was edited is not a block and stays. A file that held only the
// block becomes empty.
std::string without_block(std::string_view text) {
  std::string out;
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i + 1 < lines.size() && without_cr(lines[i]) == kBlockMark && without_cr(lines[i + 1]) == kBlockLine) {
      // Skips the second line of the block; the loop's own increment skips the first.
      ++i;
      continue;
    }
    out += lines[i];
    out += '\n';
  }
  // The last line keeps its own ending: no line feed where the file had none.
  if (!text.empty() && !text.ends_with('\n') && !out.empty()) out.pop_back();
  return out;
}

TargetOutcome path_row(std::string state, std::string detail) {
  return TargetOutcome{"PATH", std::move(state), std::move(detail)};
}

// The login PATH: the link ~/.local/bin/voxtane-cli to the client, and the marked block that puts
// ~/.local/bin on the PATH of login shells whose start files do not name it yet.
TargetOutcome path_target(IntegrationMode mode, const fs::path& client, const IntegrationEnvironment& environment) {
  const fs::path folder = client.parent_path();
  if (folder.empty() || client.filename().empty()) return TargetOutcome{"PATH", "failed", std::string(kNoFolder)};
  const std::string folder_text = path_text(folder);
  std::error_code error;
  if (!environment.home || !environment.home->is_absolute() || !fs::is_directory(*environment.home, error)) {
    return path_row("failed", std::string(kNoEnvironment) + "HOME does not name a folder.");
  }
  const fs::path& home = *environment.home;
  const fs::path bin = home / ".local" / "bin";
  const fs::path link = bin / platform::names::kCliExecutable;
  const std::string bin_text = path_text(bin);
  const std::string home_text = path_text(home);

  // The start files are all read before anything is changed, so one that cannot be read ends the
  // run with the link and the other files untouched.
  std::vector<ProfileFile> profiles;
  for (std::string_view name : {".profile", ".bash_profile", ".bash_login", ".zprofile"}) {
    auto profile = read_profile(home / name);
    if (!profile) return path_row("failed", std::string(kPathUpdateFailed) + profile.error());
    // ~/.profile serves sh and bash without their own files; it is made when missing.
    if (profile->exists || name == ".profile") profiles.push_back(std::move(*profile));
  }
  const LinkState state = link_state(link, client);
  const auto uncovered = [&](const ProfileFile& profile) { return !names_folder(profile.text, bin_text, home_text); };
  // A missing ~/.profile has empty text and so counts as uncovered, which makes `status` say
  // "absent" until install has created it.
  bool all_covered = true;
  for (const auto& profile : profiles) all_covered = all_covered && !uncovered(profile);

  // Stands before the switch so that it holds for each mode: whatever someone else put at the
  // link's place is not replaced or removed, and the start files are not touched either.
  if (state == LinkState::foreign) return path_row("skipped", folder_text);
  switch (mode) {
    case IntegrationMode::status:
      // Both halves are needed for "present". The right link with a start file that does not name
      // the folder is still "absent".
      return path_row(state == LinkState::this_client && all_covered ? "present" : "absent", folder_text);
    case IntegrationMode::install: {
      if (state == LinkState::this_client && all_covered) return path_row("present", folder_text);
      // Only the missing half is repaired: a link that is already right stays, and start files
      // that already name the folder are skipped below.
      if (state != LinkState::this_client) {
        if (auto placed = place_link(link, client); !placed) {
          return path_row("failed", std::string(kPathUpdateFailed) + placed.error());
        }
      }
      for (const auto& profile : profiles) {
        if (!uncovered(profile)) continue;
        if (auto written = replace_file(profile.path, with_block(profile.text), 0644); !written) {
          return path_row("failed", std::string(kPathUpdateFailed) + written.error());
        }
      }
      // "updated" means that another client's link was replaced. A run that only had to add a
      // block reports "added".
      return path_row(state == LinkState::other_client ? "updated" : "added", folder_text);
    }
    case IntegrationMode::remove: {
      // Another client's link keeps the blocks it needs.
      if (state == LinkState::other_client) return path_row("absent", folder_text);
      bool removed = false;
      // this_client also covers the client itself standing at this path. Only a link is deleted,
      // so removal cannot delete the program.
      if (state == LinkState::this_client &&
          platform::file_metadata(link, false).value_or(platform::FileMetadata{}).kind == platform::FileKind::Symlink) {
        // A link that has vanished in the meantime counts as removed; only other errors fail.
        if (auto gone = platform::remove_file(link); !gone && !gone.error().not_found()) {
          return path_row("failed", std::string(kPathUpdateFailed) + gone.error().text());
        }
        removed = true;
      }
      for (const auto& profile : profiles) {
        // Looks for our block and not for the folder's name, so lines the user wrote to add the
        // folder stay.
        if (!profile.exists || !has_block(profile.text)) continue;
        if (auto written = replace_file(profile.path, without_block(profile.text), 0644); !written) {
          return path_row("failed", std::string(kPathUpdateFailed) + written.error());
        }
        removed = true;
      }
      return path_row(removed ? "removed" : "absent", folder_text);
    }
  }
  // The three cases above all return, so this is reached only with a mode value outside the
  // enumeration.
  return path_row("failed", std::string(kPathUpdateFailed) + "unknown mode");
}

// A lone `/` is kept, since taking its slash away would leave an empty path: `/opt/bin//` becomes
// `/opt/bin`, `/` stays `/`.
std::string strip_trailing_slashes(std::string text) {
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace

IntegrationEnvironment IntegrationEnvironment::from_process() {
  IntegrationEnvironment environment;
  // An empty HOME is treated as unset, because an empty path would name no folder. The other
  // variables are passed on even when empty.
  if (auto home = env_text("HOME"); home && !home->empty()) environment.home = fs::path(*home);
  environment.search_path = env_text("PATH");
  environment.codex_home = env_text("CODEX_HOME");
  environment.xdg_config_home = env_text("XDG_CONFIG_HOME");
  return environment;
}

std::vector<TargetOutcome> apply_agent_integration(IntegrationMode mode, const fs::path& client,
                                                   const fs::path& data_dir,
                                                   const IntegrationEnvironment& environment) {
  std::vector<TargetOutcome> rows;
  // The PATH row comes first and is present even when it failed, so callers get at least one row.
  rows.push_back(path_target(mode, client, environment));
  std::error_code error;
  // The same test as in path_target: without a usable home folder the PATH row says "failed" and
  // the tools are not tried.
  if (environment.home && environment.home->is_absolute() && fs::is_directory(*environment.home, error)) {
    for (auto& row : apply_tool_targets(mode, client, *environment.home, environment)) rows.push_back(std::move(row));
  }
  // `status` must not change anything, so it writes no marker. For the other modes the marker does
  // not depend on the states in the rows, and a failure to write it does not alter them.
  if (mode != IntegrationMode::status) {
    (void)write_marker(data_dir, Marker{client.string(), mode == IntegrationMode::remove});
  }
  return rows;
}

// Installs without being asked. An empty result means that nothing was attempted, as opposed to
// rows that report failures. It does nothing for a development build or when the client is not a
// regular file.
std::optional<std::vector<TargetOutcome>> ensure_agent_integration(const fs::path& client, const fs::path& data_dir,
                                                                   const IntegrationEnvironment& environment) {
  if (is_development_client(client)) return std::nullopt;
  std::error_code error;
  if (!fs::is_regular_file(client, error)) return std::nullopt;
  if (auto marker = read_marker(data_dir)) {
    // `removed` records the user's choice and holds even if the client has moved since. Otherwise
    // a marker with the same path means the work is done, and one with another path leads to a new
    // install. A missing or unreadable marker also leads to an install.
    if (marker->removed || same_path(fs::path(marker->cli), client)) return std::nullopt;
  }
  return apply_agent_integration(IntegrationMode::install, client, data_dir, environment);
}

bool is_development_client(const fs::path& client) {
  auto it = client.begin();
  const auto end = client.end();
  bool after_target = false;
  while (auto component = next_component_lowercase(it, end)) {
    // Only a folder directly below `target` counts: `/src/target/release/voxtane-cli` is a
    // development build, while in `/src/target/x/release/voxtane-cli` the flag is cleared again at
    // `x`. Letter case does not matter.
    if (after_target && (*component == "debug" || *component == "release")) return true;
    after_target = *component == "target";
  }
  // A client built by CMake sits somewhere below the build tree's cache file.
  std::error_code error;
  for (fs::path folder = client.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", error)) return true;
    // The parent of the root is the root itself, so the climb has to stop here; a relative path
    // ends at an empty folder instead.
    if (folder == folder.parent_path()) break;
  }
  return false;
}

// Gives one line such as `PATH=added`, with further rows separated by a space; no rows give an
// empty string.
std::string integration_summary(const std::vector<TargetOutcome>& rows) {
  std::string summary;
  for (const auto& row : rows) {
    if (!summary.empty()) summary += ' ';
    summary += row.target + "=" + row.state;
  }
  return summary;
}

// Compares an entry as a shell file would write it with the real folder. With the home `/home/a`,
// the entry `$HOME/.local/bin/` becomes `/home/a/.local/bin` and matches. The form `~name` is not
// expanded, and links or `..` are not resolved.
bool path_entry_matches(std::string_view folder, std::string_view entry, std::string_view home) {
  std::string expanded(text::trim(entry));
  if (expanded == "~" || expanded.starts_with("~/")) expanded.replace(0, 1, home);
  for (std::string_view reference : {"${HOME}", "$HOME"}) {
    std::size_t at = expanded.find(reference);
    while (at != std::string::npos) {
      // "$HOMEDIR" is another variable.
      const std::size_t after = at + reference.size();
      if (reference == "$HOME" && after < expanded.size() &&
          (std::isalnum(static_cast<unsigned char>(expanded[after])) != 0 || expanded[after] == '_')) {
        at = expanded.find(reference, after);
        continue;
      }
      expanded.replace(at, reference.size(), home);
      // The search goes on behind the inserted text, so a home path that itself contains the
      // reference cannot make the loop run forever.
      at = expanded.find(reference, at + home.size());
    }
  }
  return strip_trailing_slashes(expanded) == strip_trailing_slashes(std::string(folder));
}

// The path goes through the JSON writer so that quotes and backslashes in it are escaped.
// write_marker checks beforehand that it is valid UTF-8.
std::string serialize_marker(const Marker& marker) {
  return "{\n  \"cli\": " + json::write_compact(json::Value(marker.cli)) + ",\n  \"removed\": " +
         (marker.removed ? "true" : "false") + "\n}";
}

// Either both members are there with the right types or there is no marker.
// ensure_agent_integration treats a damaged marker like a missing one.
std::optional<Marker> parse_marker(std::string_view text) {
  if (!text::is_valid_utf8(text)) return std::nullopt;
  auto value = json::parse_strict(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto cli = value->find("cli");
  const auto removed = value->find("removed");
  if (cli == value->end() || !cli->is_string() || removed == value->end() || !removed->is_boolean()) {
    return std::nullopt;
  }
  return Marker{cli->get<std::string>(), removed->get<bool>()};
}

std::optional<Marker> read_marker(const fs::path& data_dir) {
  auto file = platform::File::open_read(data_dir / kMarkerFileName);
  if (!file) return std::nullopt;
  // One byte more than the limit is requested, so a file that is too large can be told from one
  // that just fits: 1048576 bytes are accepted, 1048577 are not.
  auto text = file->read_up_to(kMarkerReadLimit + 1);
  if (!text || text->size() > kMarkerReadLimit) return std::nullopt;
  return parse_marker(*text);
}

Result<> write_marker(const fs::path& data_dir, const Marker& marker) {
  if (!text::is_valid_utf8(marker.cli)) return fail("path contains invalid UTF-8 characters");
  std::error_code error;
  // The error is not looked at here, because replace_file below fails and gives the reason if the
  // folder is still missing.
  fs::create_directories(data_dir, error);
  // Written whole through a new file, so that the application and a client writing at once never
  // leave a torn marker.
  if (auto written = replace_file(data_dir / kMarkerFileName, serialize_marker(marker), 0600); !written) {
    return fail(written.error());
  }
  return {};
}

void remove_marker_file(const fs::path& data_dir) { (void)platform::remove_file(data_dir / kMarkerFileName); }

// Runs a program to its end and returns its success and output, or fails when it cannot start,
// runs past the limit or is stopped. The calling thread watches the process while two threads read
// the pipes. The result needs both: the process has ended and both pipes are closed.
Result<ToolRun> run_tool_command(const fs::path& program, const std::vector<std::string>& arguments,
                                 std::chrono::milliseconds limit, const std::stop_token& stop) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = arguments;
  command.stdout_mode = platform::Stdio::pipe;
  command.stderr_mode = platform::Stdio::pipe;
  // Taken before the start, so the time needed to launch the program counts towards the limit.
  const auto started = Clock::now();
  auto child = platform::start_process(command);
  if (!child) {
    // The platform's sentence names the program; ours names its path, then the system's reason.
    std::string reason = child.error().message;
    if (const std::size_t colon = reason.find(": "); colon != std::string::npos) reason = reason.substr(colon + 2);
    return fail("Cannot run " + program.string() + ": " + reason);
  }

  // The readers own their ends of the pipes and this state; they end when the pipes close, also
  // after the runner gave up on them.
  struct Streams {
    std::mutex mutex;
    std::condition_variable changed;
    std::array<std::string, 2> text;
    int finished = 0;
  };
  // Shared ownership, because a detached reader may still run after this function has returned on
  // a time-out; state on the stack would be gone by then.
  auto streams = std::make_shared<Streams>();
  std::array<platform::UniqueFd, 2> pipes = {std::move(child->stdout_pipe()), std::move(child->stderr_pipe())};
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    // One thread for each pipe, since a program that fills the pipe nobody is reading would block
    // and never end.
    std::thread([streams, i, fd = std::move(pipes[i])]() noexcept {
      std::string collected;
      std::array<char, 4096> buffer;
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n > 0) {
          collected.append(buffer.data(), static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      std::lock_guard lock(streams->mutex);
      // Output that is not valid UTF-8 is dropped whole, so callers get only text they can pass
      // on.
      streams->text[i] = text::is_valid_utf8(collected) ? std::move(collected) : std::string();
      ++streams->finished;
      streams->changed.notify_all();
    }).detach();
  }

  const auto deadline = started + limit;
  const auto overran = [&]() -> Result<ToolRun> {
    kill_process_tree(*child);
    return fail(program.string() + " did not finish in time.");
  };
  while (!child->try_wait()) {
    // Checked between waits of at most 100 ms, so a stop request or the deadline is noticed soon
    // even if the program stays silent.
    if (Clock::now() >= deadline || stop.stop_requested()) return overran();
    (void)child->wait_for(kPollInterval);
  }
  const bool success = child->try_wait()->success();
  // A program that left a descendant holding its output open has not finished either.
  std::unique_lock lock(streams->mutex);
  while (streams->finished < 2) {
    if (Clock::now() >= deadline || stop.stop_requested()) {
      // Released before the kill, so that the readers can take the lock, store their text and
      // finish in the meantime.
      lock.unlock();
      return overran();
    }
    // The wait is timed so that the deadline and the stop request are looked at again even when no
    // reader reports. The loop condition also covers wake-ups without a cause.
    streams->changed.wait_for(lock, kPollInterval);
  }
  // Standard output comes first, then a line feed, then standard error. The line feed is there
  // even when both are empty.
  ToolRun run{success, streams->text[0] + "\n" + streams->text[1]};
  lock.unlock();
  child->stop();
  return run;
}

void kill_process_tree(platform::ChildProcess& child) { (void)child.stop(); }

// Adds the path to the reason replace_file gives. An existing file keeps its mode; new_mode is for
// a file that is created.
Result<> write_config_file(const fs::path& path, std::string_view text, unsigned new_mode) {
  if (auto written = replace_file(path, text, new_mode); !written) {
    return fail("Cannot write " + path.string() + ": " + written.error());
  }
  return {};
}

// Moves the caller's iterator past the component it returns, so repeated calls walk the path and
// the empty result ends the walk. Empty components, as a trailing slash leaves, are skipped.
std::optional<std::string> next_component_lowercase(fs::path::const_iterator& it, const fs::path::const_iterator& end) {
  while (it != end && it->empty()) ++it;
  if (it == end) return std::nullopt;
  std::string component = text::ascii_lower(it->string());
  ++it;
  return component;
}

}  // namespace vx::cli_server
