#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli_server/agent_integration.hpp"
#include "common/json.hpp"

// The seven coding-agent tools a run registers the client with: Claude Code through its `claude`
// command, Codex through a section of its TOML file, five tools through a member of their JSON
// files. Somebody else's entry is never changed: the row is then "skipped".
namespace vx::cli_server {

inline constexpr std::string_view kServerName = "voxtane";

// Whether `word` stands in `text` as a whole path component: after the start, "/", a blank or a
// quote, and before the end, a line break, a blank or a quote.
bool contains_path_word(std::string_view text, std::string_view word);

// The rows of the tool targets present under the profile folder, in the fixed order.
std::vector<TargetOutcome> apply_tool_targets(IntegrationMode mode, const std::filesystem::path& client,
                                              const std::filesystem::path& home,
                                              const IntegrationEnvironment& environment);

// One target's rows, each none when its tool or folder is missing.
std::optional<TargetOutcome> claude_code_target(IntegrationMode mode, const std::filesystem::path& client,
                                                const std::filesystem::path& home,
                                                const IntegrationEnvironment& environment);
std::optional<TargetOutcome> codex_target(IntegrationMode mode, const std::filesystem::path& client,
                                          const std::filesystem::path& home, const IntegrationEnvironment& environment);

// The change a mode makes to a configuration file's text: the row's state, the new text when it
// writes, and a note that replaces the path as the detail of a "skipped" row.
struct ConfigEdit {
  std::string state;
  std::optional<std::string> text;
  std::optional<std::string> note;
};

// The TOML basic string of a path: backslashes doubled, then quotes escaped.
std::string toml_quoted(std::string_view text);
// Codex's "config.toml" text after the mode.
ConfigEdit edit_codex_config(IntegrationMode mode, std::string_view text, std::string_view client);
// The lines with the command line at `index` replaced by "command = " and the quoted path.
std::vector<std::string> replace_command_line(std::vector<std::string> lines, std::size_t index,
                                              std::string_view quoted_client);

enum class JsonTool { gemini, cursor, windsurf, claude_desktop, opencode };
// The compact entry for the client: {"args":["mcp"],"command":…}, or opencode's
// {"command":[…,"mcp"],"enabled":true,"type":"local"}.
std::string json_entry(JsonTool tool, std::string_view client);
// A JSON tool's file text after the mode; `file` names the file in the notes.
ConfigEdit edit_json_config(JsonTool tool, IntegrationMode mode, std::string_view text, std::string_view client,
                            std::string_view file);

// The members of the one JSON object the text must be, raw and in file order, duplicates kept.
std::expected<std::vector<json::RawMember>, json::ParseError> parse_json_members(std::string_view text);
// An object of the raw members at an indent level: "{}" when empty.
std::string render_json_members(const std::vector<std::pair<std::string, std::string>>& members, std::size_t level,
                                std::string_view newline);

}  // namespace vx::cli_server
