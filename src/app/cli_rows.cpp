/*
 * Connects the desktop application's commands to one shared Runtime. Small factories fill host
 * structs with callbacks, which hold the Runtime and the event bus by shared pointer where they
 * need them, and desktop_cli_rows passes these hosts to the row builders and gathers the rows in
 * one vector. Many callbacks build a fresh snapshot when they are called, so they see the state of
 * that moment and not of start-up. Callbacks that write shared state take the Runtime's locks;
 * where a settings change needs several, the order is command_lock, dictation_control, then main.
 */
#include "app/cli_rows.hpp"

#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "ai/vocabulary_review.hpp"
#include "app/clipboard.hpp"
#include "app/copy_host.hpp"
#include "app/diagnostics.hpp"
#include "app/dictation_events.hpp"
#include "app/launch_at_login.hpp"
#include "app/meeting_capture.hpp"
#include "app/meeting_host.hpp"
#include "app/model_list.hpp"
#include "app/onboarding_host.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "app/snapshot_command.hpp"
#include "app/text_prewarm.hpp"
#include "app/update_checks.hpp"
#include "cleanup/text_engine.hpp"
#include "commands/ai_settings_commands.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/folder_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/meeting_library.hpp"
#include "commands/pages.hpp"
#include "commands/row_sets.hpp"
#include "commands/settings.hpp"
#include "commands/update_commands.hpp"
#include "common/task_pool.hpp"
#include "common/unicode.hpp"
#include "dictation/history.hpp"
#include "meetings/audio_export.hpp"
#include "meetings/cleanup.hpp"
#include "meetings/join.hpp"
#include "meetings/media_import.hpp"
#include "meetings/notes.hpp"
#include "meetings/text_services.hpp"
#include "meetings/transcription.hpp"
#include "models/granite_package.hpp"
#include "models/media_support.hpp"
#include "models/install_state.hpp"
#include "models/readiness.hpp"
#include "models/resource_manager.hpp"
#include "platform/process.hpp"
#include "platform/web_browser.hpp"
#include "meetings/operations.hpp"
#include "reports/update_download.hpp"
#include "reports/update_install.hpp"
#include "reports/update_state.hpp"
#include "setup/converter.hpp"
#include "setup/permissions.hpp"
#include "setup/progress.hpp"
#include "setup/input_devices.hpp"
#include "setup/locate.hpp"
#include "setup/model_choices.hpp"
#include "setup/setup_status.hpp"
#include "models/catalog.hpp"
#include "platform/audio.hpp"
#include "store/diagnostics.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"

