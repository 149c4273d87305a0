/*
 * Works out what a setup choice means: the model ids to download, the settings that result and the
 * memory needed. The functions take their input by const reference and return new values, so the
 * caller decides what to store or queue. The memory estimate has two forms, one that uses the
 * model catalogue and one that takes the lookup as a parameter and does the sums.
 */
#include "setup/setup_choices.hpp"

#include <limits>

#include "common/saturating.hpp"
#include "models/estimates.hpp"

namespace vx::setup {
namespace {

// Takes the upper end of the range, so the estimate covers the model's highest expected use.
std::optional<std::uint64_t> catalog_ram_maximum(std::string_view model_id) {
  const std::optional<models::MemoryRange> range = models::model_ram_estimate(model_id);
  if (!range) return std::nullopt;
  return range->second;
}

}  // namespace

std::vector<std::string> setup_download_ids(const store::Settings& settings) {
  std::vector<std::string> ids = {settings.asrModel, std::string(kSetupPunctuationModel)};
  // A Notes model run by this online service has no files to fetch.
  if (settings.notesModel == "openrouter") return ids;
  // With the same model chosen for speech and notes, the list stays at two ids instead of naming
  // it twice.
  if (settings.notesModel == ids[0] || settings.notesModel == ids[1]) return ids;
  ids.push_back(settings.notesModel);
  return ids;
}

store::Settings apply_model_choice(const store::Settings& settings, store::SetupProfile profile,
                                   const std::optional<ModelRecommendation>& recommendation) {
  store::Settings next = settings;
  next.setupProfile = profile;
  // Tests the old settings, because `next` already has its profile set above. Later profile
  // changes leave both flags as they were.
  if (profile != store::SetupProfile::Custom && !settings.setupProfile) {
    next.punctuationRecommendationAcknowledged = true;
    next.punctuationV2RecommendationAcknowledged = true;
  }
  // Without a recommendation the three models stay as the user had them, and only the profile and
  // perhaps the flags change.
  if (recommendation) {
    next.asrModel = recommendation->asrModel;
    next.cleanupModel = recommendation->cleanupModel;
    next.notesModel = recommendation->notesModel;
  }
  return next;
}

std::optional<ChoiceMemoryEstimate> choice_memory_estimate(const ModelRecommendation& recommendation) {
  return choice_memory_estimate(recommendation, catalog_ram_maximum);
}

// Speech and clean-up are added together because dictation counts both, while notes are counted
// alone. Maxima of 1,000,000,000, 500,000,000 and 2,000,000,000 bytes give 2,168,435,456 for
// dictation and 2,268,435,456 for notes. One unknown model gives no estimate at all, since a
// partial sum would look too small.
std::optional<ChoiceMemoryEstimate> choice_memory_estimate(const ModelRecommendation& recommendation,
                                                           RamMaximum ram_maximum) {
  const std::optional<std::uint64_t> speech = ram_maximum(recommendation.asrModel);
  if (!speech) return std::nullopt;
  const std::optional<std::uint64_t> cleanup = ram_maximum(recommendation.cleanupModel);
  if (!cleanup) return std::nullopt;
  const std::optional<std::uint64_t> notes = ram_maximum(recommendation.notesModel);
  if (!notes) return std::nullopt;
  return ChoiceMemoryEstimate{saturating_add(saturating_add(*speech, *cleanup), kDictationOverheadBytes),
                              saturating_add(*notes, kNotesOverheadBytes)};
}

}  // namespace vx::setup
