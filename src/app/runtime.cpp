/*
 * Builds the Runtime at start-up and takes it down at the end. create_runtime prepares the data
 * folder, imports the former product's records through LegacyWriter, loads the settings, sweeps
 * leftovers and then starts the worker threads. The order matters: the import comes before the
 * settings and the history are read, so both see the folder as it left it, and the event thread
 * starts last because its handler needs the finished Runtime. Some failures, such as that of the
 * import, become the first error shown, while others end the start.
 */
#include "app/runtime.hpp"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "app/dictation_events.hpp"
#include "app/launch_at_login.hpp"
#include "common/unicode.hpp"
#include "dictation/history.hpp"
#include "dictation/vocabulary.hpp"
#include "meetings/library.hpp"
#include "models/install_worker.hpp"
#include "models/media_support.hpp"
#include "models/models_folder.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "store/data_dir.hpp"
#include "store/legacy_import.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"

namespace vx::app {

namespace fs = std::filesystem;

namespace {

// Both loops in prepare_data_directory go through this list, so a folder added here is created and
// checked at each start.
constexpr std::array<std::string_view, 5> kDataSubfolders = {"meetings", "dictations", "models", "logs",
                                                             "migrations"};

// Compares just the last component, ignoring ASCII case, so a legacy folder name deeper in the
// path is allowed.
bool names_legacy_data_folder(const fs::path& data_dir) {
  fs::path last = data_dir.filename();
  // A path with a trailing separator has an empty filename: for `/data/x/` the parent is
  // `/data/x`, whose filename `x` is the one to compare.
  if (last.empty()) last = data_dir.parent_path().filename();
  return text::equals_ascii_ci(last.string(), store::kLegacyDataFolder);
}

// The folder is created before its canonical path is asked for, since that needs an existing
// folder. Folders already present are no error, so this runs unchanged at each start.
Result<store::StoreContext> prepare_data_directory(const fs::path& data_dir) {
  std::error_code error;
  fs::create_directories(data_dir, error);
  if (error) return fail(fmt::format("Cannot create the app data directory: {}", error.message()));
  // The store and the sub-folders use the canonical path, so the check below compares paths of the
  // same form.
  auto canonical = platform::canonical_path(data_dir);
  if (!canonical) return fail(fmt::format("Cannot open the app data directory: {}", canonical.error().text()));
  store::StoreContext store = store::StoreContext::create(*canonical);
  for (std::string_view name : kDataSubfolders) {
    fs::create_directories(*canonical / name, error);
    if (error) return fail(fmt::format("Cannot create {} directory: {}", name, error.message()));
  }
  // A sub-folder that is a link leading elsewhere stops the start-up here.
  for (std::string_view name : kDataSubfolders) VX_RETURN_IF_ERROR(store::resolve_data_path(*canonical, *canonical / name));
  return store;
}

// Looks at the entry itself and does not follow links, so a link whose target is missing still
// counts as existing and the import does not take its name as free.
bool entry_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

std::optional<std::string> path_text(const std::optional<fs::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

// Turns the former product's records into the current ones. The import asks the exists calls about
// a record and hands it over through the save calls, which report failure as a result.
class LegacyWriter final : public store::LegacyRecordWriter {
 public:
  explicit LegacyWriter(store::StoreContext store) : library_(std::move(store)) {}

  bool vocabulary_exists() override {
    return entry_exists(library_.store.data_dir() / dictation::kVocabularyFileName);
  }

  Result<std::size_t> save_vocabulary(std::vector<store::LegacyVocabularyEntry> entries) override {
    std::vector<dictation::VocabularyEntry> vocabulary;
    vocabulary.reserve(entries.size());
    for (store::LegacyVocabularyEntry& entry : entries) {
      // Entries get new ids here, unlike meetings and dictations, which keep their former ones and
      // can therefore be recognised by a later import.
      vocabulary.push_back({store::new_record_id(), std::move(entry.heard), std::move(entry.written), entry.enabled,
                            std::nullopt});
    }
    // The former product kept entries ours refuses (heard phrases equal but for case beyond ASCII,
    // control characters, any number): the list would then fail at every start and keep the
    // meetings and dictations after it from coming over, so only what can be kept is saved.
    VX_ASSIGN_OR_RETURN(auto saved, dictation::save_vocabulary_file(
                                        library_.store, dictation::storable_vocabulary(std::move(vocabulary))));
    // Counts what was kept, which may be less than what was handed in: with 10 entries of which 2
    // cannot be stored, the answer is 8.
    return saved.size();
  }

  // Returns a result because an id may not give a usable path; that is an error, not a missing
  // meeting.
  Result<bool> meeting_exists(std::string_view id) override {
    VX_ASSIGN_OR_RETURN(fs::path path, meetings::meeting_record_path(library_.store, id));
    return entry_exists(path);
  }

  Result<> save_meeting(const store::LegacyMeeting& meeting) override {
    // Everything the former index does not tell stays empty, the title flags included: a
    // placeholder title may still be replaced by an automatic one.
    meetings::MeetingRecord record;
    record.title_user_edited = false;
    meetings::MeetingDetail& detail = record.detail;
    detail.speaker_labels = false;
    detail.summary.id = meeting.id;
    detail.summary.title = meeting.title;
    detail.summary.created_at = meeting.created_at;
    detail.summary.duration_seconds = meeting.duration_seconds;
    detail.summary.status = meeting.status;
    detail.summary.has_audio = meeting.has_audio;
    // Derived from the text itself, so the flag and the transcript cannot disagree; the raw
    // transcript below is set under the same condition.
    detail.summary.has_transcript = !meeting.transcript.empty();
    detail.transcript = meeting.transcript;
    detail.notes = meeting.notes;
    detail.source = "legacy";
    detail.audio_path = path_text(meeting.audio);
    detail.error = meeting.error;
    if (!meeting.transcript.empty()) record.raw_transcript = meeting.transcript;
    // The same file is named in `audio_path` above and again here, beside the separate microphone
    // and system tracks. A path that the former record lacks stays unset.
    record.legacy_audio = path_text(meeting.audio);
    record.legacy_microphone_audio = path_text(meeting.microphone_audio);
    record.legacy_system_audio = path_text(meeting.system_audio);
    record.source_media = path_text(meeting.source_media);
    // The guard is named so that it lives to the end of the function; the lock then covers the
    // whole save.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library_.store.data_store_lock()));
    (void)guard;
    return meetings::save_meeting_record(library_, record);
  }

  bool dictation_exists(std::string_view id) override {
    return entry_exists(dictation::dictation_record_path(library_.store, id));
  }

  Result<> save_dictation(const store::LegacyDictation& dictation) override {
    dictation::DictationRecord record;
    record.id = dictation.id;
    record.createdAt = dictation.created_at;
    record.raw = dictation.raw;
    record.published = dictation.published;
    // Taken after the record is filled, so the lock covers no more than finding the path and
    // writing.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(library_.store.data_store_lock()));
    (void)guard;
    const fs::path path = dictation::dictation_record_path(library_.store, record.id);
    return dictation::store_dictation_record(library_.store, path, record);
  }

 private:
  meetings::MeetingLibrary library_;
};

}  // namespace

std::unique_ptr<store::LegacyRecordWriter> legacy_record_writer(store::StoreContext store) {
  return std::make_unique<LegacyWriter>(std::move(store));
}

// Members are initialised in the order of their declaration, so `store_` must be declared ahead of
// `meetings_`: it copies the store that `meetings_` then moves from.
Runtime::Runtime(Passkey, store::StoreContext store, fs::path models_dir, dictation::DictationThreads threads,
                 AppSnapshot initial)
    : main(std::string(kOperationInterrupted), std::move(initial)),
      store_(store),
      meetings_(std::move(store)),
      models_dir_(std::move(models_dir)),
      threads_(std::move(threads)) {}

// The wake comes first so that a refresher in its long idle rest notices at once that the Runtime
// is gone. The threads are stopped here, before the members they may use are destroyed.
Runtime::~Runtime() {
  recording_installed->wake();
  threads_.stop();
}

// Puts the dictation control back to its default state under its lock, dropping whatever was
// there. It fails just when the lock cannot be had.
Result<> take_dictation_slot(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto control, lock_runtime(runtime.dictation_control));
  *control = dictation::DictationControl{};
  return {};
}

Result<std::shared_ptr<Runtime>> create_runtime(RuntimeOptions options) {
  VX_ASSIGN_OR_RETURN(fs::path data_dir, store::resolve_data_dir());
  // Checked before prepare_data_directory, so nothing is created in the other application's
  // folder.
  if (names_legacy_data_folder(data_dir)) {
    return fail("Voxtane must use a separate data directory from the legacy C# app.");
  }
  VX_ASSIGN_OR_RETURN(store::StoreContext store, prepare_data_directory(data_dir));
  // Used just until the store is moved into the Runtime below; later code must take the path from
  // the Runtime.
  const fs::path& canonical = store.data_dir();
  // Both cleanups run before the import and the worker threads, so they cannot meet a file that
  // those are still writing.
  VX_RETURN_IF_ERROR(store::clear_session_dictation_files(canonical));
  VX_RETURN_IF_ERROR(store::remove_abandoned_writes(canonical));

  // The import never stops the start-up; its failure is the first thing the user sees.
  std::optional<std::string> start_error = store::import_former_product_data(store, *legacy_record_writer(store));

  VX_ASSIGN_OR_RETURN(store::Settings settings, store::load_settings_locked(canonical, store.data_store_lock()));
  // These process-wide flags are set before the worker threads start, so the first dictation
  // already follows the stored settings.
  store::cleanup_cpu_flag() = settings.textAcceleration == store::TextAcceleration::Cpu;
  store::do_not_save_dictations_flag() = settings.doNotSaveDictations;

  // The registration as it really is wins over the stored setting; failures keep the setting.
  if (auto running = platform::current_executable_path()) {
    if (auto registered = reconcile_launch_at_login(*running)) settings.launchAtLogin = *registered;
  }

  fs::path models_dir = models::resolve_models_dir(store.data_dir());
  // No install runs yet: a copy an interrupted activation set aside goes back, and whatever
  // earlier installs left behind goes.
  models::sweep_install_leftovers(models_dir);
  models::sweep_media_leftovers(canonical);

  // The history is listed even when the import failed, but its outcome is used just when there is
  // no earlier error, so the import's message is kept.
  if (auto history = dictation::list_dictation_history(store, dictation::kMaxHistoryListing); !start_error) {
    if (!history) {
      start_error = history.error();
    } else if (history->problem) {
      // A listing can succeed and still carry a problem, which is shown without stopping the
      // start.
      start_error = *history->problem;
    }
  }

  // Without the option, the same object is built with no recognition thread. The second branch is
  // wrapped in a Result so that both have one type, and just one of them runs, so
  // `options.dictation` is moved once.
  auto threads = options.dictation_threads
                     ? dictation::DictationThreads::start_recognition(models_dir, std::move(options.dictation))
                     : Result<dictation::DictationThreads>(
                           dictation::DictationThreads::without_threads(models_dir, std::move(options.dictation)));
  if (!threads) return fail("Cannot start dictation worker thread");

  AppSnapshot initial = initial_app_snapshot(std::move(settings), std::move(start_error), kAppVersion, kPlatformName);
  auto runtime = std::make_shared<Runtime>(Runtime::Passkey{}, std::move(store), std::move(models_dir),
                                           std::move(*threads), std::move(initial));
  // The handler holds a weak pointer because the Runtime owns the threads that own the handler; a
  // shared one would form a cycle and the destructor would not run.
  auto apply = [weak = std::weak_ptr<Runtime>(runtime)](const dictation::EventServices& services,
                                                       const dictation::EngineEvent& event) {
    // Keeps the Runtime alive while one event is applied. Once it is gone, the handler answers
    // false and leaves the event alone.
    auto held = weak.lock();
    if (!held) return false;
    apply_dictation_event(*held, services, event);
    return true;
  };
  // On failure the local pointer is the sole owner, so returning destroys the Runtime and its
  // destructor stops the threads already started.
  if (auto started = runtime->threads_.start_events(std::move(apply)); !started) {
    return fail(fmt::format("Cannot start the dictation event handler: {}", started.error()));
  }
  return runtime;
}

}  // namespace vx::app
