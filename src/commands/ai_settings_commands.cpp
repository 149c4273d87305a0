/*
 * Changes where AI work runs, after checking that the stored settings do not send meeting notes to
 * OpenRouter. Both commands cancel running jobs before that check, so the jobs are cancelled even
 * when the command is then refused. ai_settings_rows wraps the two functions as rows that turn the
 * returned view into a JSON answer.
 */
#include "commands/ai_settings_commands.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ai/cancellation.hpp"
#include "ai/connection_key.hpp"
#include "dictation/session.hpp"
#include "platform/files.hpp"
#include "store/settings_file.hpp"

namespace vx::commands {

namespace {

// Read from the file, not from memory: another window may have changed it since.
Result<bool> notes_use_openrouter(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(const store::Settings settings,
                      store::load_settings_locked(store.data_dir(), store.data_store_lock()));
  return settings.notesModel == kOpenRouterNotesModel;
}

}  // namespace

Result<ai::AiSettingsView> save_ai_settings(const store::StoreContext& store, const ai::AiSettings& settings) {
  dictation::cancel_vocabulary_suggestions_job();
  // Only a switch to local needs the check; for another backend the stored notes model is not read
  // at all.
  if (settings.backend == ai::AiBackend::local) {
    VX_ASSIGN_OR_RETURN(const bool remote_notes, notes_use_openrouter(store));
    if (remote_notes) return fail(std::string(kChooseLocalNotesBeforeLocal));
  }
  return ai::store_ai_settings(store, settings);
}

Result<ai::AiSettingsView> disconnect_openrouter(const store::StoreContext& store) {
  ai::cancel_sign_in_job();
  dictation::cancel_vocabulary_suggestions_job();
  VX_ASSIGN_OR_RETURN(const bool remote_notes, notes_use_openrouter(store));
  if (remote_notes) return fail(std::string(kChooseLocalNotesBeforeDisconnect));
  {
    // The guard lives to the end of this block, so the settings rewrite and the key removal share
    // one hold of the lock, and the view below is built after its release.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(ai::AiSettings settings, ai::read_ai_settings_file(store.data_dir()));
    settings.backend = ai::AiBackend::local;
    // Written before the key is removed: if the removal fails, the file already says local,
    // instead of naming a remote backend whose key is gone.
    VX_RETURN_IF_ERROR(
        ai::write_ai_settings_file(store.data_dir(), store.data_dir() / ai::kAiSettingsFileName, settings));
    const std::filesystem::path key = store.data_dir() / ai::kKeyFileName;
    VX_RETURN_IF_ERROR(store::resolve_data_path(store.data_dir(), key));
    // No metadata: no saved connection, nothing to remove.
    if (platform::file_metadata(key, false)) {
      // A file that vanished after the metadata check counts as removed; other errors become the
      // fixed message.
      if (auto removed = platform::remove_file(key); !removed && !removed.error().not_found()) {
        return fail(std::string(kCannotRemoveConnection));
      }
    }
  }
  return ai::ai_settings_view(store);
}

std::vector<Row> ai_settings_rows(std::shared_ptr<const store::StoreContext> store) {
  std::vector<Row> rows;
  // With no store there are no rows, so the handlers can dereference `store` without testing it.
  // Each handler holds its own shared pointer, which keeps the store alive as long as the row.
  if (!store) return rows;
  rows.push_back({"save_ai_settings", [store](const Arguments& arguments, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const ai::AiSettingsView view,
                                        save_ai_settings(*store, arguments.get<ai::AiSettings>("settings")));
                    return Answer(ai::ai_settings_view_value(view));
                  }});
  rows.push_back({"disconnect_openrouter", [store](const Arguments&, const Caller&) -> Result<Answer> {
                    VX_ASSIGN_OR_RETURN(const ai::AiSettingsView view, disconnect_openrouter(*store));
                    return Answer(ai::ai_settings_view_value(view));
                  }});
  return rows;
}

}  // namespace vx::commands
