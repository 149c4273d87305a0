// The real voxtane-cli's `agents` commands in a temporary profile folder with every tool's folder,
// a scripted `claude` (tests/tools/fake_claude) on the PATH, and the client in a folder whose name
// holds a blank and an ampersand.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/process_output.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text_file;
using test::write_text_file;

// The build's own client. The fixture runs a copy of it, because a client started from the build
// tree does not register itself on `ensure`.
const fs::path kCli = VX_VOXTANE_CLI_BIN;
const fs::path kFakeClaude = fs::path(VX_TOOLS_DIR) / "fake_claude";

// The code stays at -1 when the client could not be run to its end, a value that none of the
// expected exit codes (0, 1 and 2) can match.
struct AgentsRun {
  int code = -1;
  std::string out;
  std::string err;
};

// The order is part of the contract: states() compares the printed rows with this list, and the
// tests pick rows by its positions, so rows[1] is Claude Code, rows[2] Codex, rows[4] Cursor and
// rows[7] opencode. A new target in the middle shifts those numbers.
const std::vector<std::string> kTargets = {"PATH",     "Claude Code", "Codex",          "Gemini CLI",
                                           "Cursor",   "Windsurf",    "Claude Desktop", "opencode"};

// GoogleTest builds a new fixture for each test, so a test starts with an empty profile. Within a
// test the successive client runs share nothing but the files below temp_, which is how a later
// `status` or `ensure` sees what an earlier command did.
class CliAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {".codex", ".gemini", ".cursor", ".codeium/windsurf", ".config/Claude",
                               ".config/opencode", ".fake-claude"}) {
      fs::create_directories(home() / folder);
    }
    write_text_file(home() / ".claude.json", "{}");
    fs::create_directories(temp_ / "tools");
    // The link carries the plain name `claude`, and command() puts its folder first on the PATH,
    // so a lookup by name meets the fake before any real installation.
    fs::create_symlink(kFakeClaude, temp_ / "tools" / "claude");
    fs::create_directories(client().parent_path());
    // copy_file without options throws when the target exists, which cannot happen in a fresh
    // temporary folder.
    fs::copy_file(kCli, client());
  }

  fs::path home() const { return temp_ / "home"; }
  fs::path data() const { return temp_ / "data"; }
  // The blank and the ampersand would split or break the path wherever it is passed on or written
  // down without proper quoting; the tests compare it in arguments, TOML and JSON.
  fs::path client() const { return temp_ / "Vox Tane & co" / "voxtane-cli"; }
  fs::path link() const { return home() / ".local" / "bin" / "voxtane-cli"; }

  // Points the variables that lead to configuration into the temporary folder. CODEX_HOME and
  // XDG_DATA_HOME are removed, since values inherited from the developer's session could lead the
  // client to folders outside the test profile.
  platform::ProcessCommand command(const fs::path& program, std::vector<std::string> arguments) const {
    platform::ProcessCommand c;
    c.program = program;
    c.arguments = std::move(arguments);
    c.set_env("HOME", home().string());
    c.set_env("XDG_CONFIG_HOME", (home() / ".config").string());
    c.set_env("VOXTANE_DATA_DIR", data().string());
    c.set_env("PATH", (temp_ / "tools").string() + ":/usr/bin:/bin");
    c.remove_env("CODEX_HOME");
    c.remove_env("XDG_DATA_HOME");
    return c;
  }

  // Puts `agents` before the words and runs the installed copy unless another program is named; an
  // empty path means the default.
  AgentsRun agents(std::vector<std::string> words, const fs::path& program = {}) const {
    words.insert(words.begin(), "agents");
    auto collected = platform::run_collecting_output(command(program.empty() ? client() : program, std::move(words)),
                                                     60s, 1 << 20);
    EXPECT_TRUE(collected && collected->status) << "voxtane-cli did not run to its end";
    // A default AgentsRun lets the test go on to its own checks, which then fail on code -1
    // instead of reading an empty result.
    if (!collected || !collected->status) return {};
    return {collected->status->code, collected->out, collected->err};
  }

  // The rows as target → state, checking their order.
  std::map<std::string, std::string> states(const AgentsRun& run) const {
    // With exceptions turned off, text that is not JSON becomes a discarded value, for which
    // is_array() is false. The failure then shows the client's output instead of ending in a parse
    // exception.
    auto rows = nlohmann::json::parse(run.out, nullptr, false);
    EXPECT_TRUE(rows.is_array()) << run.out;
    std::map<std::string, std::string> out;
    std::vector<std::string> order;
    if (!rows.is_array()) return out;
    for (const auto& row : rows) {
      out[row.value("target", "")] = row.value("state", "");
      order.push_back(row.value("target", ""));
    }
    // The map sorts by name and folds duplicates, so it cannot show order or a repeated row. The
    // separate list catches a row that is absent, doubled or out of place.
    EXPECT_EQ(order, kTargets) << run.out;
    return out;
  }

  // Builds the map to hold against states() when all targets are expected in one state.
  std::map<std::string, std::string> all(const std::string& state) const {
    std::map<std::string, std::string> out;
    for (const auto& target : kTargets) out[target] = state;
    return out;
  }

  // Every file under the profile folder but the stand-in's call log, with its bytes.
  std::map<std::string, std::string> files() const {
    // Keyed by full path, so two equal snapshots mean that no file or link was added, dropped,
    // retargeted or given other bytes. Folders are not recorded, so an extra empty one goes
    // unnoticed.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(home())) {
      if (entry.path().filename() == "calls") continue;
      // Links come first because is_regular_file() follows them: a link to the client would
      // otherwise be stored as the client's bytes, and a change of its target to an identical copy
      // would be missed.
      if (entry.is_symlink()) {
        out[entry.path().string()] = "-> " + fs::read_symlink(entry.path()).string();
      } else if (entry.is_regular_file()) {
        out[entry.path().string()] = read_text_file(entry.path());
      }
    }
    return out;
  }

  // `command -v voxtane-cli` in a login shell with nothing but HOME.
  std::string login_shell_finds() const {
    // Built by hand rather than through command(), whose PATH would hide the question. `env -i`
    // clears the environment, so the shell's search path comes from its defaults and the start-up
    // files that `-l` makes it read.
    platform::ProcessCommand c;
    c.program = "/usr/bin/env";
    c.arguments = {"-i", "HOME=" + home().string(), "sh", "-lc", "command -v voxtane-cli"};
    auto run = platform::run_to_completion(c, 30s);
    EXPECT_TRUE(run);
    // `command -v` prints nothing for an unknown name, so an empty string means not found;
    // otherwise the result is the path and a line feed.
    return run ? run->output : std::string();
  }

  // The log holds one JSON array of arguments per line, oldest first, so back() is the latest
  // call. A malformed line throws and fails the test.
  std::vector<nlohmann::json> claude_calls() const {
    std::vector<nlohmann::json> calls;
    std::istringstream lines(read_text_file(home() / ".fake-claude" / "calls"));
    for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
    return calls;
  }

  test::TempDir temp_;
};

