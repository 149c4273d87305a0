// The setup status from the facts of the state, the devices and the model checks: each item's
// rules as a table, the snapshot's failure passed through, and the serialised form.
#include "setup/setup_status.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using models::VerifyOutcome;

// What the status is computed from. As it stands there are two microphones, with "builtin" as the
// default device, and no model files: an id missing from speech or text counts as Missing.
struct Facts {
  SetupSnapshotFacts snapshot;
  Result<std::vector<InputDeviceFact>> devices = std::vector<InputDeviceFact>{{"usb-mic", false}, {"builtin", true}};
  std::map<std::string, VerifyOutcome> speech;
  std::map<std::string, VerifyOutcome> text;
};

// The lambdas hold copies of the facts, so a later change to f has no effect until sources_for is
// called again. The two media sources, ffmpeg and media_install_running, are left unset, and the
// status has to cope with that.
SetupStatusSources sources_for(const Facts& f) {
  SetupStatusSources s;
  s.models_dir = "/models";
  s.snapshot = [f]() -> Result<SetupSnapshotFacts> { return f.snapshot; };
  s.input_devices = [f] { return f.devices; };
  // Makes a check that answers from its own copy of the map and ignores the folder it is given.
  const auto lookup = [](const std::map<std::string, VerifyOutcome>& m) {
    return [m](const fs::path&, std::string_view id) {
      const auto it = m.find(std::string(id));
      return it == m.end() ? VerifyOutcome::Missing : it->second;
    };
  };
  s.speech_model_files = lookup(f.speech);
  s.text_engine_files = lookup(f.text);
  return s;
}

// Joins state and detail so that one comparison covers both; "-" marks an item without a detail.
std::string shown(const SetupItem& item) {
  return fmt::format("{}: {}", setup_item_state_text(item.state), item.detail.value_or("-"));
}

// A microphone that is present reads "installed", and "ready" while it is in use: during
// dictation, or in a meeting whose source includes it. A meeting that records only system sound
// leaves it "installed". Device ids are compared exactly, so "USB-MIC" does not find "usb-mic".
TEST(SetupStatus, MicrophoneItemFollowsTheChoiceAndTheActivity) {
  struct Case {
    std::optional<std::string> chosen;
    std::string dictation;
    bool meeting;
    std::string source;
    bool listing_fails;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "idle", false, "both", false, "installed: Your selected microphone is available."},
      {"usb-mic", "listening", false, "both", false, "ready: Your selected microphone is available."},
      {"USB-MIC", "idle", false, "both", false, "missing: Choose an available microphone."},
      {"usb-mic", "idle", true, "microphone", false, "ready: Your selected microphone is available."},
      {"usb-mic", "idle", true, "system", false, "installed: Your selected microphone is available."},
      {std::nullopt, "idle", false, "both", true, "failed: A backend-specific error has occurred: gone"},
  };
  for (const Case& c : cases) {
    Facts f;
    f.snapshot.microphone = c.chosen;
    f.snapshot.dictationState = c.dictation;
    f.snapshot.meetingRecording = c.meeting;
    f.snapshot.meetingSource = c.source;
    // A failed device listing marks this one item as failed, with the error as its detail; the
    // status as a whole still succeeds.
    if (c.listing_fails) f.devices = fail("A backend-specific error has occurred: gone");
    const auto status = build_setup_status(sources_for(f));
    ASSERT_TRUE(status);
    EXPECT_EQ(shown(status->microphone), c.expected);
  }
  // A device is listed, but none is chosen and none is the default, so there is nothing to fall
  // back on.
  Facts none;
  none.devices = std::vector<InputDeviceFact>{{"usb-mic", false}};
  EXPECT_EQ(shown(build_setup_status(sources_for(none))->microphone), "missing: Choose an available microphone.");
}

