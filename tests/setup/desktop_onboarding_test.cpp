// Onboarding in the real application on a private X server, driven through the real voxtane-cli:
// the start page, complete_setup, the permission commands, the hardware profile and the downloads
// queued during setup,
// fetched from a local HTTPS stand-in through the test seam.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/desktop_install_client.hpp"
#include "models/install_site.hpp"
#include "models/models_folder.hpp"
#include "models/estimates.hpp"
#include "platform/process.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"
#include "support/app_folders.hpp"
#include "support/pulse_daemon.hpp"
#include "support/xvfb_display.hpp"

#ifdef VX_VOXTANE_CLI_BIN

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Forty hex digits, the shape of a full Git commit id. Both published models use this one
// revision, since the tests tell them apart by repository name.
constexpr std::string_view kRevision = "89abcdef0123456789abcdef0123456789abcdef";

// Each test gets its own folders, install site and X display, and at most one application process
// at a time. The usual order is to prepare files on disk, call start_app, talk to the application
// through cli or invoke, then quit. A test may repeat that cycle on the same folders to see what
// one run leaves for the next.
class DesktopOnboarding : public ::testing::Test {
 protected:
  DesktopOnboarding() { fs::create_directories(models_); }
  // A failed ASSERT leaves the test early with the application still running. Waiting 0 ms only
  // polls: a process that has already ended is left alone, a live one is killed with its whole
  // group. After quit() app_ is empty and nothing happens here.
  ~DesktopOnboarding() override {
    if (app_ && !app_->wait_for(0ms)) app_->kill_group();
  }

