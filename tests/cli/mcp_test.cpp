// The MCP stub of the real voxtane-cli, fed lines on its standard input.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The code starts at -1 so that a client that could not be run fails the tests' check for exit
// code 0.
struct StubRun {
  int code = -1;
  std::string out;
  std::string err;
};

// Gives each test its own temporary folder for the client's input, error text, runtime folder and
// data folder, so that a run's traces on disk can be checked afterwards.
class CliMcpStub : public ::testing::Test {
 protected:
  CliMcpStub() {
    fs::create_directories(runtime_);
    // Only the owner gets access, which is what the XDG rules demand of a runtime directory.
    fs::permissions(runtime_, fs::perms::owner_all);
  }

  // The client as `voxtane-cli mcp` with `input` on standard input, in a runtime folder of its own
  // where no application runs.
  StubRun stub(const std::string& input) const {
    test::write_text_file(dir_ / "in", input);
    platform::ProcessCommand command;
    command.program = "/bin/sh";
    // The shell is there for the redirections. The client's path arrives as $0 and the two files
    // as $1 and $2, so their names need no quoting inside the script, and exec makes the exit code
    // the client's own. Standard error goes to a file, which keeps it out of the captured replies.
    command.arguments = {"-c", "exec \"$0\" mcp < \"$1\" 2> \"$2\"", VX_VOXTANE_CLI_BIN, (dir_ / "in").string(),
                         (dir_ / "err").string()};
    command.set_env("XDG_RUNTIME_DIR", runtime_.string());
    // This folder is named but not created, so finding it after a run means the client made it.
    command.set_env("VOXTANE_DATA_DIR", (dir_ / "data").string());
    auto run = platform::run_to_completion(command, 60s);
    EXPECT_TRUE(run) << run.error();
    if (!run) return {};
    return StubRun{run->status.code, run->output, test::read_text_file(dir_ / "err")};
  }

  // Must stay declared before runtime_, whose initializer reads it.
  test::TempDir dir_;
  fs::path runtime_ = dir_ / "run";
};

// The text names the client by its canonical path, so the expected string is built from the binary
// under test. fs::canonical throws if that binary does not exist.
std::string pointer_text() {
  return "Voxtane is controlled through its command-line tool, not MCP. Run `\"" +
         fs::canonical(VX_VOXTANE_CLI_BIN).string() +
         "\" guide` for the full reference; every GUI action is available, for example `meetings list`, "
         "`meetings transcribe <id>` and `invoke <command> <json>`.";
}

