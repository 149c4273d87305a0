/*
 * Reports, installs or removes the voxtane server entry in the settings of the coding-agent tools
 * found under the profile folder. apply_tool_targets drives a run and collects the rows. Claude
 * Code is changed through its own command, Codex through line edits of its TOML text, and the
 * tools in kJsonTools through one shared editor of JSON members. The two editors touch no file:
 * they turn the old text into a state word and, when something must be written, the new text,
 * which the caller then saves. Whether an existing entry may be replaced or removed hangs on the
 * name voxtane-cli in its command, so another program's entry under the same server name is left
 * alone.
 */
#include "cli_server/agent_tools.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/json_nested.hpp"
#include "common/unicode.hpp"
#include "platform/files.hpp"
#include "platform/search_path.hpp"

namespace vx::cli_server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kClaudeNotFound = "The claude command was not found.";
constexpr std::string_view kAnotherServer = "Another server is already named voxtane.";
// Counted in decoded characters, not bytes; first_characters does the cutting.
constexpr std::size_t kClaudeOutputLimit = 300;

// For row details and the client path given to Codex. The JSON tools get the raw path instead,
// because edit_json_config checks its bytes itself and reports a failure.
std::string path_text(const fs::path& path) { return text::to_valid_utf8(path.string()); }

// Blanks within a line. The trims add the line ends themselves, so skip_blanks never runs past the
// end of a line.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_quote(char c) { return c == '"' || c == '\''; }

