// The setup status, the model list and locating files already on disk, in the real application on
// a private X server with no reachable sound server, driven through the real voxtane-cli.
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
#include "models/desktop_install_client.hpp"
#include "models/digest.hpp"
#include "setup/identity_bundle.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb_display.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::read_text_file;

using test_support::kRuntimeDir;
using test_support::kSmallDir;
using test_support::put_file;

// Everything on disk is prepared in the constructor, before start_app: settings with accepted
// terms, an empty models folder, and a complete model bundle outside that folder. The test can
// then watch the status change from missing to installed as it points the application at those
// files.
class DesktopSetup : public ::testing::Test {
 protected:
  DesktopSetup() {
    fs::create_directories(models_);
    // Stays empty and is handed to the application as VOXTANE_FFMPEG, so media import starts out
    // as missing and the test can supply a converter itself.
    fs::create_directories(tmp_ / "ffmpeg-folder");
    store::Settings settings;
    settings.termsAcceptedVersion = 1;
    settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    settings.audioCues = false;
    settings.livePreview = false;
    // The chosen model is the one in the bundle's kSmallDir folder. The speech item and modelsPath
    // in the status refer to it, before and after locating.
    settings.asrModel = "moonshine-small";
    fs::create_directories(folders_.data_dir());
    // GoogleTest's ASSERT macros cannot be used in a constructor, so a failed write is recorded
    // with EXPECT and the set-up goes on.
    EXPECT_TRUE(store::store_settings(store::StoreContext::create(fs::canonical(folders_.data_dir())), settings));
    lay_out_bundle();
  }
  // Polls without waiting and kills the group only if the application is still running, as after a
  // failed ASSERT.
  ~DesktopSetup() override {
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  void lay_out_bundle() { test_support::lay_out_identity_bundle(bundle_, identity_list_); }

  // The models folder, the FFmpeg folder and the identity list are all redirected to test folders.
  // The list has to describe the bundle written by lay_out_bundle, since locate_models checks the
  // files against it. The sound server address names a socket that the fixture never creates.
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    auto c = folders_.command(display_, program, std::move(arguments));
    c.set_env("VOXTANE_MODELS", models_.string());
    c.set_env("VOXTANE_FFMPEG", (tmp_ / "ffmpeg-folder").string());
    c.set_env("VOXTANE_TEST_IDENTITY_LIST", identity_list_.string());
    c.set_env("PULSE_SERVER", "unix:" + (folders_.runtime_dir() / "no-pulse").string());
    return c;
  }
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    using models::test_support::cli_result, models::test_support::cli_shell_arguments;
    return cli_result(command("/bin/sh", cli_shell_arguments(std::move(arguments))), 120s);
  }
  // For commands that must succeed: a non-zero exit code fails the test with the output shown.
  // Output that is not JSON comes back as a discarded value, because exceptions are off.
  json invoke(std::string_view name, const json& args = json::object()) const {
    auto [code, out] = cli({"invoke", std::string(name), args.dump()});
    EXPECT_EQ(code, 0) << out;
    return json::parse(out, nullptr, false);
  }
  // The counterpart of invoke for commands that must fail with exit code 1. It returns the raw
  // output so that the caller can look for the message in it.
  std::string refused(std::string_view name, const json& args) const {
    auto [code, out] = cli({"invoke", std::string(name), args.dump()});
    EXPECT_EQ(code, 1) << out;
    return out;
  }
  // Started without arguments, then pinged until it answers. app_ is set before the wait so that
  // the destructor can end a process that never becomes ready.
  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    app_ = std::move(*app);
    ASSERT_TRUE(test::wait_until([&] { return cli({"ping"}).first == 0; }, 60s));
  }
  // Joins state and detail into one string, for example "ready: Your shortcut is registered.", so
  // one comparison checks both. A missing key throws and fails the test.
  static std::string item(const json& status, std::string_view key) {
    const json& i = status.at(std::string(key));
    return i.at("state").get<std::string>() + ": " + i.at("detail").get<std::string>();
  }

  // models_ is built from folders_, and bundle_ and identity_list_ from tmp_, so those two must
  // stay declared ahead of the paths.
  test::AppFolders folders_;
  test::TempDir tmp_;
  fs::path models_ = folders_.root() / "models";
  fs::path bundle_ = tmp_ / "bundle";
  fs::path identity_list_ = tmp_ / "identity-list.json";
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

