#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

// The frame of `voxtane-cli`: the parsed command line, the failure kinds with their exit codes,
// the JSON printer and the texts and small readers that several commands share.
namespace vx::cli {

inline constexpr std::string_view kDefaultExportFormat = "md";

struct ParsedCommandLine {
  std::vector<std::string> positionals;
  // A later occurrence of a name replaces the earlier value.
  std::map<std::string, std::string, std::less<>> options;
  bool detach = false;
  bool no_launch = false;
  bool confirm = false;
  bool cleaned = false;

  // The option's value, or nullptr when it was not given.
  const std::string* option(std::string_view name) const;
};

struct ClientError {
  enum class Kind { UsageError, NotRunning, Failed };
  Kind kind = Kind::Failed;
  std::string message;

  // 2, 3 or 1.
  int exit_code() const;
  // What goes to standard error: "error: {message}\n", for a usage error followed by the pointer
  // to the help.
  std::string output() const;
};

ClientError usage_error(std::string message);
ClientError failed(std::string message);
ClientError not_running(std::string message);

template <typename T = void>
using ClientResult = std::expected<T, ClientError>;

// The arguments after the program name, walked left to right: "-h"/"--help" and "-V"/"--version"
// become the positionals "help" and "version"; the four flags; "--name=value" and "--name value"
// options; everything else a positional.
ClientResult<ParsedCommandLine> parse_command_line(std::span<const std::string> arguments);

// The help text, ending with a line feed.
std::string help_text();
// "voxtane-cli 0.28.8 (protocol 1)" and a line feed.
std::string version_line();

// The indented form (two spaces per level, members sorted by name) and a line feed.
std::string format_json(const json::Value& value);
// format_json to standard output.
void print_json(const json::Value& value);
// Writes the text to standard output as it stands.
void write_output(std::string_view text);

// `--text` or `--file` (a path, or "-" for standard input), exactly one of them.
ClientResult<std::string> read_text_argument(const ParsedCommandLine& command_line);

// The `format` option as given, else the path's lowercased extension, else "md".
std::string choose_export_format(const std::string* format, std::string_view path);

// One or more ASCII digits after at most one "+", within 64 bits (`--timeout`, `--limit`); else none.
std::optional<std::uint64_t> parse_count_option(std::string_view text);

// Any JSON value; a text that does not parse is a usage error naming the reader's problem.
ClientResult<json::Value> parse_invoke_arguments(std::string_view text);

}  // namespace vx::cli