// One process gets all the lines in a single input, so this also checks that replies keep the
// order of their requests and that an ignored line does not stop the later ones.
TEST_F(CliMcpStub, AnswersEachRequestLineAndIgnoresTheRest) {
  const std::string pointer = pointer_text();
  json guide_text;
  {
    // The guide exactly as the client's own `guide` prints it.
    platform::ProcessCommand command;
    command.program = VX_VOXTANE_CLI_BIN;
    command.arguments = {"guide"};
    auto guide = platform::run_to_completion(command, 60s);
    ASSERT_TRUE(guide) << guide.error();
    guide_text = guide->output;
  }
  // The version is a literal here and compared byte for byte, so it has to change together with
  // the one the stub reports.
  const json server = {{"name", "voxtane"}, {"version", "0.28.8"}};
  const json tool = {{"description", pointer},
                     {"inputSchema", {{"properties", json::object()}, {"type", "object"}}},
                     {"name", "voxtane_use_cli"}};
  // JSON-RPC's code for "method not found"; the message carries the pointer text, so that even a
  // refused call tells how to go on.
  const json unknown = {{"code", -32601}, {"message", pointer}};
  // What decides on a reply is the presence of an id: the notification has none and gets nothing,
  // while an id of null is answered. A requested protocol version is echoed, and 2025-06-18 stands
  // in when none is given. A tool call returns the guide even for the unknown name "nope", and a
  // method that is not a string counts as unknown. A batch array is ignored, and a trailing
  // carriage return does no harm.
  const struct {
    std::string line;
    std::optional<json> reply;  // none: nothing is written
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       json{{"id", 1},
            {"jsonrpc", "2.0"},
            {"result",
             {{"capabilities", {{"tools", json::object()}}},
              {"instructions", pointer},
              {"protocolVersion", "2024-11-05"},
              {"serverInfo", server}}}}},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       json{{"id", 2},
            {"jsonrpc", "2.0"},
            {"result",
             {{"capabilities", {{"tools", json::object()}}},
              {"instructions", pointer},
              {"protocolVersion", "2025-06-18"},
              {"serverInfo", server}}}}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", json{{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", json::object()}}},
      {R"({"jsonrpc":"2.0","id":"abc","method":"tools/list"})",
       json{{"id", "abc"}, {"jsonrpc", "2.0"}, {"result", {{"tools", json::array({tool})}}}}},
      {R"({"jsonrpc":"2.0","id":{"z":1,"a":[2]},"method":"tools/call","params":{"name":"nope","arguments":{}}})",
       json{{"id", {{"a", json::array({2})}, {"z", 1}}},
            {"jsonrpc", "2.0"},
            {"result", {{"content", json::array({{{"text", guide_text}, {"type", "text"}}})}, {"isError", false}}}}},
      {R"({"jsonrpc":"2.0","id":7,"method":"sampling/createMessage"})",
       json{{"error", unknown}, {"id", 7}, {"jsonrpc", "2.0"}}},
      {R"({"jsonrpc":"2.0","id":8,"method":5})", json{{"error", unknown}, {"id", 8}, {"jsonrpc", "2.0"}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"plain text", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":9,"method":"ping"}])", std::nullopt},
      {R"({"jsonrpc":"2.0","id":10,"method":"prompts/list"})" "\r",
       json{{"id", 10}, {"jsonrpc", "2.0"}, {"result", {{"prompts", json::array()}}}}},
      {R"({"jsonrpc":"2.0","id":11,"method":"resources/list"})",
       json{{"id", 11}, {"jsonrpc", "2.0"}, {"result", {{"resources", json::array()}}}}},
  };
  std::string input;
  std::string expected;
  for (const auto& c : cases) {
    input += c.line + "\n";
    // dump() writes compact text with object keys sorted, so the comparison also fixes the member
    // order: the id {"z":1,"a":[2]} is expected back as {"a":[2],"z":1}.
    if (c.reply) expected += c.reply->dump() + "\n";
  }
  const StubRun run = stub(input);
  EXPECT_EQ(run.code, 0);
  EXPECT_EQ(run.err, "");
  // Line by line, so that a difference names its request.
  std::vector<std::string> got;
  std::vector<std::string> want;
  // Splits both texts by the same rule; the pairs hold pointers so that the lines land in got and
  // want themselves.
  for (auto [text, lines] : {std::pair<const std::string*, std::vector<std::string>*>{&run.out, &got}, {&expected, &want}}) {
    std::size_t start = 0;
    for (std::size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1) {
      lines->push_back(text->substr(start, end - start));
    }
    // After the loop, start is just past the last line feed. For "a\nb" it would be 2 against a
    // size of 3, which reveals the unfinished line.
    EXPECT_EQ(start, text->size()) << "a reply does not end with a line feed";
  }
  // Has to be fatal, because the loop below indexes want by the size of got.
  ASSERT_EQ(got.size(), want.size()) << run.out;
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], want[i]);
  // The stub never reached for the application, let alone started it.
  EXPECT_TRUE(fs::is_empty(runtime_));
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// In the last case the first ping is answered, the invalid UTF-8 line ends the run, and the second
// ping is never answered: one reply, still with exit code 0 and no error text.
TEST_F(CliMcpStub, EndsQuietlyAtTheEndOfInputOrOnInvalidText) {
  const struct {
    std::string input;
    std::size_t replies;
  } cases[] = {
      {"", 0},
      {R"({"id":1,"method":"ping"})", 1},  // the last line without a line feed
      {"{\"id\":1,\"method\":\"ping\"}\n\xFF\xFE\n{\"id\":2,\"method\":\"ping\"}\n", 1},
  };
  for (const auto& c : cases) {
    const StubRun run = stub(c.input);
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(run.err, "");
    // Each reply is one line, so counting line feeds counts replies. It also shows that the reply
    // to an unterminated last line gets its own line feed.
    EXPECT_EQ(static_cast<std::size_t>(std::count(run.out.begin(), run.out.end(), '\n')), c.replies) << run.out;
  }
  EXPECT_TRUE(fs::is_empty(runtime_));
}

}  // namespace
}  // namespace vx::cli
