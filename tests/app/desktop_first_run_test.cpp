#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/names.hpp"
#include "support/dictation_desktop.hpp"
#include "support/temp_dir.hpp"

// The first run on a fresh machine as `make run` makes it: a data folder that does not exist yet,
// the provisioning script, the real application without a models folder given, and Parakeet (the
// tiny generated transducer in its place) dictating into xterm, LXTerminal and a GTK text view.
namespace vx::app {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

const fs::path kSourceDir = fs::path(VX_FIXTURES_DIR).parent_path().parent_path();
constexpr std::string_view kParakeet = "parakeet-tdt-0.6b-v2";

// The entry for the id; an empty object when there is none.
json find_model(const json& models, std::string_view id) {
  for (const json& model : models) {
    if (model.is_object() && model.value("id", "") == id) return model;
  }
  return json::object();
}

std::vector<std::string> ids_of_kind(const json& models, std::string_view kind) {
  std::vector<std::string> ids;
  for (const json& model : models) {
    if (model.value("kind", "") == kind) ids.push_back(model.value("id", ""));
  }
  return ids;
}

class DesktopFirstRun : public ::testing::Test {
 protected:
  test::ClientRun provision() const {
    return desk_.run("/bin/bash", {(kSourceDir / "scripts" / "provision-runtime.sh").string()}, 120s);
  }

  // The tiny transducer where an install of Parakeet puts it, pinned by its own digests; the
  // runtime beside it keeps the production pins of the npm packages the script copied.
  void place_tiny_parakeet() {
    const test::TempDir scratch;
    const test::ClientRun made = desk_.run((fs::path(VX_TOOLS_DIR) / "make_test_models").string(),
                                           {scratch.path().string(), "parakeet"}, 120s);
    ASSERT_EQ(made.code, 0) << made.out;
    const fs::path target = desk_.models_dir() / "optional" / std::string(kParakeet);
    fs::create_directories(target.parent_path());
    fs::copy(scratch / "optional" / std::string(kParakeet), target, fs::copy_options::recursive);
    std::istringstream rows(test::read_text_file(scratch / "test-pins.tsv"));
    std::string pins;
    std::string line;
    std::getline(rows, line);
    pins += line + '\n';
    while (std::getline(rows, line)) {
      if (line.find("\t" + std::string(kParakeet) + "\t") != std::string::npos) pins += line + '\n';
    }
    ASSERT_NE(pins.find(kParakeet), std::string::npos) << pins;
    test::write_text_file(desk_.test_pins(), pins);
  }

  // One dictation of the microphone file into the target in front; the delivery record.
  std::string dictate() {
    const test::ClientRun started = desk_.cli({"invoke", "start_dictation"});
    EXPECT_EQ(started.code, 0) << started.out << started.err;
    auto heard = desk_.wait_for_state(
        [](const json& s) {
          return s.value("state", "") == "listening" && s.value("interimText", json()).is_string() &&
                 !s["interimText"].get<std::string>().empty();
        },
        90s);
    EXPECT_TRUE(heard) << "nothing was heard";
    EXPECT_EQ(desk_.cli({"invoke", "stop_dictation"}).code, 0);
    auto idle = desk_.wait_for_state([](const json& s) { return s.value("state", "") == "idle"; }, 60s);
    EXPECT_TRUE(idle);
    const test::ClientRun diagnostics = desk_.cli({"invoke", "get_diagnostics"});
    json report = json::parse(diagnostics.out, nullptr, false);
    // The console prints the report's text as a JSON string.
    if (report.is_string()) report = json::parse(report.get<std::string>(), nullptr, false);
    if (!report.is_object() || !report["lastDelivery"].is_string()) {
      ADD_FAILURE() << "no delivery record in " << diagnostics.out;
      return {};
    }
    return report["lastDelivery"].get<std::string>();
  }

