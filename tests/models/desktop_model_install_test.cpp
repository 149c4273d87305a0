// Installs from the model library in the real application on a private X server, driven through
// the real voxtane-cli: the application downloads from a local HTTPS stand-in through its test
// seam, pinned by test pins written for the files the stand-in serves.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/estimates.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/names.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/archive_builder.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"
#include "install_site.hpp"
#include "models/desktop_install_client.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Two end-to-end scenarios for model installs: one goes through refusals, progress, cancelling,
// terms and removal, the other installs a model that brings its own runtime archives. The fixture
// publishes made-up weights and writes the pin table; each test finishes its own publishing before
// start_app(). Every request is a separate client run whose JSON answer or error text is examined.
// An install goes on after the call that started it has answered, so the tests poll the library or
// the snapshot before they look at files on disk.
constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";

class DesktopModelInstall : public ::testing::Test {
 protected:
  DesktopModelInstall() {
    fs::create_directories(models_);
    // A llama-server where the text engine looks for one (reporting the recorded llama.cpp
    // revision), so installed text models count as ready.
    const fs::path server = resolve_bundle_path(models_, kLlamaServerExe);
    // copy_file creates no folders, so the server's parent folder has to exist first.
    fs::create_directories(server.parent_path());
    fs::copy_file(fs::path(VX_TOOLS_DIR) / "fake_llama_server", server);
    // Replaces the copied mode with 0700, which includes the execute bit whatever the source file
    // had.
    fs::permissions(server, fs::perms::owner_all);
    publish("qwen3-4b-instruct-2507", "notes-weights");
    publish("lfm2.5-1.2b", "cleanup-weights");
    slow_ = std::string(2'000'000, 's');
    publish("lumenquill-mini-q4_k_m", slow_);
    test::ScriptedReply slow;
    slow.body = slow_;
    // 2,000,000 bytes at 100,000 bytes per second take about 20 seconds, long enough to see
    // progress, try a second start and cancel.
    slow.bytes_per_second = 100'000;
    // This path repeats by hand what publish() passes to hub(): the Test/<id> repository, the
    // revision and the file name. The two must stay in step, or the slow reply sits at an address
    // that is not requested.
    site_.server.script(fmt::format("/Test/lumenquill-mini-q4_k_m/resolve/{}/{}", kRevision,
                                    find_local_text_model("lumenquill-mini-q4_k_m")->file.name),
                        slow);
    (void)site_.table();  // writes test-pins.tsv

    auto data = test_support::store_accepted_settings(folders_);
    // EXPECT rather than ASSERT, since a constructor cannot use the returning macros. A failure
    // here is recorded and the test body still runs.
    EXPECT_TRUE(data) << data.error();
  }
  ~DesktopModelInstall() override {
    // No value from a zero wait means the application is still running, as when a test stopped at
    // a failed assertion; the whole process group is then killed.
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  // The id must be one that find_local_text_model knows, since the file name comes from its entry.
  // The bytes given here are what the tests later expect in the installed file.
  void publish(std::string_view id, std::string_view bytes) {
    const std::string file(find_local_text_model(id)->file.name);
    site_.hub("local-text", id, file, fmt::format("Test/{}", id), kRevision, file, bytes);
  }

  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    return test_support::seam_command(folders_, display_, site_, models_, program, std::move(arguments));
  }

