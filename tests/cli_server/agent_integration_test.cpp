/*
 * Checks how the client is registered with coding agents and put on the login PATH. The first
 * tests feed text to the config editors, which return a state and the new text, or no text when
 * nothing is to be written. Later ones work on real files, home folders and scripted shell
 * programs in temporary directories. apply_agent_integration joins these parts: its first row is
 * the PATH result, and it records the client and whether it was removed in a marker file.
 * ensure_agent_integration reads that marker to decide whether an install is due, so the tests for
 * it depend on what earlier steps left in the data folder.
 */
#include "cli_server/agent_integration.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cli_server/agent_tools.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::cli_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text_file;
using test::write_text_file;

// The space and the ampersand would show up in the expected texts if an edit split the path or
// gave either character a meaning.
constexpr std::string_view kClient = "/opt/Vox Tane & co/voxtane-cli";

std::string mode_name(IntegrationMode mode) {
  switch (mode) {
    case IntegrationMode::status: return "status";
    case IntegrationMode::install: return "install";
    case IntegrationMode::remove: return "remove";
  }
  // Reached only by a value outside the enumeration; the name serves failure messages.
  return "?";
}

// stat follows links, so for a link this is the mode of the file it leads to. The mask drops the
// file type and keeps the permission, setuid, setgid and sticky bits. If stat fails, the zeroed
// struct gives 0.
unsigned file_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// ---- Codex ----------------------------------------------------------------------------------

struct CodexCase {
  const char* name;
  IntegrationMode mode;
  std::string input;
  // Says what was found for status (present, absent, skipped) and what was done for install and
  // remove (added, updated, removed), or why nothing was: present, absent or skipped.
  std::string state;
  std::optional<std::string> output;  // none: nothing written
};

// The exact text an install appends for kClient, the comment line included. It ends in one
// newline, and so does the file after an append.
const std::string kCodexEntry =
    "[mcp_servers.voxtane]\n# Added by Voxtane: points agents to voxtane-cli\n"
    "command = \"/opt/Vox Tane & co/voxtane-cli\"\nargs = [\"mcp\"]\n";
// An entry for a client at another path, with an env line that a fresh entry lacks; that line
// shows whether an edit replaced the section or just its command.
const std::string kStale =
    "[mcp_servers.voxtane]\n# Added by Voxtane: points agents to voxtane-cli\ncommand = \"/old/voxtane-cli\"\n"
    "args = [\"mcp\"]\nenv = { A = \"1\" }\n";

