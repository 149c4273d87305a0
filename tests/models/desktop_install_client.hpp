#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "models/install_site.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

// What the desktop install tests start: the application or the console client, on the test's own
// display and folders, reaching the HTTPS stand-in through the test seam.
namespace vx::models::test_support {

inline platform::ProcessCommand seam_command(const test::AppFolders& folders, const test::XvfbDisplay& display,
                                             const InstallSite& site, const std::filesystem::path& models,
                                             const std::string& program, std::vector<std::string> arguments) {
  auto c = folders.command(display, program, std::move(arguments));
  c.set_env("VOXTANE_MODELS", models.string());
  c.set_env("VOXTANE_TEST_CA_FILE", site.ca_file.string());
  c.set_env("VOXTANE_TEST_CONNECT_TO", site.server.connect_to());
  c.set_env("VOXTANE_TEST_PINS", (site.tmp / "test-pins.tsv").string());
  return c;
}

// Settings with the terms accepted and no cues or preview, stored in the folders' data folder; that
// folder's canonical path.
[[nodiscard]] inline Result<std::filesystem::path> store_accepted_settings(const test::AppFolders& folders) {
  store::Settings settings;
  settings.termsAcceptedVersion = 1;
  settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
  settings.audioCues = false;
  settings.livePreview = false;
  std::filesystem::create_directories(folders.data_dir());
  auto data = platform::canonical_path(folders.data_dir());
  if (!data) return fail(data.error().text());
  VX_RETURN_IF_ERROR(store::store_settings(store::StoreContext::create(*data), settings));
  return *data;
}

// The shell arguments that run the client with its error stream joined to its output.
inline std::vector<std::string> cli_shell_arguments(std::vector<std::string> arguments) {
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", VX_VOXTANE_CLI_BIN, "--no-launch"};
  shell.insert(shell.end(), std::make_move_iterator(arguments.begin()), std::make_move_iterator(arguments.end()));
  return shell;
}

// The client's exit code and everything it wrote, its error line included.
inline std::pair<int, std::string> cli_result(const platform::ProcessCommand& command, std::chrono::seconds limit) {
  auto run = platform::run_to_completion(command, limit);
  EXPECT_TRUE(run) << run.error();
  if (!run) return {-1, ""};
  return {run->status.code, run->output};
}

}  // namespace vx::models::test_support