std::string_view trim_start(std::string_view text) {
  while (!text.empty() && (is_blank(text.front()) || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && (is_blank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

std::string_view trim_both(std::string_view text) { return trim_end(trim_start(text)); }

// The text of a file; a missing one gives `missing`.
std::expected<std::string, std::string> read_config(const fs::path& path, std::string_view missing) {
  auto file = platform::File::open_read(path);
  if (!file) {
    // A missing file alone stands for an empty configuration. Other errors are passed on, so a
    // file that cannot be read is not taken for an empty one and replaced.
    if (file.error().not_found()) return std::string(missing);
    return std::unexpected(file.error().text());
  }
  // The read is bounded at 64 MiB (64 << 20 bytes).
  auto text = file->read_up_to(64ull << 20);
  if (!text) return std::unexpected(text.error().text());
  return std::move(*text);
}

// Gives an optional because the targets return it directly, next to the empty result that means
// "tool not present, no row".
std::optional<TargetOutcome> row(std::string_view target, std::string state, std::optional<std::string> detail) {
  return TargetOutcome{std::string(target), std::move(state), std::move(detail)};
}

// ---- Claude Code ----------------------------------------------------------------------------

std::optional<fs::path> find_claude(const fs::path& home, const IntegrationEnvironment& environment) {
  // The search path wins; the fixed places are tried in order after it, so an installation outside
  // this process's PATH is still found.
  if (environment.search_path) {
    if (auto found = platform::find_on_search_path("claude", *environment.search_path)) return fs::path(*found);
  }
  for (const fs::path& candidate : {home / ".local" / "bin" / "claude", home / ".claude" / "local" / "claude",
                                    fs::path("/usr/local/bin/claude")}) {
    if (platform::is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

// Steps by whole decoded characters, so the cut never falls inside a multi-byte one: with a count
// of 2, "aéb" gives "aé", which is 3 bytes. A shorter text comes back whole.
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count && offset < text.size(); ++i) offset += text::decode_at(text, offset).length;
  return std::string(text.substr(0, offset));
}

// Tells two failures apart. A command that could not start or ran out of time has an error text of
// its own; one that ended with another exit code is explained by the start of its trimmed output.
TargetOutcome claude_outcome(const Result<ToolRun>& run, std::string_view state) {
  if (!run) return TargetOutcome{"Claude Code", "failed", run.error()};
  if (run->success) return TargetOutcome{"Claude Code", std::string(state), std::nullopt};
  return TargetOutcome{"Claude Code", "failed", first_characters(trim_both(run->output), kClaudeOutputLimit)};
}

// ---- Codex ----------------------------------------------------------------------------------

std::vector<std::string> split_lines(std::string_view text) {
  // A line feed at the end opens no further line: "a\nb\n" and "a\nb" both give "a" and "b", and
  // an empty text gives no lines. A "\r" stays at the end of its line.
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Joined by line feeds and ended by one.
std::string join_lines(const std::vector<std::string>& lines) {
  // Undoes split_lines, except that a last line without a line feed gains one and an empty list
  // becomes a single line feed.
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  out += '\n';
  return out;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// One TOML key (bare, "basic" or 'literal') at `at`; none when there is none.
std::optional<std::string> parse_key(std::string_view text, std::size_t& at) {
  // On success `at` stands just past the key, with its closing quote. On failure it may have
  // moved, so callers give up on the line instead of reading on from there.
  if (at >= text.size()) return std::nullopt;
  if (text[at] == '"') {
    std::string key;
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        ++at;
        return key;
      }
      if (c == '\\') {
        if (++at >= text.size()) return std::nullopt;
        switch (text[at]) {
          case '"': key += '"'; break;
          case '\\': key += '\\'; break;
          case 't': key += '\t'; break;
          case 'n': key += '\n'; break;
          default: return std::nullopt;  // an escape our own key never holds
        }
        continue;
      }
      key += c;
    }
    return std::nullopt;
  }
  // A literal key knows no escapes, so the next single quote closes it and a backslash is an
  // ordinary character.
  if (text[at] == '\'') {
    const std::size_t close = text.find('\'', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string key(text.substr(at + 1, close - at - 1));
    at = close + 1;
    return key;
  }
  const std::size_t start = at;
  while (at < text.size() && is_bare_key_char(text[at])) ++at;
  if (at == start) return std::nullopt;
  return std::string(text.substr(start, at - start));
}

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_blank(text[at])) ++at;
}

// A dotted key from `at`; none when the text holds none there.
std::optional<std::vector<std::string>> parse_dotted_key(std::string_view text, std::size_t& at) {
  // Leaves `at` on the first character after the last key and its blanks, and the caller decides
  // whether that may follow: "]" for a header, "=" for a value. For `mcp_servers . "voxtane" = 1`
  // the result is two keys with `at` on "=". A dot with no key after it gives none.
  std::vector<std::string> keys;
  for (;;) {
    skip_blanks(text, at);
    auto key = parse_key(text, at);
    if (!key) return std::nullopt;
    keys.push_back(std::move(*key));
    skip_blanks(text, at);
    if (at < text.size() && text[at] == '.') {
      ++at;
      continue;
    }
    return keys;
  }
}

// The keys of a table header line ("[a.b]", with blanks, quoted keys and a trailing comment);
// an array-of-tables header gives keys under "[[" that no table of ours has.
std::optional<std::vector<std::string>> table_header(std::string_view line) {
  // Headers are compared as key lists, so spelling does not matter: `[ mcp_servers."voxtane" ] #
  // mine` gives the same two keys as `[mcp_servers.voxtane]`.
  line = trim_both(line);
  if (!line.starts_with('[')) return std::nullopt;
  const bool array = line.starts_with("[[");
  std::size_t at = array ? 2 : 1;
  auto keys = parse_dotted_key(line, at);
  if (!keys) return std::nullopt;
  if (array) {
    if (line.substr(at, 2) != "]]") return std::nullopt;
    at += 2;
    keys->insert(keys->begin(), "[[");
  } else {
    if (at >= line.size() || line[at] != ']') return std::nullopt;
    ++at;
  }
  skip_blanks(line, at);
  // After the closing bracket only blanks and a comment may follow; with other text the line is no
  // header.
  if (at < line.size() && line[at] != '#') return std::nullopt;
  return keys;
}

// Equal lists count as a match too. The length test must come first, since std::equal reads as
// many keys as the prefix has.
bool starts_with_keys(const std::vector<std::string>& keys, const std::vector<std::string>& prefix) {
  return keys.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), keys.begin());
}

// An inline table value that holds the key "voxtane" among its members.
bool inline_table_names_server(std::string_view value) {
  // Searches the text instead of parsing the table: the name, with a matching pair of quotes if it
  // has one, must follow "{" or "," and be followed by "=" or ".". So `{ voxtane = { } }` matches,
  // while `{ x = "voxtane" }` does not, as "=" stands before the quoted name.
  for (std::size_t at = value.find(kServerName); at != std::string_view::npos;
       at = value.find(kServerName, at + 1)) {
    std::size_t before = at;
    std::size_t after = at + kServerName.size();
    if (before > 0 && is_quote(value[before - 1]) && after < value.size() && value[after] == value[before - 1]) {
      --before;
      ++after;
    }
    std::size_t scan = before;
    while (scan > 0 && is_blank(value[scan - 1])) --scan;
    const bool key_start = scan > 0 && (value[scan - 1] == '{' || value[scan - 1] == ',');
    skip_blanks(value, after);
    const bool key_end = after < value.size() && (value[after] == '=' || value[after] == '.');
    if (key_start && key_end) return true;
  }
  return false;
}

const std::vector<std::string> kServerKeys = {"mcp_servers", std::string(kServerName)};
const std::vector<std::string> kServersKeys = {"mcp_servers"};

// Line numbers of our section as a half-open range: `header` is the "[mcp_servers.voxtane]" line
// and `end` the next line that starts with "[", or the line count. `end` means something only when
// `header` is set.
struct CodexLayout {
  std::optional<std::size_t> header;
  std::size_t end = 0;
  // The server is defined by an inline table or a dotted key outside its own section.
  bool defined_elsewhere = false;
};

CodexLayout codex_layout(const std::vector<std::string>& lines) {
  CodexLayout layout;
  // Keys of the table the current line belongs to, empty before the first header. Put before a
  // line's own key they give its full name: `voxtane.command = "x"` under `[mcp_servers]` becomes
  // mcp_servers, voxtane, command and counts as defined elsewhere.
  std::vector<std::string> table;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = trim_start(line);
    if (trimmed.starts_with('[')) {
      auto keys = table_header(line);
      // An unreadable header still ends the table before it. The placeholder matches none of our
      // keys, so the lines below are not credited to the earlier table.
      table = keys ? *keys : std::vector<std::string>{"[invalid]"};
      if (keys && *keys == kServerKeys && !layout.header) layout.header = i;
      continue;
    }
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    std::size_t at = 0;
    auto key = parse_dotted_key(trimmed, at);
    // Lines that are not "key = value" are passed over, such as the `"mcp",` line of an array
    // spread over several lines.
    if (!key || at >= trimmed.size() || trimmed[at] != '=') continue;
    std::vector<std::string> full = table;
    full.insert(full.end(), key->begin(), key->end());
    // Keys in our own section, or in a table below it such as `[mcp_servers.voxtane.env]`, are no
    // second definition.
    if (starts_with_keys(table, kServerKeys)) continue;
    if (starts_with_keys(full, kServerKeys) ||
        (full == kServersKeys && inline_table_names_server(trimmed.substr(at + 1)))) {
      layout.defined_elsewhere = true;
    }
  }
  if (layout.header) {
    layout.end = lines.size();
    for (std::size_t i = *layout.header + 1; i < lines.size(); ++i) {
      if (trim_start(lines[i]).starts_with('[')) {
        layout.end = i;
        break;
      }
    }
  }
  return layout;
}

bool is_command_line(std::string_view line) {
  line = trim_start(line);
  if (!line.starts_with("command")) return false;
  // 7 is the length of "command". The character after it must be a blank or "=", so a longer key
  // such as "command_timeout" is not taken for it.
  return line.size() > 7 && (is_blank(line[7]) || line[7] == '=');
}

// ---- JSON tools -----------------------------------------------------------------------------

struct JsonToolPlace {
  JsonTool tool;
  std::string_view target;
};

// The order here is the order of the rows, after Claude Code and Codex.
constexpr JsonToolPlace kJsonTools[] = {
    {JsonTool::gemini, "Gemini CLI"},         {JsonTool::cursor, "Cursor"},
    {JsonTool::windsurf, "Windsurf"},         {JsonTool::claude_desktop, "Claude Desktop"},
    {JsonTool::opencode, "opencode"},
};

std::string_view container_key(JsonTool tool) { return tool == JsonTool::opencode ? "mcp" : "mcpServers"; }

// The configuration file of a JSON tool, or none when its folder is missing.
std::optional<fs::path> json_tool_file(JsonTool tool, const fs::path& home, const IntegrationEnvironment& environment) {
  fs::path folder;
  std::string_view name;
  switch (tool) {
    case JsonTool::gemini:
      folder = home / ".gemini";
      name = "settings.json";
      break;
    case JsonTool::cursor:
      folder = home / ".cursor";
      name = "mcp.json";
      break;
    case JsonTool::windsurf:
      folder = home / ".codeium" / "windsurf";
      name = "mcp_config.json";
      break;
    case JsonTool::claude_desktop: {
      // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask, and ".config"
      // in the profile folder is used.
      const bool xdg = environment.xdg_config_home && fs::path(*environment.xdg_config_home).is_absolute();
      folder = (xdg ? fs::path(*environment.xdg_config_home) : home / ".config") / "Claude";
      name = "claude_desktop_config.json";
      break;
    }
    case JsonTool::opencode:
      folder = home / ".config" / "opencode";
      name = "opencode.json";
      break;
  }
  std::error_code error;
  // The folder is the sign that the tool is there. It is never created here, so a tool that was
  // never set up gets neither a file nor a row.
  if (!fs::is_directory(folder, error)) return std::nullopt;
  if (tool == JsonTool::opencode) {
    // An existing file is preferred, ".json" before ".jsonc". With neither, the ".json" path is
    // returned for an install to create.
    for (std::string_view candidate : {"opencode.json", "opencode.jsonc"}) {
      if (fs::is_regular_file(folder / candidate, error)) return folder / candidate;
    }
  }
  return folder / name;
}

std::string json_string(std::string_view text) { return json::write_compact(json::Value(std::string(text))); }

bool is_client_file_name(std::string_view command) {
  // Both separators are accepted, and the whole last component must match without regard to ASCII
  // case: "/opt/Voxtane-CLI" does, "/opt/voxtane-cli-old" does not.
  const std::size_t slash = command.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  return text::equals_ascii_ci(name, "voxtane-cli") || text::equals_ascii_ci(name, "voxtane-cli.exe");
}

// The command of an entry runs a file named voxtane-cli, whatever its folder and arguments.
bool is_our_entry(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto command = value.find("command");
  if (command == value.end()) return false;
  // The command may be a string, or an array whose first element is the program, as in the
  // opencode form. Both are accepted whatever the tool.
  if (command->is_string()) return is_client_file_name(command->get_ref<const std::string&>());
  return command->is_array() && !command->empty() && command->front().is_string() &&
         is_client_file_name(command->front().get_ref<const std::string&>());
}

// `equal` holds the same JSON value an install would write, `ours` runs voxtane-cli but differs,
// and `foreign` is the rest, including a value that does not parse to an object. An install
// replaces `ours` and leaves `foreign` alone.
enum class Judgement { equal, ours, foreign };

Judgement judge_candidate(std::string_view raw, std::string_view entry, IntegrationMode mode) {
  auto value = json::parse_strict(raw);
  if (!value || !value->is_object()) return Judgement::foreign;
  // Removal goes by the command's file name alone.
  if (mode != IntegrationMode::remove && nlohmann::json(*value) == nlohmann::json::parse(entry)) {
    return Judgement::equal;
  }
  return is_our_entry(*value) ? Judgement::ours : Judgement::foreign;
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Copies keys and raw values, so the list can be edited freely and does not depend on the text it
// came from, which edit_json_config may overwrite later.
Members owned(const std::vector<json::RawMember>& raw) {
  Members members;
  for (const auto& member : raw) members.emplace_back(member.key, std::string(member.raw_value));
  return members;
}

}  // namespace

bool contains_path_word(std::string_view text, std::string_view word) {
  // An empty word would be found at every position, so it is refused first.
  if (word.empty()) return false;
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    // The word must stand as a complete last path component or argument: "voxtane-cli" is found in
    // `"/usr/bin/voxtane-cli" mcp`, but not in "my-voxtane-cli" or "voxtane-cli-old".
    const bool start = at == 0 || text[at - 1] == '/' || is_blank(text[at - 1]) || is_quote(text[at - 1]);
    const std::size_t end = at + word.size();
    const bool finish = end == text.size() || text[end] == '\n' || text[end] == '\r' || is_blank(text[end]) ||
                        is_quote(text[end]);
    if (start && finish) return true;
  }
  return false;
}

