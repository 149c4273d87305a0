#include "setup/profile_apply.hpp"

#include <utility>

#include "setup/setup_choices.hpp"

namespace vx::setup {

namespace {

bool models_changed(const store::Settings& before, const store::Settings& after) {
  return before.asrModel != after.asrModel || before.cleanupModel != after.cleanupModel ||
         before.notesModel != after.notesModel;
}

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
  if (!(previous && chosen == store::SetupProfile::Custom) &&
      host.speech_model_state(next.asrModel) != models::VerifyOutcome::Ready) {
    return fail(std::string(kInstallSpeechModelBeforeFinishing));
  }
  std::vector<ModelChoice> choices = host.model_choices();
  VX_RETURN_IF_ERROR(host.store_settings(next));
  return host.replace_settings(next, std::move(choices));
}

Result<> apply_setup_profile(const ProfileApplyHost& host, store::SetupProfile profile) {
  VX_ASSIGN_OR_RETURN(auto settings_change, host.settings_change_lock->lock());
  std::optional<ModelRecommendation> recommendation;
  if (profile != store::SetupProfile::Custom) recommendation = profile_recommendation(host.hardware(), profile);
  {
    VX_ASSIGN_OR_RETURN(auto operation, host.operation->lock());
    VX_ASSIGN_OR_RETURN(const store::Settings next, apply_locked(host, profile, recommendation));
    host.apply_resource_settings(next);
  }
  if (auto completed = host.complete_setup(); !completed) host.publish_error(completed.error());
  host.publish();
  return {};
}

}  // namespace vx::setup
