/*
 * Deletes one model's files once a chain of refusals has been passed. remove_model_files keeps the
 * install lock and an activity handle for its whole run, marks the id busy in the install state
 * and hands over to remove_by_family. That function lets family_of sort the id, then applies the
 * family's own refusal, checks that the folder lies where it should, deletes it and tells the
 * resource manager to forget the model. The install state lock is held only briefly before and
 * after the delete, never during it.
 */
#include "models/install_removal.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "models/catalog.hpp"
#include "models/estimates.hpp"
#include "models/install_state.hpp"
#include "models/library.hpp"
#include "models/live_previews.hpp"
#include "models/models_folder.hpp"
#include "models/resource_manager.hpp"

namespace vx::models {

namespace fs = std::filesystem;

namespace {

// The folder gone with all it holds; a folder that is not there counts as removed.
Result<> delete_folder(const fs::path& folder, std::string_view failure) {
  // Makes a repeated removal succeed, including one that follows a delete which stopped part way.
  if (!path_exists(folder)) return {};
  // The error code form reports a failure instead of throwing. Files deleted before the failure
  // stay deleted.
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return fail(fmt::format(fmt::runtime(failure), ec.message()));
  return {};
}

// The separator goes before each role but the first, so two roles "a" and "b" give "a, b" and an
// empty list gives an empty string.
std::string joined(const std::vector<std::string>& roles) {
  std::string out;
  for (const std::string& role : roles) out += (out.empty() ? "" : ", ") + role;
  return out;
}

// A folder two levels down: each level checked inside the one above before the delete; nothing
// to check when the folder is not there.
Result<> delete_nested(const fs::path& models_dir, const fs::path& outer, const fs::path& folder,
                       std::string_view failure) {
  if (!path_exists(folder)) return {};
  // The second check relates the folder only to the outer one, so it says nothing about the models
  // folder unless the outer one has been checked first.
  VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, outer));
  VX_RETURN_IF_ERROR(check_inside_models_folder(outer, folder));
  return delete_folder(folder, failure);
}

// The struct gives the enumerators a scope, so short names such as Text and None need the Family
// prefix. The kinds follow the removal rules and not the catalog groups one to one.
struct Family {
  enum Kind { Punctuation, Granite, Preview, Diarization, Text, CpuSpeech, LlamaSpeech, CudaSpeech, None } kind = None;
};

// Both CPU groups share one kind because they are removed in the same way. Moonshine and rules
// entries map to None, which remove_by_family turns into a refusal.
Family::Kind family_of(std::string_view id) {
  const CatalogEntry* entry = find_catalog_entry(id);
  if (entry == nullptr) {
    // Metal Whisper ids may have no catalog entry. They are still sorted as CPU speech, so their
    // files can be removed although plan_model_install refuses to install them.
    return std::find(catalog_texts().metal_whisper_ids.begin(), catalog_texts().metal_whisper_ids.end(), id) !=
                   catalog_texts().metal_whisper_ids.end()
               ? Family::CpuSpeech
               : Family::None;
  }
  switch (entry->group) {
    case CatalogGroup::Punctuation: return Family::Punctuation;
    case CatalogGroup::Granite: return Family::Granite;
    case CatalogGroup::Preview: return Family::Preview;
    case CatalogGroup::Diarization: return Family::Diarization;
    case CatalogGroup::Text: return find_local_text_model(id) != nullptr ? Family::Text : Family::None;
    case CatalogGroup::OptionalCpu:
    case CatalogGroup::WhisperCpu: return Family::CpuSpeech;
    case CatalogGroup::Llama: return Family::LlamaSpeech;
    case CatalogGroup::Cuda: return Family::CudaSpeech;
    case CatalogGroup::Moonshine:
    case CatalogGroup::Rules: return Family::None;
  }
  return Family::None;
}