std::optional<TargetOutcome> claude_code_target(IntegrationMode mode, const fs::path& client, const fs::path& home,
                                                const IntegrationEnvironment& environment) {
  constexpr std::string_view kTarget = "Claude Code";
  const auto claude = find_claude(home, environment);
  if (!claude) {
    std::error_code error;
    // Without the command nothing can be changed, but this file shows that Claude Code has been
    // used, so the user gets a row that says why it was skipped.
    if (fs::is_regular_file(home / ".claude.json", error)) return row(kTarget, "skipped", std::string(kClaudeNotFound));
    return std::nullopt;
  }
  const auto run = [&](std::vector<std::string> arguments) {
    return run_tool_command(*claude, arguments, environment.command_limit, environment.stop);
  };
  const std::string client_text = client.string();
  // Asked first in every mode. A command that could not run is a failure, while one that ran and
  // ended with another exit code is read as "no such server".
  const auto get = run({"mcp", "get", std::string(kServerName)});
  if (!get) return row(kTarget, "failed", get.error());
  // Two grades of match: the full path means the entry runs this very client, the bare file name
  // that it runs a voxtane-cli from some folder.
  const bool names_client = contains_path_word(get->output, client_text);
  const bool ours = contains_path_word(get->output, "voxtane-cli");
  const auto add = [&] { return run({"mcp", "add", "--scope", "user", std::string(kServerName), "--", client_text, "mcp"}); };
  const auto remove = [&] { return run({"mcp", "remove", "--scope", "user", std::string(kServerName)}); };
  switch (mode) {
    case IntegrationMode::status:
      if (!get->success) return row(kTarget, "absent", std::nullopt);
      return row(kTarget, names_client ? "present" : "skipped", std::nullopt);
    case IntegrationMode::install:
      if (!get->success) return claude_outcome(add(), "added");
      if (names_client) return row(kTarget, "present", std::nullopt);
      // The old entry is removed first so that the add finds the name free. The result of the
      // removal is dropped, as the outcome of the add decides the row.
      if (ours) {
        (void)remove();
        return claude_outcome(add(), "updated");
      }
      return row(kTarget, "skipped", std::string(kAnotherServer));
    case IntegrationMode::remove:
      if (get->success && ours) return claude_outcome(remove(), "removed");
      return row(kTarget, "absent", std::nullopt);
  }
  return std::nullopt;
}

