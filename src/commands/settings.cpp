/*
 * Replaces the stored and in-memory settings with a new record, refusing before anything changes
 * where it can. save_settings takes the change lock and enters save_settings_locked, which gathers
 * the model choices, compares the new record with a snapshot and hands the outside effects to
 * commit_settings. Locks nest in one order: settings change, operation, model selection, then
 * resource state when a model field changes. Follow-up work such as the prewarm, queued downloads
 * and publishing runs only after the commit succeeded.
 */
#include "commands/settings.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "common/task_pool.hpp"
#include "models/resource_manager.hpp"

namespace vx::commands {

namespace fs = std::filesystem;

bool settings_differ(const store::Settings& a, const store::Settings& b) { return !(a == b); }

namespace {

// Only the space character goes, so "Ctrl + A" and "Ctrl+A" both become "Ctrl+A" and count as one
// shortcut, while a difference in letter case still counts as a change.
std::string without_spaces(std::string_view text) {
  std::string out(text);
  out.erase(std::remove(out.begin(), out.end(), ' '), out.end());
  return out;
}

// While a dictation or a recording runs only the look of the windows may change.
bool only_appearance_differs(const store::Settings& current, const store::Settings& next) {
  // The four permitted fields are copied from the new record, so whatever still differs is
  // forbidden. A new theme alone passes; a new theme with a new asrModel fails, because `allowed`
  // keeps the old model.
  store::Settings allowed = current;
  allowed.theme = next.theme;
  allowed.material = next.material;
  allowed.startTabHidden = next.startTabHidden;
  allowed.cursorIndicator = next.cursorIndicator;
  return !settings_differ(allowed, next);
}

Result<> check_model_choices(const SettingsSaveHost& host, const std::vector<setup::ModelChoice>& choices,
                             const store::Settings& next) {
  // "openrouter" is judged by whether remote notes are set up; other values must be among the
  // local notes choices.
  const bool notes_ok = next.notesModel == "openrouter" ? host.openrouter_notes_ready()
                                                        : setup::is_local_notes_choice(choices, next.notesModel);
  if (!setup::is_speech_choice(choices, next.asrModel) || !setup::is_text_choice(choices, next.cleanupModel) ||
      !notes_ok) {
    return fail(std::string(kRemoteNotesNeedSetup));
  }
  return {};
}

// A true result makes the save wait for idle models: it is then refused during an install or a
// running speech or text job.
bool models_changed(const store::Settings& current, const store::Settings& next) {
  return current.asrModel != next.asrModel || current.meetingAsrModel != next.meetingAsrModel ||
         current.cleanupModel != next.cleanupModel || current.notesModel != next.notesModel ||
         current.textAcceleration != next.textAcceleration;
}

// Looks only at models that change, so a record keeping its present models can be saved without
// verifying their files again. Clearing the meeting model needs no check either.
Result<> check_model_files(const SettingsSaveHost& host, const store::Settings& current, const store::Settings& next) {
  if (next.meetingAsrModel != current.meetingAsrModel && !next.meetingAsrModel.empty()) {
    if (auto problem = host.granite_gpu_problem()) {
      return fail(problem->empty() ? std::string(kGraniteUnavailable) : std::move(*problem));
    }
    if (host.granite_model_state(host.models_dir) != models::VerifyOutcome::Ready) {
      return fail(std::string(kInstallGraniteFirst));
    }
  }
  if (next.asrModel != current.asrModel &&
      host.speech_model_state(host.models_dir, next.asrModel) != models::VerifyOutcome::Ready) {
    return fail(std::string(kInstallSpeechModelFirst));
  }
  for (const auto& [was, now] : {std::pair{&current.cleanupModel, &next.cleanupModel},
                                 std::pair{&current.notesModel, &next.notesModel}}) {
    // The local rules and "openrouter" are exempt from the file check. Going from a local notes
    // model to "openrouter" verifies nothing; going back verifies the local one.
    if (*now == *was || *now == setup::kLocalRulesChoice || *now == "openrouter") continue;
    if (host.text_model_state(host.models_dir, *now) != models::VerifyOutcome::Ready) {
      return fail(std::string(kInstallTextModelFirst));
    }
  }
  return {};
}

// Everything that lives outside the in-memory record, in an order that can be undone up to the
// file write. A shortcut that differs only in spaces is the same key combination: exchanging it
// would register it and then release it again, leaving no shortcut.
Result<> commit_settings(const SettingsSaveHost& host, const store::Settings& current, const store::Settings& next) {
  // Runs before the first outside change, so a missing model needs no undo.
  VX_RETURN_IF_ERROR(check_model_files(host, current, next));
  const bool exchange_shortcut = without_spaces(next.hotkey) != without_spaces(current.hotkey);
  if (exchange_shortcut) VX_RETURN_IF_ERROR(host.change_shortcut(next.hotkey));
  // Puts the old shortcut back on the later failure paths. Its own result is dropped so that the
  // caller gets the error that caused the rollback.
  const auto release_new_shortcut = [&] {
    if (exchange_shortcut) (void)host.change_shortcut(current.hotkey);
  };
  auto program = host.program_path();
  if (!program) {
    release_new_shortcut();
    return fail(program.error());
  }
  const bool login_changed = next.launchAtLogin != current.launchAtLogin;
  if (login_changed) {
    if (auto set = host.set_launch_at_login(next.launchAtLogin, *program); !set) {
      release_new_shortcut();
      return fail(set.error());
    }
  }
  // A failed write undoes the earlier steps in reverse, login first and shortcut second. Memory is
  // replaced only once the file holds the new record.
  if (auto stored = host.store_settings(next); !stored) {
    if (login_changed) (void)host.set_launch_at_login(current.launchAtLogin, *program);
    release_new_shortcut();
    return fail(stored.error());
  }
  return host.replace_settings(next, exchange_shortcut);
}

}  // namespace

Result<Answer> save_settings(const SettingsSaveHost& host, const store::Settings& next) {
  // The guard lives until the return, so it covers the whole body below.
  VX_ASSIGN_OR_RETURN(auto change_guard, host.settings_change_lock->lock());
  return save_settings_locked(host, next);
}

Result<Answer> save_settings_locked(const SettingsSaveHost& host, const store::Settings& next) {
  VX_RETURN_IF_ERROR(store::validate_settings(next));

  std::vector<setup::ModelChoice> choices;
  // Finished before the operation lock is taken, so that lock is not held while the choices are
  // gathered. The job fills `choices` by reference, which works because this call waits for it.
  VX_RETURN_IF_ERROR(task_pool().run_and_wait("settings model choices", [&](std::stop_token) {
    choices = host.model_choices(host.models_dir);
  }));

  store::Settings current;
  {
    VX_ASSIGN_OR_RETURN(auto operation, host.operation_lock->lock());
    VX_ASSIGN_OR_RETURN(SettingsView view, host.snapshot());
    current = std::move(view.settings);
    if ((view.dictation_busy || view.meeting_recording) && !only_appearance_differs(current, next)) {
      return fail(std::string(kFinishRecordingFirst));
    }
    VX_RETURN_IF_ERROR(check_model_choices(host, choices, next));
    {
      VX_ASSIGN_OR_RETURN(auto selection, setup::lock_selection_state());
      // Declared outside the `if` so that the resource guard stays held through commit_settings;
      // inside, it would be released before the commit and a job could start in between. It ends
      // with this block, ahead of apply_resource_settings.
      std::optional<models::ResourceManager::StateGuard> resources;
      if (models_changed(current, next)) {
        if (host.model_install_active()) return fail(std::string(kModelInstallRunning));
        VX_ASSIGN_OR_RETURN(auto state, host.resources->resource_state());
        if (state->speech_job || state->text_job) return fail(std::string(kLocalInferenceBusy));
        resources.emplace(std::move(state));
      }
      VX_RETURN_IF_ERROR(commit_settings(host, current, next));
    }
    host.resources->apply_resource_settings(next);
    if (store::terms_accepted(next) && next.memoryMode == store::MemoryMode::Overlap &&
        next.modelRetention != store::ModelRetention::Immediately) {
      host.start_prewarm();
    }
  }
  // Fires only on the save that turns the terms from not accepted to accepted, and after the
  // operation lock is released.
  if (!store::terms_accepted(current) && store::terms_accepted(next)) host.start_queued_setup_downloads();
  // Read again after the commit, so the cursor window follows the settings now in force.
  VX_ASSIGN_OR_RETURN(SettingsView after, host.snapshot());
  if (!after.settings.cursorIndicator) host.destroy_cursor_window();
  host.publish();
  return host.answer();
}

}  // namespace vx::commands
