#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "common/version.hpp"

// The CLI protocol that both programs speak over the per-user socket: one request line and one
// reply line per connection.
namespace vx::cli_server {

inline constexpr std::uint32_t kCliProtocolVersion = 1;
// The version text of this build, which the server's ping and the client's version line report.
using vx::kAppVersion;

inline constexpr std::string_view kSocketNamePrefix = "Voxtane-cli-";
// The request is read up to its first line feed and never beyond this.
inline constexpr std::size_t kMaxRequestBytes = 8'388'608;
// The client reads at most this much of a reply.
inline constexpr std::size_t kMaxReplyBytes = 33'554'432;
inline constexpr std::size_t kReadBufferBytes = 8'192;

inline constexpr std::string_view kCannotEncodeReply = "Cannot encode the reply.";

// The user part of the socket name: ASCII letters, digits, "-", "." and "_" of `user_name`,
// everything else dropped, at most 64 kept; "user" when nothing is kept.
std::string cli_user_part(std::optional<std::string_view> user_name);
// "Voxtane-cli-" and the user part of $USER.
std::string cli_socket_name();
// The socket name inside the user's private runtime folder (created when `create`).
[[nodiscard]] Result<std::filesystem::path> cli_socket_path(bool create);

// JSON values sit behind pointers here so that this header needs only the JSON declarations; an
// empty pointer stands for null.
struct CliRequest {
  std::uint32_t version = kCliProtocolVersion;
  std::string command;
  std::shared_ptr<const json::Value> args;
  bool detach = false;
};

// One request line; the error is the reader's description with its line and column.
std::expected<CliRequest, std::string> parse_cli_request(std::string_view line);
// The compact line with members version, command, args, detach, the args' object members sorted
// by name; ends with a line feed.
std::string write_cli_request(const CliRequest& request);

struct CliResponse {
  bool ok = false;
  std::shared_ptr<const json::Value> result;  // meaningful when ok
  std::optional<std::string> error;  // when not ok; may be missing in a reply read back
};

// The reply line for a command's outcome: {"ok":true,"result":…} or {"ok":false,"error":…}, compact,
// object members of the result sorted by name, ending with a line feed. A result that cannot be
// written gives the fixed line for "Cannot encode the reply.".
std::string encode_cli_response(const Result<json::Value>& outcome);

// A reply line read back: `ok` required, `result` and `error` may be absent or null, other members
// ignored, a member given twice refused.
std::expected<CliResponse, std::string> read_cli_response(std::string_view line);

// A copy of the value whose objects, at every depth, have their members in ascending byte order
// of their names: the order in which generic JSON values are written.
json::Value sorted_members(const json::Value& value);

}  // namespace vx::cli_server