// edit_codex_config both writes this form and searches for it, so a change to the escaping also
// changes which command lines count as present.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

std::vector<std::string> replace_command_line(std::vector<std::string> lines, std::size_t index,
                                              std::string_view quoted_client) {
  // Works on its own copy, and an index past the end changes nothing. The line is replaced whole,
  // not just its value.
  if (index < lines.size()) lines[index] = "command = " + std::string(quoted_client);
  return lines;
}

ConfigEdit edit_codex_config(IntegrationMode mode, std::string_view text, std::string_view client) {
  const std::vector<std::string> lines = split_lines(text);
  const CodexLayout layout = codex_layout(lines);
  const std::string quoted = toml_quoted(client);
  // Comes before the modes are told apart. A second definition of the same table would make the
  // TOML invalid, and a definition in another form is not one these line edits can change.
  if (layout.defined_elsewhere) return {"skipped", std::nullopt, std::nullopt};
  if (!layout.header) {
    if (mode != IntegrationMode::install) return {"absent", std::nullopt, std::nullopt};
    // Trailing blanks and line ends are cut so that exactly one blank line separates the new
    // section from the text before it; an empty file starts with the section itself.
    std::string out(trim_end(text));
    if (!out.empty()) out += "\n\n";
    out += "[mcp_servers.voxtane]\n# Added by Voxtane: points agents to voxtane-cli\ncommand = " + quoted +
           "\nargs = [\"mcp\"]\n";
    return {"added", std::move(out), std::nullopt};
  }
  std::optional<std::size_t> command;
  for (std::size_t i = *layout.header + 1; i < layout.end; ++i) {
    if (is_command_line(lines[i])) {
      command = i;
      break;
    }
  }
  // Looks for the exact quoted form. The same path in single quotes is therefore not "present",
  // but it still counts as ours, and an install rewrites it as "updated".
  const bool names_client = command && lines[*command].find(quoted) != std::string::npos;
  const bool ours = command && contains_path_word(lines[*command], "voxtane-cli");
  switch (mode) {
    case IntegrationMode::status:
      return {names_client ? "present" : "skipped", std::nullopt, std::nullopt};
    case IntegrationMode::install:
      if (names_client) return {"present", std::nullopt, std::nullopt};
      if (ours) return {"updated", join_lines(replace_command_line(lines, *command, quoted)), std::nullopt};
      return {"skipped", std::nullopt, std::nullopt};
    case IntegrationMode::remove: {
      if (!ours) return {"skipped", std::nullopt, std::nullopt};
      // The blank lines above the header go with the section, which takes back the gap an install
      // made. With `a = 1`, a blank line and a header at index 2 as the last section, `keep` falls
      // from 2 to 1 and "a = 1\n" is left.
      std::size_t keep = *layout.header;
      while (keep > 0 && trim_both(lines[keep - 1]).empty()) --keep;
      std::vector<std::string> rest(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(keep));
      rest.insert(rest.end(), lines.begin() + static_cast<std::ptrdiff_t>(layout.end), lines.end());
      return {"removed", join_lines(rest), std::nullopt};
    }
  }
  return {"skipped", std::nullopt, std::nullopt};
}

