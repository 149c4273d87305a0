/*
 * Reads, edits and deletes dictation records, the vocabulary and the learned corrections in the
 * data store, and builds the answers for them. Editing or deleting a dictation takes the delivery
 * state first and the data-store lock second, changes the files, lets go of both and then
 * publishes and announces. The store's privacy revision ties the commands together: deletions and
 * the learning reset raise it, and a correction that sees it moved learns nothing. The answer
 * functions at the end give each reply two forms, a value for the console and JSON text for the
 * pages.
 */
#include "commands/history_commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "dictation/learning_rules.hpp"
#include "dictation/vocabulary_value.hpp"
#include "store/settings.hpp"
#include "store/settings_file.hpp"

namespace vx::commands {

namespace {

namespace fs = std::filesystem;
using dictation::DictationRecord;
using dictation::LearnedEntry;
using dictation::VocabularyEntry;

// Either callback may be empty. The callers have let go of the delivery state and the data-store
// lock by now, and the state is published before the event goes out.
void publish_and_announce(const HistoryCommandHost& host, const std::optional<std::string>& id) {
  if (host.publish) host.publish();
  if (host.history_changed) host.history_changed(id);
}

// A callback set on the host replaces the default removal entirely and gets the same directory and
// path.
Result<> remove_file(const HistoryCommandHost& host, const fs::path& path) {
  if (host.remove_file) return host.remove_file(host.store.data_dir(), path);
  return store::remove_data_file(host.store.data_dir(), path);
}

// The delivery state, refused with `busy` while a delivery runs.
Result<Guarded<dictation::DictationControl>::Guard> hold_delivery(const HistoryCommandHost& host,
                                                                  std::string_view busy) {
  // `host.delivery` must be set, as it is used unchecked. The returned guard keeps the state
  // locked, so `delivering` cannot be set through it until the caller drops the guard.
  VX_ASSIGN_OR_RETURN(auto control, host.delivery->lock());
  if (control->delivering) return fail(std::string(busy));
  return control;
}

// None for an absent or blank scope; the trimmed scope when it is short and plain.
Result<std::optional<std::string>> checked_scope(const std::optional<std::string>& scope) {
  if (!scope) return std::optional<std::string>();
  const std::string_view trimmed = text::trim(*scope);
  if (trimmed.empty()) return std::optional<std::string>();
  // The limit counts bytes after trimming, not characters: 160 bytes pass and 161 fail, and an
  // accented letter in UTF-8 takes two or more of them.
  if (trimmed.size() > kMaxLearningScopeBytes || store::contains_control_chars(trimmed)) {
    return fail(std::string(kLearningScopeInvalid));
  }
  return std::optional<std::string>(std::string(trimmed));
}

// Step 6 of a correction: what the edit teaches, added to `entries`; 1 for a new entry.
std::uint32_t learn_from_edit(std::vector<LearnedEntry>& entries, const DictationRecord& record,
                              std::string_view edited, const std::string& scope) {
  // Compares the text before the edit with the edited one, so the caller must not have overwritten
  // `published` yet. The heard words must also occur in the raw text. The size check comes before
  // the lookup, so a full list takes neither a new entry nor a new source.
  const auto pair = dictation::derive_correction_from_edit(record.published, edited);
  if (!pair || !store::contains_word_ci(record.raw, pair->heard) || entries.size() >= dictation::kMaxLearnedEntries) {
    return 0;
  }
  // `found` points into `entries`; the push_back below happens only when it is null, so it never
  // outlives a reallocation.
  LearnedEntry* found = dictation::find_entry_by_heard_scope(entries, pair->heard, scope);
  if (found == nullptr) {
    LearnedEntry entry;
    entry.id = store::new_record_id();
    entry.kind = dictation::LearnedKind::correction;
    entry.text = pair->written;
    entry.heard = pair->heard;
    entry.scope = scope;
    entry.sourceIds = {record.id};
    entry.sourceType = std::string(dictation::kSourceTypeDictation);
    entries.push_back(std::move(entry));
    return 1;
  }
  // An entry gains this record as a source only if it is enabled, came from dictation, has the
  // same spelling, does not list the record yet and has room for one more. Otherwise it stays as
  // it is: a different spelling does not replace the old one. The result is 0 either way, as only
  // new entries count.
  const bool known = std::find(found->sourceIds.begin(), found->sourceIds.end(), record.id) != found->sourceIds.end();
  if (found->enabled && found->text == pair->written && found->sourceType == dictation::kSourceTypeDictation &&
      !known && found->sourceIds.size() < dictation::kMaxLearnedSources) {
    found->sourceIds.push_back(record.id);
  }
  return 0;
}

// Learned entries without the deleted sources: for one record, manual entries and those with a
// source left stay; for all of them, only manual entries without sources.
void drop_sources(std::vector<LearnedEntry>& entries, const std::optional<std::string>& id) {
  const auto manual = [](const LearnedEntry& entry) { return entry.sourceType == dictation::kSourceTypeManual; };
  if (!id) {
    std::erase_if(entries, [&](const LearnedEntry& entry) { return !manual(entry) || !entry.sourceIds.empty(); });
    return;
  }
  // With sources {a, b}, deleting a leaves {b} and the entry stays; with {a} alone the list
  // becomes empty and the entry goes, unless it is manual.
  for (LearnedEntry& entry : entries) std::erase(entry.sourceIds, *id);
  std::erase_if(entries, [&](const LearnedEntry& entry) { return !manual(entry) && entry.sourceIds.empty(); });
}

Result<> delete_one(const HistoryCommandHost& host, std::string_view id) {
  VX_ASSIGN_OR_RETURN(auto control, hold_delivery(host, kWaitBeforeDeleting));
  (void)control;
  // An id that does not load fails here, before forget_published has changed anything.
  VX_RETURN_IF_ERROR(dictation::load_dictation_record_locked(host.store, id));
  if (host.forget_published) VX_RETURN_IF_ERROR(host.forget_published(std::string(id)));
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  VX_ASSIGN_OR_RETURN(auto data, store::lock_data_store(host.store.data_store_lock()));
  (void)data;
  // Loaded again under the data-store lock, because the record may have gone between the first
  // look and the lock.
  VX_RETURN_IF_ERROR(dictation::load_dictation_record(host.store, id));
  // Raised before the files change, so that work begun under the old revision can tell that a
  // deletion came in between.
  host.store.privacy_revision().fetch_add(1);
  VX_ASSIGN_OR_RETURN(std::vector<LearnedEntry> entries, dictation::load_learning(host.store));
  // The record's file goes last. If an earlier step fails the record is still there, and the same
  // deletion can be asked for again.
  drop_sources(entries, std::string(id));
  VX_RETURN_IF_ERROR(dictation::save_learning_file(host.store, entries));
  VX_RETURN_IF_ERROR(store::clear_session_dictation_files(host.store.data_dir()));
  return remove_file(host, dictation::dictation_record_path(host.store, id));
}

Result<std::uint64_t> delete_every(const HistoryCommandHost& host) {
  VX_ASSIGN_OR_RETURN(auto control, hold_delivery(host, kWaitBeforeDeleting));
  (void)control;
  // No id means whichever dictation was published last is forgotten.
  if (host.forget_published) VX_RETURN_IF_ERROR(host.forget_published(std::nullopt));
  VX_ASSIGN_OR_RETURN(auto data, store::lock_data_store(host.store.data_store_lock()));
  (void)data;
  host.store.privacy_revision().fetch_add(1);
  // Scanned before the learned entries are rewritten, so a history that cannot be read leaves them
  // alone.
  VX_ASSIGN_OR_RETURN(const std::vector<dictation::HistoryEntry> scanned, dictation::scan_dictation_history(host.store));
  VX_ASSIGN_OR_RETURN(std::vector<LearnedEntry> entries, dictation::load_learning(host.store));
  drop_sources(entries, std::nullopt);
  VX_RETURN_IF_ERROR(dictation::save_learning_file(host.store, entries));
  VX_RETURN_IF_ERROR(store::clear_session_dictation_files(host.store.data_dir()));
  std::size_t removed = 0;
  for (const dictation::HistoryEntry& entry : scanned) {
    if (auto gone = remove_file(host, entry.path); !gone) {
      // The first failure ends the loop and files already removed stay removed. If the third of
      // five fails, `removed` is 2 and the text begins "Deleted 2 of 5 dictations."
      return fail(fmt::format("Deleted {} of {} dictations. {}", removed, scanned.size(), gone.error()));
    }
    ++removed;
  }
  // Reached only when every scanned file is gone, so the size equals `removed`.
  return scanned.size();
}

// The console has every object with its keys in byte order, as the map-ordered value holds them.
Answer ordered_answer(const json::Value& ordered) {
  // nlohmann::json keeps objects in a std::map, so the conversion sorts the keys for the console;
  // the page text is written from the unconverted value.
  return Answer(json::Value(nlohmann::json(ordered)), json::write_compact(ordered));
}

json::Value record_value(const DictationRecord& record) {
  auto value = dictation::write_dictation_record_value(record);
  // A record that cannot be written becomes null in its place, so one bad record does not fail the
  // whole answer.
  return value ? std::move(*value) : json::Value(nullptr);
}

}  // namespace

Result<std::vector<DictationRecord>> list_dictations(const HistoryCommandHost& host, std::uint64_t limit) {
  if (limit == 0) return std::vector<DictationRecord>{};
  // The limit is cut down while still 64 bits wide. Narrowed first, 4294967301 would become 5
  // where size_t has 32 bits.
  VX_ASSIGN_OR_RETURN(dictation::DictationListing listing,
                      dictation::list_dictation_history(host.store, static_cast<std::size_t>(
                                                                        std::min<std::uint64_t>(limit, dictation::kMaxHistoryListing))));
  return std::move(listing.records);
}

Result<std::uint64_t> count_dictations(const HistoryCommandHost& host) {
  // delete_every holds this lock while it removes files, so the count never falls in the middle of
  // such a run.
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(host.store.data_store_lock()));
  (void)guard;
  VX_ASSIGN_OR_RETURN(const auto scanned, dictation::scan_dictation_history(host.store));
  return scanned.size();
}

