/*
 * Turns a chosen profile into new settings and stores them, either directly or as a step of
 * onboarding that also records the choice and its downloads in the progress file. Both paths take
 * the settings-change lock, then the operation lock, then the selection lock, with the progress
 * lock before the selection lock in onboarding. Checks that can refuse run before the first write,
 * and files are written before the settings in memory are replaced. When a model changes for
 * settings already in use, the write also waits on the install check and runs inside the
 * idle-inference guard.
 */
#include "setup/profile_apply.hpp"

#include <algorithm>
#include <utility>

#include "setup/converter.hpp"
#include "setup/progress.hpp"
#include "setup/setup_choices.hpp"

namespace vx::setup {

namespace {

// Compares the three model ids only. Going from "balanced" to "custom" with the same ids counts as
// no change, so a running install or inference job does not block it.
bool models_changed(const store::Settings& before, const store::Settings& after) {
  return before.asrModel != after.asrModel || before.cleanupModel != after.cleanupModel ||
         before.notesModel != after.notesModel;
}

// A state other than these four, the empty string included, counts as not recording.
bool recording(const ProfileFacts& facts) {
  const std::string& state = facts.dictation_state;
  return facts.meeting_recording || state == "loading" || state == "listening" || state == "finishing" ||
         state == "cleaning";
}

// Under the operation lock: the checks and the stored settings; the new settings on success.
Result<store::Settings> apply_locked(const ProfileApplyHost& host, store::SetupProfile profile,
                                     const std::optional<ModelRecommendation>& recommendation) {
  VX_ASSIGN_OR_RETURN(ProfileFacts facts, host.snapshot());
  if (recording(facts)) return fail(std::string(kFinishRecordingBeforeChanging));
  const store::Settings next = apply_model_choice(facts.settings, profile, recommendation);
  VX_RETURN_IF_ERROR(store::validate_settings(next));
  const std::optional<store::SetupProfile> previous = facts.settings.setupProfile;
  // Held until the return, so it covers the install check as well as the write.
  VX_ASSIGN_OR_RETURN(auto selection, lock_selection_state());
  const auto store = [&]() { return store_profile_settings(host, previous, profile, next); };
  if (!models_changed(facts.settings, next)) {
    VX_RETURN_IF_ERROR(store());
  } else {
    if (host.install_active()) return fail(std::string(kModelBeingInstalled));
    VX_RETURN_IF_ERROR(host.with_idle_inference(store));
  }
  return next;
}

}  // namespace

std::optional<ModelRecommendation> profile_recommendation(const HardwareProfile& hardware, store::SetupProfile profile) {
  switch (profile) {
    case store::SetupProfile::Accurate:
      return hardware.accurate;
    case store::SetupProfile::Balanced:
      return hardware.balanced;
    case store::SetupProfile::Light:
      return hardware.light;
    case store::SetupProfile::Custom:
      break;
  }
  return std::nullopt;
}

Result<> store_profile_settings(const ProfileApplyHost& host, std::optional<store::SetupProfile> previous,
                                store::SetupProfile chosen, const store::Settings& next) {
  // The speech model check is skipped only for "custom" after a stored profile. With none stored,
  // "custom" is checked too, and so is "light" after "custom".
  if (!(previous && chosen == store::SetupProfile::Custom) &&
      host.speech_model_state(next.asrModel) != models::VerifyOutcome::Ready) {
    return fail(std::string(kInstallSpeechModelBeforeFinishing));
  }
  std::vector<ModelChoice> choices = host.model_choices();
  // A failed write returns here, with the settings in memory still the old ones.
  VX_RETURN_IF_ERROR(host.store_settings(next));
  return host.replace_settings(next, std::move(choices));
}

Result<> apply_setup_profile(const ProfileApplyHost& host, store::SetupProfile profile) {
  VX_ASSIGN_OR_RETURN(auto settings_change, host.settings_change_lock->lock());
  std::optional<ModelRecommendation> recommendation;
  // The hardware query can block, so it runs before the operation lock is taken; "custom" needs no
  // recommendation and skips it.
  if (profile != store::SetupProfile::Custom) recommendation = profile_recommendation(host.hardware(), profile);
  {
    // This block ends the operation lock before setup is completed and the state published, while
    // the settings-change lock stays held.
    VX_ASSIGN_OR_RETURN(auto operation, host.operation->lock());
    VX_ASSIGN_OR_RETURN(const store::Settings next, apply_locked(host, profile, recommendation));
    host.apply_resource_settings(next);
  }
  // The settings are already stored by now, so a failure here does not turn the call into an
  // error.
  if (auto completed = host.complete_setup(); !completed) host.publish_error(completed.error());
  host.publish();
  return {};
}

namespace {

bool listed(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Under the operation lock and the progress lock.
Result<store::Settings> confirm_locked(const ProfileConfirmHost& host, store::SetupProfile profile,
                                       const std::optional<ModelRecommendation>& recommendation,
                                       const std::vector<std::string>& skip) {
  const ProfileApplyHost& apply = host.apply;
  VX_ASSIGN_OR_RETURN(ProfileFacts facts, apply.snapshot());
  VX_RETURN_IF_ERROR(store::require_terms(facts.settings));
  VX_RETURN_IF_ERROR(ensure_locate_allowed(facts.meeting_recording, facts.dictation_state));
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> loaded, load_setup_progress(host.data_dir));
  // No stored profile makes this a first choice whatever the file says. With a stored profile, a
  // file with `seen` false also does, while a missing file does not.
  const bool first = !facts.settings.setupProfile || (loaded && !loaded->seen);
  SetupProgress progress = loaded ? std::move(*loaded) : SetupProgress{};

  store::Settings next = apply_model_choice(facts.settings, profile, recommendation);
  next.punctuationRecommendationAcknowledged = true;
  next.punctuationV2RecommendationAcknowledged = true;
  // The profile lives in the progress file until onboarding is finished.
  if (first) next.setupProfile.reset();
  VX_RETURN_IF_ERROR(store::validate_settings(next));

  std::vector<std::string> ids;
  for (std::string& id : setup_download_ids(next)) {
    if (!listed(skip, id)) ids.push_back(std::move(id));
  }
  // Asked before anything is written, so a refusal leaves the progress file and the settings as
  // they were.
  VX_RETURN_IF_ERROR(host.license_gate(ids));

  const auto apply_selection = [&]() -> Result<> {
    SetupProgress chosen = progress;
    chosen.profile = profile;
    chosen.downloads = ids;
    // Of the earlier queue only the optional ids survive. An old queue of "a" and
    // "moonshine-tiny-streaming" with new ids of just "b" becomes "b", "moonshine-tiny-streaming".
    for (const std::string& kept : progress.downloads) {
      const bool optional = std::find(kKeptOptionalDownloads.begin(), kKeptOptionalDownloads.end(), kept) !=
                            kKeptOptionalDownloads.end();
      if (optional && !listed(chosen.downloads, kept)) chosen.downloads.push_back(kept);
    }
    // A first choice stays unseen here; finishing onboarding is what sets it.
    chosen.seen = !first;
    // The progress file goes first, then the settings file, then memory, and a failure stops the
    // steps after it. The speech model is not required to be ready, since it may be among the
    // downloads just recorded.
    VX_RETURN_IF_ERROR(save_setup_progress(host.data_dir, chosen));
    VX_RETURN_IF_ERROR(apply.store_settings(next));
    return apply.replace_settings(next, apply.model_choices());
  };
  VX_ASSIGN_OR_RETURN(auto selection, lock_selection_state());
  // A first choice changes nothing that runs yet.
  if (first || !models_changed(facts.settings, next)) {
    VX_RETURN_IF_ERROR(apply_selection());
  } else {
    if (apply.install_active()) return fail(std::string(kModelBeingInstalled));
    VX_RETURN_IF_ERROR(apply.with_idle_inference(apply_selection));
  }
  // Reached only after the selection is stored, so a refused choice leaves the AI settings alone.
  if (profile != store::SetupProfile::Custom) VX_RETURN_IF_ERROR(host.use_local_ai());
  return next;
}

}  // namespace

Result<> confirm_onboarding_profile(const ProfileConfirmHost& host, store::SetupProfile profile,
                                    const std::vector<std::string>& skip) {
  const ProfileApplyHost& apply = host.apply;
  VX_ASSIGN_OR_RETURN(auto settings_change, apply.settings_change_lock->lock());
  std::optional<ModelRecommendation> recommendation;
  if (profile != store::SetupProfile::Custom) recommendation = profile_recommendation(apply.hardware(), profile);
  VX_ASSIGN_OR_RETURN(auto operation, apply.operation->lock());
  // Stopped before the snapshot is taken. It stays stopped even if the confirmation is refused
  // afterwards.
  VX_RETURN_IF_ERROR(stop_microphone_check(*host.microphone, *operation));
  // Spans both the load and the save of the progress file, so no other holder of this lock can
  // change the file between them.
  VX_ASSIGN_OR_RETURN(auto progress_lock, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(const store::Settings next, confirm_locked(host, profile, recommendation, skip));
  apply.apply_resource_settings(next);
  {
    // Moving the guard into this block releases the operation lock at the closing brace, before
    // the state is published; the settings-change and progress locks last until the return.
    auto released = std::move(operation);
  }
  apply.publish();
  return {};
}

}  // namespace vx::setup