std::optional<TargetOutcome> codex_target(IntegrationMode mode, const fs::path& client, const fs::path& home,
                                          const IntegrationEnvironment& environment) {
  constexpr std::string_view kTarget = "Codex";
  // CODEX_HOME replaces the default folder whenever it is set; as the folder must exist, a wrong
  // value gives no row.
  const fs::path folder = environment.codex_home ? fs::path(*environment.codex_home) : home / ".codex";
  std::error_code error;
  if (!fs::is_directory(folder, error)) return std::nullopt;
  const fs::path file = folder / "config.toml";
  auto text = read_config(file, "");
  if (!text) return row(kTarget, "failed", text.error());
  if (!text::is_valid_utf8(*text)) return row(kTarget, "failed", "stream did not contain valid UTF-8");
  ConfigEdit edit = edit_codex_config(mode, *text, path_text(client));
  // New text is the one sign that the file must be written. A failed write replaces the edit's
  // state with "failed", so a row never claims a change that was not saved.
  if (edit.text) {
    if (auto written = write_config_file(file, *edit.text); !written) return row(kTarget, "failed", written.error());
  }
  return row(kTarget, std::move(edit.state), path_text(file));
}

std::string json_entry(JsonTool tool, std::string_view client) {
  // This text is written to the file and also parsed again by judge_candidate, so it must stay
  // valid JSON. opencode takes the program and its argument in one array, the others take them
  // apart.
  if (tool == JsonTool::opencode) {
    return "{\"command\":[" + json_string(client) + ",\"mcp\"],\"enabled\":true,\"type\":\"local\"}";
  }
  return "{\"args\":[\"mcp\"],\"command\":" + json_string(client) + "}";
}