namespace vx::app {

namespace fs = std::filesystem;

namespace {

// The snapshot for both channels: its value for the console, its "app-state" text for the pages.
Result<commands::Answer> answer_of(const AppSnapshot& snapshot) {
  std::string text;
  // A snapshot that cannot be written as text returns its error here, so an answer has both of its
  // forms or does not exist.
  VX_RETURN_IF_ERROR(write_app_snapshot_json(snapshot, text));
  return commands::Answer(snapshot_to_value(snapshot), std::move(text));
}

// Builds a new snapshot on each call. Hosts below use this as the answer to a command, so a
// command that has just changed the state answers with the state after the change.
Result<commands::Answer> snapshot_answer(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(runtime));
  return answer_of(snapshot);
}

// The install's view of the Runtime; it restarts through `restart_for_update` when there is one.
std::shared_ptr<reports::UpdateInstallHost> update_install_host(const std::shared_ptr<Runtime>& runtime,
                                                                const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<reports::UpdateInstallHost>();
  // This is a plain pointer into the Runtime. The shared pointer captured by publish below keeps
  // the Runtime alive for as long as the host exists.
  host->status = &runtime->update;
  host->resources = &runtime->dictation_engine().resources;
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  // Copies the resources pointer instead of capturing host. A host that held a shared pointer to
  // itself in one of its own callbacks would not be freed.
  host->wait_for_speech_release = [resources = host->resources] {
    // Nothing cancels the wait: it ends with the release or its 10 s limit.
    return meetings::wait_for_speech_model_release(meetings::CancelToken{}, *resources);
  };
  // If the program's own path cannot be found the host carries an empty path, and the caller still
  // gets a host.
  host->executable = platform::current_executable_path().value_or(fs::path());
  return host;
}

// The update commands over the Runtime's update section; the download and the install run on the pool.
std::shared_ptr<commands::UpdateHost> update_host(
    const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
    std::function<void(reports::UpdateRestart, std::function<void(std::string_view)>)> restart_for_update) {
  auto host = std::make_shared<commands::UpdateHost>();
  host->update = &runtime->update;
  host->resources = &runtime->dictation_engine().resources;
  host->snapshot = [runtime] { return snapshot_answer(*runtime); };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  // The initialiser runs once, when this callback is made, so repeated calls schedule through the
  // same check host.
  host->schedule_check = [checks = update_check_host(runtime, events)] { return reports::schedule_update_check(checks); };
  // Hands the download to the task pool and returns without waiting for it. Two cases end in the
  // failure branch below: there are no updater settings, or the pool does not accept the task.
  host->start_download = [runtime, events](reports::FoundUpdate found) {
    // It captures nothing, so the pool task can keep its own copy and use it after this callback
    // has returned, while the failure branch uses the local one.
    const auto record_failure = [] {
      store::record_recognition_event("update-download-failed", "", static_cast<std::uint32_t>(::getpid()));
    };
    const auto publish = [runtime, events] { publish_app_state(*runtime, *events); };
    auto updater = reports::updater_settings();
    // The settings are tested before they are moved: the move out of updater happens only in the
    // branch that submits. Without settings a failed Result takes the place of the submission, so
    // one test covers both cases.
    auto submitted = updater ? task_pool().submit("update download",
                                                  [runtime, publish, record_failure, updater = std::move(*updater),
                                                   found = std::move(found)](std::stop_token stop) mutable {
                                                    // The task builds its download host itself, on the
                                                    // pool. It is mutable because it moves updater and
                                                    // found out of its captures, so the same task object
                                                    // cannot usefully run twice.
                                                    reports::UpdateDownloadHost download;
                                                    download.status = &runtime->update;
                                                    download.updater = std::move(updater);
                                                    download.folder = runtime->store().data_dir() /
                                                                      reports::kUpdatesFolderName;
                                                    download.publish = publish;
                                                    download.record_failure = record_failure;
                                                    // Passes the pool's stop request on as a question
                                                    // the download can ask while it runs.
                                                    download.cancelled = [stop] { return stop.stop_requested(); };
                                                    reports::run_update_download(download, std::move(found));
                                                  })
                             : Result<>(fail("no release feed"));
    // Covers only a download that did not start. Once the task runs, it reports through the
    // record_failure and publish callbacks it was given. The error is set before publishing, so
    // that the published state is built with it in place.
    if (!submitted) {
      reports::set_update_error(runtime->update, reports::kUpdateDownloadFailed);
      record_failure();
      publish();
    }
  };
  host->start_install = [runtime, events, restart_for_update](reports::DownloadedUpdate downloaded) {
    auto install = update_install_host(runtime, events);
    // With an empty restart_for_update, install->restart stays as the host's constructor left it.
    if (restart_for_update) {
      install->restart = [runtime, events, restart_for_update](reports::UpdateRestart restart) {
        // The failure report may come after this callback has returned, so it builds a new install
        // host from the Runtime. Capturing install here would store a pointer to the host inside
        // the host's own restart callback and keep it from being freed.
        restart_for_update(std::move(restart), [runtime, events](std::string_view why) {
          reports::fail_update_install(*update_install_host(runtime, events), why);
        });
      };
    }
    reports::spawn_update_install(std::move(install), std::move(downloaded));
  };
  return host;
}

std::shared_ptr<const commands::HistoryCommandHost> history_host(const std::shared_ptr<Runtime>& runtime,
                                                                 const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<commands::HistoryCommandHost>(runtime->store());
  // Points at dictation_control but shares ownership of the whole Runtime, so the control cannot
  // disappear while the history commands still hold this pointer.
  host->delivery = std::shared_ptr<Guarded<dictation::DictationControl>>(runtime, &runtime->dictation_control);
  host->forget_published = [runtime](const std::optional<std::string>& id) {
    return forget_published_dictation(*runtime, id);
  };
  // Brings a corrected record into the state shown for the last dictation. The text, the stage,
  // the guard reason and the cleanup status are replaced together, so they describe the same
  // version of the record.
  host->show_corrected = [runtime](const dictation::DictationRecord& record) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto last, lock_runtime(runtime->last_dictation_id));
    // Correcting an older record is a success that changes nothing here. If the last id is "b" and
    // the corrected record is "a", the callback returns before it locks the copy text or main.
    if (*last != record.id) return {};
    // The lock on the last id is still held, so no newer dictation can take its place between the
    // check above and the writes below. Code that needs several of these three locks at once has
    // to take them in the same order, or two threads could wait for each other.
    VX_ASSIGN_OR_RETURN(auto copy, lock_runtime(runtime->last_copy_text));
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    main->outputText = record.published;
    main->preModelText = record.preModelText;
    main->publicationStage = record.publicationStage;
    main->guardReason = record.guardReason;
    main->cleanupStatus = record.cleanupStatus;
    // A correction can withdraw the permission to copy but does not grant it. If canCopyLast is
    // false, both it and the copy text stay as they are. If it is true and the corrected text is
    // only spaces, the trimmed text is empty and it becomes false.
    if (main->canCopyLast) {
      *copy = record.published;
      main->canCopyLast = !text::trim(record.published).empty();
    }
    return {};
  };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->history_changed = [events](const std::optional<std::string>& id) {
    (void)emit_dictation_history_changed(*events, id);
  };
  host->snapshot = [runtime] { return snapshot_answer(*runtime); };
  return host;
}


