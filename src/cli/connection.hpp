#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/command_line.hpp"
#include "common/json.hpp"

// Talking to the running application: one request per connection over the per-user socket, and
// the hidden start of the application when nobody answers.
namespace vx::cli {

inline constexpr std::chrono::milliseconds kBusyRetryInterval{50};
inline constexpr std::chrono::milliseconds kBusyRetryLimit{10'000};
inline constexpr std::chrono::milliseconds kStartWaitLimit{90'000};
inline constexpr std::chrono::milliseconds kStartPingInterval{500};

struct CallFailure {
  enum class Stage { Connect, Exchange };
  Stage stage = Stage::Connect;
  std::string message;
};

// Where the application listens and whom it must run as.
struct Endpoint {
  std::filesystem::path socket_path;
  // A server of any other user is refused before anything is sent.
  std::uint32_t server_uid = 0;
};

// This user's socket, served by this user.
std::expected<Endpoint, CallFailure> default_endpoint();

// One connection: the request line out, the reply line back.
std::expected<json::Value, CallFailure> send_cli_request(const Endpoint& endpoint, std::string_view command,
                                                         const json::Value& args, bool detach);

// The reply's error text, or "Voxtane reported an unknown error." when it carries none.
std::string response_error_text(const std::optional<std::string>& error);

// send_cli_request, and when the application is not running (and --no-launch is not given) its
// hidden start from the client's own folder, the wait for a ping, and the request once more.
ClientResult<json::Value> call_app(const ParsedCommandLine& command_line, std::string_view command,
                                   const json::Value& args, bool detach);
// call_app with the --detach flag, then print_json of the result.
ClientResult<> call_app_and_print(const ParsedCommandLine& command_line, std::string_view command,
                                  const json::Value& args);

// The member `settings` of a state object (null read as an empty object), or null.
json::Value settings_member(const json::Value& state);
// The member, or null when the value is not an object or lacks it.
json::Value member_or_null(const json::Value& value, std::string_view name);

// One request to the application, as the commands make it: call_app, unless a test counts them.
using AppCall = std::function<ClientResult<json::Value>(const ParsedCommandLine& command_line,
                                                        std::string_view command, const json::Value& args,
                                                        bool detach)>;
AppCall application_call();
// `call` with the --detach flag, then print_json of the result.
ClientResult<> call_and_print(const AppCall& call, const ParsedCommandLine& command_line, std::string_view command,
                              const json::Value& args);

}  // namespace vx::cli
