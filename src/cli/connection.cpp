/*
 * Sends each request over its own connection to the application's local socket and reads one line
 * back, starting the application if it cannot be reached. call_app drives this: it tries once,
 * launches and waits for a ping if needed, then tries once more. The stage in CallFailure decides
 * between these paths. Connect means no connection was made, so repeating is harmless; Exchange
 * means one was made and the request may already have been carried out, so it is reported and not
 * sent again.
 */
#include "cli/connection.hpp"

#include <array>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli_server/protocol.hpp"
#include "common/unicode.hpp"
#include "platform/detached_process.hpp"
#include "platform/files.hpp"
#include "platform/local_socket.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"

namespace vx::cli {
namespace {

using Clock = std::chrono::steady_clock;

// For failures after the connection is made; the stage set here is what keeps call_app from
// launching the application and repeating the request.
std::unexpected<CallFailure> exchange_failure(std::string message) {
  return std::unexpected(CallFailure{CallFailure::Stage::Exchange, std::move(message)});
}

// Only a busy socket is retried; another error returns at once, so an application that is not
// running is noticed without delay. The time is checked after an attempt, so at least one is made.
// With 50 ms pauses and a 10 s limit that is at most about 200 attempts.
std::expected<platform::LocalStream, CallFailure> open_connection(const Endpoint& endpoint) {
  const auto started = Clock::now();
  for (;;) {
    auto stream = platform::connect_local(endpoint.socket_path);
    if (stream) return std::move(*stream);
    if (!platform::connection_busy(stream.error()) || Clock::now() - started >= kBusyRetryLimit) {
      return std::unexpected(CallFailure{CallFailure::Stage::Connect, platform::describe_os_error(stream.error())});
    }
    std::this_thread::sleep_for(kBusyRetryInterval);
  }
}

std::expected<json::Value, CallFailure> send_to_default(std::string_view command, const json::Value& args,
                                                        bool detach) {
  // A failed lookup carries the Connect stage, so call_app treats it like an application that
  // cannot be reached.
  auto endpoint = default_endpoint();
  if (!endpoint) return std::unexpected(endpoint.error());
  return send_cli_request(*endpoint, command, args, detach);
}

// True only for a complete, successful reply; no connection, a refusal and an unreadable answer
// all count as false.
bool ping_answers() { return send_to_default("ping", json::Value::object(), false).has_value(); }

// The application beside the client, by the names it may carry.
std::optional<std::filesystem::path> find_app_beside(const std::filesystem::path& folder) {
  // The order is the preference: the first name that is a regular file wins, and a folder with
  // that name is passed over.
  const std::array names = {platform::names::kAppExecutableTitleCase, platform::names::kAppExecutable};
  for (std::string_view name : names) {
    std::filesystem::path candidate = folder / (std::string(name) + std::string(platform::names::kExecutableSuffix));
    auto metadata = platform::file_metadata(candidate, true);
    if (metadata && metadata->kind == platform::FileKind::Regular) return candidate;
  }
  return std::nullopt;
}

// Starts the application hidden and waits until it answers a ping.
ClientResult<> start_app_and_wait() {
  // The application is looked for only in the client's own folder. Not finding it there is
  // reported as not running (exit code 3), while a launch that fails is a plain failure (exit code
  // 1).
  auto executable = platform::current_executable_path();
  if (!executable) return std::unexpected(failed(executable.error()));
  const std::filesystem::path folder = executable->parent_path();
  if (folder.empty()) return std::unexpected(failed("Cannot find the Voxtane folder."));
  const auto app = find_app_beside(folder);
  if (!app) {
    return std::unexpected(
        not_running(fmt::format("Voxtane is not running, and the app was not found beside {}.", executable->string())));
  }
  auto launched = platform::start_detached_process(*app, {"--startup"});
  if (!launched) return std::unexpected(failed(fmt::format("Cannot start {}: {}", app->string(), launched.error())));

  // Ends on a ping that succeeds, on the time limit, or when the launched process has ended and a
  // last ping fails. If the process state cannot be read, it counts as still running and the wait
  // goes on.
  const auto launched_at = Clock::now();
  for (;;) {
    // Checked before the pause and the ping, so the total can run somewhat past 90 seconds; a ping
    // may itself wait up to 10 seconds on a busy socket.
    if (Clock::now() - launched_at >= kStartWaitLimit) {
      return std::unexpected(not_running("Voxtane did not start within 90 seconds."));
    }
    std::this_thread::sleep_for(kStartPingInterval);
    // A ping the application refuses (it is still starting) counts as no answer.
    if (ping_answers()) return {};
    // A start that handed over to a copy already running ends at once; if that copy does not
    // answer either, waiting longer will not help.
    if (launched->has_ended().value_or(false)) {
      // The other copy may have become ready after the ping above, so it gets one more chance
      // before the wait is given up.
      if (ping_answers()) return {};
      return std::unexpected(not_running(
          "Voxtane is running but does not accept CLI commands. Update Voxtane, or quit and reopen it, then try "
          "again."));
    }
  }
}

}  // namespace

std::expected<Endpoint, CallFailure> default_endpoint() {
  auto path = cli_server::cli_socket_path(false);
  if (!path) return std::unexpected(CallFailure{CallFailure::Stage::Connect, path.error()});
  return Endpoint{*path, platform::current_user_id()};
}

// The order matters: connect, check who serves the socket, write, read, then validate the reply.
// Every failure after the connect has the Exchange stage, including an error the application
// itself reports.
std::expected<json::Value, CallFailure> send_cli_request(const Endpoint& endpoint, std::string_view command,
                                                         const json::Value& args, bool detach) {
  auto stream = open_connection(endpoint);
  if (!stream) return std::unexpected(stream.error());
  // The name could have been taken by somebody else's program; it must not see our request.
  if (stream->peer_uid() != endpoint.server_uid) {
    return exchange_failure(fmt::format("The CLI socket {} is served by another user, so nothing was sent.",
                                        endpoint.socket_path.string()));
  }
  cli_server::CliRequest request;
  request.command = std::string(command);
  // The request holds its arguments through a shared pointer to const, so they are copied here and
  // the caller's value stays its own.
  request.args = std::make_shared<const json::Value>(args);
  request.detach = detach;
  if (auto sent = stream->write_all(cli_server::write_cli_request(request)); !sent) {
    return exchange_failure("Cannot send the request to Voxtane: " + platform::describe_os_error(sent.error()));
  }
  auto line = stream->read_line(cli_server::kMaxReplyBytes, cli_server::kReadBufferBytes);
  if (!line) return exchange_failure("Voxtane closed the connection: " + platform::describe_os_error(line.error()));
  // Checked on the raw line, so trimming and parsing below work on well-formed text.
  if (!text::is_valid_utf8(*line)) {
    return exchange_failure("Voxtane closed the connection: stream did not contain valid UTF-8");
  }
  // A blank line gets its own message instead of a parse error that would say less.
  if (text::trim(*line).empty()) return exchange_failure("Voxtane closed the connection without replying.");
  auto response = cli_server::read_cli_response(*line);
  if (!response) return exchange_failure("Voxtane sent an unreadable reply: " + response.error());
  if (!response->ok) return exchange_failure(response_error_text(response->error));
  // A successful reply may carry no result; the caller then gets JSON null and not a failure.
  return response->result ? *response->result : json::Value();
}

std::string response_error_text(const std::optional<std::string>& error) {
  return error ? *error : std::string("Voxtane reported an unknown error.");
}

ClientResult<json::Value> call_app(const ParsedCommandLine& command_line, std::string_view command,
                                   const json::Value& args, bool detach) {
  auto first = send_to_default(command, args, detach);
  if (first) return std::move(*first);
  // Covers the application's own errors too, so a command it refuses ends with exit code 1 and
  // never triggers a launch.
  if (first.error().stage == CallFailure::Stage::Exchange) return std::unexpected(failed(first.error().message));
  if (command_line.no_launch) {
    return std::unexpected(not_running(fmt::format("Voxtane is not running ({}).", first.error().message)));
  }
  if (auto started = start_app_and_wait(); !started) return std::unexpected(started.error());
  // Reached only after a ping was answered. This attempt is the last: a second Connect failure is
  // reported, not followed by another launch.
  auto second = send_to_default(command, args, detach);
  if (second) return std::move(*second);
  if (second.error().stage == CallFailure::Stage::Exchange) return std::unexpected(failed(second.error().message));
  return std::unexpected(not_running(fmt::format("Voxtane started but is not answering: {}", second.error().message)));
}

ClientResult<> call_app_and_print(const ParsedCommandLine& command_line, std::string_view command,
                                  const json::Value& args) {
  return call_and_print(application_call(), command_line, command, args);
}

// Gives null for a null state, another non-object or a missing member alike, so a caller that
// needs an object must test for one, as run_settings does before editing.
json::Value settings_member(const json::Value& state) {
  if (state.is_null()) return json::Value();
  if (!state.is_object()) return json::Value();
  const auto it = state.find("settings");
  return it == state.end() ? json::Value() : *it;
}

// Returning null instead of failing lets lookups be nested: if `settings` is missing, asking the
// result for a key gives null again. The result is a copy, so changing it leaves the source as it
// was.
json::Value member_or_null(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return json::Value();
  const auto it = value.find(std::string(name));
  return it == value.end() ? json::Value() : *it;
}

AppCall application_call() {
  // The lambda captures nothing, so the returned function can be kept and called at any later
  // time.
  return [](const ParsedCommandLine& command_line, std::string_view command, const json::Value& args, bool detach) {
    return call_app(command_line, command, args, detach);
  };
}

ClientResult<> call_and_print(const AppCall& call, const ParsedCommandLine& command_line, std::string_view command,
                              const json::Value& args) {
  // The detach flag comes from the command line here, unlike in call_app, where the caller passes
  // it.
  auto result = call(command_line, command, args, command_line.detach);
  if (!result) return std::unexpected(result.error());
  print_json(*result);
  return {};
}

}  // namespace vx::cli