  // The application and the CLI both get their environment here, so they agree on folders, display
  // and install site. PULSE_SERVER names a socket that the fixture never creates, which keeps the
  // tests off the sound server of the machine they run on.
  platform::ProcessCommand command(const std::string& program, std::vector<std::string> arguments) const {
    auto c = models::test_support::seam_command(folders_, display_, site_, models_, program, std::move(arguments));
    c.set_env("PULSE_SERVER", "unix:" + (folders_.runtime_dir() / "no-pulse").string());
    return c;
  }
  // Returns the exit code and the output of one CLI run, which goes through /bin/sh with the
  // arguments wrapped by cli_shell_arguments. The run is given 90 seconds.
  std::pair<int, std::string> cli(std::vector<std::string> arguments) const {
    using models::test_support::cli_result, models::test_support::cli_shell_arguments;
    return cli_result(command("/bin/sh", cli_shell_arguments(std::move(arguments))), 90s);
  }
  // The arguments travel as one JSON text, an empty object when none are given. The exit code is
  // returned unchecked because several callers expect a refusal with code 1.
  std::pair<int, std::string> invoke(std::string_view name, const json& args = json::object()) const {
    return cli({"invoke", std::string(name), args.dump()});
  }
  // An ASSERT in a helper returns only from the helper, so callers wrap this in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well. The default argument asks for the hidden
  // start.
  void start_app(std::vector<std::string> arguments = {"--startup"}) {
    auto app = platform::start_process(command(VX_VOXTANE_BIN, std::move(arguments)));
    ASSERT_TRUE(app) << app.error().message;
    // Stored before the wait below, so that the destructor can still kill an application that
    // started but never answered a ping.
    app_ = std::move(*app);
    // A started process is not yet a listening one. The ping is repeated until it exits with 0,
    // and later commands rely on that.
    ASSERT_TRUE(test::wait_until([&] { return cli({"ping"}).first == 0; }, 60s));
  }
  // A clean end needs both the CLI's success and exit code 0 from the application itself. app_ is
  // cleared only once the process has ended; if the 30 seconds run out it stays set and the
  // destructor kills the group.
  void quit() {
    EXPECT_EQ(cli({"quit"}).first, 0);
    auto ended = app_->wait_for(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    app_.reset();
  }
  // Terms accepted, with a profile stored or not.
  void store_settings(std::optional<store::SetupProfile> profile) const {
    // Must run while the application is stopped, so that the next start reads these values. Terms
    // are accepted in every case, which leaves the setup profile as the only thing the caller
    // varies.
    store::Settings settings;
    settings.termsAcceptedVersion = 1;
    settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    settings.audioCues = false;
    settings.livePreview = false;
    settings.setupProfile = profile;
    // fs::canonical throws for a path that does not exist, so the data folder has to be created
    // before the store context is made from it.
    fs::create_directories(folders_.data_dir());
    ASSERT_TRUE(store::store_settings(store::StoreContext::create(fs::canonical(folders_.data_dir())), settings));
  }
  // A missing file reads as the word "absent", so one string comparison covers both a file that
  // must not exist and a file with exact content.
  std::string progress_file() const {
    const fs::path file = folders_.data_dir() / "setup-seen.json";
    return fs::exists(file) ? test::read_text_file(file) : "absent";
  }
  // Once the start task has shown the screen tab without a main window, or the main window.
  bool main_window_opened() const {
    // Empty means that neither window has been seen yet, and the wait goes on until it holds true
    // or false. A plain bool could not tell "not yet" from "no main window".
    std::optional<bool> opened;
    EXPECT_TRUE(test::wait_until(
        [&] {
          // The page's window comes before the tab's, so a tab alone means no page was opened.
          if (!display_.windows_named("^Voxtane$").empty()) {
            opened = true;
          } else if (!display_.windows_named("^Voxtane screen tab$").empty()) {
            opened = false;
          }
          return opened.has_value();
        },
        60s))
        << folders_.diagnostics();
    // After a timeout this gives false, but the EXPECT above has already failed the test, so a
    // caller expecting false cannot pass by accident.
    return opened.value_or(false);
  }

  // Declaration order matters: models_ is built from folders_.root(), so folders_ has to be
  // initialised first. app_ comes last and is therefore destroyed first.
  test::AppFolders folders_;
  fs::path models_ = folders_.root() / "models";
  models::test_support::InstallSite site_;
  test::XvfbDisplay display_;
  std::optional<platform::ChildProcess> app_;
};

// Four facts in sequence on one data folder: no setup opens the window, finished setup does not, a
// killed run leaves its marker, and the marker opens the window again.
TEST_F(DesktopOnboarding, TheStartPageFollowsSetupAndAPendingCrash) {
  ASSERT_TRUE(display_.ok());
  (void)site_.table();
  // A fresh data folder needs setup: even a hidden start opens the main window.
  ASSERT_NO_FATAL_FAILURE(start_app());
  EXPECT_TRUE(main_window_opened());
  ASSERT_NO_FATAL_FAILURE(quit());

  // Setup finished: a hidden start opens no window.
  ASSERT_NO_FATAL_FAILURE(store_settings(store::SetupProfile::Balanced));
  ASSERT_NO_FATAL_FAILURE(start_app());
  EXPECT_FALSE(main_window_opened());
  // The application was started with a stored profile, and such a start must not create a setup
  // progress file on its own.
  EXPECT_EQ(progress_file(), "absent");
  // A run that ends without its clean exit leaves "crash/session.json" behind ...
  app_->kill_group();
  // The killed process must be gone before the marker is checked and before another instance
  // starts on the same folders.
  ASSERT_TRUE(app_->wait_for(30s));
  app_.reset();
  ASSERT_TRUE(fs::exists(folders_.session_marker()));
  // ... and the next hidden start opens the window for its report.
  ASSERT_NO_FATAL_FAILURE(start_app());
  // The stored settings are the same as for the previous hidden start, which opened no window. The
  // session marker is what makes the difference here.
  EXPECT_TRUE(main_window_opened());
  ASSERT_NO_FATAL_FAILURE(quit());
}

// All steps share one running application, and their order counts: the refusals come first, while
// the terms are still unaccepted and no progress file exists.
TEST_F(DesktopOnboarding, CompleteSetupPermissionsAndTheHardwareProfileThroughTheConsole) {
  ASSERT_TRUE(display_.ok());
  (void)site_.table();
  ASSERT_NO_FATAL_FAILURE(start_app());

  // A fresh install has no speech model: "custom" cannot finish setup and writes nothing.
  const fs::path settings_file = folders_.data_dir() / "settings.json";
  const auto settings_text = [&] { return fs::exists(settings_file) ? test::read_text_file(settings_file) : "absent"; };
  // Taken from the running application, whatever it may have written at its start. The later
  // comparison then proves that the refused command itself changed nothing.
  const std::string before = settings_text();
  auto [custom_code, custom] = invoke("apply_setup_profile", {{"profile", "custom"}});
  EXPECT_EQ(custom_code, 1);
  EXPECT_NE(custom.find("Install the speech model before finishing setup."), std::string::npos) << custom;
  EXPECT_EQ(settings_text(), before);
  EXPECT_EQ(progress_file(), "absent");

  // The same command is sent twice. It is refused here for the missing terms and passes below once
  // both terms settings are stored, so the terms alone decide.
  auto [refused_code, refused] = invoke("complete_setup");
  EXPECT_EQ(refused_code, 1);
  EXPECT_NE(refused.find("TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue."), std::string::npos)
      << refused;
  EXPECT_EQ(progress_file(), "absent");
  auto set = cli({"settings", "set", "termsAcceptedVersion=1", "termsAcceptedAt=2026-01-01T00:00:00Z"});
  ASSERT_EQ(set.first, 0) << set.second;
  auto [done_code, done] = invoke("complete_setup");
  EXPECT_EQ(done_code, 0) << done;
  // Parsing with exceptions off turns bad output into a discarded value, which does not equal
  // null. Broken output therefore fails this line instead of throwing.
  EXPECT_EQ(json::parse(done, nullptr, false), json(nullptr)) << done;
  // Compared byte for byte, so key order and the lack of spaces count too. The profile is null
  // because complete_setup was called without choosing one.
  EXPECT_EQ(progress_file(), R"({"seen":true,"profile":null,"downloads":[]})");

  // Kind names are case-sensitive: "Microphone" is unknown, while "microphone" in the next call is
  // accepted.
  auto [unknown_code, unknown] = invoke("permission_status", {{"kind", "Microphone"}});
  EXPECT_EQ(unknown_code, 1);
  EXPECT_NE(unknown.find("Unknown permission: Microphone."), std::string::npos) << unknown;
  auto [status_code, status] = invoke("permission_status", {{"kind", "microphone"}});
  ASSERT_EQ(status_code, 0) << status;
  const json microphone = json::parse(status, nullptr, false);
  // The fallback passed to value() is the opposite of the expected result, here and in the next
  // check. A missing key therefore fails instead of passing by default.
  EXPECT_EQ(microphone.value("granted", false), true) << status;
  EXPECT_EQ(microphone.value("required", true), false) << status;
  EXPECT_EQ(microphone.value("title", ""), "Allow Voxtane to use the microphone");
  auto [toggle_code, toggle] = invoke("permission_assistant", {{"kind", "microphone"}, {"action", "toggle"}});
  EXPECT_EQ(toggle_code, 1);
  EXPECT_NE(toggle.find("Unknown permission assistant action."), std::string::npos) << toggle;
  auto [open_code, opened] = invoke("permission_assistant", {{"kind", "system_audio"}, {"action", "open"}});
  EXPECT_EQ(open_code, 0) << opened;
  EXPECT_EQ(json::parse(opened, nullptr, false).value("kind", ""), "system_audio") << opened;
  auto [reset_code, reset] = invoke("permission_reset", {{"kind", "accessibility"}});
  EXPECT_EQ(reset_code, 1);
  EXPECT_NE(reset.find("This permission is needed only on macOS."), std::string::npos) << reset;

  // This machine has no NVIDIA device.
  auto [profile_code, profile_text] = invoke("get_hardware_profile");
  ASSERT_EQ(profile_code, 0) << profile_text;
  const json profile = json::parse(profile_text, nullptr, false);
  const json& hardware = profile.at("hardware");
  EXPECT_EQ(hardware.at("platform"), "linux");
  EXPECT_EQ(hardware.at("appleSilicon"), false);
  // at() throws when a key is missing, so these four must be present and null. Leaving them out of
  // the answer is not the same as reporting no device.
  for (const char* key : {"gpuName", "gpuDriverVersion", "gpuComputeCapability", "totalVramBytes"}) {
    EXPECT_TRUE(hardware.at(key).is_null()) << key;
  }
  EXPECT_EQ(hardware.at("cudaOk"), false);
  for (const char* name : {"accurate", "balanced", "light"}) {
    const json& recommendation = profile.at("recommendations").at(name);
    const json& reasons = recommendation.at("reasons");
    ASSERT_FALSE(reasons.empty()) << name;
    // This sentence must close the list for each of the three profiles. The loop below then checks
    // that no reason mentions CUDA, since there is no device for it.
    EXPECT_EQ(reasons.back(), "Qwen3 keeps meeting notes local under Apache-2.0.") << name;
    for (const json& reason : reasons) EXPECT_EQ(reason.get<std::string>().find("CUDA"), std::string::npos) << reason;
    EXPECT_EQ(recommendation.at("cleanupModel"), "local-rules");
    EXPECT_EQ(recommendation.at("notesModel"), "qwen3-4b-instruct-2507");
  }
  const json& light = profile.at("recommendations").at("light");
  EXPECT_TRUE(light.at("asrModel").get<std::string>().starts_with("moonshine-")) << light;
  // Searched for anywhere in the list, because the place of this reason is not fixed; only the
  // last one is.
  EXPECT_NE(std::find(light.at("reasons").begin(), light.at("reasons").end(),
                      "Moonshine uses less memory and shows words while you speak."),
            light.at("reasons").end())
      << light;
  ASSERT_NO_FATAL_FAILURE(quit());
}

// The queue holds one model that may be installed and one whose terms were not acknowledged. Both
// must leave the queue, but only the first may be fetched.
TEST_F(DesktopOnboarding, DownloadsQueuedDuringSetupInstallAtTheNextStart) {
  ASSERT_TRUE(display_.ok());
  // A llama-server where the text engine looks for one, so installed text models count as ready.
  const fs::path server = models::resolve_bundle_path(models_, models::kLlamaServerExe);
  fs::create_directories(server.parent_path());
  fs::copy_file(fs::path(VX_TOOLS_DIR) / "fake_llama_server", server);
  // The copy must be executable to stand in for the real server program.
  fs::permissions(server, fs::perms::owner_all);
  // The file name comes from the application's own model table, so the site serves the name the
  // installer will ask for. The id must be in that table, as the result is dereferenced unchecked.
  const auto publish = [this](std::string_view id, std::string_view bytes) {
    const std::string file(models::find_local_text_model(id)->file.name);
    site_.hub("local-text", id, file, fmt::format("Test/{}", id), kRevision, file, bytes);
  };
  publish("qwen3-4b-instruct-2507", "notes-weights");
  publish("lfm2.5-1.2b", "cleanup-weights");
  (void)site_.table();
  ASSERT_NO_FATAL_FAILURE(store_settings(store::SetupProfile::Balanced));
  // The LFM terms were never acknowledged.
  const fs::path file = folders_.data_dir() / "setup-seen.json";
  // The refused model is listed first on purpose of the check: its refusal must not keep the
  // second entry from being installed.
  test::write_text_file(file, R"({"seen":true,"profile":"balanced","downloads":["lfm2.5-1.2b","qwen3-4b-instruct-2507"]})");

  ASSERT_NO_FATAL_FAILURE(start_app());
  // An empty list shows that the queue was worked off, including the refused entry. The profile
  // and the seen flag must survive the rewrite.
  ASSERT_TRUE(test::wait_until([&] { return progress_file() == R"({"seen":true,"profile":"balanced","downloads":[]})"; },
                               60s))
      << progress_file();
  const std::string notes = "qwen3-4b-instruct-2507";
  const fs::path weights = models::optional_model_dir(models_, notes) / models::find_local_text_model(notes)->file.name;
  // The queue can be empty before the download has finished, so the weights get a wait of their
  // own.
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(weights); }, 60s));
  EXPECT_EQ(test::read_text_file(weights), "notes-weights");
  EXPECT_FALSE(fs::exists(models::optional_model_dir(models_, "lfm2.5-1.2b")));
  // Counts requests by the repository part of the path, "/Test/<id>/", which matches the names
  // given to publish. The slashes on both sides keep one id from matching inside a longer one.
  const auto requested = [this](std::string_view id) {
    std::size_t n = 0;
    for (const test::SeenRequest& request : site_.server.requests()) {
      if (request.path.find(fmt::format("/Test/{}/", id)) != std::string::npos) ++n;
    }
    return n;
  };
  // Zero requests shows that the refusal came before any network access, not after a started
  // download.
  EXPECT_EQ(requested("lfm2.5-1.2b"), 0u);
  EXPECT_EQ(requested(notes), 1u);
  // The refusal is the state's error, for the user to see.
  auto [state_code, state] = invoke("get_state");
  ASSERT_EQ(state_code, 0) << state;
  EXPECT_NE(json::parse(state, nullptr, false).value("error", "").find("LICENSE_ACKNOWLEDGMENT_REQUIRED: Review "),
            std::string::npos)
      << state;
  ASSERT_NO_FATAL_FAILURE(quit());

  // An installed model queued again leaves the queue without a request.
  test::write_text_file(file, R"({"seen":true,"profile":"balanced","downloads":["qwen3-4b-instruct-2507"]})");
  // The model folder from the first run is still in place, so this start finds the queued model
  // already installed.
  ASSERT_NO_FATAL_FAILURE(start_app());
  ASSERT_TRUE(test::wait_until([&] { return progress_file() == R"({"seen":true,"profile":"balanced","downloads":[]})"; },
                               60s))
      << progress_file();
  // The site lives for the whole test and its request list covers both runs. A count still at 1
  // means that the second run fetched nothing.
  EXPECT_EQ(requested(notes), 1u);
  ASSERT_NO_FATAL_FAILURE(quit());
}

}  // namespace
}  // namespace vx::setup

#endif
