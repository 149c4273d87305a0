/*
 * Turns CLI requests and replies into single JSON lines and back, and derives the socket path from
 * the user's name. Both readers take the same path: a strict parse, a record opened over a fixed
 * key list, then a typed conversion of one member after another, stopping at the first problem
 * with its text. Both writers pass free-form values through `sorted_members`, so equal content
 * gives the same line whatever order its members came in, and end with the line feed that closes a
 * message. Nothing here keeps state between calls.
 */
#include "cli_server/protocol.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "platform/local_socket.hpp"

namespace vx::cli_server {
namespace {

constexpr std::size_t kMaxUserPartLength = 64;

// Plain range tests keep the answer independent of the locale, and each byte of a multi-byte UTF-8
// character fails them whether `char` is signed or not.
bool is_name_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A problem found after the text parsed is placed at the object's last character, as the reader
// places its own errors.
std::string describe_at_end(std::string_view text, std::string message) {
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' || text[end - 1] == '\r')) {
    --end;
  }
  const std::string_view body = text.substr(0, end);
  const std::size_t line_start = body.rfind('\n') == std::string_view::npos ? 0 : body.rfind('\n') + 1;
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
  const std::size_t column = text::count_code_points(body.substr(line_start));
  return json::ParseError{std::move(message), line, column}.describe();
}

// The value written without replacing anything: text that is not valid UTF-8 cannot be encoded.
std::optional<std::string> dump_compact_strict(const json::Value& value) {
  // The strict handler throws on invalid UTF-8; turning that into an empty result lets
  // `encode_cli_response` still send a well-formed line.
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Dropped characters don't count towards the limit, and a slash is among them, so the socket name
// stays a single path component: `anna/m x` becomes `annamx`. A missing name and one with nothing
// to keep both end as `user`.
std::string cli_user_part(std::optional<std::string_view> user_name) {
  std::string kept;
  for (char c : user_name.value_or(std::string_view())) {
    if (kept.size() == kMaxUserPartLength) break;
    if (is_name_character(c)) kept.push_back(c);
  }
  return kept.empty() ? std::string("user") : kept;
}

std::string cli_socket_name() {
  const char* user = std::getenv("USER");
  std::optional<std::string_view> name;
  // A value that is not valid UTF-8 is set aside whole instead of being filtered, so it leads to
  // `user` as an unset variable does.
  if (user != nullptr && text::is_valid_utf8(user)) name = user;
  return std::string(kSocketNamePrefix) + cli_user_part(name);
}

Result<std::filesystem::path> cli_socket_path(bool create) {
  VX_ASSIGN_OR_RETURN(std::filesystem::path folder, platform::user_runtime_folder(create));
  return folder / cli_socket_name();
}

// Checks the shape only: any version that fits 32 bits passes, and `answer_request` compares it
// with the protocol's own so that a mismatch gets its own message.
std::expected<CliRequest, std::string> parse_cli_request(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::unexpected(parsed.error().describe());
  static constexpr std::array<std::string_view, 4> kKeys = {"version", "command", "args", "detach"};
  const auto at_end = [&](std::string message) { return std::unexpected(describe_at_end(line, std::move(message))); };
  auto reader = json::RecordReader::open(*parsed, "struct CliRequest", kKeys, false);
  if (!reader) return at_end(reader.error());

  CliRequest request;
  auto version = reader->require("version");
  if (!version) return at_end(version.error());
  auto version_number = json::to_u32(**version, "version");
  if (!version_number) return at_end(version_number.error());
  request.version = *version_number;

  auto command = reader->require("command");
  if (!command) return at_end(command.error());
  auto command_text = json::to_string(**command, "command");
  if (!command_text) return at_end(command_text.error());
  request.command = std::move(*command_text);

  // Copied because `parsed` ends with this call; a request without `args` keeps the empty pointer,
  // which the server dispatches as null.
  if (const json::Value* args = reader->find("args")) request.args = std::make_shared<const json::Value>(*args);
  if (const json::Value* detach = reader->find("detach")) {
    auto flag = json::to_bool(*detach, "detach");
    if (!flag) return at_end(flag.error());
    request.detach = *flag;
  }
  return request;
}

std::string write_cli_request(const CliRequest& request) {
  json::Value line = json::Value::object();
  line["version"] = request.version;
  line["command"] = request.command;
  line["args"] = request.args ? sorted_members(*request.args) : json::Value();
  line["detach"] = request.detach;
  // JSON escapes line feeds inside strings, so the one added here is the only one the server can
  // stop at.
  return json::write_compact(line) + "\n";
}

std::string encode_cli_response(const Result<json::Value>& outcome) {
  json::Value reply = json::Value::object();
  reply["ok"] = outcome.has_value();
  if (outcome) {
    reply["result"] = sorted_members(*outcome);
  } else {
    reply["error"] = outcome.error();
  }
  // The text may fail to encode even when the command succeeded; the client then reads `ok` as
  // false although the command's effects remain.
  if (auto line = dump_compact_strict(reply)) return *line + "\n";
  json::Value fallback = json::Value::object();
  fallback["ok"] = false;
  fallback["error"] = kCannotEncodeReply;
  return json::write_compact(fallback) + "\n";
}

std::expected<CliResponse, std::string> read_cli_response(std::string_view line) {
  auto parsed = json::parse_strict(line);
  if (!parsed) return std::unexpected(parsed.error().describe());
  static constexpr std::array<std::string_view, 3> kKeys = {"ok", "result", "error"};
  const auto at_end = [&](std::string message) { return std::unexpected(describe_at_end(line, std::move(message))); };
  auto reader = json::RecordReader::open(*parsed, "struct CliResponse", kKeys, false);
  if (!reader) return at_end(reader.error());

  CliResponse response;
  auto ok = reader->require("ok");
  if (!ok) return at_end(ok.error());
  auto flag = json::to_bool(**ok, "ok");
  if (!flag) return at_end(flag.error());
  response.ok = *flag;
  if (const json::Value* result = reader->find("result")) response.result = std::make_shared<const json::Value>(*result);
  // A refusal without an error text is accepted here, so a caller has to handle `ok` false with
  // `error` empty.
  if (const json::Value* error = reader->find("error")) {
    auto text = json::to_optional_string(*error, "error");
    if (!text) return at_end(text.error());
    response.error = std::move(*text);
  }
  return response;
}

// Recurses through arrays, whose element order stays, and objects; other values come back
// unchanged. `{"b":1,"a":{"d":2,"c":3}}` becomes `{"a":{"c":3,"d":2},"b":1}`, and upper case sorts
// before lower case.
json::Value sorted_members(const json::Value& value) {
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& element : value) out.push_back(sorted_members(element));
    return out;
  }
  if (!value.is_object()) return value;
  // These views borrow the key text held by `value`, which must stay unmodified until the copy is
  // built.
  std::vector<std::string_view> keys;
  keys.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  // std::string_view compares bytes as unsigned char, which is the byte order asked for.
  std::sort(keys.begin(), keys.end());
  json::Value out = json::Value::object();
  for (std::string_view key : keys) out[std::string(key)] = sorted_members(value.at(std::string(key)));
  return out;
}

}  // namespace vx::cli_server
