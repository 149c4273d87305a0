/*
 * Turns raw arguments into positionals, flags and options without knowing which command they
 * serve, and builds the help, version, error and JSON text of the client. Failures travel as
 * ClientError values, whose kind decides the exit code and whether a usage hint follows the
 * message. Option values stay plain strings until a command passes them to the helpers at the end,
 * which read text arguments, export formats, counts and JSON.
 */
#include "cli/command_line.hpp"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_server/protocol.hpp"
#include "common/unicode.hpp"

namespace vx::cli {
namespace {

constexpr std::size_t kDescriptionColumn = 33;  // the description starts at the 34th character
constexpr std::size_t kWideDescriptionColumn = 45;  // the long meetings lines: at the 46th

// The column counts the two leading spaces: "status" makes a line of 8 characters, so 25 spaces
// bring the description to column 33. A command that reaches the column gets no space before its
// description, so longer ones need the wider column or no description.
std::string help_line(std::string_view command, std::string_view description = {},
                      std::size_t column = kDescriptionColumn) {
  std::string line = "  ";
  line += command;
  if (!description.empty()) {
    if (line.size() < column) line.append(column - line.size(), ' ');
    line += description;
  }
  line += '\n';
  return line;
}


ClientResult<std::string> read_stream(std::FILE* stream) {
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const std::size_t got = std::fread(buffer, 1, sizeof buffer, stream);
    bytes.append(buffer, got);
    // A short read means either the end or an error, and only ferror below tells them apart. Input
    // whose size is an exact multiple of the buffer takes one more read that returns 0.
    if (got < sizeof buffer) break;
  }
  if (std::ferror(stream)) return std::unexpected(failed("Cannot read standard input."));
  return bytes;
}

}  // namespace

// The pointer refers into this object's own options, so it must not outlive it. Null means that
// the option was not given, which differs from an option given with an empty value.
const std::string* ParsedCommandLine::option(std::string_view name) const {
  const auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

int ClientError::exit_code() const {
  switch (kind) {
    case Kind::UsageError: return 2;
    case Kind::NotRunning: return 3;
    case Kind::Failed: return 1;
  }
  // Reached only for a kind outside the three cases, which then counts as a plain failure.
  return 1;
}

std::string ClientError::output() const {
  std::string text = "error: " + message + "\n";
  if (kind == Kind::UsageError) text += "Run `voxtane-cli help` for usage.\n";
  return text;
}

ClientError usage_error(std::string message) { return ClientError{ClientError::Kind::UsageError, std::move(message)}; }
ClientError failed(std::string message) { return ClientError{ClientError::Kind::Failed, std::move(message)}; }
ClientError not_running(std::string message) { return ClientError{ClientError::Kind::NotRunning, std::move(message)}; }

// The fixed flags are compared before the general "--" branch, which would otherwise take the next
// argument as their value. An unknown option is stored, not refused, and the words that match no
// branch, such as "-", stay positionals in their order.
ClientResult<ParsedCommandLine> parse_command_line(std::span<const std::string> arguments) {
  ParsedCommandLine parsed;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "-h" || argument == "--help") {
      // Help becomes an ordinary positional at the place where it was written, so "meetings
      // --help" yields "meetings" and "help".
      parsed.positionals.emplace_back("help");
    } else if (argument == "-V" || argument == "--version") {
      parsed.positionals.emplace_back("version");
    } else if (argument == "--confirm" || argument == "--yes") {
      parsed.confirm = true;
    } else if (argument == "--detach") {
      parsed.detach = true;
    } else if (argument == "--cleaned") {
      parsed.cleaned = true;
    } else if (argument == "--no-launch") {
      parsed.no_launch = true;
    } else if (argument.size() >= 3 && argument.starts_with("--")) {
      const std::string_view body = std::string_view(argument).substr(2);
      const std::size_t equals = body.find('=');
      if (equals != std::string_view::npos) {
        // Splits at the first equals sign, so "--title=a=b" gives the value "a=b". A repeated
        // option keeps its last value.
        parsed.options.insert_or_assign(std::string(body.substr(0, equals)), std::string(body.substr(equals + 1)));
      } else {
        if (i + 1 == arguments.size()) return std::unexpected(usage_error(argument + " needs a value."));
        // The next argument is taken whatever it looks like, even with leading dashes, and
        // advancing i keeps it from being parsed again.
        parsed.options.insert_or_assign(std::string(body), arguments[++i]);
      }
    } else {
      parsed.positionals.push_back(argument);
    }
  }
  return parsed;
}

