/*
 * Runs one page in a host process, collects the lines it prints, and stops the host once the page
 * has reported, its output ends or time runs out.
 */
#include "support/fixture_page.hpp"

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <filesystem>

#include "support/x11_display.hpp"

namespace vx::test {

FixturePageRun run_fixture_page(const XvfbDisplay& display, const AppFolders& folders, const std::string& url,
                                std::chrono::milliseconds limit,
                                const std::vector<std::pair<std::string, std::string>>& env) {
  namespace fs = std::filesystem;
  platform::ProcessCommand command =
      folders.command(display, (fs::path(VX_TOOLS_DIR) / "desktop_frontend_host").string(),
                      {"--assets", std::string(VX_FIXTURES_DIR) + "/desktop", "--url", url});
  command.set_env("HOME", (folders.root() / "home").string());
  command.set_env("XDG_CONFIG_HOME", (folders.root() / "config").string());
  // Applied last, so the caller's values replace the folders set above.
  for (const auto& [name, value] : env) command.set_env(name, value);
  command.stdin_mode = platform::Stdio::pipe;
  command.stdout_mode = platform::Stdio::pipe;
  FixturePageRun run;
  auto started = platform::start_process(command);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    return run;
  }
  platform::ChildProcess host = std::move(*started);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!run.results && std::chrono::steady_clock::now() < deadline) {
    // Each read gets only the time still left, so many lines together cannot exceed `limit`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto line = read_line_within(host.stdout_pipe(), left);
    if (!line) break;
    run.transcript += *line + "\n";
    // The prefix "report main " has 12 characters; the rest is JSON. Malformed JSON gives a
    // discarded value, which still sets `results` and ends the loop.
    if (line->starts_with("report main ")) run.results = nlohmann::json::parse(line->substr(12), nullptr, false);
  }
  host.stop();
  return run;
}

}  // namespace vx::test
