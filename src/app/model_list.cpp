/*
 * Keeps the interface's model list up to date and words the refusal of a speech model that cannot
 * run here. The refusal walks the catalog once, looking for a usable replacement to name, and its
 * advice depends on whether that model is already installed.
 */
#include "app/model_list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot_command.hpp"
#include "cleanup/text_engine.hpp"
#include "commands/row_sets.hpp"
#include "models/catalog.hpp"
#include "models/library.hpp"
#include "models/readiness.hpp"
#include "setup/model_choices.hpp"

namespace vx::app {

namespace fs = std::filesystem;

namespace {

// An id that the catalog does not know is shown as it stands, so a message still names the model.
std::string display_name(std::string_view id) {
  const models::CatalogEntry* entry = models::find_catalog_entry(id);
  return entry != nullptr ? entry->name : std::string(id);
}

}  // namespace

// Publishes just when the rebuild succeeded, so a failed one sends no event.
void refresh_and_publish_models(Runtime& runtime, EventBus& events) {
  if (refresh_model_list(runtime)) publish_app_state(runtime, events);
}

std::optional<std::string> speech_model_refusal(const fs::path& models_dir, std::string_view id) {
  if (models::speech_model_runs_here(models_dir, id)) return std::nullopt;
  // A model that is ready comes first, then the first-run default, then any that could be installed.
  std::optional<std::string> ready;
  std::optional<std::string> runnable;
  // The walk goes on after a match because the default may come later in the catalog.
  for (const models::CatalogEntry& entry : models::model_catalog()) {
    if (entry.id == id || !models::speech_model_runs_here(models_dir, entry.id)) continue;
    if (!ready && models::model_files_state(models_dir, entry.id, false) == models::VerifyOutcome::Ready) {
      ready = entry.id;
    }
    // The first model that runs is kept until the default turns up. With A, B, default D and E all
    // runnable, `runnable` is A after A and B, then D, and E does not replace it.
    if (!runnable || entry.id == store::Settings{}.asrModel) runnable = entry.id;
  }
  const std::string name = display_name(id);
  // A ready model needs just a change in Settings, so it is offered ahead of one that must first
  // be installed.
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