std::expected<std::vector<json::RawMember>, json::ParseError> parse_json_members(std::string_view text) {
  return json::parse_object_members_allowing_nested_duplicates(text);
}

// `level` is the indent of the closing brace, and members stand two spaces deeper: at level 2 a
// member has 4 spaces and "}" has 2. Raw values go in untouched, so entries of other servers keep
// their own text.
std::string render_json_members(const Members& members, std::size_t level, std::string_view newline) {
  if (members.empty()) return "{}";
  const std::string inner(level + 2, ' ');
  std::string out = "{";
  out += newline;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) {
      out += ',';
      out += newline;
    }
    out += inner + json_string(members[i].first) + ": " + members[i].second;
  }
  out += newline;
  out += std::string(level, ' ');
  out += '}';
  return out;
}

ConfigEdit edit_json_config(JsonTool tool, IntegrationMode mode, std::string_view text, std::string_view client,
                            std::string_view file) {
  const std::string_view container = container_key(tool);
  auto top_raw = parse_json_members(text);
  // A text that cannot be split into members is left as it is, since rendering it again could lose
  // what the parser did not understand.
  if (!top_raw) return {"skipped", std::nullopt, std::string(file) + ": not plain JSON, left alone"};
  Members top = owned(*top_raw);
  const auto container_at = std::find_if(top.begin(), top.end(), [&](const auto& m) { return m.first == container; });
  Members servers;
  // A missing container counts as one without servers; one that is present but no object stops the
  // edit.
  if (container_at != top.end()) {
    auto parsed = parse_json_members(container_at->second);
    if (!parsed) {
      return {"skipped", std::nullopt, std::string(file) + ": `" + std::string(container) + "` is not an object"};
    }
    servers = owned(*parsed);
  }
  // JSON text must be valid UTF-8, so the path is checked before the entry is built from it.
  if (!text::is_valid_utf8(client)) return {"failed", std::nullopt, "path contains invalid UTF-8 characters"};
  const std::string entry = json_entry(tool, client);
  const auto candidate = std::find_if(servers.begin(), servers.end(), [](const auto& m) { return m.first == kServerName; });
  const std::optional<Judgement> judged =
      candidate == servers.end() ? std::nullopt : std::optional(judge_candidate(candidate->second, entry, mode));

  std::string state;
  switch (mode) {
    case IntegrationMode::status:
      if (!judged) return {"absent", std::nullopt, std::nullopt};
      return {*judged == Judgement::equal ? "present" : "skipped", std::nullopt, std::nullopt};
    case IntegrationMode::install:
      // An empty optional compares unequal to every value, so these two tests may stand before the
      // one for a missing entry.
      if (judged == Judgement::equal) return {"present", std::nullopt, std::nullopt};
      if (judged == Judgement::foreign) return {"skipped", std::nullopt, std::nullopt};
      if (!judged) {
        servers.emplace_back(std::string(kServerName), entry);
        state = "added";
      } else {
        // Overwritten in place, so the entry keeps its position among the servers.
        candidate->second = entry;
        state = "updated";
      }
      break;
    case IntegrationMode::remove:
      if (!judged) return {"absent", std::nullopt, std::nullopt};
      if (*judged == Judgement::foreign) return {"skipped", std::nullopt, std::nullopt};
      servers.erase(candidate);
      state = "removed";
      break;
  }
  // One "\r\n" anywhere in the text makes the newly rendered line ends "\r\n" too.
  const std::string newline = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto container_now = std::find_if(top.begin(), top.end(), [&](const auto& m) { return m.first == container; });
  // Removing the last server also drops the container. `container_now` is valid here, because a
  // removal gets this far only after finding the entry inside that container.
  if (servers.empty() && mode == IntegrationMode::remove) {
    top.erase(container_now);
  } else if (container_now != top.end()) {
    container_now->second = render_json_members(servers, 2, newline);
  } else {
    top.emplace_back(std::string(container), render_json_members(servers, 2, newline));
  }
  return {std::move(state), render_json_members(top, 0, newline) + newline, std::nullopt};
}

