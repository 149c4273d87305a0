#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/process.hpp"

// The agent integration: the console client linked into the login PATH, registered as the MCP
// server "voxtane" with seven coding-agent tools, and a marker of the client it last installed or
// removed. Both programs build it: the application's start-up check installs, the client's
// `agents` commands report, install and remove.
namespace vx::cli_server {

inline constexpr std::string_view kMarkerFileName = "agent-integration.json";
inline constexpr std::chrono::milliseconds kToolCommandLimit{45'000};

enum class IntegrationMode { status, install, remove };

// One row of a run: the target's name, its state word and an optional detail.
struct TargetOutcome {
  std::string target;
  std::string state;
  std::optional<std::string> detail;
  friend bool operator==(const TargetOutcome&, const TargetOutcome&) = default;
};

// "agent-integration.json": the client path of the last install or remove run.
struct Marker {
  std::string cli;
  bool removed = false;
  friend bool operator==(const Marker&, const Marker&) = default;
};

// What a run reads of its surroundings; from_process() takes them from this process.
struct IntegrationEnvironment {
  // The profile folder (HOME); the tool targets run only when it is an existing folder.
  std::optional<std::filesystem::path> home;
  std::optional<std::string> search_path;        // PATH
  std::optional<std::string> codex_home;         // CODEX_HOME, any value
  std::optional<std::string> xdg_config_home;    // XDG_CONFIG_HOME
  std::chrono::milliseconds command_limit = kToolCommandLimit;
  // Raised when the run must end; an outside command then ends as one that overran.
  std::stop_token stop;

  static IntegrationEnvironment from_process();
};

// The rows of one run in the fixed order: "PATH", then the tool targets of the tools present.
// Modes install and remove write the marker into `data_dir` whatever the rows say.
std::vector<TargetOutcome> apply_agent_integration(IntegrationMode mode, const std::filesystem::path& client,
                                                   const std::filesystem::path& data_dir,
                                                   const IntegrationEnvironment& environment);

// The start-up check: an install run, unless the client is a development build, missing, or the
// marker names it already or says the user removed the integration; then none.
std::optional<std::vector<TargetOutcome>> ensure_agent_integration(const std::filesystem::path& client,
                                                                   const std::filesystem::path& data_dir,
                                                                   const IntegrationEnvironment& environment);

// A client inside a "target/debug" or "target/release" folder, or inside a CMake build tree.
bool is_development_client(const std::filesystem::path& client);

// "PATH=added Claude Code=present": each row's target, "=" and its state.
std::string integration_summary(const std::vector<TargetOutcome>& rows);

// Whether a PATH entry names the folder: "~", "$HOME" and "${HOME}" expanded with `home`, a
// trailing "/" dropped from both, then compared exactly.
bool path_entry_matches(std::string_view folder, std::string_view entry, std::string_view home);

// The marker file's text, and the marker a file's text holds (none when it holds anything else).
std::string serialize_marker(const Marker& marker);
std::optional<Marker> parse_marker(std::string_view text);
std::optional<Marker> read_marker(const std::filesystem::path& data_dir);
// Creates the folder and replaces the marker whole; none when the path is no valid UTF-8.
[[nodiscard]] Result<> write_marker(const std::filesystem::path& data_dir, const Marker& marker);
// Deletes the marker; every failure is ignored.
void remove_marker_file(const std::filesystem::path& data_dir);

// A finished outside command: its exit code was 0, and its standard output and error joined by a
// line feed.
struct ToolRun {
  bool success = false;
  std::string output;
};

// Runs `program` with the arguments (each one argument), its input the null device, both output
// streams read to their end. "Cannot run {program}: {error}" when it cannot start;
// "{program} did not finish in time." when it (or its output) outlasts the limit or `stop` is
// raised, when it is killed with its process group.
[[nodiscard]] Result<ToolRun> run_tool_command(const std::filesystem::path& program,
                                               const std::vector<std::string>& arguments,
                                               std::chrono::milliseconds limit = kToolCommandLimit,
                                               const std::stop_token& stop = {});

// Ends the child with every process of its group, and reaps it.
void kill_process_tree(platform::ChildProcess& child);

// Replaces a file of another program whole: a new file beside the link's resolved target with the
// target's mode, flushed, renamed over it; a link stays a link. "Cannot write {path}: {error}",
// the file then unchanged. A new file gets `new_mode`.
[[nodiscard]] Result<> write_config_file(const std::filesystem::path& path, std::string_view text,
                                         unsigned new_mode = 0600);

// The next component of a path with ASCII A to Z lowered, or none at its end.
std::optional<std::string> next_component_lowercase(std::filesystem::path::const_iterator& it,
                                                    const std::filesystem::path::const_iterator& end);

}  // namespace vx::cli_server
