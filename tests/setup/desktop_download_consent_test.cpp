// The licence terms of downloads as the console client sees them in the real application under
// Xvfb: what a download still needs, and acknowledgements stored in "settings.json".
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

namespace vx::setup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DesktopDownloadConsentTest : public ::testing::Test {
 protected:
  // The client's exit code and everything it wrote, its error line included.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" 2>&1", VX_VOXTANE_CLI_BIN};
    shell.insert(shell.end(), arguments.begin(), arguments.end());
    auto run = platform::run_to_completion(folders_.command(display_, "/bin/sh", shell), 90s);
    EXPECT_TRUE(run) << run.error();
    if (!run) return {-1, ""};
    return {run->status.code, run->output};
  }

  json requirements(const std::string& ids) const {
    auto [code, out] = cli({"--no-launch", "invoke", "get_download_requirements", R"({"ids":)" + ids + "}"});
    EXPECT_EQ(code, 0) << out;
    return json::parse(out, nullptr, false);
  }

  std::pair<int, std::string> acknowledge(const json& entries) const {
    return cli({"--no-launch", "invoke", "acknowledge_download_terms", json{{"acknowledgments", entries}}.dump()});
  }

  json stored_acknowledgments() const {
    const std::filesystem::path file = folders_.data_dir() / "settings.json";
    if (!std::filesystem::exists(file)) return json::object();
    return json::parse(test::read_text_file(file))["settings"]["componentAcknowledgments"];
  }

  test::AppFolders folders_;
  test::XvfbDisplay display_;
};

std::vector<std::string> ids_of(const json& groups) {
  std::vector<std::string> ids;
  for (const json& group : groups) ids.push_back(group["id"]);
  return ids;
}

TEST_F(DesktopDownloadConsentTest, RequirementsAndAcknowledgementsThroughTheConsole) {
  ASSERT_TRUE(display_.ok());
  auto app = platform::start_process(folders_.command(display_, VX_VOXTANE_BIN, {}));
  ASSERT_TRUE(app) << app.error().message;
  ASSERT_TRUE(test::wait_until([&] { return cli({"--no-launch", "ping"}).first == 0; }, 60s));

  const json ffmpeg = requirements(R"(["ffmpeg"])");
  ASSERT_EQ(ids_of(ffmpeg), std::vector<std::string>{"ffmpeg-linux"}) << ffmpeg.dump();
  std::vector<std::string> keys;
  for (const auto& [key, unused] : ffmpeg[0].items()) keys.push_back(key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"checkbox", "components", "id", "links", "models", "platform", "summary",
                                            "title", "version"}));
  const std::string version = ffmpeg[0]["version"];
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(version.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ffmpeg[0]["links"].size(), 3u);

  EXPECT_EQ(ids_of(requirements(R"(["nvidia-cuda13-provisioned"])")), std::vector<std::string>{"nvidia-llama-cuda13-linux"});
  EXPECT_EQ(ids_of(requirements(R"(["ffmpeg", "lfm2.5-1.2b", "granite-speech-4.1-2b-nar-q8"])")),
            (std::vector<std::string>{"lfm2.5-1.2b", "nvidia-granite-cuda12-linux", "ffmpeg-linux"}));
  EXPECT_EQ(requirements("[]"), json::array());
  const std::string lfm_version = requirements(R"(["lfm2.5-1.2b"])")[0]["version"];

  auto [empty_code, empty_out] = acknowledge(json::array());
  EXPECT_EQ(empty_code, 1);
  EXPECT_NE(empty_out.find("Choose the license terms to acknowledge."), std::string::npos) << empty_out;

  // The first entry is valid, the second stale: nothing is stored, not even the first.
  auto [stale_code, stale_out] = acknowledge(json::array({{{"id", "lfm2.5-1.2b"}, {"version", lfm_version}},
                                                          {{"id", "ffmpeg-linux"}, {"version", std::string(64, '0')}}}));
  EXPECT_EQ(stale_code, 1);
  EXPECT_NE(stale_out.find("These license terms have changed. Review them again before downloading."), std::string::npos)
      << stale_out;
  EXPECT_EQ(stored_acknowledgments(), json::object());
  EXPECT_EQ(requirements(R"(["lfm2.5-1.2b"])").size(), 1u);

  auto [code, out] = acknowledge(json::array({{{"id", "ffmpeg-linux"}, {"version", version}}}));
  ASSERT_EQ(code, 0) << out;
  const json snapshot = json::parse(out, nullptr, false);
  EXPECT_EQ(snapshot["settings"]["componentAcknowledgments"], json({{"ffmpeg-linux", version}})) << out;
  EXPECT_EQ(stored_acknowledgments(), json({{"ffmpeg-linux", version}}));
  EXPECT_EQ(requirements(R"(["ffmpeg"])"), json::array());
  EXPECT_EQ(ids_of(requirements(R"(["ffmpeg", "lfm2.5-1.2b"])")), std::vector<std::string>{"lfm2.5-1.2b"});

  EXPECT_EQ(cli({"--no-launch", "quit"}).first, 0);
  auto ended = app->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::setup