std::vector<TargetOutcome> apply_tool_targets(IntegrationMode mode, const fs::path& client, const fs::path& home,
                                              const IntegrationEnvironment& environment) {
  std::vector<TargetOutcome> rows;
  // One target's failure never stops the next.
  const auto guarded = [&](auto&& target) {
    // Expected failures come back as "failed" rows; a target that throws a standard exception
    // simply has no row.
    try {
      if (auto outcome = target()) rows.push_back(std::move(*outcome));
    } catch (const std::exception&) {
    }
  };
  guarded([&] { return claude_code_target(mode, client, home, environment); });
  guarded([&] { return codex_target(mode, client, home, environment); });
  for (const auto& place : kJsonTools) {
    guarded([&]() -> std::optional<TargetOutcome> {
      const auto file = json_tool_file(place.tool, home, environment);
      if (!file) return std::nullopt;
      // "{}" and not an empty text stands for a missing file, as the editor needs an object to add
      // to. An install thus creates the file when the tool's folder exists.
      auto text = read_config(*file, "{}");
      if (!text) return row(place.target, "failed", text.error());
      const std::string file_text = path_text(*file);
      ConfigEdit edit = edit_json_config(place.tool, mode, *text, client.string(), file_text);
      if (edit.text) {
        if (auto written = write_config_file(*file, *edit.text); !written) {
          return row(place.target, "failed", written.error());
        }
      }
      // The detail is normally the file's path; a note from the editor, which says why it held
      // back or failed, takes its place.
      return row(place.target, std::move(edit.state), edit.note ? std::move(*edit.note) : file_text);
    });
  }
  return rows;
}

}  // namespace vx::cli_server