// The sources are callbacks apart from the models folder, so a setup status asks for its facts
// when it is built. They share ownership of the Runtime and remain usable after the caller's
// pointer is gone.
setup::SetupStatusSources setup_status_sources(const std::shared_ptr<Runtime>& runtime) {
  setup::SetupStatusSources sources;
  sources.models_dir = runtime->models_dir();
  sources.snapshot = [runtime]() -> Result<setup::SetupSnapshotFacts> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    // The facts are given by position, and their order has to match the fields of
    // SetupSnapshotFacts. Swapping two values of the same type would still compile. They come from
    // one snapshot and so belong to one moment.
    return setup::SetupSnapshotFacts{snapshot.settings.asrModel,      snapshot.settings.microphone,
                                     snapshot.settings.meetingSource, std::string(to_text(snapshot.state)),
                                     snapshot.interimText,            snapshot.error,
                                     snapshot.meetingRecording,       snapshot.capabilities.globalShortcut};
  };
  // The same listing as the snapshot's, so that a microphone chosen there is found here.
  sources.input_devices = []() -> Result<std::vector<setup::InputDeviceFact>> {
    VX_ASSIGN_OR_RETURN(auto devices, setup::list_input_devices());
    std::vector<setup::InputDeviceFact> inputs;
    for (setup::InputDevice& device : devices) inputs.push_back({std::move(device.id), device.isDefault});
    return inputs;
  };
  sources.speech_model_files = [](const fs::path& models_dir, std::string_view id) {
    return models::model_files_state(models_dir, id, true);
  };
  sources.text_engine_files = [](const fs::path& models_dir, std::string_view id) {
    return cleanup::local_text_engine_files(models_dir, id, true);
  };
  sources.speech_model_dir = [](const fs::path& models_dir, std::string_view id) {
    return models::model_readiness().moonshine_model_dir(models_dir, id, true);
  };
  sources.ffmpeg = [runtime] {
    // The configured converter path is looked up again on each call, so a path that has changed
    // since the last status is taken into account.
    const fs::path& data_dir = runtime->store().data_dir();
    return setup::resolve_ffmpeg(data_dir, setup::configured_converter_path(data_dir));
  };
  sources.media_install_running = [] { return models::media_install_running(); };
  return sources;
}

