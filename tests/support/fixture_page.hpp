#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

namespace vx::test {

// What a fixture page said: its results (the "report main" line), when it gave them in time, and
// every line the host wrote, for failure messages and per-command checks.
struct FixturePageRun {
  std::optional<nlohmann::json> results;
  std::string transcript;
};

// Loads `url` from the test fixtures in the desktop front-end host, with the test's own HOME and
// configuration folder and `env` on top, and reads its lines until the page reports or `limit` passes.
FixturePageRun run_fixture_page(const XvfbDisplay& display, const AppFolders& folders, const std::string& url,
                                std::chrono::milliseconds limit,
                                const std::vector<std::pair<std::string, std::string>>& env = {});

}  // namespace vx::test