std::string help_text() {
  std::string text = fmt::format("voxtane-cli {}: control Voxtane from a terminal, script or agent.\n", cli_server::kAppVersion);
  text +=
      "\n"
      "Usage: voxtane-cli <command> [options]\n"
      "\n"
      "The CLI talks to the running Voxtane app and starts it in the background if\n"
      "needed (--no-launch to skip). Results print as JSON; errors go to stderr.\n"
      "Exit codes: 0 ok, 1 failed, 2 usage, 3 Voxtane not running.\n"
      "\n";

  text += "App\n";
  text += help_line("status", "Version, state and selected models");
  text += help_line("quit", "Quit Voxtane (saves an active recording first)");
  text += help_line("open [page]", "Open a window: dictation, meetings, setup, appearance, microphone, shortcuts");
  text += help_line("settings get [key]", "Show settings");
  text += help_line("settings set key=value ...", "Change settings (values are JSON where they parse)");
  text += help_line("models list", "Installed and available models");
  text += help_line("ai", "Cloud AI settings (Notes, titles)");
  text += help_line("vocabulary list", "Custom words");
  text += help_line("diagnostics", "Diagnostic report");
  text += "\n";

  text += "Dictation\n";
  text += help_line("dictation start|stop|cancel");
  text += help_line("dictation history [--limit N]");
  text += help_line("dictation copy-last");
  text += "\n";

  text += "Meetings  (<id> is a full ID, a unique prefix, or `latest` for the most recently started)\n";
  text += help_line("meetings list");
  text += help_line("meetings show <id>", "Full record as JSON");
  text += help_line("meetings transcript <id> [--cleaned]");
  text += help_line("meetings notes <id>");
  text += help_line("meetings record start [--title T] [--source both|microphone|system]");
  text += help_line("meetings record stop");
  text += help_line("meetings import <file>");
  // This group mixes two columns: a command too long for the default one has to pass the wide
  // column to keep a gap before its description.
  text += help_line("meetings join <id> <id> ... [--title T]", "New meeting from recordings in order",
                    kWideDescriptionColumn);
  text += help_line("meetings transcribe <id> [--model M] [--detach]");
  text += help_line("meetings wait <id> [--timeout S]", "Wait for a detached job to finish", kWideDescriptionColumn);
  text += help_line("meetings cancel <id>");
  text += help_line("meetings rename <id> <title>");
  text += help_line("meetings speakers <id>", "Speaker labels in the transcript", kWideDescriptionColumn);
  text += help_line("meetings rename-speaker <id> <from> <to>", "e.g. \"Speaker 2\" \"Ada Lovelace\"",
                    kWideDescriptionColumn);
  text += help_line("meetings labels <id> on|off [--confirm]", "Numbered voices on or off", kWideDescriptionColumn);
  text += help_line("meetings clean <id>", "Local transcript cleanup", kWideDescriptionColumn);
  text += help_line(
      "meetings generate-notes <id> [--preset summary|tasks|speakers|brief|formatted-transcript|custom] "
      "[--instructions T]");
  text += help_line("meetings set-notes <id> --file F | --text T");
  text += help_line("meetings set-transcript <id> --file F | --text T");
  text += help_line("meetings export <id> <path> [--format md|txt|html|pdf|wav] [--cleaned]");
  text += help_line("meetings export-audio <id> <path>");
  text += help_line("meetings delete <id> --confirm");
  text += "\n";

  text += "Everything else\n";
  text += help_line("commands", "Every app command and its arguments");
  text += help_line("invoke <command> [json]", "Call any app command, e.g. invoke get_meeting '{\"id\":\"...\"}'");
  text += help_line("guide", "How agents should use Voxtane");
  text += help_line("agents status|install|remove", "voxtane-cli on PATH, and the MCP pointer in");
  // An empty command continues the description above in the same column.
  text += help_line("", "Claude Code, Codex, Gemini, Cursor, Windsurf,");
  text += help_line("", "Claude Desktop and opencode");
  text += help_line("mcp", "MCP stub for agents: it points them to this CLI");
  text += help_line("version");
  return text;
}

