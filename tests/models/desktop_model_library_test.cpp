// The real application on a private X server with an empty models folder, asked through the real
// voxtane-cli for its model library and its acceleration report.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/granite_package.hpp"
#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/xvfb_display.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DesktopModelLibrary : public ::testing::Test {
 protected:
  DesktopModelLibrary() {
    fs::create_directories(models_);
    // An nvidia-smi that finds no device, whatever this machine has.
    fs::create_directories(tools_);
    // Copied under the name nvidia-smi because it is meant to be found by that name through PATH.
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "probe_nvidia_smi.sh", tools_ / "nvidia-smi");
    // Sets the mode to 0700, so the copy can be executed whatever the mode of its source.
    fs::permissions(tools_ / "nvidia-smi", fs::perms::owner_all);
    test::write_text_file(tools_ / "mode", "fail");
    test::write_text_file(tools_ / "reply", "");
  }
  ~DesktopModelLibrary() override {
    // A zero wait without a value means the application is still running, so its process group is
    // killed.
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    auto command = folders_.command(display_, program, std::move(arguments));
    command.set_env("VOXTANE_MODELS", models_.string());
    // getenv gives null when PATH is unset, and a string must not be built from null.
    const char* path = std::getenv("PATH");
    command.set_env("PATH", tools_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return command;
  }

  platform::CompletedProcess cli(std::vector<std::string> arguments) const {
    auto run = platform::run_to_completion(command(VX_VOXTANE_CLI_BIN, std::move(arguments)), 90s);
    EXPECT_TRUE(run) << run.error();
    // A run that fails is recorded above and gives a default result, so callers can go on to their
    // own checks.
    return run ? *run : platform::CompletedProcess{};
  }

  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    // Stored before the first ping, so the destructor can end the application if the loop below
    // fails.
    app_ = std::move(*app);
    const auto deadline = Clock::now() + 60s;
    while (Clock::now() < deadline) {
      if (cli({"--no-launch", "ping"}).status.code == 0) return;
      // Looked at after each failed ping, so an application that ends early fails the test at once
      // instead of after the full 60 seconds.
      ASSERT_FALSE(app_->wait_for(0ms)) << "the application ended while starting";
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "the application never answered ping";
  }

  test::AppFolders folders_;
  // This and the next folder are built from folders_, which must therefore be declared first.
  fs::path models_ = folders_.root() / "models";
  fs::path tools_ = folders_.root() / "tools";
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopModelLibrary, ModelsListAndAccelerationOnAnEmptyFolder) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());

  const auto listed = cli({"models", "list"});
  ASSERT_EQ(listed.status.code, 0) << listed.output;
  const auto library = nlohmann::json::parse(listed.output, nullptr, false);
  // Parsing with exceptions off turns unreadable output into a discarded value, which is not an
  // object; the test stops here and shows the text.
  ASSERT_TRUE(library.is_object()) << listed.output;
  for (const char* key : {"hardware", "models", "guidance"}) EXPECT_TRUE(library.contains(key)) << key;
  // Unknown graphics memory is null, not 0.
  EXPECT_TRUE(library["hardware"]["dedicatedVramBytes"].is_null());
  EXPECT_TRUE(library["hardware"]["availableVramBytes"].is_null());
  EXPECT_EQ(library["hardware"]["unifiedMemory"], false);

  const auto& models = library["models"];
  // Must be fatal: the code below indexes the list up to entry 19 and the catalogue by the same
  // positions.
  ASSERT_EQ(models.size(), kCatalogSize);
  const std::vector<std::string> keys = {
      "id", "name", "kind", "roles", "family", "languages", "older", "deprecated", "diskBytes", "ramMinBytes",
      "ramMaxBytes", "vramMinBytes", "vramMaxBytes", "memoryBasis", "guidance", "evidence", "backend",
      "compatibility", "state", "downloadedBytes", "totalBytes", "error", "installable", "removable", "usedBy",
      "revision", "quantization", "contextTokens", "supported", "stage"};
  for (std::size_t i = 0; i < models.size(); ++i) {
    const auto& m = models[i];
    EXPECT_EQ(m["id"], model_catalog()[i].id);
    // Equal size together with the presence of each key means exactly this set: an extra field
    // fails as surely as a missing one.
    EXPECT_EQ(m.size(), keys.size()) << m["id"];
    for (const std::string& key : keys) EXPECT_TRUE(m.contains(key)) << m["id"] << " lacks " << key;
    // These entries stay in the list but cannot be installed, and one common text takes the place
    // of their own guidance.
    if (is_cuda_catalog_model(m["id"].get<std::string>())) {
      EXPECT_EQ(m["deprecated"], true) << m["id"];
      EXPECT_EQ(m["installable"], false) << m["id"];
      EXPECT_EQ(m["guidance"], catalog_texts().cuda_paused) << m["id"];
    }
  }
  const auto& granite = models[10];
  // Confirms that position 10 is the entry meant before its other fields are judged.
  EXPECT_EQ(granite["id"], "granite-speech-4.1-2b-nar-q8");
  EXPECT_EQ(granite["state"], "unavailable");
  EXPECT_EQ(granite["supported"], false);
  EXPECT_EQ(granite["installable"], false);
  EXPECT_EQ(granite["compatibility"], std::string("Granite meetings need an NVIDIA graphics card and its CUDA driver. No usable NVIDIA device was detected."));
  for (const std::size_t metal : {8u, 9u}) {
    EXPECT_EQ(models[metal]["state"], "unavailable") << models[metal]["id"];
    EXPECT_EQ(models[metal]["supported"], false);
    EXPECT_EQ(models[metal]["installable"], false);
  }
  // The default settings: Parakeet TDT 0.6B v2 for dictation, the host rules for clean-up, Qwen3-4B for notes.
  const auto parakeet = std::find_if(models.begin(), models.end(),
                                     [](const nlohmann::json& m) { return m["id"] == "parakeet-tdt-0.6b-v2"; });
  // Fatal, because the end iterator must not be dereferenced on the next line.
  ASSERT_NE(parakeet, models.end());
  EXPECT_EQ((*parakeet)["usedBy"], nlohmann::json::array({"asr"}));
  // A model that nothing uses has an empty array, not null.
  EXPECT_EQ(models[0]["usedBy"], nlohmann::json::array());
  EXPECT_EQ(models[19]["usedBy"], nlohmann::json::array({"cleanup"}));
  EXPECT_EQ(models[16]["usedBy"], nlohmann::json::array({"notes"}));
  // Parakeet and the host rules, which count as nothing, with the working allowance.
  const auto speech = model_ram_estimate("parakeet-tdt-0.6b-v2").value();
  // 268,435,456 bytes are 256 MiB, added to both ends of the range: 1 GiB to 2 GiB would become
  // 1.25 GiB to 2.25 GiB. The escape between them is an en dash.
  const std::string estimate =
      format_bytes(speech.first + 268'435'456) + "\u2013" + format_bytes(speech.second + 268'435'456);
  EXPECT_NE(library["guidance"].get<std::string>().find("estimated to use " + estimate + " while active"),
            std::string::npos)
      << library["guidance"];

  const auto acceleration = cli({"invoke", "get_model_acceleration"});
  ASSERT_EQ(acceleration.status.code, 0) << acceleration.output;
  const auto report = nlohmann::json::parse(acceleration.output, nullptr, false);
  ASSERT_TRUE(report.is_object()) << acceleration.output;
  // A missing field gives empty text, which fails the checks below instead of throwing.
  const std::string detail = report.value("speechDetail", "");
  EXPECT_TRUE(detail.starts_with("No optional speech package is installed yet. No speech/text model is resident "
                                 "now. Speech CPU runs via "))
      << detail;
  EXPECT_NE(detail.find("Sherpa NVIDIA CUDA 13 runtime is not installed. Sherpa CUDA models disclose ~1.43 GiB "
                        "shared runtime on first install; llama.cpp speech uses the separate bundled CUDA runtime. AMD "
                        "has no CUDA path. Requested provider cuda"),
            std::string::npos)
      << detail;
  EXPECT_EQ(report["asrRuntime"]["providerRequested"], "cpu");
  // Null agrees with the sentence above that no model is resident.
  EXPECT_TRUE(report["asrRuntime"]["modelId"].is_null());
  EXPECT_TRUE(report["textRuntime"].is_null());
  // Stays false although no NVIDIA device is found and "cpu" is requested, so it does not simply
  // mirror either of them.
  EXPECT_EQ(report["cpuOnly"], false);
}

}  // namespace
}  // namespace vx::models

#endif