Result<std::vector<VocabularyEntry>> get_vocabulary(const HistoryCommandHost& host) {
  return dictation::load_session_vocabulary(host.store);
}

Result<std::vector<VocabularyEntry>> save_vocabulary(const HistoryCommandHost& host, std::vector<VocabularyEntry> entries) {
  return dictation::save_vocabulary_file(host.store, std::move(entries));
}

Result<std::vector<LearnedEntry>> get_learning(const HistoryCommandHost& host) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(host.store.data_store_lock()));
  (void)guard;
  return dictation::load_learning_pruned(host.store);
}

Result<std::vector<LearnedEntry>> save_learning(const HistoryCommandHost& host, std::vector<LearnedEntry> entries) {
  return dictation::save_learning_entries(host.store, std::move(entries));
}

Result<> reset_learning(const HistoryCommandHost& host, bool confirmed) {
  // Refused before the lock is taken or the revision raised, so an unconfirmed call changes
  // nothing.
  if (!confirmed) return fail(std::string(kConfirmResetLearning));
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(host.store.data_store_lock()));
  (void)guard;
  // Raised under the lock, before the file goes: a correction that started earlier and is waiting
  // for this lock then finds the revision moved and does not refill the emptied list.
  host.store.privacy_revision().fetch_add(1);
  return store::remove_data_file(host.store.data_dir(), host.store.data_dir() / dictation::kLearningFileName);
}

