#include "setup/model_choices.hpp"

#include <algorithm>

#include "engines/model_tables.hpp"
#include "models/catalog.hpp"
#include "models/estimates.hpp"

namespace vx::setup {

std::vector<ModelChoice> setup_speech_model_choices(const std::filesystem::path&) {
  std::vector<ModelChoice> choices;
  const auto speech = [&choices](std::string_view id) { choices.push_back({std::string(id), ModelChoiceKind::Speech}); };
  speech("moonshine-medium");
  speech("moonshine-small");
  for (const auto& row : engines::sherpa_cpu_models()) speech(row.id);
  for (const auto& row : models::whisper_cpu_catalog_rows()) speech(row.id);
  for (const auto& row : models::whisper_cuda_catalog_rows()) speech(row.id);
  for (const auto& row : engines::llama_speech_models()) speech(row.id);
  const auto [text_models, count] = models::local_text_models();
  for (std::size_t i = 0; i < count; ++i) choices.push_back({std::string(text_models[i].id), ModelChoiceKind::Text});
  choices.push_back({std::string(kLocalRulesChoice), ModelChoiceKind::Text});
  return choices;
}

namespace {

bool has_choice(std::span<const ModelChoice> choices, std::string_view id, ModelChoiceKind kind) {
  return std::any_of(choices.begin(), choices.end(),
                     [&](const ModelChoice& choice) { return choice.kind == kind && choice.id == id; });
}

}  // namespace

bool is_speech_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return has_choice(choices, id, ModelChoiceKind::Speech);
}

bool is_text_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return has_choice(choices, id, ModelChoiceKind::Text);
}

bool is_local_notes_choice(std::span<const ModelChoice> choices, std::string_view id) {
  return id != kLocalRulesChoice && is_text_choice(choices, id);
}

Result<PoisonableLock::Guard> lock_selection_state() {
  static PoisonableLock selection{std::string(kSelectionStateLockFailed)};
  return selection.lock();
}

}  // namespace vx::setup
