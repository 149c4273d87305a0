#include "app/model_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "cleanup/text_engine.hpp"
#include "commands/row_sets.hpp"
#include "models/catalog.hpp"
#include "models/library.hpp"
#include "models/readiness.hpp"
#include "setup/model_choices.hpp"

namespace vx::app {

namespace fs = std::filesystem;

namespace {

bool has_role(const models::LibraryEntry& entry, std::string_view role) {
  return std::find(entry.roles.begin(), entry.roles.end(), role) != entry.roles.end();
}

std::string display_name(std::string_view id) {
  const models::CatalogEntry* entry = models::find_catalog_entry(id);
  return entry != nullptr ? entry->name : std::string(id);
}

}  // namespace

std::vector<Model> snapshot_model_list(const fs::path& models_dir, const store::Settings& settings) {
  const models::ModelLibrary library =
      models::build_model_library(models_dir, settings, commands::model_library_sources());
  std::vector<Model> list;
  for (const models::LibraryEntry& entry : library.models) {
    Model model;
    model.id = entry.id;
    model.name = entry.name;
    models::VerifyOutcome outcome = models::VerifyOutcome::Ready;
    if (entry.kind == "asr" && has_role(entry, "asr")) {
      if (!models::speech_model_runs_here(models_dir, entry.id)) continue;
      model.kind = ModelKind::Asr;
      outcome = models::model_files_state(models_dir, entry.id, false);
    } else if (entry.kind == "cleanup") {
      model.kind = ModelKind::Cleanup;
      if (entry.id != setup::kLocalRulesChoice) outcome = cleanup::local_text_engine_files(models_dir, entry.id, false);
    } else {
      continue;
    }
    model.ready = outcome == models::VerifyOutcome::Ready;
    model.state = entry.state;
    model.description = entry.guidance;
    model.sizeBytes = entry.diskBytes;
    model.installable = entry.installable;
    model.removable = entry.removable;
    list.push_back(std::move(model));
  }
  return list;
}

Result<> refresh_snapshot_models(Runtime& runtime) {
  store::Settings settings;
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
    settings = main->settings;
  }
  // Built without the lock: the library reads folders and asks for background checks.
  std::vector<Model> list = snapshot_model_list(runtime.models_dir(), settings);
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  main->models = std::move(list);
  return {};
}

void refresh_and_publish_models(Runtime& runtime, EventBus& events) {
  if (refresh_snapshot_models(runtime)) publish_app_state(runtime, events);
}

std::optional<std::string> speech_model_refusal(const fs::path& models_dir, std::string_view id) {
  if (models::speech_model_runs_here(models_dir, id)) return std::nullopt;
  // A model that is ready comes first, then the first-run default, then any that could be installed.
  std::optional<std::string> ready;
  std::optional<std::string> runnable;
  for (const models::CatalogEntry& entry : models::model_catalog()) {
    if (entry.id == id || !models::speech_model_runs_here(models_dir, entry.id)) continue;
    if (!ready && models::model_files_state(models_dir, entry.id, false) == models::VerifyOutcome::Ready) {
      ready = entry.id;
    }
    if (!runnable || entry.id == store::Settings{}.asrModel) runnable = entry.id;
  }
  const std::string name = display_name(id);
  if (ready) {
    return fmt::format("{} cannot run on this computer. Choose {} as the speech model in Settings.", name,
                       display_name(*ready));
  }
  if (runnable) {
    return fmt::format("{} cannot run on this computer. Install {} on the Models page, then choose it in Settings.",
                       name, display_name(*runnable));
  }
  return fmt::format("{} cannot run on this computer.", name);
}

}  // namespace vx::app