  // The client's exit code and everything it wrote, its error line included.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    // Limits a single client run to 90 seconds. The polling helpers start a new run at each
    // attempt.
    return test_support::cli_result(command("/bin/sh", test_support::cli_shell_arguments(std::move(arguments))),
                                   90s);
  }
  std::pair<int, std::string> invoke(std::string_view name, const json& args) const {
    return cli({"invoke", std::string(name), args.dump()});
  }
  // The refusal's text, or the answer when the call succeeded.
  std::string refusal(std::string_view name, const json& args) const {
    auto [code, out] = invoke(name, args);
    EXPECT_EQ(code, 1) << out;
    return out;
  }
  // Works on any answer shaped like the model library. A missing id is recorded as a failure and
  // gives null, whereas snapshot_model() gives null without a complaint.
  json model(const json& library, std::string_view id) const {
    for (const json& m : library["models"]) {
      if (m["id"] == id) return m;
    }
    ADD_FAILURE() << "no entry " << id;
    return json();
  }
  // The snapshot's entry for the id, as the pages and the console read it; null when it has none.
  json snapshot_model(std::string_view id) const {
    auto [code, out] = invoke("get_snapshot", json::object());
    const json snapshot = json::parse(out, nullptr, false);
    // Checked before indexing, because a const json cannot add a missing key and a failed or
    // unreadable answer has no "models" to look in.
    if (code != 0 || !snapshot.is_object()) return json();
    for (const json& m : snapshot["models"]) {
      if (m["id"] == id) return m;
    }
    return json();
  }
  bool wait_snapshot_ready(std::string_view id, bool ready) const {
    // The fallback is the opposite of the wanted value, so an entry without "ready" does not
    // count: waiting for true, it reads as false.
    return test::wait_until([&] { return snapshot_model(id).value("ready", !ready) == ready; }, 60s);
  }
  json library() const {
    auto [code, out] = invoke("get_model_library", json::object());
    EXPECT_EQ(code, 0) << out;
    return json::parse(out, nullptr, false);
  }
  // The answer to a start has the shape of the whole library, so callers can hand it straight to
  // model() and see the state at that moment.
  json started(std::string_view id) const {
    auto [code, out] = invoke("start_model_install", {{"id", id}});
    EXPECT_EQ(code, 0) << out;
    return json::parse(out, nullptr, false);
  }
  bool wait_state(std::string_view id, std::string_view state) const {
    // Each attempt fetches the library anew and compares one exact state. An install that ends in
    // a different state is not noticed early: the wait runs out its 60 seconds and gives false.
    return test::wait_until([&] { return model(library(), id)["state"] == state; }, 60s);
  }
  std::vector<std::string> staging_left() const {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing "optional" folder sets ec and gives an empty list, which counts as nothing left
    // over.
    for (fs::directory_iterator it(models_ / "optional", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.starts_with(".install-")) names.push_back(name);
    }
    return names;
  }

  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  void start_app() {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, {}));
    ASSERT_TRUE(app) << app.error().message;
    // Stored before the wait for ping, so the destructor can end an application that never
    // answers.
    app_ = std::move(*app);
    ASSERT_TRUE(test::wait_until([&] { return cli({"ping"}).first == 0; }, 60s));
  }

  test::AppFolders folders_;
  // Built from folders_, so it has to be declared after it: members are initialised in declaration
  // order. In reverse, app_ is destroyed first, ahead of the display and the folders.
  fs::path models_ = folders_.root() / "models";
  test_support::InstallSite site_;
  std::string slow_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

