#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/session.hpp"
#include "models/model_verification.hpp"
#include "setup/model_choices.hpp"
#include "setup/onboarding_microphone.hpp"
#include "setup/records.hpp"
#include "store/settings.hpp"

// Applying a ready-made setup profile, or "custom", from the setup screen and the console: the
// models stored in the settings and setup completed, refused while a recording, an install or
// local inference would be disturbed.
namespace vx::setup {

inline constexpr std::string_view kFinishRecordingBeforeChanging = "Finish recording before changing models.";
inline constexpr std::string_view kInstallSpeechModelBeforeFinishing = "Install the speech model before finishing setup.";
inline constexpr std::string_view kModelBeingInstalled =
    "A model is being installed. Wait for it to finish before changing models.";
inline constexpr std::string_view kInferenceBusy =
    "Local inference is busy. Wait for dictation or notes to finish before changing models.";

// What a profile application reads of a fresh snapshot.
struct ProfileFacts {
  store::Settings settings;
  bool meeting_recording = false;
  std::string dictation_state;
};

// What it needs of the application; locks are taken in the order of the members.
struct ProfileApplyHost {
  std::filesystem::path models_dir;
  // Held for the whole application.
  PoisonableLock* settings_change_lock = nullptr;
  // The operation lock, held from the snapshot until the new settings are in the resource state.
  Guarded<dictation::DictationControl>* operation = nullptr;
  std::function<Result<ProfileFacts>()> snapshot;
  // The hardware profile of this computer (blocking).
  std::function<HardwareProfile()> hardware;
  std::function<bool()> install_active;
  // Under the resource state's lock: `work`, unless a speech or text job is recorded
  // (kInferenceBusy); the lock's own refusal when it is poisoned.
  std::function<Result<>(const std::function<Result<>()>& work)> with_idle_inference;
  // The files of a speech model, checked in the foreground.
  std::function<models::VerifyOutcome(std::string_view id)> speech_model_state;
  std::function<std::vector<ModelChoice>()> model_choices;
  std::function<Result<>(const store::Settings&)> store_settings;
  // Under the main-state lock: the settings and the model list replaced, the error cleared.
  std::function<Result<>(const store::Settings&, std::vector<ModelChoice>)> replace_settings;
  std::function<void(const store::Settings&)> apply_resource_settings;
  std::function<Result<>()> complete_setup;
  std::function<void()> publish;
  std::function<void(std::string)> publish_error;
};

// What the onboarding's confirmation needs besides.
struct ProfileConfirmHost {
  ProfileApplyHost apply;
  std::filesystem::path data_dir;
  // The onboarding microphone check, stopped under the operation lock before anything is read.
  MicrophoneCheckSlot* microphone = nullptr;
  // The download gate for the ids the confirmation queues.
  std::function<Result<>(const std::vector<std::string>& ids)> license_gate;
  // The AI settings' backend switched from "openrouter" to "local" (nothing when it is local).
  std::function<Result<>()> use_local_ai;
};

// Optional downloads a new confirmation keeps in the queue, after the profile's own.
inline constexpr std::array<std::string_view, 2> kKeptOptionalDownloads = {"nemotron-3-diarization",
                                                                            "moonshine-tiny-streaming"};

// The recommendation of a ready-made profile out of a hardware profile; none for "custom".
std::optional<ModelRecommendation> profile_recommendation(const HardwareProfile& hardware, store::SetupProfile profile);

// Stores `next` with its model list, after the speech-model check unless "custom" follows a stored
// profile ("Install the speech model before finishing setup.").
[[nodiscard]] Result<> store_profile_settings(const ProfileApplyHost& host,
                                              std::optional<store::SetupProfile> previous,
                                              store::SetupProfile chosen, const store::Settings& next);

// The profile and its models stored, setup completed (its failure is published, not returned)
// and the state published. The caller answers with a fresh snapshot.
[[nodiscard]] Result<> apply_setup_profile(const ProfileApplyHost& host, store::SetupProfile profile);

// The onboarding's choice: the models stored (the profile itself only once onboarding was seen
// through), the profile and its downloads but `skip` recorded in "setup-seen.json", and a profile
// other than "custom" keeping the AI work local. The caller starts the queued downloads.
[[nodiscard]] Result<> confirm_onboarding_profile(const ProfileConfirmHost& host, store::SetupProfile profile,
                                                  const std::vector<std::string>& skip);

}  // namespace vx::setup