TEST(AgentCodexConfig, EditsByModeAndContent) {
  const auto install = IntegrationMode::install;
  const auto status = IntegrationMode::status;
  const auto remove = IntegrationMode::remove;
  // An install on an older entry rewrites the command line alone, while a remove cuts from the
  // header to the next header, so a sub-table stays. Blank lines before the section go with it: a
  // = 1 and two blank lines become a = 1 directly followed by the rest. An entry counts as ours
  // when its command is a path ending in the client's name, so npx voxtane-cli-bridge is left
  // alone. Inline tables and dotted keys are skipped, because appending a section would define the
  // same server twice.
  const CodexCase cases[] = {
      {"empty file, install", install, "", "added", kCodexEntry},
      {"empty file, status", status, "", "absent", std::nullopt},
      {"empty file, remove", remove, "", "absent", std::nullopt},
      {"other sections and no final newline", install, "model = \"o3\"\n[other]\nx = 1", "added",
       "model = \"o3\"\n[other]\nx = 1\n\n" + kCodexEntry},
      {"trailing blank lines are dropped before the entry", install, "a = 1\n\n\n", "added", "a = 1\n\n" + kCodexEntry},
      {"own entry, install", install, kCodexEntry, "present", std::nullopt},
      {"own entry, status", status, kCodexEntry, "present", std::nullopt},
      {"own entry, remove", remove, "a = 1\n\n" + kCodexEntry, "removed", "a = 1\n"},
      {"stale entry, install replaces only the command", install, kStale, "updated",
       "[mcp_servers.voxtane]\n# Added by Voxtane: points agents to voxtane-cli\n"
       "command = \"/opt/Vox Tane & co/voxtane-cli\"\nargs = [\"mcp\"]\nenv = { A = \"1\" }\n"},
      {"stale entry, status", status, kStale, "skipped", std::nullopt},
      {"stale entry, remove takes the whole section", remove, kStale, "removed", "\n"},
      {"a sub-table after the section stays", remove,
       "a = 1\n\n\n[mcp_servers.voxtane]\ncommand = \"/old/voxtane-cli\"\n[mcp_servers.voxtane.env]\nK = \"v\"\n",
       "removed", "a = 1\n[mcp_servers.voxtane.env]\nK = \"v\"\n"},
      // A server of somebody else whose command merely contains the name.
      {"npx bridge, install", install, "[mcp_servers.voxtane]\ncommand = \"npx voxtane-cli-bridge\"\n", "skipped",
       std::nullopt},
      {"npx bridge, status", status, "[mcp_servers.voxtane]\ncommand = \"npx voxtane-cli-bridge\"\n", "skipped",
       std::nullopt},
      {"npx bridge, remove", remove, "[mcp_servers.voxtane]\ncommand = \"npx voxtane-cli-bridge\"\n", "skipped",
       std::nullopt},
      {"a header with a comment", install, "[mcp_servers.voxtane]  # mine\ncommand = \"/old/voxtane-cli\"\n", "updated",
       "[mcp_servers.voxtane]  # mine\ncommand = \"/opt/Vox Tane & co/voxtane-cli\"\n"},
      {"a quoted header", install, "[mcp_servers.\"voxtane\"]\ncommand = \"/old/voxtane-cli\"\n", "updated",
       "[mcp_servers.\"voxtane\"]\ncommand = \"/opt/Vox Tane & co/voxtane-cli\"\n"},
      {"a spaced, literal-quoted header", remove, "x = 1\n[ mcp_servers . 'voxtane' ]\ncommand = \"/old/voxtane-cli\"\n",
       "removed", "x = 1\n"},
      {"an inline table", install, "mcp_servers = { voxtane = { command = \"/old/voxtane-cli\" } }\n", "skipped",
       std::nullopt},
      {"a dotted key in the servers table", install, "[mcp_servers]\nvoxtane.command = \"/old/voxtane-cli\"\n",
       "skipped", std::nullopt},
      {"a dotted key at the top", remove, "mcp_servers.voxtane.command = \"/old/voxtane-cli\"\n", "skipped",
       std::nullopt},
      {"another server in the servers table is no obstacle", install, "[mcp_servers]\nother = { command = \"x\" }\n",
       "added", "[mcp_servers]\nother = { command = \"x\" }\n\n" + kCodexEntry},
      {"CRLF lines keep their carriage returns", install,
       "a = 1\r\n[mcp_servers.voxtane]\r\ncommand = \"/old/voxtane-cli\"\r\nargs = [\"mcp\"]\r\n", "updated",
       "a = 1\r\n[mcp_servers.voxtane]\r\ncommand = \"/opt/Vox Tane & co/voxtane-cli\"\nargs = [\"mcp\"]\r\n"},
  };
  for (const auto& c : cases) {
    const ConfigEdit edit = edit_codex_config(c.mode, c.input, kClient);
    EXPECT_EQ(edit.state, c.state) << c.name;
    // An absent text and an empty one are different results: without a text the file stays as it
    // is. Comparing the optionals keeps the two apart.
    EXPECT_EQ(edit.text, c.output) << c.name;
  }
}

TEST(AgentCodexConfig, QuotesThePathAsATomlBasicString) {
  // The quote and the backslash each gain a backslash; the spaces and the ampersand stay as they
  // are.
  EXPECT_EQ(toml_quoted("/a \"b\"\\c & d/voxtane-cli"), R"("/a \"b\"\\c & d/voxtane-cli")");
}

// ---- JSON tools -----------------------------------------------------------------------------

struct JsonCase {
  const char* name;
  // Decides where the entry goes and its form: opencode uses the member mcp with the command as an
  // array, the other tools in this table use mcpServers with command and args.
  JsonTool tool;
  IntegrationMode mode;
  std::string input;
  std::string state;
  std::optional<std::string> output;
  // Set when the file as a whole cannot be edited. An entry that belongs to somebody else is
  // skipped without a note.
  std::optional<std::string> note;
};