// Locating files already on disk: the recording guard on a fresh snapshot, the dictation session's
// lock as the operation lock, and afterwards the model list and the cleared error of the state.
std::shared_ptr<const setup::LocateHost> locate_host(const std::shared_ptr<Runtime>& runtime,
                                                     const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<setup::LocateHost>();
  host->models_dir = runtime->models_dir();
  host->data_dir = runtime->store().data_dir();
  host->ensure_allowed = [runtime]() -> Result<> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return setup::ensure_locate_allowed(snapshot.meetingRecording, to_text(snapshot.state));
  };
  host->with_operation_lock = [runtime](const std::function<Result<>()>& work) -> Result<> {
    // The variable is not used by name, but its lifetime holds the lock until work has returned.
    // If the lock cannot be taken, the error is returned and work does not run.
    VX_ASSIGN_OR_RETURN(auto operation, lock_runtime(runtime->dictation_control));
    return work();
  };
  host->models_changed = [runtime]() -> Result<> {
    runtime->model_change_mark.store(true);
    // The list is built before main is locked, so other users of main do not wait for it. If the
    // lock then fails, the list is dropped and main keeps its old models and error.
    std::vector<Model> list = snapshot_models(runtime->models_dir(), setup::setup_speech_model_choices(runtime->models_dir()));
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    main->models = std::move(list);
    main->error.reset();
    return {};
  };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->setup_status = [runtime] { return setup::build_setup_status(setup_status_sources(runtime)); };
  return host;
}
// The meeting library commands over the Runtime's library, its snapshot and publication.
std::shared_ptr<const commands::MeetingLibraryHost> meeting_library_host(const std::shared_ptr<Runtime>& runtime,
                                                                         const std::shared_ptr<EventBus>& events) {
  auto host = std::make_shared<commands::MeetingLibraryHost>();
  // Shares ownership of the Runtime while pointing at its meeting library, so the library lasts as
  // long as this host.
  host->library = std::shared_ptr<meetings::MeetingLibrary>(runtime, &runtime->meetings());
  host->active_meeting_id = [runtime]() -> Result<std::optional<std::string>> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    // The member is moved explicitly because returning a member of a local variable does not move
    // it by itself; without this the id would be copied. The snapshot is not used again.
    return std::move(snapshot.activeMeetingId);
  };
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->publish_error = [runtime, events](std::string error) { publish_error(*runtime, *events, std::move(error)); };
  return host;
}
// The meeting jobs' tasks over the Runtime's library and models folder, publishing its state.
commands::MeetingJobBodies meeting_job_bodies(const std::shared_ptr<Runtime>& runtime,
                                              const std::shared_ptr<EventBus>& events) {
  const std::function<void()> publish = [runtime, events] { publish_app_state(*runtime, *events); };
  // A factory and not a stored value: each cleanup or notes job gets its own services object, made
  // when the job starts, with a copy of the same publish callback.
  const auto text_services = [runtime, publish] {
    return meetings::MeetingTextServices{runtime->meetings(), runtime->models_dir(), publish};
  };
  commands::MeetingJobBodies bodies;
  bodies.import_media = [runtime, publish](const std::string& path) {
    return meetings::run_media_import(meetings::MediaImportServices{runtime->meetings(), publish}, path);
  };
  // Transcription gets its services from the Runtime and the event bus directly, so the publish
  // callback made above is not passed here.
  bodies.transcribe_meeting = [runtime, events](const std::string& id, const std::optional<std::string>& model) {
    return meetings::transcribe_meeting(meeting_transcription_services(runtime, events), id, model);
  };
  bodies.join_meetings = [runtime, publish](const std::vector<std::string>& ids,
                                            const std::optional<std::string>& title) {
    return meetings::run_meeting_join(meetings::MeetingJoinServices{runtime->meetings(), publish}, ids, title);
  };
  bodies.clean_meeting = [text_services](const std::string& id) {
    return meetings::run_meeting_cleanup(text_services(), id);
  };
  bodies.generate_notes = [text_services](const std::string& id, meetings::NotesPreset preset,
                                          const std::string& instructions) {
    return meetings::run_meeting_notes(text_services(), id, preset, instructions);
  };
  // The two export bodies receive the library but no publish callback, unlike the import, join and
  // text jobs above.
  bodies.export_meeting = [runtime](const meetings::ExportRequest& request) {
    return meetings::run_meeting_export(runtime->meetings(), request);
  };
  bodies.export_meeting_audio = [runtime](const std::string& id, const fs::path& path) {
    return meetings::run_meeting_audio_export(runtime->meetings(), id, path);
  };
  return bodies;
}
}  // namespace