// One application serves the whole test. The missing states have to be read first, because
// locating the converter and the models changes the same status.
TEST_F(DesktopSetup, StatusModelListAndLocating) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());

  const json status = invoke("get_setup");
  ASSERT_TRUE(status.is_object());
  // Only the start is compared, because the sound backend supplies the rest of the message.
  EXPECT_TRUE(item(status, "microphone").starts_with("failed: A backend-specific error has occurred: ")) << status;
  EXPECT_EQ(item(status, "speech"), "missing: Locate an existing speech model folder.");
  EXPECT_EQ(item(status, "shortcut"), "ready: Your shortcut is registered.");
  EXPECT_EQ(item(status, "cleanup"), "missing: Optional. Voxtane Punctuation and your vocabulary remain available.");
  EXPECT_EQ(item(status, "mediaImport"),
            "missing: Optional. Install media support or locate FFmpeg to convert imported recordings.");
  // The path is reported even though nothing is installed there: it is the place inside the models
  // folder where the chosen model would be.
  EXPECT_EQ(status.at("modelsPath"), (models_ / kSmallDir).string());

  // The snapshot's model list, in group order: without their runtime the Moonshine models cannot
  // run here and are not offered.
  const json snapshot = invoke("get_snapshot");
  const json& list = snapshot.at("models");
  ASSERT_TRUE(list.is_array());
  ASSERT_GT(list.size(), 6u);
  // rfind with position 0 can match only at the very start, so this is a prefix test. Any result
  // other than 0, npos included, means that the id does not begin with "moonshine-".
  for (const json& row : list) EXPECT_NE(row.at("id").get<std::string>().rfind("moonshine-", 0), 0u) << row;
  // Objects are compared by content, so the key order in this text does not matter, but an extra
  // or missing field would fail. This entry must also be the last of the list.
  EXPECT_EQ(list.back(), json::parse(R"({"description": "Rules, your vocabulary and the Voxtane punctuation model; CPU",
      "id": "local-rules", "installable": false, "kind": "cleanup", "name": "Voxtane Punctuation with your vocabulary",
      "ready": true, "removable": false, "sizeBytes": 0, "state": "installed"})"));
  // The expected size is summed from the model table rather than written as a number, so it
  // follows the table when a file's size changes there.
  std::uint64_t parakeet_pinned = 0;
  for (const auto& f : engines::find_sherpa_cpu_model("parakeet-tdt-0.6b-v2")->files) parakeet_pinned += f.bytes;
  for (const json& row : list) {
    const std::string id = row.at("id");
    // The built-in rules need no files and are always installed; with an empty models folder every
    // other row must be not-installed.
    if (id != "local-rules") {
      EXPECT_EQ(row.at("state"), "not-installed") << id;
    }
    if (id == "parakeet-tdt-0.6b-v2") {
      EXPECT_EQ(row.at("sizeBytes"), parakeet_pinned);
    }
    if (id.ends_with("-metal")) {
      EXPECT_FALSE(row.at("installable").get<bool>()) << id;
    }
    // Only the fp32 and fp16 CUDA models carry this sentence. An id such as qwen3-asr-1.7b-q8-cuda
    // ends in neither suffix and is not checked.
    if (id.ends_with("-fp32-cuda") || id.ends_with("-fp16-cuda")) {
      EXPECT_TRUE(row.at("description").get<std::string>().ends_with(
          " First install adds the shared NVIDIA CUDA 13 runtime (~1.43 GiB, one-time)."))
          << id;
    }
  }

  // The converter: only the FFmpeg program itself, recorded by its canonical path.
  put_file(tmp_ / "tools" / "ffprobe", "#!/bin/sh\n");
  // Made executable so that the refusal rests on which program it is, not on missing permissions.
  fs::permissions(tmp_ / "tools" / "ffprobe", fs::perms::owner_all);
  EXPECT_NE(refused("locate_converter", {{"path", (tmp_ / "tools" / "ffprobe").string()}})
                .find("Choose the FFmpeg application file."),
            std::string::npos);
  // Here the name is right but the file does not exist, and the system's own error has to reach
  // the user.
  EXPECT_NE(refused("locate_converter", {{"path", (tmp_ / "gone" / "ffmpeg").string()}})
                .find("Cannot open the converter: No such file or directory (os error 2)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(folders_.data_dir() / "converter.json"));
  fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "fake_ffmpeg.sh", tmp_ / "tools" / "ffmpeg");
  fs::permissions(tmp_ / "tools" / "ffmpeg", fs::perms::owner_all);
  // The link gives ffmpeg a second path. Choosing it as linked/ffmpeg must record tools/ffmpeg,
  // the canonical path, so the record does not depend on the link.
  fs::create_directory_symlink(tmp_ / "tools", tmp_ / "linked");
  const json converted = invoke("locate_converter", {{"path", (tmp_ / "linked" / "ffmpeg").string()}});
  EXPECT_EQ(item(converted, "mediaImport"), "installed: The optional media converter is available.");
  EXPECT_EQ(read_text_file(folders_.data_dir() / "converter.json"),
            json(fs::canonical(tmp_ / "tools" / "ffmpeg").string()).dump());

  // A models folder: a byte appended is refused and changes nothing; the bundle as listed is recorded.
  put_file(models_ / "paths.json", R"({"llama_server_exe": "/opt/llama/llama-server"})");
  const std::string tokenizer = read_text_file(bundle_ / kSmallDir / "tokenizer.bin");
  // A single extra byte is enough to differ from the identity list, although every file is present
  // under its right name.
  put_file(bundle_ / kSmallDir / "tokenizer.bin", tokenizer + "!");
  EXPECT_NE(refused("locate_models", {{"path", bundle_.string()}})
                .find("The model file tokenizer.bin is incomplete or changed. Choose the original model bundle."),
            std::string::npos);
  EXPECT_EQ(read_text_file(models_ / "paths.json"), R"({"llama_server_exe": "/opt/llama/llama-server"})");
  // With the original bytes back, the same folder must be accepted, which shows that the extra
  // byte was the only reason for the refusal.
  put_file(bundle_ / kSmallDir / "tokenizer.bin", tokenizer);

  const json located = invoke("locate_models", {{"path", bundle_.string()}});
  EXPECT_EQ(item(located, "speech"), "installed: Speech files are present. A phrase test checks that they can run.");
  // Recorded paths are canonical, so the expected ones are built from the canonical bundle folder;
  // the temporary folder itself may be reached through a link.
  const fs::path root = fs::canonical(bundle_);
  EXPECT_EQ(located.at("modelsPath"), (root / kSmallDir).string());
  const json paths = json::parse(read_text_file(models_ / "paths.json"));
  // The whole object is compared: the old entry plus exactly three new ones, all pointing into the
  // bundle. The files are used where they lie.
  EXPECT_EQ(paths, (json{{"llama_server_exe", "/opt/llama/llama-server"},
                         {"moonshine_dll", (root / kRuntimeDir / "libmoonshine.so").string()},
                         {"moonshine_runtime_dir", (root / kRuntimeDir).string()},
                         {"moonshine_small_dir", (root / kSmallDir).string()}}));
  // Asked of the same process, so the located model has to show up without a restart.
  const json after = invoke("get_state");
  for (const json& row : after.at("models")) {
    if (row.at("id") == "moonshine-small") {
      EXPECT_EQ(row.at("state"), "installed");
      EXPECT_GT(row.at("sizeBytes").get<std::uint64_t>(), 0u);
    }
  }

  EXPECT_EQ(cli({"quit"}).first, 0);
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::setup

#endif