  test::DictationDesktop desk_{test::ModelsFolder::application};
};

TEST_F(DesktopFirstRun, ProvisionedParakeetDictatesIntoTerminalsAndAnEditor) {
  ASSERT_TRUE(desk_.ok());
  ASSERT_FALSE(fs::exists(desk_.data_dir()));

  // The script puts the CPU speech runtime where the application will look; a second run has
  // nothing left to copy.
  const test::ClientRun first = provision();
  ASSERT_EQ(first.code, 0) << first.out;
  const fs::path runtime = desk_.models_dir() / "optional" / "sherpa-runtime";
  for (std::string_view name : {platform::names::kSherpaCApiLibrary, platform::names::kOnnxRuntimeLibrary,
                                std::string_view("silero_vad.onnx")}) {
    EXPECT_TRUE(fs::is_regular_file(runtime / std::string(name))) << name;
  }
  const test::ClientRun again = provision();
  EXPECT_EQ(again.code, 0) << again.out;
  EXPECT_EQ(again.out.find("Provisioning"), std::string::npos) << again.out;
  ASSERT_NO_FATAL_FAILURE(place_tiny_parakeet());

  const fs::path microphone = test::DictationDesktop::speak(desk_.root() / "spoken.wav", "Hello from the first run.");
  ASSERT_NO_FATAL_FAILURE(desk_.start_app(microphone));

  // A new settings record chooses Parakeet; once the background check has confirmed the runtime
  // and the model they are ready, and the speech choices are the models this computer can run.
  ASSERT_TRUE(desk_.wait_for_state(
      [](const json& s) { return find_model(s.value("models", json::array()), kParakeet).value("ready", false); }, 90s));
  const test::ClientRun got = desk_.cli({"invoke", "get_snapshot"});
  ASSERT_EQ(got.code, 0) << got.err;
  json snapshot = json::parse(got.out);
  EXPECT_EQ(snapshot["settings"]["asrModel"], kParakeet);
  const json parakeet = find_model(snapshot["models"], kParakeet);
  EXPECT_EQ(parakeet.value("name", ""), "Parakeet TDT 0.6B v2") << snapshot["models"].dump();
  EXPECT_EQ(parakeet.value("ready", false), true) << parakeet.dump();
  const std::vector<std::string> speech = ids_of_kind(snapshot["models"], "asr");
  EXPECT_EQ(std::count(speech.begin(), speech.end(), "moonshine-medium"), 0);
  EXPECT_EQ(std::count(speech.begin(), speech.end(), "qwen3-asr-1.7b-q8-metal"), 0);
  EXPECT_GE(std::count(speech.begin(), speech.end(), "whisper-base"), 1);

  // Terms, a setup profile, no cues and no status window; the model stays as chosen.
  json settings = snapshot["settings"];
  settings["termsAcceptedVersion"] = 1;
  settings["termsAcceptedAt"] = "2026-01-01T00:00:00Z";
  settings["setupProfile"] = "balanced";
  settings["audioCues"] = false;
  settings["cursorIndicator"] = false;
  settings["livePreview"] = false;
  settings["cleanupMode"] = "original";
  const test::ClientRun saved = desk_.cli({"invoke", "save_settings", json{{"settings", settings}}.dump()});
  ASSERT_EQ(saved.code, 0) << saved.out << saved.err;

  struct Case {
    test::Target target;
    std::string_view chord;
  };
  const Case cases[] = {
      {test::Target::xterm, "shift+insert"},
      {test::Target::lxterminal, "ctrl+shift+v"},
      {test::Target::gtk, "ctrl+v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chord));
    ASSERT_NO_FATAL_FAILURE(desk_.start_target(c.target));
    const std::string record = dictate();
    EXPECT_TRUE(record.starts_with("code=paste_sent ")) << record;
    EXPECT_NE(record.find("paste_chord=" + std::string(c.chord) + " "), std::string::npos) << record;
    const std::string output = desk_.state().value("outputText", "");
    EXPECT_NE(output.find("oxtane test sentence"), std::string::npos) << output;
    EXPECT_EQ(desk_.wait_for_target_text(20s), output);
    desk_.stop_target();
  }
  desk_.quit_app();
}

}  // namespace
}  // namespace vx::app