TEST(AgentJsonConfig, EditsByModeAndContent) {
  const auto install = IntegrationMode::install;
  const auto status = IntegrationMode::status;
  const auto remove = IntegrationMode::remove;
  // The keys are in alphabetical order, as the expected output is compared as text and not as
  // JSON.
  const std::string entry = R"({"args":["mcp"],"command":"/opt/Vox Tane & co/voxtane-cli"})";
  const std::string ours_file = "{\n  \"mcpServers\": {\n    \"voxtane\": " + entry + "\n  }\n}\n";
  // The command is a Windows path with .exe and still counts as a client of ours; the doubled
  // backslashes are JSON escapes inside a raw string.
  const std::string stale = R"({"mcpServers":{"voxtane":{"command":"C:\\Other\\voxtane-cli.exe","args":["mcp"],"env":{"A":"1"}}}})";
  // The name appears just in an argument here, and the program run is npx, so the entry is not
  // ours.
  const std::string bridge = R"({"mcpServers":{"voxtane":{"command":"npx","args":["voxtane-cli-bridge"]}}})";
  // The file name begins with the client's name but goes on after it, so the name has to match
  // whole.
  const std::string bridge_path = R"({"mcpServers":{"voxtane":{"command":"/usr/bin/voxtane-cli-bridge"}}})";
  // Members of the top level and of the servers object are laid out anew with two spaces, but the
  // text of each other value is kept, line breaks included. An older entry of ours is replaced
  // whole at its place, between x and y, and its env goes with it. When a remove empties the
  // servers object, that member goes too, which leaves {}. An entry equal as JSON counts as
  // present in whatever layout. Comments and trailing commas make the file not plain JSON, and it
  // is then left alone.
  const JsonCase cases[] = {
      {"missing file, install", JsonTool::windsurf, install, "{}", "added", ours_file, std::nullopt},
      {"missing file, status", JsonTool::cursor, status, "{}", "absent", std::nullopt, std::nullopt},
      {"missing file, remove", JsonTool::cursor, remove, "{}", "absent", std::nullopt, std::nullopt},
      {"others kept byte for byte, CRLF kept", JsonTool::gemini, install,
       "{\r\n  \"theme\":   \"dark\",\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"x\",\r\n  \"args\": []}\r\n  }\r\n}\r\n",
       "added",
       "{\r\n  \"theme\": \"dark\",\r\n  \"mcpServers\": {\r\n    \"other\": {\"command\": \"x\",\r\n  \"args\": []},\r\n    "
       "\"voxtane\": " + entry + "\r\n  }\r\n}\r\n",
       std::nullopt},
      {"equal entry in another layout", JsonTool::cursor, install,
       "{\"mcpServers\": {\"voxtane\": { \"command\": \"/opt/Vox Tane & co/voxtane-cli\",\n \"args\": [ \"mcp\" ] }}}",
       "present", std::nullopt, std::nullopt},
      {"equal entry, status", JsonTool::cursor, status, ours_file, "present", std::nullopt, std::nullopt},
      {"another client of ours is replaced in place", JsonTool::claude_desktop, install,
       R"({"a":1,"mcpServers":{"x":{},"voxtane":{"command":"C:\\Other\\voxtane-cli.exe","env":{}},"y":2}})", "updated",
       "{\n  \"a\": 1,\n  \"mcpServers\": {\n    \"x\": {},\n    \"voxtane\": " + entry + ",\n    \"y\": 2\n  }\n}\n",
       std::nullopt},
      {"another client of ours, status", JsonTool::claude_desktop, status, stale, "skipped", std::nullopt, std::nullopt},
      {"another client of ours, remove", JsonTool::claude_desktop, remove, stale, "removed", "{}\n", std::nullopt},
      {"remove keeps the other members", JsonTool::cursor, remove, "{\"a\": [1,\n 2],\"mcpServers\":{\"voxtane\":" + entry + "}}",
       "removed", "{\n  \"a\": [1,\n 2]\n}\n", std::nullopt},
      {"a bridge through npx, install", JsonTool::cursor, install, bridge, "skipped", std::nullopt, std::nullopt},
      {"a bridge through npx, remove", JsonTool::cursor, remove, bridge, "skipped", std::nullopt, std::nullopt},
      {"a program named like the client", JsonTool::cursor, install, bridge_path, "skipped", std::nullopt, std::nullopt},
      {"not an object value", JsonTool::cursor, install, R"({"mcpServers":{"voxtane":"voxtane-cli"}})", "skipped",
       std::nullopt, std::nullopt},
      {"comments", JsonTool::opencode, install, "{\n  // mine\n  \"mcp\": {}\n}\n", "skipped", std::nullopt,
       "F: not plain JSON, left alone"},
      {"a trailing comma", JsonTool::gemini, status, "{\"a\": 1,}", "skipped", std::nullopt,
       "F: not plain JSON, left alone"},
      {"servers as an array", JsonTool::gemini, install, R"({"mcpServers":[]})", "skipped", std::nullopt,
       "F: `mcpServers` is not an object"},
      {"opencode's own entry", JsonTool::opencode, install, "{}", "added",
       "{\n  \"mcp\": {\n    \"voxtane\": {\"command\":[\"/opt/Vox Tane & co/voxtane-cli\",\"mcp\"],\"enabled\":true,"
       "\"type\":\"local\"}\n  }\n}\n",
       std::nullopt},
      {"opencode's entry equal", JsonTool::opencode, status,
       R"({"mcp":{"voxtane":{"type":"local","enabled":true,"command":["/opt/Vox Tane & co/voxtane-cli","mcp"]}}})",
       "present", std::nullopt, std::nullopt},
      {"duplicate top-level members are kept", JsonTool::cursor, install, R"({"a":1,"a":2})", "added",
       "{\n  \"a\": 1,\n  \"a\": 2,\n  \"mcpServers\": {\n    \"voxtane\": " + entry + "\n  }\n}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the file's label, which opens the note, as in "F: not plain JSON, left
    // alone".
    const ConfigEdit edit = edit_json_config(c.tool, c.mode, c.input, kClient, "F");
    EXPECT_EQ(edit.state, c.state) << c.name;
    EXPECT_EQ(edit.text, c.output) << c.name;
    EXPECT_EQ(edit.note, c.note) << c.name;
    if (edit.text) {
      // Checks separately from the expected string that any text to be written parses as strict
      // JSON.
      EXPECT_TRUE(nlohmann::json::accept(*edit.text)) << c.name << ": " << *edit.text;
    }
  }
}

TEST(AgentJsonConfig, AClientPathThatIsNoUtf8FailsOnlyItsTarget) {
  // The byte FF cannot occur in UTF-8, so this path has no JSON form. The editor must report that
  // in its result and not throw, or the remaining targets would not be reached.
  const ConfigEdit edit = edit_json_config(JsonTool::cursor, IntegrationMode::install, "{}", "/opt/\xFF/voxtane-cli", "F");
  EXPECT_EQ(edit.state, "failed");
  EXPECT_EQ(edit.note, "path contains invalid UTF-8 characters");
  EXPECT_FALSE(edit.text);
}

// ---- texts ------------------------------------------------------------------------------------

TEST(AgentIntegrationTexts, PathWordsAndPathEntries) {
  struct WordCase {
    std::string_view text;
    bool found;
  };
  // The name has to stand as a whole path word. A slash, quote, space or line end may border it,
  // but a hyphen or a dot carries the word on, so my-voxtane-cli fails at the front and
  // voxtane-cli.sh at the back.
  const WordCase words[] = {
      {"voxtane-cli", true},
      {"  Command: /a b/voxtane-cli\n  Args: mcp", true},
      {"command = \"/x/voxtane-cli\"", true},
      {"'voxtane-cli' mcp", true},
      {"npx voxtane-cli-bridge", false},
      {"/x/my-voxtane-cli", false},
      {"/x/voxtane-cli.sh", false},
  };
  for (const auto& w : words) EXPECT_EQ(contains_path_word(w.text, "voxtane-cli"), w.found) << w.text;

  struct EntryCase {
    std::string_view entry;
    bool matches;
  };
  // Surrounding spaces and trailing slashes do not count, and ~, $HOME and ${HOME} stand for the
  // given home. They are expanded only as whole names, so $HOMEDIR and ~user do not match, and
  // letter case matters.
  const EntryCase entries[] = {
      {"/home/u/.local/bin", true},        {"/home/u/.local/bin/", true},    {" ~/.local/bin ", true},
      {"$HOME/.local/bin", true},          {"${HOME}/.local/bin//", true},   {"~", false},
      {"$HOMEDIR/.local/bin", false},      {"/home/u/.Local/bin", false},    {"/home/u/.local", false},
      {"~user/.local/bin", false},
  };
  for (const auto& e : entries) EXPECT_EQ(path_entry_matches("/home/u/.local/bin", e.entry, "/home/u"), e.matches) << e.entry;
  // A lone ~ is the home folder itself. It fails in the table above because the folder sought
  // there lies below home.
  EXPECT_TRUE(path_entry_matches("/home/u", "~", "/home/u"));

  // Just names and states go into the line; the note /a is left out.
  EXPECT_EQ(integration_summary({{"PATH", "added", "/a"}, {"Claude Code", "present", std::nullopt}}),
            "PATH=added Claude Code=present");
}

TEST(AgentIntegrationTexts, MarkerFormAndReading) {
  // The text ends without a newline, and both quotes and backslashes in the path are escaped.
  EXPECT_EQ(serialize_marker({"/a \"b\"\\c/voxtane-cli", true}),
            "{\n  \"cli\": \"/a \\\"b\\\"\\\\c/voxtane-cli\",\n  \"removed\": true\n}");
  struct MarkerCase {
    std::string_view text;
    std::optional<Marker> marker;
  };
  // Both members must be there with the right types, a string and a boolean. Extra members,
  // another order and surrounding blanks are accepted, while text after the object or invalid
  // UTF-8 makes it no marker at all.
  const MarkerCase cases[] = {
      {"{\n  \"cli\": \"/x/voxtane-cli\",\n  \"removed\": false\n}", Marker{"/x/voxtane-cli", false}},
      {" {\"removed\": true, \"cli\": \"/y\", \"other\": 1}\n", Marker{"/y", true}},
      {"{}", std::nullopt},
      {"{\"cli\": \"/y\"}", std::nullopt},
      {"{\"cli\": 1, \"removed\": true}", std::nullopt},
      {"{\"cli\": \"/y\", \"removed\": \"true\"}", std::nullopt},
      {"{\"cli\": \"/y\", \"removed\": true} x", std::nullopt},
      {"not json", std::nullopt},
      {"{\"cli\": \"\xFF\", \"removed\": true}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_marker(c.text), c.marker) << c.text;
}

TEST(AgentIntegrationTexts, DevelopmentClients) {
  test::TempDir temp;
  fs::create_directories(temp / "tree" / "bin");
  // An empty file is enough, as its presence marks the build tree.
  write_text_file(temp / "tree" / "CMakeCache.txt", "");
  struct DevCase {
    fs::path client;
    bool development;
  };
  // The folder target must be followed directly by debug or release, in any letter case; profiling
  // or the reverse order does not count. The fifth client is recognised by the CMakeCache.txt one
  // folder above its own. The last lies above that file, which therefore says nothing about it.
  const DevCase cases[] = {
      {"/src/app/target/debug/voxtane-cli", true},
      {"/src/app/TARGET/Release/voxtane-cli", true},
      {"/src/app/target/profiling/voxtane-cli", false},
      {"/src/app/debug/target/voxtane-cli", false},
      {temp / "tree" / "bin" / "voxtane-cli", true},
      {temp / "voxtane-cli", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_development_client(c.client), c.development) << c.client;
}

// ---- files ------------------------------------------------------------------------------------

TEST(AgentConfigFiles, ReplacesWholeKeepingModeAndLinks) {
  test::TempDir temp;
  const fs::path token = temp / "config.toml";
  write_text_file(token, "old");
  ::chmod(token.c_str(), 0600);
  // No mode is passed, so the 0600 set above has to come from the file being replaced. A default
  // mode here could open a file with tokens to other users.
  ASSERT_TRUE(write_config_file(token, "new"));
  EXPECT_EQ(read_text_file(token), "new");
  EXPECT_EQ(file_mode(token), 0600u);

  // A dotfile kept elsewhere and linked in stays linked; its own file changes.
  fs::create_directories(temp / "dotfiles");
  write_text_file(temp / "dotfiles" / "settings.json", "{}");
  ::chmod((temp / "dotfiles" / "settings.json").c_str(), 0640);
  fs::create_symlink(temp / "dotfiles" / "settings.json", temp / "settings.json");
  // Replacing the file at the link's own path would turn the link into a plain file. The link, the
  // target's text and the target's mode are therefore each checked.
  ASSERT_TRUE(write_config_file(temp / "settings.json", "{\"a\":1}\n"));
  EXPECT_TRUE(fs::is_symlink(temp / "settings.json"));
  EXPECT_EQ(read_text_file(temp / "dotfiles" / "settings.json"), "{\"a\":1}\n");
  EXPECT_EQ(file_mode(temp / "dotfiles" / "settings.json"), 0640u);

  // A new file gets the mode asked for.
  ASSERT_TRUE(write_config_file(temp / "fresh.json", "{}\n", 0644));
  EXPECT_EQ(file_mode(temp / "fresh.json"), 0644u);

  // A folder that is a file: the error names the path, and nothing is left behind.
  write_text_file(temp / "plain", "x");
  // plain is a file, so nothing can be created below it. The system's reason after the colon is
  // left out of the comparison.
  auto failed = write_config_file(temp / "plain" / "mcp.json", "{}");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot write " + (temp / "plain" / "mcp.json").string() + ": ")) << failed.error();
  std::vector<std::string> names;
  // A temporary file left by any of the writes above would show up as an extra name. The iteration
  // order is unspecified, hence the sort.
  for (const auto& entry : fs::directory_iterator(temp.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config.toml", "dotfiles", "fresh.json", "plain", "settings.json"}));
}

// ---- the login PATH -------------------------------------------------------------------------

class AgentPathTarget : public ::testing::Test {
 protected:
  // Makes a home without profile files or agent folders, and an executable script as the client.
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(temp_ / "app");
    write_text_file(client(), "#!/bin/sh\n");
    ::chmod(client().c_str(), 0755);
    environment_.home = home();
    // A folder that does not exist, so that an agent command installed on the machine running the
    // tests is neither found nor run.
    environment_.search_path = "/nonexistent";
  }
  fs::path home() const { return temp_ / "home"; }
  fs::path client() const { return temp_ / "app" / "voxtane-cli"; }
  fs::path link() const { return home() / ".local" / "bin" / "voxtane-cli"; }
  // Returns the first row, which is the one for PATH, and drops those of the agents. The data
  // folder is the same in each call, so the marker of one run is still there in the next.
  TargetOutcome run(IntegrationMode mode, const fs::path& client) const {
    auto rows = apply_agent_integration(mode, client, temp_ / "data", environment_);
    EXPECT_FALSE(rows.empty());
    return rows.empty() ? TargetOutcome{} : rows.front();
  }

  test::TempDir temp_;
  IntegrationEnvironment environment_;
};

TEST_F(AgentPathTarget, LinkAndLoginBlocksInstallAndRemove) {
  // The note of a PATH row is the client's own folder, not the folder that holds the link.
  const std::string folder = (temp_ / "app").string();
  // Lacks a final newline, which an append has to supply first or the block would join the export
  // line.
  write_text_file(home() / ".bash_profile", "export EDITOR=vi");
  // Names the link's folder already, so no block is needed here and the file must stay as it is
  // through install and remove.
  write_text_file(home() / ".zprofile", "path+=(\"$HOME/.local/bin\")\n");
  EXPECT_EQ(run(IntegrationMode::status, client()), (TargetOutcome{"PATH", "absent", folder}));
  EXPECT_FALSE(fs::exists(home() / ".profile"));

  EXPECT_EQ(run(IntegrationMode::install, client()), (TargetOutcome{"PATH", "added", folder}));
  EXPECT_EQ(fs::read_symlink(link()), client());
  // Colons around $PATH let the folder match as a whole entry wherever it stands: with
  // /usr/bin:$HOME/.local/bin nothing happens, otherwise the folder is put in front. $HOME stays
  // unexpanded in the file and is resolved at login.
  const std::string block =
      "# Added by Voxtane: voxtane-cli on the login PATH\n"
      "case \":$PATH:\" in *\":$HOME/.local/bin:\"*) ;; *) PATH=\"$HOME/.local/bin:$PATH\"; export PATH ;; esac\n";
  EXPECT_EQ(read_text_file(home() / ".profile"), block);
  // A login bash reads the first it finds of .bash_profile, .bash_login and .profile. With this
  // file there, a block in .profile alone would not be reached, so both get one.
  EXPECT_EQ(read_text_file(home() / ".bash_profile"), "export EDITOR=vi\n" + block);
  EXPECT_EQ(read_text_file(home() / ".zprofile"), "path+=(\"$HOME/.local/bin\")\n");
  // An install creates .profile where it is missing but not this one, since a new .bash_login
  // would keep bash from reading .profile.
  EXPECT_FALSE(fs::exists(home() / ".bash_login"));
  EXPECT_EQ(file_mode(home() / ".profile"), 0644u);

  // A repeated install finds the link and the blocks in place and reports so, without adding a
  // second block.
  EXPECT_EQ(run(IntegrationMode::install, client()), (TargetOutcome{"PATH", "present", folder}));
  EXPECT_EQ(run(IntegrationMode::status, client()), (TargetOutcome{"PATH", "present", folder}));

  EXPECT_EQ(run(IntegrationMode::remove, client()), (TargetOutcome{"PATH", "removed", folder}));
  // symlink_status looks at the link itself. A plain exists would follow it and also report a
  // dangling link as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  // The file that install created is emptied, not deleted.
  EXPECT_EQ(read_text_file(home() / ".profile"), "");
  // The newline added before the block stays behind, so the text is not quite the one the test
  // began with.
  EXPECT_EQ(read_text_file(home() / ".bash_profile"), "export EDITOR=vi\n");
  EXPECT_EQ(read_text_file(home() / ".zprofile"), "path+=(\"$HOME/.local/bin\")\n");
  EXPECT_EQ(run(IntegrationMode::remove, client()), (TargetOutcome{"PATH", "absent", folder}));
}

TEST_F(AgentPathTarget, OtherFilesAtTheLinksPlace) {
  const std::string folder = (temp_ / "app").string();
  // Another client's link is ours to move.
  fs::create_directories(link().parent_path());
  // The link dangles, but its target has the client's file name, and that is what makes it ours to
  // move.
  fs::create_symlink("/old/place/voxtane-cli", link());
  // A link to another client counts as absent: status and remove ask about this client, and remove
  // therefore leaves the link in place.
  EXPECT_EQ(run(IntegrationMode::status, client()), (TargetOutcome{"PATH", "absent", folder}));
  EXPECT_EQ(run(IntegrationMode::remove, client()), (TargetOutcome{"PATH", "absent", folder}));
  EXPECT_EQ(fs::read_symlink(link()), "/old/place/voxtane-cli");
  // An install points the link to this client and says updated, where a new link would give added.
  EXPECT_EQ(run(IntegrationMode::install, client()), (TargetOutcome{"PATH", "updated", folder}));
  EXPECT_EQ(fs::read_symlink(link()), client());

  // A file of somebody else is never touched.
  fs::remove(link());
  // The old link has to be removed before this, because writing through it would go to its target
  // and not create a plain file here.
  write_text_file(link(), "#!/bin/sh\necho mine\n");
  for (auto mode : {IntegrationMode::status, IntegrationMode::install, IntegrationMode::remove}) {
    EXPECT_EQ(run(mode, client()), (TargetOutcome{"PATH", "skipped", folder})) << mode_name(mode);
  }
  EXPECT_EQ(read_text_file(link()), "#!/bin/sh\necho mine\n");

  // A bare file name has no parent folder, so the row fails and its note holds the reason in place
  // of a folder.
  EXPECT_EQ(run(IntegrationMode::install, "voxtane-cli"), (TargetOutcome{"PATH", "failed", "The CLI has no folder."}));
}

TEST_F(AgentPathTarget, WithoutAProfileFolderOnlyThePathRowAndTheMarker) {
  environment_.home = temp_ / "no-such-home";
  auto rows = apply_agent_integration(IntegrationMode::install, client(), temp_ / "data", environment_);
  // Without a home there are no agent rows, just PATH. This is an assertion because rows[0] is
  // read next.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].state, "failed");
  // The marker records what was asked for, not whether it worked: the install above failed and is
  // still noted with this client.
  EXPECT_EQ(read_marker(temp_ / "data"), (Marker{client().string(), false}));
  rows = apply_agent_integration(IntegrationMode::remove, client(), temp_ / "data", environment_);
  // A remove keeps the client's path and sets the flag, which later stops the check at start-up
  // from installing again.
  EXPECT_EQ(read_marker(temp_ / "data"), (Marker{client().string(), true}));
  EXPECT_EQ(file_mode(temp_ / "data" / "agent-integration.json"), 0600u);
}

TEST_F(AgentPathTarget, StartUpCheckFollowsTheMarker) {
  const fs::path data = temp_ / "data";
  // No marker: an install, which writes one.
  auto rows = ensure_agent_integration(client(), data, environment_);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().state, "added");
  EXPECT_EQ(read_text_file(data / "agent-integration.json"),
            "{\n  \"cli\": \"" + client().string() + "\",\n  \"removed\": false\n}");
  // The same client, spelled with a trailing separator: nothing.
  write_text_file(data / "agent-integration.json", serialize_marker({client().string() + "/", false}));
  EXPECT_FALSE(ensure_agent_integration(client(), data, environment_));
  // Removed by the user: nothing, whatever the client.
  write_text_file(data / "agent-integration.json", serialize_marker({"/elsewhere/voxtane-cli", true}));
  // The path in the marker differs, which alone would call for an install; the removed flag comes
  // first.
  EXPECT_FALSE(ensure_agent_integration(client(), data, environment_));
  // Another client, or a marker that is no marker: an install again.
  for (std::string_view text : {std::string_view("{}"), std::string_view("garbage")}) {
    write_text_file(data / "agent-integration.json", text);
    rows = ensure_agent_integration(client(), data, environment_);
    ASSERT_TRUE(rows) << text;
    // The link and the profile blocks are still there from the first install, so the state is
    // present, while the marker is written anew.
    EXPECT_EQ(rows->front().state, "present");
    EXPECT_EQ(read_marker(data), (Marker{client().string(), false}));
  }
  // A client that is not there, or one in a build tree: nothing.
  remove_marker_file(data);
  EXPECT_FALSE(ensure_agent_integration(temp_ / "app" / "missing" / "voxtane-cli", data, environment_));
  // Puts the client's own folder inside a build tree.
  write_text_file(temp_ / "app" / "CMakeCache.txt", "");
  EXPECT_FALSE(ensure_agent_integration(client(), data, environment_));
  // A check that does nothing leaves no marker either, so a later start with a proper client still
  // installs.
  EXPECT_FALSE(fs::exists(data / "agent-integration.json"));
}

TEST_F(AgentPathTarget, ConcurrentInstallsLeaveValidFiles) {
  // Gives the runs three agent files to write besides the PATH files: one that exists already and
  // two to be created.
  for (const char* folder : {".cursor", ".gemini", ".codex"}) fs::create_directories(home() / folder);
  write_text_file(home() / ".cursor" / "mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}");
  // With a different path for each thread, both keep replacing the other's entry, so the files go
  // on being written and do not settle at present.
  const fs::path second_client = temp_ / "other" / "voxtane-cli";
  fs::create_directories(second_client.parent_path());
  fs::copy_file(client(), second_client);
  std::vector<std::jthread> runs;
  for (const fs::path& each : {client(), second_client}) {
    // The path is captured by value because the loop's list is gone before the threads end. What
    // is captured by reference lives longer than the threads, and both of them just read it.
    runs.emplace_back([&, each] {
      for (int i = 0; i < 20; ++i) (void)apply_agent_integration(IntegrationMode::install, each, temp_ / "data", environment_);
    });
  }
  // Destroying the jthreads joins them, so the files below are read after the last write.
  runs.clear();
  auto cursor = nlohmann::json::parse(read_text_file(home() / ".cursor" / "mcp.json"));
  EXPECT_EQ(cursor["mcpServers"]["other"]["command"], "x");
  // Either client may have written last, so the test asks for a string and not for a certain path.
  EXPECT_TRUE(cursor["mcpServers"]["voxtane"]["command"].is_string());
  EXPECT_TRUE(nlohmann::json::accept(read_text_file(home() / ".gemini" / "settings.json")));
  const std::string codex = read_text_file(home() / ".codex" / "config.toml");
  // First and last occurrence at the same place rule out a second section. Two runs that both read
  // the file before either wrote could otherwise append one each.
  EXPECT_EQ(codex.find("[mcp_servers.voxtane]"), codex.rfind("[mcp_servers.voxtane]")) << codex;
  EXPECT_TRUE(read_marker(temp_ / "data"));
  // Looks through the home, client and data folders for temporary files left over from a
  // replacement.
  for (const auto& entry : fs::recursive_directory_iterator(temp_.path())) {
    EXPECT_EQ(entry.path().string().find("voxtane-tmp"), std::string::npos) << entry.path();
  }
}

// ---- outside commands -----------------------------------------------------------------------

bool gone(int pid) { return !platform::process_is_alive(pid); }

// Gives 0 when the file is missing or holds no number, which the callers rule out before they ask
// about the process.
int read_pid(const fs::path& path) {
  std::ifstream in(path);
  int pid = 0;
  in >> pid;
  return pid;
}

TEST(AgentToolCommand, OutputExitAndStartFailure) {
  auto run = run_tool_command("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run) << run.error();
  // A program that ran and exited with 3 is still a result; an error is kept for one that could
  // not be started.
  EXPECT_FALSE(run->success);
  // The two streams are joined by a newline: "out\n", then "\n", then "err\n".
  EXPECT_EQ(run->output, "out\n\nerr\n");
  // The word sh becomes $0 and the rest $@. The space, ampersand and quotes arrive untouched, so
  // the arguments pass through no further shell parsing. Error output is empty, but the joining
  // newline is still there.
  run = run_tool_command("/bin/sh", {"-c", "printf '%s|' \"$@\"", "sh", "a b", "&c", "\"d\""});
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->success);
  EXPECT_EQ(run->output, "a b|&c|\"d\"|\n");

  auto missing = run_tool_command("/nonexistent/claude", {"mcp"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot run /nonexistent/claude: No such file or directory");
}

// A scripted `claude` that hangs with a child of its own: both end at the deadline.
TEST(AgentToolCommand, AHangingClaudeAndItsChildAreKilledAtTheDeadline) {
  test::TempDir temp;
  const fs::path bin = temp / "bin";
  fs::create_directories(bin);
  fs::create_directories(temp / "home");
  // The script starts a background sleep, writes that child's process ID and its own next to
  // itself, and waits. Killing the shell alone would leave the sleep running for ten minutes.
  write_text_file(bin / "claude",
                  "#!/bin/sh\nsleep 600 &\necho $! > \"$0.child\"\necho $$ > \"$0.pid\"\nwait\n");
  ::chmod((bin / "claude").c_str(), 0755);
  IntegrationEnvironment environment;
  environment.home = temp / "home";
  // A relative entry and an empty one come before the real folder, and the search has to pass over
  // both to reach it.
  environment.search_path = "relative/bin::" + bin.string();
  environment.command_limit = 1500ms;
  const auto started = std::chrono::steady_clock::now();
  auto row = claude_code_target(IntegrationMode::install, "/opt/voxtane-cli", temp / "home", environment);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (TargetOutcome{"Claude Code", "failed", (bin / "claude").string() + " did not finish in time."}));
  // The lower bound shows that the limit was waited out, and the upper one, far below the 600 s of
  // the sleep, that the call did not wait for the child.
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 10s);
  const int pid = read_pid(bin / "claude.pid");
  const int child = read_pid(bin / "claude.child");
  // Without real process IDs the checks that follow would say nothing about the script.
  ASSERT_GT(pid, 0);
  ASSERT_GT(child, 0);
  // No polling here: the direct child must be ended and reaped by the time the call returns.
  EXPECT_TRUE(gone(pid));
  // The child was killed with its group; it is reaped by init, which may take a moment.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!gone(child) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(gone(child));

  // A raised stop ends it the same way, long before the limit.
  environment.command_limit = 60s;
  // Declared before the thread that uses it, so the thread is joined before the stop source is
  // destroyed.
  std::stop_source stop;
  environment.stop = stop.get_token();
  // The request comes from a second thread because the call below blocks until the command ends.
  std::jthread raise([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  // Status runs the command as well, so it can hang and be stopped just like an install.
  row = claude_code_target(IntegrationMode::status, "/opt/voxtane-cli", temp / "home", environment);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->state, "failed");
}

TEST(AgentToolCommand, NoClaudeGivesNoRowUnlessItsFileSaysItIsInstalled) {
  test::TempDir temp;
  IntegrationEnvironment environment;
  environment.home = temp.path();
  // A `claude` in a relative PATH entry is never run.
  fs::create_directories(temp / "rel");
  write_text_file(temp / "rel" / "claude", "#!/bin/sh\nexit 0\n");
  ::chmod((temp / "rel" / "claude").c_str(), 0755);
  // Both entries are relative, so the search finds no command even though an executable file of
  // that name exists.
  environment.search_path = "rel:.";
  // Nothing hints at an installation, so there is no row at all and not a skipped one.
  EXPECT_FALSE(claude_code_target(IntegrationMode::install, "/opt/voxtane-cli", temp.path(), environment));
  // This file in the home folder is the sign that the agent is in use. The missing command is then
  // worth a row with a note.
  write_text_file(temp / ".claude.json", "{}");
  EXPECT_EQ(claude_code_target(IntegrationMode::status, "/opt/voxtane-cli", temp.path(), environment),
            (TargetOutcome{"Claude Code", "skipped", "The claude command was not found."}));
}

}  // namespace
}  // namespace vx::cli_server
