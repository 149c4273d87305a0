/*
 * Decides which view opens at start and records how far first setup has come. The state lives in
 * two places: the settings, reached through the host, and the setup progress saved in the data
 * directory. Where both locks are needed, the settings-change lock is taken before the
 * setup-progress lock, and keeping that order avoids a deadlock. State is published only after
 * both are released. Setup counts as finished for finish_onboarding once the settings hold a
 * profile and the progress is marked seen.
 */
#include "setup/onboarding.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "models/readiness.hpp"
#include "platform/files.hpp"
#include "punctuation/model_package.hpp"
#include "punctuation/package_install.hpp"
#include "setup/progress.hpp"
#include "setup/model_choices.hpp"
#include "setup/setup_choices.hpp"

namespace vx::setup {

namespace fs = std::filesystem;

namespace {

// A failed existence test counts as absent.
bool folder_present(const fs::path& folder) { return platform::file_metadata(folder, true).has_value(); }

// An id that does not parse counts as absent.
bool punctuation_folder_present(const fs::path& models_dir, std::string_view id) {
  const auto package = punctuation::parse_punctuation_model_id(id);
  return package && folder_present(punctuation::punctuation_model_dir(models_dir, *package));
}

// Applies only after setup: a profile is set and the progress is seen or was never recorded.
// Either acknowledgement flag rules it out for good, as does a folder of either punctuation model.
// The folder checks come last, so they touch the disk only when all else holds.
bool recommendation_applies(const OnboardingHost& host, const store::Settings& settings,
                            const std::optional<SetupProgress>& progress) {
  const bool published = host.punctuation_v2_published ? host.punctuation_v2_published() : punctuation_v2_published();
  return published && settings.setupProfile && (!progress || progress->seen) &&
         settings.cleanupModel == kLocalRulesChoice && settings.cleanupMode != store::CleanupMode::Original &&
         !settings.punctuationRecommendationAcknowledged && !settings.punctuationV2RecommendationAcknowledged &&
         !punctuation_folder_present(host.models_dir, "voxtane-punct-v1") &&
         !punctuation_folder_present(host.models_dir, kSetupPunctuationModel);
}

// Under the settings-change lock: whether the state changed, or the failure to publish.
Result<bool> recommend_punctuation(const OnboardingHost& host) {
  VX_ASSIGN_OR_RETURN(store::Settings settings, host.snapshot_settings());
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(host.data_dir));
  if (!recommendation_applies(host, settings, progress)) return false;
  // A new record starts as seen; an unseen one would make begin_onboarding reopen setup for a user
  // who already has a profile.
  SetupProgress queued = progress ? std::move(*progress) : SetupProgress{true, std::nullopt, {}};
  if (std::find(queued.downloads.begin(), queued.downloads.end(), kSetupPunctuationModel) == queued.downloads.end()) {
    queued.downloads.emplace_back(kSetupPunctuationModel);
  }
  // The queue is saved before the acknowledgement. If storing the settings then fails, the
  // recommendation still applies at the next start, and the search above keeps the download from
  // being queued twice.
  VX_RETURN_IF_ERROR(save_setup_progress(host.data_dir, queued));
  settings.punctuationV2RecommendationAcknowledged = true;
  VX_RETURN_IF_ERROR(host.store_settings(settings));
  VX_RETURN_IF_ERROR(host.replace_settings(settings));
  return true;
}

}  // namespace

// Exactly 40 hexadecimal digits in either letter case; an empty or shorter text fails. The
// unsigned char parameter matters because isxdigit is undefined for negative values.
bool is_published_revision(std::string_view revision) {
  return revision.size() == 40 &&
         std::all_of(revision.begin(), revision.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool punctuation_v2_published() {
  const auto package = punctuation::parse_punctuation_model_id(kSetupPunctuationModel);
  if (!package) return false;
  const models::PunctuationPins* pins = punctuation::punctuation_package_pins(models::model_readiness().pins(), *package);
  return pins != nullptr && is_published_revision(pins->revision);
}

std::optional<std::string> run_onboarding_start(const OnboardingHost& host, const std::function<bool()>& pending_crash,
                                                bool startup) {
  Result<bool> changed = false;
  {
    // The inner block frees this lock before anything is published or started. A failure to lock
    // becomes the same kind of error as a failed recommendation.
    auto settings_change = host.settings_change_lock->lock();
    changed = settings_change ? recommend_punctuation(host) : Result<bool>(fail(settings_change.error()));
  }
  if (changed) {
    if (*changed) host.publish();
    // Runs even when nothing changed, so downloads queued earlier are not left waiting for a new
    // recommendation.
    host.start_queued_downloads();
  } else {
    host.publish_error(changed.error());
  }
  // Reached after a failure too, so an error above does not keep a view from being chosen. Setup
  // wins over a crash report, and pending_crash is not asked while setup is needed.
  if (setup_needed(host.snapshot_settings(), host.data_dir)) return "setup";
  if (pending_crash && pending_crash()) return "report";
  if (startup) return std::nullopt;
  return "dictation";
}

Result<bool> begin_onboarding(const OnboardingHost& host) {
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(host.data_dir));
  VX_ASSIGN_OR_RETURN(store::Settings settings, host.snapshot_settings());
  // With a profile set, only an unseen record means setup is still open; no record means it is
  // not. Without a profile the answer is true, and an existing record is kept as it is.
  if (settings.setupProfile) return progress && !progress->seen;
  if (!progress) VX_RETURN_IF_ERROR(save_setup_progress(host.data_dir, SetupProgress{}));
  return true;
}

Result<> complete_setup(const OnboardingHost& host) {
  VX_ASSIGN_OR_RETURN(store::Settings settings, host.snapshot_settings());
  VX_RETURN_IF_ERROR(store::require_terms(settings));
  VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
  VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> progress, load_setup_progress(host.data_dir));
  // Starts from the loaded record, so its profile and queued downloads survive; only seen changes.
  SetupProgress done = progress ? std::move(*progress) : SetupProgress{};
  done.seen = true;
  return save_setup_progress(host.data_dir, done);
}

Result<> finish_onboarding(const OnboardingHost& host) {
  {
    VX_ASSIGN_OR_RETURN(auto settings_change, host.settings_change_lock->lock());
    VX_ASSIGN_OR_RETURN(store::Settings first, host.snapshot_settings());
    VX_RETURN_IF_ERROR(store::require_terms(first));
    VX_ASSIGN_OR_RETURN(auto held, lock_setup_progress());
    VX_ASSIGN_OR_RETURN(std::optional<SetupProgress> loaded, load_setup_progress(host.data_dir));
    SetupProgress progress = loaded ? std::move(*loaded) : SetupProgress{};
    VX_ASSIGN_OR_RETURN(store::Settings settings, host.snapshot_settings());
    // Finishing twice is harmless: this leaves the whole function, so nothing is written or
    // published.
    if (settings.setupProfile && progress.seen) return {};
    if (!progress.profile) return fail(std::string(kConfirmProfileFirst));
    settings.setupProfile = progress.profile;
    // Settings go first and seen last. If saving the progress fails, the profile is set but seen
    // is still false, so begin_onboarding still returns true and a second call here passes the
    // check above and completes the work.
    VX_RETURN_IF_ERROR(host.store_settings(settings));
    VX_RETURN_IF_ERROR(host.replace_settings(settings));
    progress.seen = true;
    VX_RETURN_IF_ERROR(save_setup_progress(host.data_dir, progress));
  }
  host.publish();
  return {};
}

}  // namespace vx::setup
