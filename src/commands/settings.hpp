#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "dictation/session.hpp"
#include "models/model_verification.hpp"
#include "setup/model_choices.hpp"
#include "store/settings.hpp"

namespace vx::models {
class ResourceManager;
}

// The settings save: the whole record replaced after every check, with what lives outside the
// settings file (shortcut, launch at login, text acceleration, resource settings, prewarm, queued
// downloads, cursor window) applied and rolled back on failure, then published.
namespace vx::commands {

inline constexpr std::string_view kFinishRecordingFirst = "Finish recording before changing dictation settings.";
inline constexpr std::string_view kRemoteNotesNeedSetup =
    "Choose an installed local model or configure OpenRouter before selecting remote Notes.";
inline constexpr std::string_view kModelInstallRunning =
    "A model is being installed. Wait for it to finish before changing models.";
inline constexpr std::string_view kLocalInferenceBusy =
    "Local inference is busy. Wait for dictation or notes to finish before changing models.";
inline constexpr std::string_view kGraniteUnavailable = "Granite is unavailable on this computer.";
inline constexpr std::string_view kInstallGraniteFirst = "Install Granite Speech before selecting it for meetings.";
inline constexpr std::string_view kInstallSpeechModelFirst = "Install the speech model before selecting it.";
inline constexpr std::string_view kInstallTextModelFirst = "Install the text model before selecting it.";

// What the save reads of a snapshot.
struct SettingsView {
  store::Settings settings;
  // The dictation state is "loading", "listening", "finishing" or "cleaning".
  bool dictation_busy = false;
  bool meeting_recording = false;
};

// What the save needs of the application. Every member must be set.
struct SettingsSaveHost {
  PoisonableLock* settings_change_lock = nullptr;
  Guarded<dictation::DictationControl>* operation_lock = nullptr;
  models::ResourceManager* resources = nullptr;
  std::filesystem::path models_dir;

  std::function<Result<SettingsView>()> snapshot;
  // Runs on the blocking pool; none when the job could not run.
  std::function<std::vector<setup::ModelChoice>(const std::filesystem::path& models_dir)> model_choices;
  // OpenRouter can write Notes: the AI settings read and name "openrouter" with a model.
  std::function<bool()> openrouter_notes_ready;
  std::function<bool()> model_install_active;
  // None when Granite can run here, else the refusal (an empty text reads as the generic one).
  std::function<std::optional<std::string>()> granite_gpu_problem;
  std::function<models::VerifyOutcome(const std::filesystem::path&)> granite_model_state;
  std::function<models::VerifyOutcome(const std::filesystem::path&, std::string_view id)> speech_model_state;
  std::function<models::VerifyOutcome(const std::filesystem::path&, std::string_view id)> text_model_state;
  // Makes the hotkey text the registered shortcut in place of the one registered now, which stays
  // registered when this fails.
  std::function<Result<>(const std::string& hotkey)> change_shortcut;
  std::function<Result<std::filesystem::path>()> program_path;
  // Registers or removes launch at login and reads it back.
  std::function<Result<bool>(bool enabled, const std::filesystem::path& program)> set_launch_at_login;
  std::function<Result<>(const store::Settings&)> store_settings;
  // Under the main state: the record becomes the in-memory settings, the error text is cleared and,
  // when the shortcut changed, the shortcut capability is set.
  std::function<Result<>(const store::Settings&, bool shortcut_changed)> replace_settings;
  // Starts the local-model prewarm without waiting for it.
  std::function<void()> start_prewarm;
  std::function<void()> start_queued_setup_downloads;
  std::function<void()> destroy_cursor_window;
  std::function<void()> publish;
  std::function<Result<Answer>()> answer;
};

// Whether any of the record's fields differ.
bool settings_differ(const store::Settings& a, const store::Settings& b);

// Replaces the whole settings record with `next`, answering with the fresh snapshot.
[[nodiscard]] Result<Answer> save_settings(const SettingsSaveHost& host, const store::Settings& next);
// The same body for a caller that holds `settings_change_lock` already (from its own snapshot of
// the settings on, so that no other save lands in between).
[[nodiscard]] Result<Answer> save_settings_locked(const SettingsSaveHost& host, const store::Settings& next);

}  // namespace vx::commands