TEST_F(DesktopModelInstall, StartCancelAcknowledgeAndRemoveThroughTheConsole) {
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());

  EXPECT_NE(refusal("start_model_install", {{"id", "local-rules"}}).find("Unknown or not installable model: local-rules"),
            std::string::npos);

  // A planned text model: downloading in the start's answer, then in its folder with no staging left.
  const std::string notes = "qwen3-4b-instruct-2507";
  // The fallback true makes a missing "ready" fail this check instead of passing for false.
  EXPECT_EQ(snapshot_model(notes).value("ready", true), false);
  EXPECT_EQ(model(started(notes), notes)["state"], "downloading");
  ASSERT_TRUE(wait_state(notes, "installed"));
  // The snapshot's model list follows the install.
  EXPECT_TRUE(wait_snapshot_ready(notes, true)) << snapshot_model(notes).dump();
  EXPECT_EQ(snapshot_model(notes)["name"], "Qwen3-4B-Instruct-2507");
  EXPECT_EQ(test::read_text_file(optional_model_dir(models_, notes) / find_local_text_model(notes)->file.name),
            "notes-weights");
  EXPECT_TRUE(staging_left().empty());
  EXPECT_NE(refusal("start_model_install", {{"id", notes}}).find("This model is already installed."), std::string::npos);

  // A slow download shows progress, holds off every other start, and ends cancelled.
  const std::string slow = "lumenquill-mini-q4_k_m";
  EXPECT_EQ(model(started(slow), slow)["state"], "downloading");
  // Waits for the first bytes, so that the refusal and the cancel below meet a transfer that is
  // really under way.
  ASSERT_TRUE(test::wait_until([&] { return model(library(), slow)["downloadedBytes"].get<std::uint64_t>() > 0; }, 60s));
  EXPECT_EQ(model(library(), slow)["totalBytes"], slow_.size());
  // Has to happen within the roughly 20 seconds of the slow transfer. The id is an unrelated
  // model, which shows that the limit is one install in all and not one per model.
  EXPECT_NE(refusal("start_model_install", {{"id", "whisper-base"}}).find("A model is already being installed."),
            std::string::npos);
  auto [cancel_code, cancel_out] = invoke("cancel_model_install", {{"id", slow}});
  EXPECT_EQ(cancel_code, 0) << cancel_out;
  // The cancel call answers for the request; the final state is polled for separately.
  ASSERT_TRUE(wait_state(slow, "cancelled"));
  // A cancelled install is not reported as an error, and it leaves neither staging nor a model
  // folder behind.
  EXPECT_TRUE(model(library(), slow)["error"].is_null());
  EXPECT_TRUE(staging_left().empty());
  EXPECT_FALSE(fs::exists(optional_model_dir(models_, slow)));

  // The LFM terms must be acknowledged first.
  const std::string lfm = "lfm2.5-1.2b";
  EXPECT_NE(refusal("start_model_install", {{"id", lfm}}).find("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review "),
            std::string::npos);
  // A refused start must not leave even an empty model folder.
  EXPECT_FALSE(fs::exists(optional_model_dir(models_, lfm)));
  auto [req_code, req_out] = invoke("get_download_requirements", {{"ids", json::array({lfm})}});
  ASSERT_EQ(req_code, 0) << req_out;
  const json groups = json::parse(req_out);
  ASSERT_EQ(groups.size(), 1u) << req_out;
  auto [ack_code, ack_out] = invoke(
      "acknowledge_download_terms",
      {{"acknowledgments", json::array({{{"id", groups[0]["id"]}, {"version", groups[0]["version"]}}})}});
  ASSERT_EQ(ack_code, 0) << ack_out;
  // The same call that was refused above; started() now expects exit code 0.
  started(lfm);
  ASSERT_TRUE(wait_state(lfm, "installed"));
  EXPECT_TRUE(wait_snapshot_ready(lfm, true)) << snapshot_model(lfm).dump();

  // Removal: confirmed only, never the Notes choice, and an unused model goes.
  EXPECT_NE(refusal("remove_model", {{"id", lfm}, {"confirmed", false}})
                .find("Confirm removal in Setup before deleting model files. Nothing was deleted."),
            std::string::npos);
  // Confirmation alone is not enough. The stored settings never set a notes model, so the default
  // choice, this one, is in force and protects it.
  EXPECT_NE(refusal("remove_model", {{"id", notes}, {"confirmed", true}}).find("This model is still selected for notes."),
            std::string::npos);
  auto [remove_code, remove_out] = invoke("remove_model", {{"id", lfm}, {"confirmed", true}});
  ASSERT_EQ(remove_code, 0) << remove_out;
  // The answer to a removal is again a whole library, already showing the new state.
  EXPECT_EQ(model(json::parse(remove_out), lfm)["state"], "not-installed");
  EXPECT_FALSE(fs::exists(optional_model_dir(models_, lfm)));
  EXPECT_TRUE(fs::exists(optional_model_dir(models_, notes)));
  // And the removal, at once.
  EXPECT_EQ(snapshot_model(lfm).value("ready", true), false) << snapshot_model(lfm).dump();
  // Read without polling, unlike after an install: by the time remove_model has answered, the
  // snapshot must already show the change.
  EXPECT_EQ(snapshot_model(lfm)["state"], "not-installed");
  EXPECT_EQ(snapshot_model(notes)["ready"], true);

  EXPECT_EQ(cli({"quit"}).first, 0);
  // Quitting is complete only when the process itself ends, within 30 seconds and with code 0.
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}


