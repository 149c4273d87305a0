#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// The MCP stub that coding-agent tools start as `voxtane-cli mcp`: a JSON-RPC server on standard
// input and output that answers the handshake and points every tool call at this client's own
// commands. It never talks to the application and never starts it.
namespace vx::cli {

inline constexpr std::string_view kMcpProtocolRevision = "2025-06-18";
inline constexpr std::string_view kMcpToolName = "voxtane_use_cli";

// "Voxtane is controlled through its command-line tool, not MCP. Run `\"{client}\" guide` …".
std::string mcp_pointer_text();

// Answers one request line per input line until the input ends, cannot be read or is not UTF-8,
// or a reply cannot be written; writes nothing else anywhere.
void run_mcp_stub(std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace vx::cli