// Gathers what a settings save needs: the locks, the model checks, the writes and the publication.
// The two window-related callbacks may be empty and are then replaced by functions that do
// nothing, so the save can call them without a test.
std::shared_ptr<commands::SettingsSaveHost> settings_save_host(std::shared_ptr<Runtime> runtime,
                                                               std::shared_ptr<EventBus> events,
                                                               std::function<Result<>(const std::string&)> change_hotkey,
                                                               std::function<void()> destroy_cursor_window) {
  auto host = std::make_shared<commands::SettingsSaveHost>();
  // These are plain pointers to the Runtime's own locks, the same ones that setup.change_settings
  // takes below. The callbacks of this host hold the shared pointer that keeps them valid.
  host->settings_change_lock = &runtime->command_lock;
  host->operation_lock = &runtime->dictation_control;
  host->resources = &models::resource_manager();
  host->models_dir = runtime->models_dir();
  host->snapshot = [runtime]() -> Result<commands::SettingsView> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    // The view has one flag for a dictation in progress and one for a meeting recording. Listening
    // without a meeting gives true and false; Idle or Error during a meeting gives false and true.
    const DictationState state = snapshot.state;
    return commands::SettingsView{std::move(snapshot.settings),
                                  state == DictationState::Loading || state == DictationState::Listening ||
                                      state == DictationState::Finishing || state == DictationState::Cleaning,
                                  snapshot.meetingRecording};
  };
  host->model_choices = setup::setup_speech_model_choices;
  // An AI settings file that cannot be read leaves OpenRouter unconfigured.
  host->openrouter_notes_ready = [runtime] {
    auto settings = ai::load_ai_settings(runtime->store());
    // The first test also guards the two that follow, which read through settings. The openrouter
    // backend with an empty model name gives false.
    return settings && settings->backend == ai::AiBackend::openrouter && !settings->model.empty();
  };
  host->model_install_active = [] { return models::model_install_active(); };
  host->granite_gpu_problem = [] { return models::granite_gpu_problem(); };
  host->granite_model_state = [](const fs::path& models_dir) {
    return models::granite_model_state(models::model_readiness(), models_dir, true);
  };
  host->speech_model_state = [](const fs::path& models_dir, std::string_view id) {
    return models::model_files_state(models_dir, id, true);
  };
  host->text_model_state = [](const fs::path& models_dir, std::string_view id) {
    return cleanup::local_text_engine_files(models_dir, id, true);
  };
  // Without a shortcut layer (no display) a changed hotkey is only stored.
  host->change_shortcut = change_hotkey ? std::move(change_hotkey) : [](const std::string&) -> Result<> { return {}; };
  host->program_path = [] { return platform::current_executable_path(); };
  host->set_launch_at_login = set_launch_at_login;
  host->store_settings = [runtime](const store::Settings& settings) { return runtime->write_settings(settings); };
  // Changes the state in memory and leaves writing the store to store_settings. Because main is
  // locked first, a failed lock leaves both the CPU flag and the settings untouched. With
  // textAcceleration set to Cpu the flag becomes true, otherwise false.
  host->replace_settings = [runtime](const store::Settings& settings, bool shortcut_changed) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    store::cleanup_cpu_flag().store(settings.textAcceleration == store::TextAcceleration::Cpu);
    main->settings = settings;
    main->error.reset();
    // This only switches the capability on. A save that did not change the shortcut keeps the
    // value it had before.
    if (shortcut_changed) main->capabilities.globalShortcut = true;
    return {};
  };
  // Loading models can take a while; nobody waits for it.
  host->start_prewarm = [runtime] {
    (void)task_pool().submit("settings prewarm", [runtime] { run_setup_prewarm(*runtime); });
  };
  host->start_queued_setup_downloads = [runtime, events] { start_queued_setup_downloads(runtime, events); };
  host->destroy_cursor_window = destroy_cursor_window ? std::move(destroy_cursor_window) : [] {};
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->answer = [runtime] { return snapshot_answer(*runtime); };
  return host;
}