Result<std::vector<VocabularyEntry>> learn_correction(const HistoryCommandHost& host, std::string_view id,
                                                      std::string_view heard, std::string_view written) {
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(host.store.data_store_lock()));
  (void)guard;
  VX_ASSIGN_OR_RETURN(const DictationRecord record, dictation::load_dictation_record(host.store, id));
  const std::string_view phrase = text::trim(heard);
  const std::string_view spelling = text::trim(written);
  // Checked against the raw text, not the published one, since the published text may already have
  // been edited.
  if (phrase.empty() || !store::contains_word_ci(record.raw, phrase)) return fail(std::string(kHeardNotInDictation));
  VX_ASSIGN_OR_RETURN(std::vector<VocabularyEntry> entries, dictation::load_vocabulary(host.store));
  // The lookup gives a pointer to a const element of `entries`; its distance from the start is the
  // index of the same element in writable form.
  if (const VocabularyEntry* match = dictation::find_vocabulary_entry_by_heard(entries, phrase)) {
    VocabularyEntry& found = entries[static_cast<std::size_t>(match - entries.data())];
    // An existing spelling is not overwritten, only refused when it differs. With the same
    // spelling the call just switches the entry on again.
    if (found.written != spelling) return fail(std::string(kDifferentSpelling));
    found.written = std::string(spelling);
    found.enabled = true;
  } else {
    // A new entry starts enabled and without a scope.
    entries.push_back({store::new_record_id(), std::string(phrase), std::string(spelling), true, std::nullopt});
  }
  // The whole list is validated before the write, so a change that breaks a rule leaves the file
  // as it was.
  VX_RETURN_IF_ERROR(dictation::validate_vocabulary(entries));
  // `entries` is moved from here on; the list to return is taken back out of `file` after the
  // write.
  dictation::VocabularyFile file{dictation::kVocabularySchemaVersion, std::move(entries)};
  VX_RETURN_IF_ERROR(
      dictation::write_vocabulary_file(host.store, host.store.data_dir() / dictation::kVocabularyFileName, file));
  return std::move(file.entries);
}