// One long sequence on purpose: each step depends on the files the step before has left, from
// absent through added, present and removed, then installed again and uninstalled.
TEST_F(CliAgents, InstallStatusRemoveAndUninstallInOrder) {
  AgentsRun status = agents({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(states(status), all("absent"));
  // Asking for the status must leave no marker behind, because `ensure` treats an existing marker
  // as a reason to do nothing.
  EXPECT_FALSE(fs::exists(data() / "agent-integration.json"));
  EXPECT_EQ(login_shell_finds(), "");

  AgentsRun install = agents({"install"});
  EXPECT_EQ(install.code, 0) << install.err;
  EXPECT_EQ(states(install), all("added"));
  const auto rows = nlohmann::json::parse(install.out);
  // Whole objects are compared, so an extra member fails too. The PATH row names the client's
  // folder, while the Claude Code row below must have no `detail` at all.
  EXPECT_EQ(rows[0], nlohmann::json({{"detail", client().parent_path().string()}, {"state", "added"}, {"target", "PATH"}}));
  EXPECT_EQ(rows[1], nlohmann::json({{"state", "added"}, {"target", "Claude Code"}}));
  EXPECT_EQ(rows[2]["detail"], (home() / ".codex" / "config.toml").string());
  EXPECT_EQ(rows[7]["detail"], (home() / ".config" / "opencode" / "opencode.json").string());

  // The path reaches claude as one argument, and Codex as a TOML string.
  EXPECT_EQ(claude_calls().back(),
            nlohmann::json({"mcp", "add", "--scope", "user", "voxtane", "--", client().string(), "mcp"}));
  // The .codex folder began empty, so the whole file can be compared byte by byte, comment line
  // included.
  EXPECT_EQ(read_text_file(home() / ".codex" / "config.toml"),
            "[mcp_servers.voxtane]\n# Added by Voxtane: points agents to voxtane-cli\ncommand = \"" + client().string() +
                "\"\nargs = [\"mcp\"]\n");
  auto cursor = nlohmann::json::parse(read_text_file(home() / ".cursor" / "mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["voxtane"], nlohmann::json({{"args", {"mcp"}}, {"command", client().string()}}));
  // The marker records which client was installed and whether the user removed it; `remove` later
  // flips the flag and `uninstall` deletes the file.
  EXPECT_EQ(read_text_file(data() / "agent-integration.json"),
            "{\n  \"cli\": \"" + client().string() + "\",\n  \"removed\": false\n}");
  // The shell reports the link in .local/bin, not the client that it leads to.
  EXPECT_EQ(login_shell_finds(), link().string() + "\n");

  // A second install must report present and leave the bytes as they were, which keeps repeated
  // runs from piling up entries.
  const auto installed = files();
  AgentsRun again = agents({"install"});
  EXPECT_EQ(again.code, 0);
  EXPECT_EQ(states(again), all("present"));
  EXPECT_EQ(files(), installed);
  EXPECT_EQ(states(agents({"status"})), all("present"));

  AgentsRun remove = agents({"remove"});
  EXPECT_EQ(remove.code, 0) << remove.err;
  EXPECT_EQ(states(remove), all("removed"));
  // `remove` keeps the marker with the flag set to true. That is what holds `ensure` back below.
  EXPECT_EQ(read_text_file(data() / "agent-integration.json"),
            "{\n  \"cli\": \"" + client().string() + "\",\n  \"removed\": true\n}");
  EXPECT_EQ(login_shell_finds(), "");
  // Taking out the last server also drops the emptied mcpServers member, but the file itself stays
  // as an empty object.
  EXPECT_EQ(read_text_file(home() / ".cursor" / "mcp.json"), "{}\n");
  EXPECT_EQ(states(agents({"status"})), all("absent"));
  // The start-up check respects the removal.
  EXPECT_EQ(agents({"ensure"}).out, "[]\n");

  // An explicit install overrides the recorded removal, unlike `ensure`.
  EXPECT_EQ(states(agents({"install"})), all("added"));
  AgentsRun uninstall = agents({"uninstall"});
  EXPECT_EQ(uninstall.code, 0);
  EXPECT_EQ(states(uninstall), all("removed"));
  EXPECT_FALSE(fs::exists(data() / "agent-integration.json"));
  // Without a marker the check installs again, once.
  EXPECT_EQ(states(agents({"ensure"})), all("added"));
  EXPECT_EQ(agents({"ensure"}).out, "[]\n");
}

TEST_F(CliAgents, FailedAndForeignRows) {
  // An add that fails: its output cut after 300 characters, every row printed, then the error.
  write_text_file(home() / ".fake-claude" / "fail-add", "\n  " + std::string(299, 'x') + "yz  \n");
  AgentsRun install = agents({"install"});
  // One failed target is enough for exit code 1, although standard output still carries the
  // complete array.
  EXPECT_EQ(install.code, 1);
  EXPECT_EQ(install.err, "error: Some targets could not be updated; see `detail`.\n");
  auto rows = nlohmann::json::parse(install.out, nullptr, false);
  // Stops here on a wrong shape, because indexing a short or non-array value below would not give
  // a meaningful comparison.
  ASSERT_TRUE(rows.is_array() && rows.size() == 8) << install.out;
  // Worked through: the blanks and line feeds around the message are trimmed, leaving 299 x, y and
  // z, 301 characters. The cut at 300 keeps the y and drops the z.
  EXPECT_EQ(rows[1], nlohmann::json({{"detail", std::string(299, 'x') + "y"}, {"state", "failed"}, {"target", "Claude Code"}}));
  // Codex comes after the failed target, so this shows that the run goes on past a failure.
  EXPECT_EQ(rows[2]["state"], "added");

  // Servers of somebody else that merely mention the client's name are left alone.
  fs::remove(home() / ".fake-claude" / "fail-add");
  write_text_file(home() / ".fake-claude" / "voxtane", "npx\nvoxtane-cli-bridge\n");
  // Replaces the entry that the first install wrote. The command contains the text voxtane-cli, so
  // a plain substring test would wrongly claim it as our own.
  write_text_file(home() / ".codex" / "config.toml", "[mcp_servers.voxtane]\ncommand = \"npx voxtane-cli-bridge\"\n");
  const std::string cursor = R"({"mcpServers":{"voxtane":{"command":"npx","args":["voxtane-cli-bridge"]}}})";
  write_text_file(home() / ".cursor" / "mcp.json", cursor);
  install = agents({"install"});
  rows = nlohmann::json::parse(install.out, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 8) << install.out;
  EXPECT_EQ(rows[1], nlohmann::json({{"detail", "Another server is already named voxtane."}, {"state", "skipped"},
                                     {"target", "Claude Code"}}));
  EXPECT_EQ(rows[2]["state"], "skipped");
  EXPECT_EQ(rows[4]["state"], "skipped");
  // Removal reports the foreign server differently by target: absent for Claude Code, skipped for
  // Codex. In both cases the entry has to survive byte for byte, as the last three checks confirm.
  AgentsRun remove = agents({"remove"});
  rows = nlohmann::json::parse(remove.out, nullptr, false);
  EXPECT_EQ(rows[1]["state"], "absent");
  EXPECT_EQ(rows[2]["state"], "skipped");
  EXPECT_EQ(read_text_file(home() / ".fake-claude" / "voxtane"), "npx\nvoxtane-cli-bridge\n");
  EXPECT_EQ(read_text_file(home() / ".codex" / "config.toml"), "[mcp_servers.voxtane]\ncommand = \"npx voxtane-cli-bridge\"\n");
  EXPECT_EQ(read_text_file(home() / ".cursor" / "mcp.json"), cursor);
}

// Covers the two ways to misuse the command, an unknown word and a surplus word after a valid one;
// both give the same message and exit code 2.
TEST_F(CliAgents, UsageAndTheBuildTree) {
  for (std::vector<std::string> words : {std::vector<std::string>{"frobnicate"}, {"status", "extra"}}) {
    AgentsRun run = agents(words);
    EXPECT_EQ(run.code, 2) << words[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: Use `agents status|install|remove`.\nRun `voxtane-cli help` for usage.\n");
  }
  // A client inside the build tree never registers itself at start-up.
  AgentsRun ensure = agents({"ensure"}, kCli);
  // Declining to register is not an error, hence code 0 and an empty array. Neither link nor
  // marker may appear, since a marker would keep a later `ensure` of an installed client from
  // doing its work.
  EXPECT_EQ(ensure.code, 0);
  EXPECT_EQ(ensure.out, "[]\n");
  EXPECT_FALSE(fs::exists(link()));
  EXPECT_FALSE(fs::exists(data() / "agent-integration.json"));
}

}  // namespace
}  // namespace vx::cli