// The item depends first on the model's files and, once these are there, on the dictation. The
// reported folder belongs to the model that would be used: with nothing usable it is that of
// moonshine-small, while a model still being checked already counts as its own.
TEST(SetupStatus, SpeechItemAndModelsPathFollowTheFilesAndTheDictation) {
  struct Case {
    std::string model;
    std::map<std::string, VerifyOutcome> files;
    std::string dictation;
    // Recognised text is what separates "loading" from "ready": the listening row has none yet,
    // the finishing row has "hello".
    std::string interim;
    // The dictation state "error" alone does not fail the speech item; the text decides. A model
    // that failed to load does, an unplugged microphone does not.
    std::optional<std::string> error;
    std::string expected;
    std::string folder;
  };
  const auto ready = VerifyOutcome::Ready;
  // Shared by two rows: moonshine-medium without files of its own, covered by the files of
  // moonshine-small, and an error that has nothing to do with the model.
  const std::string installed = "installed: Speech files are present. A phrase test checks that they can run.";
  const std::vector<Case> cases = {
      {"parakeet-tdt-0.6b-v2", {}, "idle", "", std::nullopt,
       "missing: Install this speech model to download its files. They load when dictation starts.",
       "/models/optional/moonshine-small"},
      {"whisper-small-fp32-cuda", {}, "idle", "", std::nullopt, "missing: Locate an existing speech model folder.",
       "/models/optional/moonshine-small"},
      {"whisper-base", {{"whisper-base", VerifyOutcome::Checking}}, "idle", "", std::nullopt,
       "checking: Checking speech model files.", "/models/optional/whisper-base"},
      {"moonshine-medium", {{"moonshine-small", ready}}, "idle", "", std::nullopt, installed,
       "/models/optional/moonshine-small"},
      {"whisper-base", {{"whisper-base", ready}}, "listening", "", std::nullopt,
       "loading: Listening; preparing transcription.", "/models/optional/whisper-base"},
      {"whisper-base", {{"whisper-base", ready}}, "finishing", "hello", std::nullopt,
       "ready: The speech model is transcribing this session.", "/models/optional/whisper-base"},
      {"whisper-base", {{"whisper-base", ready}}, "error", "", "Moonshine failed to load",
       "failed: The speech model needs attention. Locate a verified model folder.", "/models/optional/whisper-base"},
      {"whisper-base", {{"whisper-base", ready}}, "error", "", "The microphone was unplugged.", installed,
       "/models/optional/whisper-base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.dictation);
    Facts f;
    f.snapshot.asrModel = c.model;
    f.snapshot.dictationState = c.dictation;
    f.snapshot.interimText = c.interim;
    f.snapshot.error = c.error;
    f.speech = c.files;
    const auto status = build_setup_status(sources_for(f));
    ASSERT_TRUE(status);
    EXPECT_EQ(shown(status->speech), c.expected);
    EXPECT_EQ(status->modelsPath, c.folder);
  }
}

// Goes through the remaining items by changing the same facts step by step and building the status
// anew after each change.
TEST(SetupStatus, ShortcutCleanupAndMediaItemsAndTheSerialisedForm) {
  Facts f;
  f.snapshot.globalShortcut = true;
  // One model under check is enough for "checking", even though the other text models are missing.
  f.text = {{"lfm2.5-1.2b", VerifyOutcome::Checking}};
  auto status = build_setup_status(sources_for(f));
  ASSERT_TRUE(status);
  EXPECT_EQ(shown(status->shortcut), "ready: Your shortcut is registered.");
  EXPECT_EQ(shown(status->cleanup), "checking: Checking local text model files.");
  EXPECT_EQ(shown(status->mediaImport),
            "missing: Optional. Install media support or locate FFmpeg to convert imported recordings.");
  f.snapshot.globalShortcut = false;
  // The first model is still being checked, but one that is ready outweighs it and the item turns
  // to "installed".
  f.text["qwen3-4b-instruct-2507"] = VerifyOutcome::Ready;
  // Taken again after the changes, because the earlier sources hold copies of the old facts.
  SetupStatusSources sources = sources_for(f);
  sources.media_install_running = [] { return true; };
  status = build_setup_status(sources);
  EXPECT_EQ(shown(status->shortcut), "failed: Choose a shortcut that another app is not using.");
  EXPECT_EQ(shown(status->cleanup),
            "installed: Optional local text models are installed. Local formatting works without them.");
  EXPECT_EQ(shown(status->mediaImport), "loading: Installing media support.");
  // The media install is still reported as running; a converter that is found takes precedence
  // over it.
  sources.ffmpeg = [] { return Result<fs::path>(fs::path("/usr/bin/ffmpeg")); };
  status = build_setup_status(sources);
  EXPECT_EQ(shown(status->mediaImport), "installed: The optional media converter is available.");

  // ordered_json keeps the keys in the order of the text. The plain json type would sort them, and
  // the order check below would prove nothing.
  const auto value = nlohmann::ordered_json::parse(serialize_setup_status(*status));
  std::vector<std::string> keys;
  for (const auto& [key, unused] : value.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"microphone", "speech", "shortcut", "cleanup", "mediaImport", "modelsPath"}));
  EXPECT_EQ(value["mediaImport"].dump(), R"({"state":"installed","detail":"The optional media converter is available."})");

  // Unlike a failed device listing, a failed snapshot leaves nothing to build on, so the whole
  // call fails and hands on the same error text.
  SetupStatusSources broken = sources_for(f);
  broken.snapshot = []() -> Result<SetupSnapshotFacts> {
    return fail("An operation was interrupted. Restart Voxtane before continuing.");
  };
  EXPECT_EQ(build_setup_status(broken).error(), "An operation was interrupted. Restart Voxtane before continuing.");
}

}  // namespace
}  // namespace vx::setup
