/*
 * Turns the parsed command line into one of three outcomes: a built-in text, a usage error, or a
 * request to the application whose JSON reply is printed. run_client parses the arguments, passes
 * them to dispatch_command and turns a failure into a message on standard error and an exit code.
 * Between those two, expected failures travel as ClientResult values. run_status and run_settings
 * both start from the application's `get_state` reply, while agents, meetings and dictation
 * receive the words after the first and do their own matching.
 */
#include "cli/commands.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/agents.hpp"
#include "cli/connection.hpp"
#include "cli/dictation.hpp"
#include "cli/mcp.hpp"
#include "cli/meetings.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"

namespace vx::cli {
namespace {

// The separator depends on the text so far being non-empty, so {"foo", "bar"} gives "foo bar" with
// no space at either end.
std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

// A failed call prints nothing here; the error goes up to run_client, which writes it to standard
// error and so keeps standard output for results.
ClientResult<> print_result(ClientResult<json::Value> result) {
  if (!result) return std::unexpected(result.error());
  print_json(*result);
  return {};
}

// The output has the same keys whatever the application returned, because member_or_null turns a
// missing member into null.
ClientResult<> run_status(const ParsedCommandLine& command_line) {
  auto state = call_app(command_line, "get_state", json::Value::object(), false);
  if (!state) return std::unexpected(state.error());
  const json::Value settings = member_or_null(*state, "settings");
  json::Value meeting_model = member_or_null(settings, "meetingAsrModel");
  // Meetings fall back to the dictation model when their own is missing, not a string or empty:
  // with `meetingAsrModel` "" and `asrModel` "a", both models print as "a". The is_string test has
  // to come first, since get_ref throws on a value of another type.
  if (!meeting_model.is_string() || meeting_model.get_ref<const std::string&>().empty()) {
    meeting_model = member_or_null(settings, "asrModel");
  }
  json::Value status = json::Value::object();
  status["activeMeetingId"] = member_or_null(*state, "activeMeetingId");
  auto executable = platform::current_executable_path();
  // Not knowing the client's own path is no reason to fail the command; the member becomes null.
  status["cli"] = executable ? json::Value(executable->string()) : json::Value();
  status["dictationModel"] = member_or_null(settings, "asrModel");
  status["error"] = member_or_null(*state, "error");
  status["meetingModel"] = meeting_model;
  status["meetingRecording"] = member_or_null(*state, "meetingRecording");
  status["meetingSpeakerLabels"] = member_or_null(settings, "meetingSpeakerLabels");
  status["notesModel"] = member_or_null(settings, "notesModel");
  status["state"] = member_or_null(*state, "state");
  status["version"] = member_or_null(*state, "version");
  print_json(status);
  return {};
}

ClientResult<> run_settings(const ParsedCommandLine& command_line) {
  const auto& words = command_line.positionals;
  // `settings` and `settings get` show everything, `settings get x` shows one value, and `settings
  // set a=1 b=2` changes two. Other shapes, such as `settings set` without a pair, end in a usage
  // error before the application is contacted.
  const bool show_all = words.size() == 1 || (words.size() == 2 && words[1] == "get");
  const bool show_one = words.size() == 3 && words[1] == "get";
  const bool change = words.size() >= 3 && words[1] == "set";
  if (!show_all && !show_one && !change) {
    return std::unexpected(usage_error("Use `settings get [key]` or `settings set key=value ...`."));
  }
  auto state = call_app(command_line, "get_state", json::Value::object(), false);
  if (!state) return std::unexpected(state.error());
  if (show_all) {
    print_json(member_or_null(*state, "settings"));
    return {};
  }
  if (show_one) {
    // A key that does not exist prints null here, whereas `set` rejects it.
    print_json(member_or_null(member_or_null(*state, "settings"), words[2]));
    return {};
  }
  // `save_settings` is sent the whole object, so the edits are made on a full copy of the current
  // settings and the untouched keys go back with the values just read.
  json::Value settings = settings_member(*state);
  if (!settings.is_object()) return std::unexpected(failed("Voxtane returned no settings."));
  // Every pair is checked before anything is sent, so a bad one changes nothing.
  for (std::size_t i = 2; i < words.size(); ++i) {
    const std::string& pair = words[i];
    // Only the first "=" splits the pair, so `a=b=c` means key `a` with the value `b=c`.
    const std::size_t equals = pair.find('=');
    if (equals == std::string::npos) return std::unexpected(usage_error(fmt::format("Use key=value, not `{}`.", pair)));
    const std::string key = pair.substr(0, equals);
    // This test must stay ahead of the assignment below, because operator[] on a JSON object would
    // add a misspelled key as a new member.
    if (!settings.contains(key)) {
      return std::unexpected(
          usage_error(fmt::format("Unknown setting `{}`. Run `voxtane-cli settings get` to list them.", key)));
    }
    const std::string value_text = pair.substr(equals + 1);
    // The value is read as JSON first and kept as plain text if that fails: `true` becomes a
    // boolean, `12` a number and `hello` a string. To store the text 12, the JSON quotes must
    // reach the program, as in `key="12"`.
    auto parsed = json::parse_strict(value_text);
    settings[key] = parsed ? std::move(*parsed) : json::Value(value_text);
  }
  json::Value args = json::Value::object();
  args["settings"] = std::move(settings);
  auto saved = call_app(command_line, "save_settings", args, false);
  if (!saved) return std::unexpected(saved.error());
  // Shows the settings from the reply to the save, not the copy that was sent.
  print_json(member_or_null(*saved, "settings"));
  return {};
}

// A word alone, or followed by one of the given second words.
bool is_shape(const std::vector<std::string>& words, std::string_view first, std::string_view second = {}) {
  if (words.empty() || words[0] != first) return false;
  // With no second word given, only the single word matches; the emptiness test keeps an empty
  // second argument from being accepted.
  return words.size() == 1 || (!second.empty() && words.size() == 2 && words[1] == second);
}

}  // namespace

// Tests run top to bottom and the first match wins. A known first word with the wrong number of
// words matches no branch and reaches the last line: `open a b` gives "Unknown command: open a b".
ClientResult<> dispatch_command(const ParsedCommandLine& command_line) {
  const auto& words = command_line.positionals;
  const std::size_t count = words.size();
  const auto alone = [&](std::string_view word) { return count == 1 && words[0] == word; };
  const json::Value no_args = json::Value::object();
  const auto printed = [&](std::string_view command, const json::Value& args) {
    return call_app_and_print(command_line, command, args);
  };

  // The empty command line must be handled first, since the later branches read words[0] and take
  // subspan(1), both of which need at least one word.
  if (count == 0 || alone("help")) {
    write_output(help_text());
    return {};
  }
  if ((count == 2 && words[0] == "help" && words[1] == "agents") || alone("agents") || alone("guide")) {
    write_output(agent_guide_text());
    return {};
  }
  if (alone("version")) {
    write_output(version_line());
    return {};
  }
  if (alone("status")) return run_status(command_line);
  if (words[0] == "settings") return run_settings(command_line);
  if (words[0] == "open" && count <= 2) {
    json::Value args = json::Value::object();
    // The page name is passed on unchecked; `open` alone asks for "dictation".
    args["page"] = count == 2 ? words[1] : std::string("dictation");
    return printed("show_page", args);
  }
  if (alone("quit")) {
    // Quitting must never start the application just to end it again.
    ParsedCommandLine quit_line;
    // The fresh command line carries none of the caller's options. If the application cannot be
    // reached, call_app then reports it as not running, which is exit code 3.
    quit_line.no_launch = true;
    return print_result(call_app(quit_line, "quit_app", no_args, false));
  }
  if (is_shape(words, "models", "list")) return printed("get_model_library", no_args);
  if (is_shape(words, "ai", "settings")) return printed("get_ai_settings", no_args);
  if (is_shape(words, "vocabulary", "list")) return printed("get_vocabulary", no_args);
  if (alone("diagnostics")) return printed("get_diagnostics", no_args);
  if (alone("commands")) return printed("commands", no_args);
  if (alone("snapshot")) return printed("get_snapshot", no_args);
  if (alone("ping")) return printed("ping", no_args);
  if (words[0] == "agents") return run_agents_command(command_line, std::span(words).subspan(1));
  if (words[0] == "invoke" && (count == 2 || count == 3)) {
    if (count == 2) return printed(words[1], no_args);
    // The arguments are parsed before the request, so malformed JSON sends nothing. Without a
    // third word the command gets an empty object.
    auto args = parse_invoke_arguments(words[2]);
    if (!args) return std::unexpected(args.error());
    return printed(words[1], *args);
  }
  if (alone("mcp")) {
    run_mcp_stub();
    return {};
  }
  // A view into the positionals, not a copy, so command_line must outlive it. For `meetings` alone
  // it is empty.
  const std::span<const std::string> rest = std::span<const std::string>(words).subspan(1);
  if (words[0] == "meetings" || words[0] == "meeting") {
    return run_meetings_command(command_line, rest, application_call(), steady_wait_clock());
  }
  if (words[0] == "dictation") return run_dictation_command(command_line, rest, application_call());
  return std::unexpected(usage_error("Unknown command: " + joined(words)));
}

// The bare name as fallback keeps the `CLI:` line of the agent guide filled when the path lookup
// fails.
std::string client_executable_path() {
  auto path = platform::current_executable_path();
  return path ? path->string() : std::string(platform::names::kCliExecutable);
}

// The whole text is a fmt format string whose single `{}` takes the client's path. A literal brace
// added to the guide has to be doubled, or fmt reads it as a placeholder.
std::string agent_guide_text() {
  return fmt::format(
      "# Using Voxtane from an agent\n"
      "\n"
      "Voxtane has no MCP tools. Use this CLI instead: it reaches everything the app\n"
      "window can do, and it runs in the background without the window.\n"
      "\n"
      "CLI: {}\n"
      "\n"
      "## Basics\n"
      "- Every command talks to the running app (one owner for recording, models and\n"
      "  the meeting library). If the app is closed, the CLI starts it hidden.\n"
      "- Output is JSON on stdout. Errors are one line on stderr. Exit codes: 0 ok,\n"
      "  1 failed, 2 usage, 3 not running.\n"
      "- Meeting IDs accept a unique prefix or `latest`.\n"
      "- `voxtane-cli commands` lists every app command; `voxtane-cli invoke <command>\n"
      "  '<json args>'` calls one directly with the same camelCase arguments the\n"
      "  window uses.\n"
      "\n"
      "## Long jobs\n"
      "`meetings transcribe` waits until recognition and speaker labeling finish.\n"
      "That can take several minutes for an hour of audio, so allow a long timeout,\n"
      "or add `--detach` and then run `meetings wait <id>`.\n"
      "\n"
      "## Typical meeting workflow\n"
      "    voxtane-cli meetings list\n"
      "    voxtane-cli meetings join <first> <second> --title \"Client call\"\n"
      "    voxtane-cli meetings transcribe <new-id>\n"
      "    voxtane-cli meetings speakers <new-id>\n"
      "    voxtane-cli meetings rename-speaker <new-id> \"You\" \"Ada Lovelace\"\n"
      "    voxtane-cli meetings rename-speaker <new-id> \"Other speakers\" \"Grace Hopper\"\n"
      "    voxtane-cli meetings transcript <new-id>\n"
      "    voxtane-cli meetings set-notes <new-id> --file notes.md\n"
      "    voxtane-cli meetings export <new-id> call.md\n"
      "\n"
      "## Care\n"
      "- `generate-notes`, automatic titles and some vocabulary features use the AI\n"
      "  provider set in Voxtane, which may be a paid cloud service. Check\n"
      "  `voxtane-cli ai` and ask the user before using one.\n"
      "- Destructive commands need `--confirm`. Don't pass it without the user's go-ahead.\n"
      "- Don't accept model licenses (`acknowledge_download_terms`) for the user.\n"
      "- Recording uses the microphone and system audio; start one only when asked.\n",
      client_executable_path());
}

// The path is neither normalized nor checked for existence: in /home/u, `../x` becomes
// `/home/u/../x`. The error_code overload turns an unreadable current folder into a ClientError
// instead of an exception.
ClientResult<std::string> absolute_client_path(std::string_view path) {
  const std::filesystem::path given{std::string(path)};
  if (given.is_absolute()) return given.string();
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return std::unexpected(failed(error.message()));
  return (current / given).string();
}

int run_client(int argc, char** argv) {
  try {
    // With argc 0 there is no program name to skip, and starting at argv + 1 would put the start
    // of the range past its end.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto parsed = parse_command_line(arguments);
    // A parse failure is put into the same type as a command failure, so one place below writes
    // the message and picks the code.
    ClientResult<> outcome = parsed ? dispatch_command(*parsed) : ClientResult<>(std::unexpected(parsed.error()));
    if (outcome) return 0;
    const std::string text = outcome.error().output();
    std::fwrite(text.data(), 1, text.size(), stderr);
    return outcome.error().exit_code();
  } catch (const std::exception&) {
    // Expected failures do not come this way; this handles standard exceptions, such as one from a
    // JSON type mismatch, and drops their details.
    std::fputs("error: voxtane-cli stopped on an internal error.\n", stderr);
    return 1;
  }
}

}  // namespace vx::cli