std::string version_line() {
  return fmt::format("voxtane-cli {} (protocol {})\n", cli_server::kAppVersion, cli_server::kCliProtocolVersion);
}

std::string format_json(const json::Value& value) { return json::write_pretty(cli_server::sorted_members(value)) + "\n"; }

void print_json(const json::Value& value) { write_output(format_json(value)); }

void write_output(std::string_view text) {
  // Writes by length, so zero bytes pass through. The flush makes the text appear at once even
  // when standard output is a pipe and therefore fully buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

ClientResult<std::string> read_text_argument(const ParsedCommandLine& command_line) {
  const std::string* text = command_line.option("text");
  const std::string* file = command_line.option("file");
  // The two null tests are equal when both options or neither were given, so exactly one must be
  // present.
  if ((text == nullptr) == (file == nullptr)) {
    return std::unexpected(usage_error("Pass --text \"...\" or --file <path> (use - for stdin)."));
  }
  if (text != nullptr) return *text;
  std::string bytes;
  if (*file == "-") {
    auto read = read_stream(stdin);
    if (!read) return read;
    bytes = std::move(*read);
    // Checked only once all input has been read, since a character may straddle two reads.
    if (!text::is_valid_utf8(bytes)) return std::unexpected(failed("stream did not contain valid UTF-8"));
    return bytes;
  }
  // Binary mode keeps line endings as they are in the file on every platform.
  std::ifstream stream(*file, std::ios::binary);
  if (!stream) return std::unexpected(failed(fmt::format("Cannot read {}: {}", *file, std::strerror(errno))));
  bytes.assign(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
  if (stream.bad()) return std::unexpected(failed(fmt::format("Cannot read {}: the file could not be read", *file)));
  if (!text::is_valid_utf8(bytes)) {
    return std::unexpected(failed(fmt::format("Cannot read {}: stream did not contain valid UTF-8", *file)));
  }
  return bytes;
}

// An explicit format wins and is returned unchanged. Otherwise the extension decides: "notes.PDF"
// gives "pdf", while "notes" and ".notes" give the default. The result is not compared with the
// known formats here.
std::string choose_export_format(const std::string* format, std::string_view path) {
  if (format != nullptr) return *format;
  // Only the last path component is searched, so the dot in "v1.2/notes" is not mistaken for an
  // extension.
  const std::string name = std::filesystem::path(std::string(path)).filename().string();
  if (name.empty() || name == "." || name == "..") return std::string(kDefaultExportFormat);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kDefaultExportFormat);
  std::string extension = name.substr(dot + 1);
  if (!text::is_valid_utf8(extension)) return std::string(kDefaultExportFormat);
  // Lowers ASCII letters only; the bytes of other characters are left as they are.
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return extension;
}

std::optional<std::uint64_t> parse_count_option(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused as well.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as unsigned arithmetic would wrap silently. With
    // value 1844674407370955161 a digit of 5 gives exactly UINT64_MAX and passes, while a digit of
    // 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

ClientResult<json::Value> parse_invoke_arguments(std::string_view text) {
  auto parsed = json::parse_strict(text);
  // Malformed JSON counts as wrong usage, so it exits with 2 and the usage hint rather than as a
  // failed command.
  if (!parsed) return std::unexpected(usage_error("Arguments must be a JSON object: " + parsed.error().describe()));
  return std::move(*parsed);
}

}  // namespace vx::cli
