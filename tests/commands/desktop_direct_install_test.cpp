// The direct installs in the real application on a private X server, driven through the real
// voxtane-cli: downloads come from a local HTTPS stand-in through the test seam, pinned by test
// pins for the files it serves; the CPU runtime is built from the real npm libraries.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/model_tables.hpp"
#include "models/estimates.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"
#include "models/install_site.hpp"
#include "models/desktop_install_client.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kTextModel = "qwen3-4b-instruct-2507";
constexpr std::string_view kParakeet = "parakeet-tdt-0.6b-v2";

class DesktopDirectInstall : public ::testing::Test {
 protected:
  DesktopDirectInstall() {
    fs::create_directories(models_);
    const std::string file(models::find_local_text_model(kTextModel)->file.name);
    site_.hub("local-text", kTextModel, file, "Test/text", kRevision, file, "notes-weights");
    site_.publish_real_cpu_runtime();
    // Each published file holds its own name, as in "fixture " followed by the file name. A
    // download saved under another file's name would then show up when the contents are compared.
    for (const engines::ModelFile& f : engines::find_sherpa_cpu_model(kParakeet)->files) {
      const std::string name(f.local_name);
      site_.hub("cpu-sherpa", kParakeet, name, "Test/parakeet", kRevision, name, "fixture " + name);
    }
    (void)site_.table();  // writes test-pins.tsv

    auto data = models::test_support::store_accepted_settings(folders_);
    EXPECT_TRUE(data) << data.error();
  }
  ~DesktopDirectInstall() override {
    // A wait of zero only asks whether the process has ended. The test normally quits the
    // application itself; after an early failure the whole process group is killed here, so
    // nothing is left running.
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  // The application and the client are both started through here with the same folders, display,
  // site and models folder, which is how the client reaches this application and not another one.
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return models::test_support::seam_command(folders_, display_, site_, models_, program, std::move(arguments));
  }
  // Returns the exit code with the output. The limit of two minutes has to cover a whole install,
  // because the command answers only when the install is over.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    using models::test_support::cli_result, models::test_support::cli_shell_arguments;
    return cli_result(command("/bin/sh", cli_shell_arguments(std::move(arguments))), 120s);
  }
  // The argument is sent as a JSON object with the single key id, for example
  // {"id":"local-rules"}.
  std::pair<int, std::string> invoke(std::string_view name, std::string_view id) const {
    return cli({"invoke", std::string(name), json{{"id", id}}.dump()});
  }
  // The status answer's keys, in order.
  std::vector<std::string> installed(std::string_view name, std::string_view id) const {
    auto [code, out] = invoke(name, id);
    EXPECT_EQ(code, 0) << out;
    std::vector<std::string> keys;
    const json status = json::parse(out, nullptr, false);
    // An answer that is not an object leaves the list empty, and the caller's comparison with the
    // expected keys then fails.
    if (status.is_object()) {
      for (const auto& [key, unused] : status.items()) keys.push_back(key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
  }
  // The text needs to be only a part of the output, so a longer message passes as well. The exit
  // code is checked separately and must be 1.
  bool refused_with(std::string_view name, std::string_view id, std::string_view text) const {
    auto [code, out] = invoke(name, id);
    EXPECT_EQ(code, 1) << out;
    return out.find(text) != std::string::npos;
  }
  // Counts over the whole life of the server, repeated requests included. An unchanged count
  // between two calls means that nothing matching was fetched in between.
  std::size_t requests_for(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& seen : site_.server.requests()) n += seen.path.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    // Stored in the fixture before the wait, so that the destructor can stop the application if it
    // never answers.
    app_ = std::move(*app);
    ASSERT_TRUE(test::wait_until([&] { return cli({"ping"}).first == 0; }, 60s));
  }

  test::AppFolders folders_;
  fs::path models_ = folders_.root() / "models";
  models::test_support::InstallSite site_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopDirectInstall, TextAndSpeechModelsThroughTheConsole) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());
  // Listed in alphabetical order, because installed sorts the keys before it returns them.
  const std::vector<std::string> six = {"cleanup", "mediaImport", "microphone", "modelsPath", "shortcut", "speech"};

  EXPECT_EQ(installed("consent_install_text_model", kTextModel), six);
  EXPECT_EQ(test::read_text_file(models::optional_model_dir(models_, kTextModel) /
                                 std::string(models::find_local_text_model(kTextModel)->file.name)),
            "notes-weights");
  // These three refusals use ids that the commands do not install, and each is recognised by its
  // own message.
  EXPECT_TRUE(refused_with("consent_install_text_model", "local-rules", "Choose a downloadable text model."));
  EXPECT_TRUE(refused_with("consent_install_asr_model", "moonshine-tiny-streaming", "Choose a downloadable speech model."));
  EXPECT_TRUE(refused_with("consent_install_asr_model", "whisper-small-fp32-cuda",
                           "Sherpa CUDA runtime downloads are paused"));

  // The speech model brings the shared runtime first.
  EXPECT_EQ(installed("consent_install_asr_model", kParakeet), six);
  const fs::path runtime = models::sherpa_runtime_dir(models_);
  EXPECT_TRUE(fs::is_regular_file(runtime / "silero_vad.onnx"));
  // The table's file count is the expected number of requests, one for each file. A second request
  // for the same file would make the total too high.
  const std::size_t model_files = engines::find_sherpa_cpu_model(kParakeet)->files.size();
  for (const engines::ModelFile& f : engines::find_sherpa_cpu_model(kParakeet)->files) {
    EXPECT_EQ(test::read_text_file(models::optional_model_dir(models_, kParakeet) / std::string(f.local_name)),
              "fixture " + std::string(f.local_name));
  }
  EXPECT_EQ(requests_for("Test/parakeet"), model_files);

  // Without the runtime the same command brings it back and fetches no model file again.
  fs::remove_all(runtime);
  EXPECT_EQ(installed("consent_install_asr_model", kParakeet), six);
  EXPECT_TRUE(fs::is_regular_file(runtime / "silero_vad.onnx"));
  EXPECT_EQ(requests_for("Test/parakeet"), model_files);

  // Ready: nothing at all.
  const std::size_t all = site_.server.requests().size();
  // Both parts are now in place. The comparison takes the full request list, so a new request for
  // a runtime file would be noticed too, not only one for the model.
  EXPECT_EQ(installed("consent_install_asr_model", kParakeet), six);
  EXPECT_EQ(site_.server.requests().size(), all);

  // The quit command's own exit code does not show that the application ended, so the process is
  // also waited for, and it has to end with code 0.
  EXPECT_EQ(cli({"quit"}).first, 0);
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::commands

#endif
