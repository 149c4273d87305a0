/*
 * Serves JSON-RPC one line at a time: run_mcp_stub reads a line, checks and parses it, has
 * result_for build the result, and writes one reply line before it reads the next. The pointer
 * text and the guide are built once before the loop and passed down, so no state is carried from
 * one request to another. A null from result_for is the signal for an error reply, so a method
 * that is handled has to return a non-null value, even if that is an empty object.
 */
#include "cli/mcp.hpp"

#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli_server/protocol.hpp"
#include "common/json.hpp"
#include "common/unicode.hpp"

namespace vx::cli {
namespace {

// getline allocates its buffer with malloc, so it has to go back through free; the default deleter
// would call delete on it.
struct FreeLine {
  void operator()(char* line) const { std::free(line); }
};

// The next line without its line feed (and a carriage return before it); none at the end of the
// input or when reading fails.
std::optional<std::string> read_line(std::FILE* in) {
  char* raw = nullptr;
  std::size_t capacity = 0;
  const ssize_t got = ::getline(&raw, &capacity, in);
  // Taken before the check below, because getline can leave an allocated buffer behind even when
  // it returns -1.
  std::unique_ptr<char, FreeLine> held(raw);
  if (got < 0) return std::nullopt;
  // The length comes from getline and not from a terminator, so a NUL byte inside the line is
  // kept.
  std::string line(raw, static_cast<std::size_t>(got));
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

json::Value empty_object() { return json::Value::object(); }

json::Value result_for(std::string_view method, const json::Value& request, const std::string& pointer,
                       const std::string& guide) {
  if (method == "ping") return empty_object();
  if (method == "initialize") {
    json::Value result = empty_object();
    const auto params = request.find("params");
    std::string revision(kMcpProtocolRevision);
    if (params != request.end() && params->is_object()) {
      const auto asked = params->find("protocolVersion");
      // The client's own revision is echoed when it sends a string; the constant stands when
      // params or the member is absent or of another type.
      if (asked != params->end() && asked->is_string()) revision = asked->get<std::string>();
    }
    result["protocolVersion"] = revision;
    result["capabilities"] = empty_object();
    result["capabilities"]["tools"] = empty_object();
    result["serverInfo"] = empty_object();
    result["serverInfo"]["name"] = "voxtane";
    result["serverInfo"]["version"] = std::string(cli_server::kAppVersion);
    result["instructions"] = pointer;
    return result;
  }
  if (method == "tools/list") {
    json::Value tool = empty_object();
    tool["name"] = std::string(kMcpToolName);
    tool["description"] = pointer;
    tool["inputSchema"] = empty_object();
    tool["inputSchema"]["type"] = "object";
    tool["inputSchema"]["properties"] = empty_object();
    json::Value result = empty_object();
    result["tools"] = json::Value::array({tool});
    return result;
  }
  // The tool name and arguments in the request are not looked at: each call gets the guide text.
  if (method == "tools/call") {
    json::Value content = empty_object();
    content["type"] = "text";
    content["text"] = guide;
    json::Value result = empty_object();
    result["content"] = json::Value::array({content});
    result["isError"] = false;
    return result;
  }
  if (method == "prompts/list" || method == "resources/list") {
    json::Value result = empty_object();
    result[method == "prompts/list" ? "prompts" : "resources"] = json::Value::array();
    return result;
  }
  return json::Value();
}

}  // namespace

std::string mcp_pointer_text() {
  return fmt::format(
      "Voxtane is controlled through its command-line tool, not MCP. Run `\"{}\" guide` for the full reference; "
      "every GUI action is available, for example `meetings list`, `meetings transcribe <id>` and "
      "`invoke <command> <json>`.",
      client_executable_path());
}

void run_mcp_stub(std::FILE* in, std::FILE* out) {
  // An agent that closes its end must end the stub quietly, not kill it with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string pointer = mcp_pointer_text();
  const std::string guide = agent_guide_text();
  while (auto line = read_line(in)) {
    if (!text::is_valid_utf8(*line)) return;
    auto request = json::parse_strict(*line);
    // Not JSON, not one object (a batch included) or a notification: nothing to answer.
    if (!request || !request->is_object() || !request->contains("id")) continue;
    const auto method_member = request->find("method");
    // A missing or non-string method becomes an empty name, which result_for does not know, so it
    // gets the error reply below.
    const std::string method =
        method_member != request->end() && method_member->is_string() ? method_member->get<std::string>() : "";
    json::Value reply = json::Value::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = (*request)["id"];
    json::Value result = result_for(method, *request, pointer, guide);
    if (result.is_null()) {
      json::Value error = json::Value::object();
      // The JSON-RPC code for "method not found"; the message still tells the agent where to go
      // instead.
      error["code"] = -32601;
      error["message"] = pointer;
      reply["error"] = std::move(error);
    } else {
      reply["result"] = std::move(result);
    }
    const std::string bytes = json::write_compact(cli_server::sorted_members(reply)) + "\n";
    // Flushed after each reply, since a client waiting for its answer would see nothing while the
    // bytes sit in the buffer.
    if (std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size() || std::fflush(out) != 0) return;
  }
}

}  // namespace vx::cli
