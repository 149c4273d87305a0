// A dictation whose smart clean-up runs on the real llama-server: the models folder provisioned as
// `make run` does it (scripts/provision-runtime.sh puts the server that install-deps.sh built in
// place), the tiny generated text model installed as the small formatting model from an HTTPS
// stand-in under a test pin,
// and the real `voxtane --startup` driven by the real `voxtane-cli`. Random weights never produce a
// faithful copy-edit, so the guards refuse the reply and the rule clean-up is what lands.
#include <gtest/gtest.h>
#include "vx_test_paths.h"
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "models/estimates.hpp"
#include "models/install_site.hpp"
#include "models/models_folder.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "store/settings.hpp"
#include "support/dictation_desktop.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::DictationDesktop;

const fs::path kRealServer = VX_REAL_LLAMA_SERVER;
const fs::path kTinyModel = VX_TINY_TEXT_MODEL;
const fs::path kProvision = fs::path(VX_THIRD_PARTY_DIR).parent_path() / "scripts" / "provision-runtime.sh";
constexpr const char* kSpeech = "Please send the report to the whole team before Friday.";
constexpr const char* kRevision = "89abcdef0123456789abcdef0123456789abcdef";

std::string text_of(const nlohmann::json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
  return object[key].get<std::string>();
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(DesktopLocalCleanup, ASmartCleanupOnTheRealServerIsRefusedByItsGuards) {
  if (!fs::is_regular_file(kRealServer) || !fs::is_regular_file(kTinyModel)) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << "The real llama-server or the tiny text model is missing.";
    GTEST_SKIP() << "scripts/install-deps.sh has not built llama-server here";
  }
  // One thread for the server the application starts (its test seam).
  test::ScopedEnv threads{"VOXTANE_TEST_LLAMA_THREADS", "1"};
  models::test_support::InstallSite site_;
  DictationDesktop desk;
  ASSERT_TRUE(desk.ok());

  // Provisioning as `make run` does it.
  platform::ProcessCommand provision;
  provision.program = kProvision;
  provision.set_env("VOXTANE_MODELS", desk.models_dir().string());
  auto provisioned = platform::run_to_completion(provision, 120s);
  ASSERT_TRUE(provisioned) << provisioned.error();
  ASSERT_TRUE(provisioned->status.success()) << provisioned->output;
  const fs::path server = models::resolve_bundle_path(desk.models_dir(), models::kLlamaServerExe);
  ASSERT_TRUE(fs::is_regular_file(server));

  // The tiny model published as the small formatting model's file on an HTTPS stand-in of the model
  // hosting service, with its pin among the test pins.
  const models::LocalTextModel* row = models::find_local_text_model(store::kSmartCleanupModel);
  ASSERT_NE(row, nullptr);
  site_.hub("local-text", store::kSmartCleanupModel, row->file.name, "Test/lumenquill-mini", kRevision,
            row->file.name, file_bytes(kTinyModel));
  {
    std::ofstream pins(desk.models_dir() / "test-pins.tsv", std::ios::app);
    pins << site_.rows.back() << "\n";
  }
  test::ScopedEnv ca{"VOXTANE_TEST_CA_FILE", site_.ca_file.string()};
  test::ScopedEnv connect{"VOXTANE_TEST_CONNECT_TO", site_.server.connect_to()};

  const fs::path wav = DictationDesktop::speak(desk.root() / "speech.wav", kSpeech);
  const std::string expected = DictationDesktop::expected_text(wav);
  ASSERT_FALSE(expected.empty());
  desk.write_settings([](store::Settings& s) {
    // The small formatting model is a choice of the custom profile only.
    s.setupProfile = store::SetupProfile::Custom;
    s.cleanupMode = store::CleanupMode::Clean;
    s.cleanupModel = std::string(store::kSmartCleanupModel);
  });
  ASSERT_NO_FATAL_FAILURE(desk.start_app(wav));
  ASSERT_NO_FATAL_FAILURE(desk.start_target());

  // Installed by the direct command of setup (its console name), then shown ready to use once its file is checked.
  const test::ClientRun installed =
      desk.cli({"invoke", "consent_install_text_model", nlohmann::json{{"id", store::kSmartCleanupModel}}.dump()});
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  std::string state;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (state != "installed" && std::chrono::steady_clock::now() < deadline) {
    const test::ClientRun library = desk.cli({"invoke", "get_model_library"});
    ASSERT_EQ(library.code, 0) << library.err;
    const auto listed = nlohmann::json::parse(library.out, nullptr, false);
    for (const auto& entry : listed.value("models", nlohmann::json::array())) {
      if (text_of(entry, "id") == store::kSmartCleanupModel) state = text_of(entry, "state");
    }
  }
  ASSERT_EQ(state, "installed");

  const test::ClientRun started = desk.cli({"invoke", "start_dictation"});
  ASSERT_EQ(started.code, 0) << started.err;
  ASSERT_TRUE(desk.wait_for_state(
      [&](const nlohmann::json& s) { return text_of(s, "interimText") == expected; }, 60s));
  const test::ClientRun stopped = desk.cli({"invoke", "stop_dictation"});
  ASSERT_EQ(stopped.code, 0) << stopped.err;
  ASSERT_TRUE(desk.wait_for_state([](const nlohmann::json& s) { return text_of(s, "state") == "idle"; }, 90s));
  const std::string pasted = desk.wait_for_target_text(30s);

  const auto files = desk.dictation_files();
  ASSERT_EQ(files.size(), 1u);
  const auto record = nlohmann::json::parse(test::read_text_file(files[0]), nullptr, false);
  EXPECT_EQ(text_of(record, "cleanupStatus"), "safe_formatting_validation_failed") << record.dump();
  // What lands is the text before the model pass; the model's reply is not published.
  EXPECT_EQ(text_of(record, "published"), text_of(record, "preModelText")) << record.dump();
  EXPECT_NE(text_of(record, "publicationStage"), "smart_cleanup") << record.dump();
  const std::string guard = text_of(record, "guardReason");
  EXPECT_FALSE(guard.empty()) << record.dump();
  EXPECT_NE(guard, "model_error") << "the real server answered the request";
  EXPECT_NE(guard, "model_busy") << "the model was admitted";
  EXPECT_EQ(pasted, text_of(record, "published"));
  desk.quit_app();
}

}  // namespace
}  // namespace vx::dictation