Result<CorrectionResult> save_dictation_correction(const HistoryCommandHost& host, std::string_view id,
                                                   std::string_view text, const std::optional<std::string>& scope) {
  VX_ASSIGN_OR_RETURN(auto control, hold_delivery(host, kWaitBeforeEditing));
  VX_RETURN_IF_ERROR(store::check_record_id(id));
  VX_RETURN_IF_ERROR(store::check_text_field("Corrected dictation", text));
  // Read before waiting for the data-store lock. If it is 7 here and a reset makes it 8 during the
  // wait, the comparison below fails: the edit is still saved, but nothing is learned from it.
  const std::uint64_t revision = host.store.privacy_revision().load();
  CorrectionResult result;
  {
    // This lock ends with the block, so show_corrected runs without it, while the delivery state
    // stays held.
    VX_ASSIGN_OR_RETURN(auto data, store::lock_data_store(host.store.data_store_lock()));
    (void)data;
    VX_ASSIGN_OR_RETURN(result.record, dictation::load_dictation_record(host.store, id));
    VX_ASSIGN_OR_RETURN(const store::Settings settings, store::load_settings(host.store.data_dir()));
    // An invalid scope fails the whole correction here, before anything is written; an absent or
    // blank one only turns learning off.
    VX_ASSIGN_OR_RETURN(const std::optional<std::string> learning_scope, checked_scope(scope));
    VX_ASSIGN_OR_RETURN(std::vector<LearnedEntry> entries, dictation::load_learning(host.store));
    // A settings change, reset or deletion since the command began forbids learning from it.
    if (learning_scope && host.store.privacy_revision().load() == revision && settings.learnFromCorrections &&
        !settings.doNotSaveDictations && !result.record.incomplete) {
      // Must come before `published` is replaced below, as it needs the old text to compare with.
      result.learnedCount = learn_from_edit(entries, result.record, text, *learning_scope);
    }
    result.record.published = std::string(text);
    // A record without a stage does not get one from an edit.
    if (result.record.publicationStage) result.record.publicationStage = std::string(kEditedStage);
    // The record is written first; if that fails, the learning file keeps its old content.
    VX_RETURN_IF_ERROR(dictation::store_dictation_record(host.store, dictation::dictation_record_path(host.store, id),
                                                         result.record));
    VX_RETURN_IF_ERROR(dictation::save_learning_file(host.store, entries));
  }
  if (host.show_corrected) VX_RETURN_IF_ERROR(host.show_corrected(result.record));
  { auto released = std::move(control); }
  // The delivery guard has been released just above, so the callbacks can take that state
  // themselves.
  publish_and_announce(host, std::string(id));
  return result;
}

