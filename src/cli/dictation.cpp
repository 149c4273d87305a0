/*
 * Maps the one word after `dictation` to a request and prints the answer as JSON. start, stop and
 * cancel go through printed_dictation, which cuts the answer down to three members; history and
 * copy-last print the whole reply through call_and_print. Requests are made through the AppCall
 * passed in, so nothing here opens a connection itself.
 */
#include "cli/dictation.hpp"

#include <nlohmann/json.hpp>

namespace vx::cli {
namespace {

// The three members of the snapshot that say how the dictation went.
ClientResult<> printed_dictation(const ParsedCommandLine& command_line, const AppCall& call, std::string_view command) {
  auto answer = call(command_line, command, json::Value::object(), command_line.detach);
  if (!answer) return std::unexpected(answer.error());
  json::Value out = json::Value::object();
  // A member the answer lacks is printed as null, so the output keeps the same three keys.
  for (std::string_view name : {"state", "error", "outputText"}) out[std::string(name)] = member_or_null(*answer, name);
  print_json(out);
  return {};
}

}  // namespace

ClientResult<> run_dictation_command(const ParsedCommandLine& command_line, std::span<const std::string> words,
                                     const AppCall& call) {
  const ClientError usage = usage_error("Use `dictation start|stop|cancel|history|copy-last`.");
  if (words.size() != 1) return std::unexpected(usage);
  const std::string& word = words[0];
  if (word == "start") return printed_dictation(command_line, call, "start_dictation");
  if (word == "stop") return printed_dictation(command_line, call, "stop_dictation");
  if (word == "cancel") return printed_dictation(command_line, call, "cancel_dictation");
  if (word == "history") {
    std::uint64_t limit = kDefaultDictationLimit;
    if (const std::string* given = command_line.option("limit")) {
      // Parsed before the request, so `--limit abc` sends nothing and ends as a usage error.
      // Without the option, 20 is sent.
      const auto parsed = parse_count_option(*given);
      if (!parsed) return std::unexpected(usage_error("--limit must be a number."));
      limit = *parsed;
    }
    json::Value args = json::Value::object();
    args["limit"] = limit;
    return call_and_print(call, command_line, "list_dictations", args);
  }
  if (word == "copy-last") return call_and_print(call, command_line, "copy_last_dictation", json::Value::object());
  return std::unexpected(usage);
}

}  // namespace vx::cli