// Takes the struct by value and empties it step by step. A member with several users is copied or
// read first and moved at its last use, as with dictation and crash_reports, so moving one earlier
// would leave the later rows with an empty value.
std::vector<commands::Row> desktop_cli_rows(DesktopCommands commands) {
  auto runtime = commands.runtime;
  auto events = commands.events;
  commands::ShellBodies shell;
  shell.snapshot = [runtime] { return snapshot_answer(*runtime); };
  // Unlike the plain snapshot above, this one goes through get_snapshot, which is given the event
  // bus as well as the Runtime.
  shell.refreshed_snapshot = [runtime, events]() -> Result<commands::Answer> {
    VX_ASSIGN_OR_RETURN(const AppSnapshot snapshot, get_snapshot(*runtime, *events));
    return answer_of(snapshot);
  };
  // The dictation part may be null. The null pointer then becomes an empty function, which
  // settings_save_host replaces with one that does nothing.
  auto save_host = settings_save_host(runtime, events, std::move(commands.change_hotkey),
                                      commands.dictation ? commands.dictation->destroy_cursor_window : nullptr);
  // The same host goes to the screen tab further down, so a save from there and a save from here
  // use the same locks and callbacks.
  shell.save_settings = [save_host](const store::Settings& settings) {
    return commands::save_settings(*save_host, settings);
  };
  // Without a page callback shell.show_page stays empty. Wrapping an empty function would make it
  // look available and fail only when called.
  if (commands.show_page) {
    shell.show_page = [show = std::move(commands.show_page)](const std::string& page) {
      return commands::show_page(show, page);
    };
  }
  shell.drag_screen_tab = std::move(commands.drag_screen_tab);
  shell.start_quit = std::move(commands.start_quit);
  shell.pid = static_cast<std::uint32_t>(::getpid());

  std::vector<commands::Row> rows = commands::shell_rows(std::move(shell));
  // Moves the rows to the end of the list, so the order of the calls below is the order of the
  // result. It refers to the local vector and must not outlive this function.
  const auto append = [&rows](std::vector<commands::Row> more) {
    for (commands::Row& row : more) rows.push_back(std::move(row));
  };
  append(commands::page_rows(runtime->models_dir()));
  append(commands::audio_rows([runtime, events]() -> Result<std::string> {
    VX_ASSIGN_OR_RETURN(PermissionState status, system_audio_status(*runtime, *events));
    return std::string(system_audio_status_label(status));
  }));
  // The recording host is made anew whenever the first callback is called, while the library host
  // is made once here. Keeping the struct const makes the calls below copy it, so the meeting rows
  // and the screen tab share that library host.
  const commands::MeetingBodies meeting_bodies{[runtime, events] { return make_recording_host(runtime, events); },
                                               std::move(commands.recording_tab),
                                               meeting_library_host(runtime, events)};
  append(commands::meeting_rows(meeting_bodies));
  append(commands::meeting_job_rows(meeting_job_bodies(runtime, events)));
  // The screen tab rows exist only with a dictation part, which is copied here because
  // dictation_rows still needs it.
  if (commands.dictation) {
    append(commands::screen_tab_rows(screen_tab_command_host(
        runtime, events,
        ScreenTabCommandParts{std::move(commands.screen_tab), commands.dictation, save_host, meeting_bodies,
                              std::move(commands.consent_dialog)})));
  }
  commands::ProblemReportBodies problem_reports;
  // A copy, because report_rows below takes the original by move.
  problem_reports.crash_reports = commands.crash_reports;
  problem_reports.data_dir = runtime->store().data_dir();
  problem_reports.settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  problem_reports.copy_to_clipboard = [](std::string_view text) -> Result<> {
    // Holds the clipboard lock until the copy is done. Without the named variable the lock would
    // be released before the copy began.
    auto clipboard = lock_clipboard();
    VX_RETURN_IF_ERROR(copy_to_clipboard(text));
    return {};
  };
  append(commands::problem_report_rows(std::move(problem_reports)));
  append(commands::report_rows(std::move(commands.crash_reports)));
  // Points at the store but shares ownership of the Runtime that contains it, as do the pointers
  // for the sign-in and AI settings rows.
  append(commands::ai_rows(std::shared_ptr<const store::StoreContext>(runtime, &runtime->store())));
  append(commands::sign_in_rows(std::shared_ptr<const store::StoreContext>(runtime, &runtime->store())));
  auto review = std::make_shared<ai::VocabularyCommandHost>(
      ai::VocabularyReviewSources(runtime->store(), runtime->models_dir()));
  // The dictation session's lock: no dictation starts between the check and the slot's filling,
  // and a start that follows finds the review's flag to raise.
  review->with_state = [runtime](const std::function<Result<ai::AiOperationGuard>(const ai::ReviewGate&)>& then)
      -> Result<ai::AiOperationGuard> {
    VX_ASSIGN_OR_RETURN(auto session, lock_runtime(runtime->dictation_control));
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    // The gate is a temporary that lasts only for this call. The guard returned by then outlives
    // both the gate and the session lock.
    return then(ai::ReviewGate{snapshot.meetingRecording, std::string(to_text(snapshot.state))});
  };
  append(commands::vocabulary_review_rows(std::move(review)));
  // The last use, hence the move. These rows are added even when the pointer is null.
  append(commands::dictation_rows(std::move(commands.dictation)));
  append(commands::copy_rows(make_copy_host(runtime)));
  // The diagnostics are fetched when a command asks for them, while the two folder paths are read
  // once, here.
  append(commands::folder_rows([runtime] { return get_diagnostics(*runtime); },
                               commands::AppFolders{runtime->models_dir(), runtime->store().data_dir(),
                                                    platform::open_folder}));
  append(commands::ai_settings_rows(std::shared_ptr<const store::StoreContext>(runtime, &runtime->store())));
  append(commands::update_rows(update_host(runtime, events, std::move(commands.restart_for_update))));
  append(commands::history_rows(history_host(runtime, events)));
  commands::SetupBodies setup;
  setup.snapshot_settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  setup.change_settings = [runtime, events](const std::function<Result<store::Settings>(store::Settings)>& change)
      -> Result<commands::Answer> {
    // The settings save's lock, then the dictation session's: no other settings writer and no
    // dictation start or stop comes between the read and the write.
    VX_ASSIGN_OR_RETURN(auto command, lock_runtime(runtime->command_lock));
    {
      // The inner block releases the session and main locks before the state is published;
      // command_lock is held until the function returns.
      VX_ASSIGN_OR_RETURN(auto session, lock_runtime(runtime->dictation_control));
      VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
      VX_ASSIGN_OR_RETURN(store::Settings changed, change(std::move(snapshot.settings)));
      // The store is written before the state in memory changes. If change refuses the settings or
      // the write fails, main->settings keeps its old value and nothing is published.
      VX_RETURN_IF_ERROR(runtime->write_settings(changed));
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      main->settings = std::move(changed);
    }
    publish_app_state(*runtime, *events);
    return snapshot_answer(*runtime);
  };
  setup.setup_status = [runtime] { return setup::build_setup_status(setup_status_sources(runtime)); };
  setup.locate = locate_host(runtime, events);
  append(commands::setup_rows(std::move(setup)));
  commands::ModelBodies models;
  models.settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  models.models_dir = runtime->models_dir();
  // The settings, the recording flag and the state text come from one snapshot. Moving the
  // settings out first does not disturb the other two, which are separate members.
  models.change_state = [runtime]() -> Result<commands::ModelChangeState> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return commands::ModelChangeState{std::move(snapshot.settings), snapshot.meetingRecording,
                                      std::string(to_text(snapshot.state))};
  };
  // Reads the settings from the data folder under the store's own lock, whereas models.settings
  // above takes them from the snapshot.
  models.stored_settings = [runtime] {
    return store::load_settings_locked(runtime->store().data_dir(), runtime->store().data_store_lock());
  };
  models.data_dir = runtime->store().data_dir();
  models.dequeue_setup_download = [runtime](std::string_view id) -> Result<> {
    return setup::dequeue_setup_download(runtime->store().data_dir(), id);
  };
  models.models_changed = [runtime, events] { refresh_and_publish_models(*runtime, *events); };
  commands::OnboardingBodies onboarding;
  onboarding.onboarding = onboarding_host(runtime, events);
  onboarding.microphone = microphone_check_host(runtime);
  onboarding.queued_downloads = queued_download_host(runtime, events);
  onboarding.profile_apply = profile_apply_host(runtime, events);
  onboarding.profile_confirm = profile_confirm_host(runtime, events);
  // A copy, since model_rows takes the original by move below. It has to follow the last
  // assignment to models, because a callback set later would not reach the onboarding commands.
  onboarding.models = models;
  onboarding.snapshot = [runtime] { return snapshot_answer(*runtime); };
  // The result of the emission goes back to the caller, unlike the history event, where it is
  // dropped.
  onboarding.emit_permission_status = [events](const setup::PermissionStatus& status) {
    return events->emit(setup::kPermissionStatusEvent, json::write_compact(setup::permission_status_value(status)));
  };
  append(commands::onboarding_rows(std::move(onboarding)));
  append(commands::model_rows(std::move(models)));
  commands::DirectInstallBodies direct;
  direct.models_dir = runtime->models_dir();
  direct.settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  // Works from the choices its caller passes in, whereas the refresh after locating files asks for
  // the choices itself. It also publishes the state on its own.
  direct.refresh_models = [runtime, events](const std::vector<setup::ModelChoice>& choices) -> Result<> {
    std::vector<Model> list = snapshot_models(runtime->models_dir(), choices);
    {
      // The block ends the lock on main before publishing, and the list was built before it began,
      // so main is held only for the two assignments.
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      main->models = std::move(list);
      main->error.reset();
    }
    publish_app_state(*runtime, *events);
    return {};
  };
  direct.setup_status = [runtime] { return setup::build_setup_status(setup_status_sources(runtime)); };
  append(commands::direct_install_rows(std::move(direct)));
  commands::MediaSupportBodies media;
  media.data_dir = runtime->store().data_dir();
  media.models_dir = runtime->models_dir();
  media.settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  media.activity = [runtime]() -> Result<commands::RecordingActivity> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return commands::RecordingActivity{snapshot.meetingRecording, std::string(to_text(snapshot.state))};
  };
  // Keeps work apart from setup.change_settings and from the settings save, which use the same
  // lock. Work that went through either of them would ask for a lock its own caller already holds.
  media.with_command_lock = [runtime](const std::function<Result<>()>& work) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto command, lock_runtime(runtime->command_lock));
    return work();
  };
  media.setup_status = [runtime] { return setup::build_setup_status(setup_status_sources(runtime)); };
  append(commands::media_support_rows(std::move(media)));
  return rows;
}

Result<std::shared_ptr<const commands::RowTable>> desktop_command_rows(DesktopCommands commands) {
  // Creating the table can fail, and the error then goes to the caller in place of a table. On
  // success the table is moved into a shared const object, so its holders can read it but not add
  // rows.
  VX_ASSIGN_OR_RETURN(commands::RowTable table, commands::RowTable::create(desktop_cli_rows(std::move(commands))));
  return std::make_shared<const commands::RowTable>(std::move(table));
}

}  // namespace vx::app
