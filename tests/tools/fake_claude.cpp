// A stand-in for Claude Code's `claude` command: its "mcp get|add|remove" subcommands on one
// user-scope registration kept in "$HOME/.fake-claude/voxtane" (the command, then its arguments,
// one per line). Every call is appended to "calls" as a JSON array of its arguments. Scripted by
// files in that folder: "hang" makes it start a child and both wait forever (their process ids in
// "hang.pid" and "hang-child.pid"); "fail-add" makes an add fail with that file's text.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

fs::path state_folder() {
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/nonexistent") / ".fake-claude";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

[[noreturn]] void hang(const fs::path& folder) {
  const pid_t child = ::fork();
  if (child == 0) {
    for (;;) ::pause();
  }
  write_file(folder / "hang-child.pid", std::to_string(child));
  write_file(folder / "hang.pid", std::to_string(::getpid()));
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const fs::path folder = state_folder();
  std::error_code error;
  fs::create_directories(folder, error);
  {
    std::ofstream calls(folder / "calls", std::ios::app);
    calls << nlohmann::json(args).dump() << "\n";
  }
  if (fs::exists(folder / "hang")) hang(folder);

  const fs::path registration = folder / "voxtane";
  const bool registered = fs::exists(registration);
  if (args.size() == 3 && args[0] == "mcp" && args[1] == "get" && args[2] == "voxtane") {
    if (!registered) {
      std::cerr << "No MCP server found with name: voxtane\n";
      return 1;
    }
    std::istringstream lines(read_file(registration));
    std::string command;
    std::getline(lines, command);
    std::string arguments;
    for (std::string line; std::getline(lines, line);) arguments += (arguments.empty() ? "" : " ") + line;
    std::cout << "voxtane:\n  Scope: User config (available in all your projects)\n  Status: Connected\n"
              << "  Type: stdio\n  Command: " << command << "\n  Args: " << arguments << "\n";
    return 0;
  }
  if (args.size() >= 7 && args[0] == "mcp" && args[1] == "add" && args[2] == "--scope" && args[3] == "user" &&
      args[4] == "voxtane" && args[5] == "--") {
    if (fs::exists(folder / "fail-add")) {
      std::cerr << read_file(folder / "fail-add");
      return 1;
    }
    if (registered) {
      std::cerr << "MCP server voxtane already exists in user config\n";
      return 1;
    }
    std::string text;
    for (std::size_t i = 6; i < args.size(); ++i) text += args[i] + "\n";
    write_file(registration, text);
    std::cout << "Added stdio MCP server voxtane to user config\n";
    return 0;
  }
  if (args.size() == 5 && args[0] == "mcp" && args[1] == "remove" && args[2] == "--scope" && args[3] == "user" &&
      args[4] == "voxtane") {
    if (!registered) {
      std::cerr << "No user-scoped MCP server found with name: voxtane\n";
      return 1;
    }
    fs::remove(registration, error);
    std::cout << "Removed MCP server voxtane from user config\n";
    return 0;
  }
  std::cerr << "fake claude: unknown arguments\n";
  return 2;
}
