/*
 * Decides whether a finished dictation may be kept and, if so, writes its history record. The
 * checks and the write share one hold of the data-store lock.
 */
#include "dictation/events.hpp"

#include "dictation/history.hpp"
#include "store/settings_file.hpp"

namespace vx::dictation {

Result<std::optional<std::string>> store_completed_dictation(const store::StoreContext& store,
                                                             std::uint64_t privacy_revision_at_start,
                                                             const CompletionRequest& request) {
  // Checked before the lock is taken, so a refused text fails without holding up other users of
  // the store.
  VX_RETURN_IF_ERROR(store::check_text_field("Raw dictation", request.raw));
  VX_RETURN_IF_ERROR(store::check_text_field("Published dictation", request.published));
  if (request.pre_model_text) VX_RETURN_IF_ERROR(store::check_text_field("Original cleanup text", *request.pre_model_text));

  VX_ASSIGN_OR_RETURN(auto data_lock, store::lock_data_store(store.data_store_lock()));
  (void)data_lock;
  // Any change of the revision drops the record, even if the settings allow saving again by now.
  // An empty id is a success that stored nothing, distinct from an error.
  if (store.privacy_revision().load() != privacy_revision_at_start) return std::optional<std::string>();
  // A settings file that cannot be read cannot confirm that saving is still allowed.
  VX_ASSIGN_OR_RETURN(const store::Settings settings, store::load_settings(store.data_dir()));
  if (settings.doNotSaveDictations) return std::optional<std::string>();

  DictationRecord record;
  record.id = store::new_record_id();
  record.createdAt = store::format_utc_timestamp();
  record.raw = request.raw;
  record.published = request.published;
  record.targetApp = request.target_app;
  record.preModelText = request.pre_model_text;
  record.publicationStage = request.publication_stage;
  record.guardReason = request.guard_reason;
  record.cleanupStatus = request.cleanup_status;
  record.incomplete = request.incomplete;
  record.recognitionWarnings = request.recognition_warnings;
  VX_RETURN_IF_ERROR(store_dictation_record(store, dictation_record_path(store, record.id), record));
  // The id is moved out last, after the path and the file's contents were made from it.
  return std::optional<std::string>(std::move(record.id));
}

}  // namespace vx::dictation