// Here resident means that the model is in use by the resource manager outside a running job; the
// caller has already refused the job case. Each branch returns early on an error, so the model is
// forgotten only after its delete has succeeded.
Result<> remove_by_family(const fs::path& models_dir, std::string_view id, bool resident, ResourceManager& resources,
                          InstallTracker& installs, const RemovalSources& sources) {
  const fs::path optional = models_dir / "optional";
  const fs::path own = optional_model_dir(models_dir, id);
  constexpr std::string_view kModelFiles = "The model files could not be removed: {}";
  // Clearing drops folder sizes measured before the delete, which folder_bytes could otherwise go
  // on serving until they reach their age limit.
  const auto forget = [&](bool clear_sizes) {
    resources.forget_removed_model(id);
    if (clear_sizes) installs.folder_sizes().clear();
  };
  switch (family_of(id)) {
    case Family::Punctuation: {
      // Stricter than the other families: any local inference blocks the removal, not just use of
      // this model.
      if (resident || resources.local_inference_busy()) {
        return fail("Punctuation may still be running. Wait for dictation or notes to finish, then try again.");
      }
      // The worker is asked to let go after the busy check and before the delete, so it is not
      // left working from files that are disappearing. The resource manager's own release does
      // nothing when no hook is registered.
      if (sources.release_punctuation_worker) {
        sources.release_punctuation_worker();
      } else {
        resources.release_punctuation_worker();
      }
      const fs::path punctuation = models_dir / "punctuation";
      const fs::path package = punctuation / std::string(id);
      VX_RETURN_IF_ERROR(delete_nested(models_dir, punctuation, package, "The punctuation files could not be removed: {}"));
      forget(true);
      return {};
    }
    case Family::Granite: {
      if (resident) return fail("Granite is still running. Wait for meeting transcription to finish, then try again.");
      const fs::path package = granite_model_dir(models_dir);
      VX_RETURN_IF_ERROR(delete_nested(models_dir, optional, package, "The Granite package could not be removed: {}"));
      forget(true);
      return {};
    }
    case Family::Preview: {
      // Previews are judged by their running count; the resident flag plays no part in this
      // branch.
      const std::uint64_t previews = sources.live_previews ? sources.live_previews() : running_live_previews().load();
      if (previews != 0) {
        return fail("Live preview is running. Finish dictating, then try again.");
      }
      VX_RETURN_IF_ERROR(delete_nested(models_dir, optional, own, "The live preview files could not be removed: {}"));
      forget(true);
      return {};
    }
    case Family::Diarization: {
      if (resident) return fail("Speaker labels are still running. Wait for transcription to finish, then try again.");
      const fs::path folder = diarization_model_dir(models_dir);
      // Runs even when the folder is absent, unlike the nested deletes, which return success
      // before any check.
      VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, folder));
      VX_RETURN_IF_ERROR(delete_folder(folder, kModelFiles));
      forget(true);
      return {};
    }
    case Family::Text:
      // A loaded text model is no reason to refuse: its server is stopped first, then the folder
      // is deleted.
      stop_text_server_for_model(resources, id);
      VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, own));
      VX_RETURN_IF_ERROR(delete_folder(own, kModelFiles));
      forget(false);
      return {};
    case Family::CpuSpeech:
      if (resident) return fail("This speech model is still loaded. Wait for idle release, then try again.");
      VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, own));
      VX_RETURN_IF_ERROR(delete_folder(own, kModelFiles));
      forget(false);
      return {};
    case Family::LlamaSpeech:
    case Family::CudaSpeech: {
      if (resident) return fail("This GPU speech model is still loaded. Wait for idle release, then try again.");
      VX_RETURN_IF_ERROR(check_inside_models_folder(models_dir, own));
      VX_RETURN_IF_ERROR(delete_folder(own, kModelFiles));
      // The two GPU families share this branch, so the family is asked for again to clear the
      // sizes for Llama models only.
      forget(family_of(id) == Family::LlamaSpeech);
      return {};
    }
    case Family::None: break;
  }
  return fail("This model cannot be removed: it is bundled, rules-only, or not installable.");
}

}  // namespace

void stop_text_server_for_model(ResourceManager& resources, std::string_view id) {
  bool loaded = false;
  // The status guard lives only as long as this if statement. A lock that cannot be had or an
  // empty record leaves loaded false, and nothing is stopped.
  if (auto status = resources.lock_server_status(); status && **status) loaded = (**status)->model_id == id;
  // Stopped outside the status lock, which the stop itself takes to forget the server.
  if (loaded) resources.stop_local_text_server();
}

Result<> remove_model_files(const fs::path& models_dir, std::string_view id, bool confirmed,
                            const std::function<Result<store::Settings>()>& load_settings,
                            const RemovalSources& sources) {
  InstallTracker& installs = sources.installs != nullptr ? *sources.installs : install_tracker();
  ResourceManager& resources = sources.resources != nullptr ? *sources.resources : resource_manager();
  if (!confirmed) return fail(std::string(kConfirmRemoval));
  // This is the lock itself and not just an answer: it must stay in scope until the return, or an
  // install could start during the delete.
  auto busy = installs.ensure_no_install_running();
  if (!busy) return fail(std::string(kInstallBlocksRemoval));
  VX_ASSIGN_OR_RETURN(const store::Settings settings, load_settings());
  // Never read again, but its lifetime keeps the operation registered until the function returns.
  VX_ASSIGN_OR_RETURN(const ActivityHandle activity, resources.begin_tracked_operation(ActivityKind::ModelInstall));
  if (const std::vector<std::string> roles = model_roles_in_settings(settings, id); !roles.empty()) {
    return fail(fmt::format(
        "This model is still selected for {}. Select a replacement in Setup before removing it; Voxtane never "
        "switches models silently.",
        joined(roles)));
  }
  {
    // The block ends this guard before the delete. Kept any longer, it would still be held when
    // the same lock is taken again at the end.
    VX_ASSIGN_OR_RETURN(auto state, installs.lock_install_state());
    for (const auto& [unused, entry] : *state) {
      // The install lock and these entries are separate records, so both have to be clear.
      if (install_status_active(entry.status)) return fail(std::string(kInstallBlocksRemoval));
    }
    // Replaces any failed or finished entry left for this id. Busy counts as active, so
    // model_install_active answers yes while the files are being deleted.
    InstallEntry busy_entry;
    busy_entry.status = InstallStatus::Busy;
    (*state)[std::string(id)] = std::move(busy_entry);
  }
  // Held in a variable and not returned at once, so that the busy entry is erased on success and
  // failure alike. An early return from here on would leave that entry behind to block later
  // removals.
  Result<> removed;
  // A model inside a running job is refused for every family; one that is merely resident is left
  // to the family's own rule.
  const auto [in_job, resident] = resources.model_in_resource_use(id);
  if (in_job) {
    removed = fail("This model is running now. Stop dictation or notes, then try again.");
  } else {
    removed = remove_by_family(models_dir, id, resident, resources, installs, sources);
  }
  if (auto state = installs.lock_install_state()) (*state)->erase(std::string(id));
  return removed;
}

}  // namespace vx::models