// Ternary Bonsai 2 through the console: PrismML's two runtime ZIPs and the model, its terms and
// the CUDA terms of its runtime acknowledged first.
TEST_F(DesktopModelInstall, TernaryBonsaiBringsItsOwnExecutableRuntime) {
  const std::string id = "ternary-bonsai-2-27b";
  const std::string repository = "PrismML-Eng/llama.cpp";
  const std::string tag = "prism-b10683-d8f26ee";
  // The program entry is a tiny script with mode 0755. Its content does not matter to the checks
  // below; its permissions after unpacking do.
  const std::vector<test::FixtureEntry> runtime = {
      test::file_entry(std::string(platform::names::kLlamaServer), "#!/bin/sh\nexit 1\n", 0755),
      test::file_entry("libllama.so", "llama-lib")};
  const std::vector<test::FixtureEntry> cuda = {test::file_entry("libcudart.so.13", "cudart-lib", 0755)};
  // Each tuple holds the local name for the pin, the asset's name in the release, and the
  // archive's entries. Local and asset names differ, so both go into the pin.
  for (const auto& [local_name, asset, entries] :
       {std::tuple{"runtime.zip", "llama-prism-bin-linux-cuda-13.3-x64.zip", runtime},
        std::tuple{"cuda-runtime.zip", "cudart-llama-bin-linux-cuda-13.3-x64.zip", cuda}}) {
    const fs::path built = site_.tmp / asset;
    test::write_fixture_archive(built, test::FixtureArchiveKind::Zip, entries);
    // The finished archive is read back once, and the same bytes are served and pinned.
    const std::string bytes = test::read_text_file(built);
    site_.serve(fmt::format("{}/releases/download/{}/{}", repository, tag, asset), bytes);
    site_.pin("bonsai-runtime", "bonsai-prism-runtime", local_name, asset, bytes, repository, tag);
  }
  // The constructor wrote the pin table before these additions, so the table is written once more
  // after this call.
  publish(id, "bonsai-weights");
  (void)site_.table();
  ASSERT_TRUE(display_.ok());
  ASSERT_NO_FATAL_FAILURE(start_app());

  EXPECT_NE(refusal("start_model_install", {{"id", id}}).find("LICENSE_ACKNOWLEDGMENT_REQUIRED: "), std::string::npos);
  auto [req_code, req_out] = invoke("get_download_requirements", {{"ids", json::array({id})}});
  ASSERT_EQ(req_code, 0) << req_out;
  json acknowledgments = json::array();
  bool prism_terms = false;
  for (const json& group : json::parse(req_out)) {
    // Looks through all the groups, since their order is not assumed; once found, the flag stays
    // true. Every group is acknowledged, not only the one looked for.
    prism_terms = prism_terms || group["id"] == "nvidia-prism-cuda13-linux";
    acknowledgments.push_back({{"id", group["id"]}, {"version", group["version"]}});
  }
  EXPECT_TRUE(prism_terms) << req_out;
  auto [ack_code, ack_out] = invoke("acknowledge_download_terms", {{"acknowledgments", acknowledgments}});
  ASSERT_EQ(ack_code, 0) << ack_out;

  started(id);
  ASSERT_TRUE(wait_state(id, "installed")) << model(library(), id).dump();
  const fs::path server = models_ / platform::names::kBonsaiRuntimeDir / platform::names::kLlamaServer;
  // Spells out 0755 and compares for equality, so a missing execute bit and an extra write bit
  // both fail.
  EXPECT_TRUE(fs::status(server).permissions() == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec));
  // The two archives end up in one folder: libllama.so from the first and libcudart.so.13 from the
  // second lie beside the server.
  EXPECT_EQ(test::read_text_file(server.parent_path() / "libllama.so"), "llama-lib");
  EXPECT_EQ(test::read_text_file(server.parent_path() / "libcudart.so.13"), "cudart-lib");
  EXPECT_EQ(test::read_text_file(optional_model_dir(models_, id) / find_local_text_model(id)->file.name),
            "bonsai-weights");
  std::error_code ec;
  // Runtime leftovers have a prefix of their own, ".bonsai-runtime-", which staging_left() does
  // not look for.
  for (fs::directory_iterator it(models_ / "optional", ec), end; !ec && it != end; it.increment(ec)) {
    EXPECT_FALSE(it->path().filename().string().starts_with(".bonsai-runtime-")) << it->path();
  }
  EXPECT_TRUE(staging_left().empty());

  EXPECT_EQ(cli({"quit"}).first, 0);
  // Waits for the application itself, as the client's exit code says nothing about how the
  // application ended.
  auto ended = app_->wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
}

}  // namespace
}  // namespace vx::models

#endif