Result<Answer> delete_dictation(const HistoryCommandHost& host, std::string_view id, bool confirmed) {
  // The locks are taken inside delete_one and are free again when it returns, before the
  // announcement.
  Result<> deleted = confirmed ? delete_one(host, id) : fail(std::string(kConfirmDeleteDictation));
  // Done even after a refusal or an error, because a deletion that failed midway may already have
  // changed files.
  publish_and_announce(host, std::nullopt);
  VX_RETURN_IF_ERROR(deleted);
  return host.snapshot();
}

Result<DeletedDictations> delete_all_dictations(const HistoryCommandHost& host, bool confirmed) {
  Result<std::uint64_t> deleted = confirmed ? delete_every(host) : fail(std::string(kConfirmDeleteAll));
  // As with a single deletion, this runs on failure too: some of the records may be gone although
  // the call reports an error.
  publish_and_announce(host, std::nullopt);
  VX_ASSIGN_OR_RETURN(const std::uint64_t count, deleted);
  VX_ASSIGN_OR_RETURN(Answer snapshot, host.snapshot());
  return DeletedDictations{count, std::move(snapshot)};
}

Answer dictation_list_answer(const std::vector<DictationRecord>& records) {
  // Starting from an array makes an empty history answer [] and not null.
  json::Value list = json::Value::array();
  for (const DictationRecord& record : records) list.push_back(record_value(record));
  return ordered_answer(list);
}

Answer correction_answer(const CorrectionResult& result) {
  json::Value value = json::Value::object();
  value["record"] = record_value(result.record);
  value["learnedCount"] = result.learnedCount;
  return ordered_answer(value);
}

Answer deleted_dictations_answer(DeletedDictations deleted) {
  // The snapshot's own text is pasted in, which keeps its key order; doubled braces are literal
  // ones for fmt. A count of 3 and a snapshot {"a":1} give {"deletedCount":3,"snapshot":{"a":1}}.
  // This must be built before the snapshot's value is moved out below.
  std::string page = fmt::format("{{\"deletedCount\":{},\"snapshot\":{}}}", deleted.deletedCount,
                                 deleted.snapshot.page_json());
  json::Value value = json::Value::object();
  value["deletedCount"] = deleted.deletedCount;
  value["snapshot"] = std::move(deleted.snapshot).take_value();
  return Answer(std::move(value), std::move(page));
}

Answer vocabulary_answer(const std::vector<VocabularyEntry>& entries) {
  json::Value list = json::Value::array();
  for (const VocabularyEntry& entry : entries) list.push_back(dictation::vocabulary_entry_value(entry));
  return ordered_answer(list);
}

Answer learning_answer(const std::vector<LearnedEntry>& entries) {
  json::Value list = json::Value::array();
  for (const LearnedEntry& entry : entries) list.push_back(dictation::learned_entry_value(entry));
  return ordered_answer(list);
}

}  // namespace vx::commands
