/*
 * Builds the setup screen's status from callbacks and one snapshot of application facts. Each row
 * is decided by its own tests, where the first match wins, so their order is part of the result.
 * Only a missing or failing snapshot makes the whole build fail; a device listing error turns into
 * a failed microphone row instead. The verdict on the speech model's files is used twice, for the
 * speech row and for the folder shown.
 */
#include "setup/setup_status.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engines/model_tables.hpp"
#include "models/estimates.hpp"

namespace vx::setup {

namespace fs = std::filesystem;
using models::VerifyOutcome;

namespace {

using S = SetupItemState;

SetupItem item(S state, std::string_view detail) { return SetupItem{state, std::string(detail)}; }

// Readiness wins over a pending check, which wins over missing.
VerifyOutcome best_of(VerifyOutcome a, VerifyOutcome b) {
  if (a == VerifyOutcome::Ready || b == VerifyOutcome::Ready) return VerifyOutcome::Ready;
  if (a == VerifyOutcome::Checking || b == VerifyOutcome::Checking) return VerifyOutcome::Checking;
  return VerifyOutcome::Missing;
}

// A source without this callback reads as files not found, so the rows can still be built.
VerifyOutcome check(const SetupStatusSources& s,
                    const std::function<VerifyOutcome(const fs::path&, std::string_view)>& fn, std::string_view id) {
  return fn ? fn(s.models_dir, id) : VerifyOutcome::Missing;
}

SetupItem microphone_item(const SetupStatusSources& s, const SetupSnapshotFacts& facts) {
  // Without a device source the list is empty, which ends as a missing microphone rather than a
  // failed one.
  Result<std::vector<InputDeviceFact>> devices =
      s.input_devices ? s.input_devices() : Result<std::vector<InputDeviceFact>>(std::vector<InputDeviceFact>{});
  if (!devices) return item(S::failed, devices.error());
  const bool present = std::any_of(devices->begin(), devices->end(), [&](const InputDeviceFact& d) {
    // A chosen microphone must be in the list by id; the default device does not stand in for it.
    // Only with no choice stored does a default device count.
    return facts.microphone ? d.id == *facts.microphone : d.isDefault;
  });
  if (!present) return item(S::missing, "Choose an available microphone.");
  // A meeting recorded from "system" alone does not use the microphone, so the row stays at
  // installed.
  const bool in_use =
      facts.dictationState == "listening" || (facts.meetingRecording && facts.meetingSource != "system");
  return item(in_use ? S::ready : S::installed, "Your selected microphone is available.");
}

// The files are judged before the session state: without them, neither a running session nor an
// error is looked at.
SetupItem speech_item(const SetupSnapshotFacts& facts, VerifyOutcome files) {
  const std::string& id = facts.asrModel;
  if (files == VerifyOutcome::Checking) return item(S::checking, "Checking speech model files.");
  if (files == VerifyOutcome::Missing) {
    // An id found in one of these three tables gets the install advice; for others the user is
    // asked to locate a folder.
    const bool installable = engines::find_sherpa_cpu_model(id) != nullptr ||
                             engines::find_cpu_whisper_model(id) != nullptr ||
                             engines::find_llama_speech_model(id) != nullptr;
    return item(S::missing, installable
                                ? "Install this speech model to download its files. They load when dictation starts."
                                : "Locate an existing speech model folder.");
  }
  const std::string& state = facts.dictationState;
  if (state == "loading" || state == "listening" || state == "finishing" || state == "cleaning") {
    // The first interim text is the proof that the model runs. Until then an active session shows
    // as loading.
    return facts.interimText.empty() ? item(S::loading, "Listening; preparing transcription.")
                                     : item(S::ready, "The speech model is transcribing this session.");
  }
  if (state == "error" && facts.error) {
    // An error counts against the speech model only when its text holds one of these words, in
    // this letter case. "recogniz" is cut short to match both "recognizer" and "recognized". Other
    // errors fall through to installed.
    for (std::string_view word : {"Moonshine", "recogniz", "speech model"}) {
      if (facts.error->find(word) != std::string::npos) {
        return item(S::failed, "The speech model needs attention. Locate a verified model folder.");
      }
    }
  }
  return item(S::installed, "Speech files are present. A phrase test checks that they can run.");
}

SetupItem cleanup_item(const SetupStatusSources& s) {
  VerifyOutcome best = VerifyOutcome::Missing;
  const auto [rows, count] = models::local_text_models();
  // Folds the verdicts into one: Missing, Checking and Ready in turn give Ready, so one usable
  // model is enough. An empty table leaves Missing.
  for (std::size_t i = 0; i < count; ++i) best = best_of(best, check(s, s.text_engine_files, rows[i].id));
  if (best == VerifyOutcome::Ready) {
    return item(S::installed, "Optional local text models are installed. Local formatting works without them.");
  }
  if (best == VerifyOutcome::Checking) return item(S::checking, "Checking local text model files.");
  return item(S::missing, "Optional. Voxtane Punctuation and your vocabulary remain available.");
}

SetupItem media_item(const SetupStatusSources& s) {
  // Why FFmpeg was not found is not shown here.
  if (s.ffmpeg && s.ffmpeg()) return item(S::installed, "The optional media converter is available.");
  if (s.media_install_running && s.media_install_running()) return item(S::loading, "Installing media support.");
  return item(S::missing, "Optional. Install media support or locate FFmpeg to convert imported recordings.");
}

}  // namespace

Result<SetupStatus> build_setup_status(const SetupStatusSources& s) {
  if (!s.snapshot) return fail("The application state is not available.");
  VX_ASSIGN_OR_RETURN(const SetupSnapshotFacts facts, s.snapshot());
  SetupStatus status;
  status.microphone = microphone_item(s, facts);
  // Kept apart from the fallback's verdict, because the folder below depends on the chosen model's
  // own files.
  const VerifyOutcome own = check(s, s.speech_model_files, facts.asrModel);
  // Moonshine Medium falls back to the Small files when those are there.
  const VerifyOutcome small =
      facts.asrModel == "moonshine-medium" ? check(s, s.speech_model_files, "moonshine-small") : VerifyOutcome::Missing;
  status.speech = speech_item(facts, best_of(own, small));
  status.shortcut = facts.globalShortcut ? item(S::ready, "Your shortcut is registered.")
                                         : item(S::failed, "Choose a shortcut that another app is not using.");
  status.cleanup = cleanup_item(s);
  status.mediaImport = media_item(s);
  // With the Medium files missing and the Small ones ready, the speech row reads installed and the
  // path points to the Small folder. The same folder is shown for any other model whose files are
  // missing, while a pending check keeps the model's own. The view refers to text inside `facts`,
  // which must outlive it.
  const std::string_view folder_id = own == VerifyOutcome::Missing ? std::string_view("moonshine-small") : facts.asrModel;
  // Without a resolver the path is built as "optional" and the id under the models directory.
  const fs::path folder = s.speech_model_dir ? s.speech_model_dir(s.models_dir, folder_id)
                                             : s.models_dir / "optional" / std::string(folder_id);
  status.modelsPath = folder.string();
  return status;
}

// Uses the same conversion as the command reply, so both carry the same keys and texts.
std::string serialize_setup_status(const SetupStatus& status) { return json::write_compact(setup_status_value(status)); }

}  // namespace vx::setup
