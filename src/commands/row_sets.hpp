#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/rows.hpp"
#include "common/result.hpp"
#include "meetings/export.hpp"
#include "meetings/recording.hpp"
#include "meetings/transcript.hpp"
#include "models/install_plan.hpp"
#include "models/library.hpp"
#include "setup/model_choices.hpp"
#include "setup/records.hpp"
#include "store/settings.hpp"

namespace vx {
class TaskPool;
}
namespace vx::models {
class ResourceManager;
}
namespace vx::ai {
struct VocabularyCommandHost;
}
namespace vx::reports {
class CrashReports;
}
namespace vx::store {
struct StoreContext;
}
namespace vx::setup {
struct LocateHost;
}

// The rows of each subsystem's commands. Bodies that live above this floor (the shell's state and
// windows) come in as functions.
namespace vx::commands {

inline constexpr std::string_view kQuitRequestedEvent = "cli-quit-requested";

// The shell's bodies.
struct ShellBodies {
  // The state snapshot now, as value and "app-state" text.
  std::function<Result<Answer>()> snapshot;
  // Validates and saves the whole settings record, then answers with the snapshot.
  std::function<Result<Answer>(const store::Settings& settings)> save_settings;
  // Opens the main window at a page.
  std::function<Result<>(const std::string& page)> show_page;
  // Drags the screen tab when the calling window is the tab.
  std::function<Result<>(std::string_view calling_window)> drag_screen_tab;
  // Starts the quit without waiting for it.
  std::function<void()> start_quit;
  // The process id the quit request is recorded with.
  std::uint32_t pid = 0;
  // The same after the devices and system audio were read again (get_snapshot); empty: as get_state.
  std::function<Result<Answer>()> refreshed_snapshot = {};
};
// get_state, get_snapshot, save_settings, show_page, drag_screen_tab and quit_app; a member left
// empty leaves its command out.
std::vector<Row> shell_rows(ShellBodies bodies);

// system_audio_status: the status as its text ("ready", "notDetermined", "denied", "unsupported").
std::vector<Row> audio_rows(std::function<Result<std::string>()> system_audio_status);

struct MeetingLibraryHost;

// start_meeting and stop_meeting over the application's recording host, and with a library host
// the commands that list, open, edit, cancel and delete stored meetings.
struct MeetingBodies {
  std::function<std::shared_ptr<meetings::RecordingHost>()> recording_host;
  meetings::RecordingScreenTab screen_tab;
  std::shared_ptr<const MeetingLibraryHost> library = nullptr;
};
std::vector<Row> meeting_rows(MeetingBodies bodies);
// The start_meeting body: the recording started on the blocking pool, its refusal unchanged, a
// job that ended abnormally as "Meeting recorder failed: " and what ended it.
[[nodiscard]] Result<meetings::MeetingDetail> start_meeting(const MeetingBodies& bodies, std::string_view title,
                                                            std::string_view source);

// The tasks of the meeting job commands over the application's meetings; each row runs its task
// as one awaited task on the pool and answers its result or text unchanged. A member left empty
// leaves its command out.
struct MeetingJobBodies {
  std::function<Result<meetings::MeetingDetail>(const std::string& path)> import_media;
  std::function<Result<meetings::MeetingDetail>(const std::string& id, const std::optional<std::string>& model)>
      transcribe_meeting;
  std::function<Result<meetings::MeetingDetail>(const std::vector<std::string>& ids,
                                                const std::optional<std::string>& title)>
      join_meetings;
  std::function<Result<meetings::MeetingDetail>(const std::string& id)> clean_meeting;
  std::function<Result<meetings::MeetingDetail>(const std::string& id, meetings::NotesPreset preset,
                                                const std::string& instructions)>
      generate_notes;
  // A document, or for "wav" and "audio" the saved recording; neither waits for an update restart.
  std::function<Result<>(const meetings::ExportRequest& request)> export_meeting;
  // The saved recording, refused while an update restart is pending.
  std::function<Result<>(const std::string& id, const std::filesystem::path& path)> export_meeting_audio;
};
// import_media, transcribe_meeting, join_meetings, clean_meeting, generate_notes, export_meeting
// and export_meeting_audio. A task that throws or ends without a result answers "The meeting job
// stopped unexpectedly.".
std::vector<Row> meeting_job_rows(MeetingJobBodies bodies);

// get_pending_crash and dismiss_crash over this run's crash bookkeeping.
std::vector<Row> report_rows(std::shared_ptr<reports::CrashReports> crash_reports);

// What the problem-report commands need of the application.
struct ProblemReportBodies {
  // This run's crash bookkeeping; none leaves prepare_report out.
  std::shared_ptr<reports::CrashReports> crash_reports;
  std::filesystem::path data_dir;
  // The settings of a fresh snapshot, for the diagnostics.
  std::function<Result<store::Settings>()> settings;
  // The clipboard write under the process's clipboard lock; none leaves copy_report out.
  std::function<Result<>(std::string_view text)> copy_to_clipboard;
};
// prepare_report, copy_report, send_report and open_report_issues.
std::vector<Row> problem_report_rows(ProblemReportBodies bodies);

// get_ai_settings, list_ai_models and list_ai_catalog over the data store; check_ai_model,
// open_openrouter_privacy and cancel_ai_connect.
std::vector<Row> ai_rows(std::shared_ptr<const store::StoreContext> store);
// connect_openrouter over the data store.
std::vector<Row> sign_in_rows(std::shared_ptr<const store::StoreContext> store);
// suggest_vocabulary over the host; sources without dictation readers get the history's and the
// vocabulary file's.
std::vector<Row> vocabulary_review_rows(std::shared_ptr<ai::VocabularyCommandHost> host);

struct DictationCommandHost;

// The dictation pipeline's commands: cancel_vocabulary_suggestions, and with a host start_dictation,
// stop_dictation, cancel_dictation, stop_cleanup and test_microphone.
std::vector<Row> dictation_rows(std::shared_ptr<const DictationCommandHost> host = nullptr);

struct HistoryCommandHost;

// The dictation history, vocabulary and learning commands; none without a host.
std::vector<Row> history_rows(std::shared_ptr<const HistoryCommandHost> host);

// Setup's bodies that need the shell's state.
struct SetupBodies {
  // The settings of a fresh snapshot.
  std::function<Result<store::Settings>()> snapshot_settings;
  // Under the settings locks: the in-memory settings through `change`, stored, made the in-memory
  // settings and published; answers with the fresh snapshot.
  std::function<Result<Answer>(const std::function<Result<store::Settings>(store::Settings)>& change)> change_settings;
  // get_setup: the setup status now.
  std::function<Result<setup::SetupStatus>()> setup_status;
  // locate_models and locate_converter.
  std::shared_ptr<const setup::LocateHost> locate;
};
// permission_drag and the three licence and legal links; get_download_requirements,
// acknowledge_download_terms, get_setup, locate_models and locate_converter when their bodies are
// given.
std::vector<Row> setup_rows(SetupBodies bodies);

// What a model change reads of a fresh snapshot.
struct ModelChangeState {
  store::Settings settings;
  bool meeting_recording = false;
  std::string dictation_state;
};
// get_model_library and get_model_acceleration over the models folder; `settings` gives the
// settings of a fresh snapshot. With `change_state` also start_model_install,
// cancel_model_install and remove_model.
struct ModelBodies {
  std::function<Result<store::Settings>()> settings;
  std::filesystem::path models_dir;
  // Where the setup download queue is kept; empty: nothing shows as queued.
  std::filesystem::path data_dir;
  std::function<Result<ModelChangeState>()> change_state;
  // The settings as stored, read under the data-store lock.
  std::function<Result<store::Settings>()> stored_settings;
  // The id taken out of the setup download queue.
  std::function<Result<>(std::string_view id)> dequeue_setup_download;
  // After a removal and at the end of every install: the snapshot's model list rebuilt and published.
  std::function<void()> models_changed;
};
std::vector<Row> model_rows(ModelBodies bodies);
// The onboarding's start of a setup download: the library only when the id went to the setup
// download queue, else the recording checks and the install first (the caller applied the
// download gate).
[[nodiscard]] Result<Answer> onboarding_model_install(const ModelBodies& bodies, std::string_view id, bool queued);
// The library's sources with the clean-up and punctuation checks of this build.
models::LibrarySources model_library_sources();
// An install's sources with those checks in the foreground and the punctuation package installer.
models::InstallSources model_install_sources();

// The direct installs setup and onboarding wait for: install_text_model and install_asr_model,
// and the console's consent_install_text_model and consent_install_asr_model over the same bodies.
struct DirectInstallBodies {
  std::filesystem::path models_dir;
  // The settings of a fresh snapshot, for the download gate.
  std::function<Result<store::Settings>()> settings;
  // Under the state lock: the model list replaced by these choices and the error text cleared;
  // then the state published.
  std::function<Result<>(const std::vector<setup::ModelChoice>& choices)> refresh_models;
  std::function<Result<setup::SetupStatus>()> setup_status;
  // Empty members take the process's own (the pool, the foreground checks of this build).
  TaskPool* pool = nullptr;
  std::optional<models::InstallSources> sources;
};
std::vector<Row> direct_install_rows(DirectInstallBodies bodies);

// What the recording guard reads of a fresh snapshot.
struct RecordingActivity {
  bool meeting_recording = false;
  std::string dictation_state;
};
// install_media_support: the pinned FFmpeg build installed into the data directory's tools folder.
struct MediaSupportBodies {
  std::filesystem::path data_dir;
  std::filesystem::path models_dir;
  // The settings of a fresh snapshot, for the download gate.
  std::function<Result<store::Settings>()> settings;
  std::function<Result<RecordingActivity>()> activity;
  // Runs the work holding the Runtime's command lock.
  std::function<Result<>(const std::function<Result<>()>& work)> with_command_lock;
  std::function<Result<setup::SetupStatus>()> setup_status;
  // Empty members take the process's own (pool, resource manager, download hosts, pin table).
  TaskPool* pool = nullptr;
  models::ResourceManager* resources = nullptr;
  std::optional<models::DownloadEndpoints> endpoints;
  const models::PinTable* pins = nullptr;
  std::optional<std::chrono::milliseconds> probe_deadline;
};
std::vector<Row> media_support_rows(MediaSupportBodies bodies);
// The command's body after its pool hop: the install, then the setup status.
[[nodiscard]] Result<setup::SetupStatus> install_media_support_task(const MediaSupportBodies& bodies);

}  // namespace vx::commands

namespace vx::setup {
struct OnboardingHost;
struct MicrophoneCheckHost;
struct QueuedDownloadHost;
struct PermissionStatus;
struct ProfileApplyHost;
struct ProfileConfirmHost;
}

namespace vx::commands {

// What the onboarding and permission commands need of the application.
struct OnboardingBodies {
  std::shared_ptr<const setup::OnboardingHost> onboarding;
  std::shared_ptr<const setup::MicrophoneCheckHost> microphone;
  std::shared_ptr<const setup::QueuedDownloadHost> queued_downloads;
  std::shared_ptr<const setup::ProfileApplyHost> profile_apply;
  std::shared_ptr<const setup::ProfileConfirmHost> profile_confirm;
  // The model library's bodies, for the library queue_onboarding_download answers with.
  ModelBodies models;
  // The snapshot after finish_onboarding.
  std::function<Result<Answer>()> snapshot;
  // "permission-status" to every page.
  std::function<Result<>(const setup::PermissionStatus&)> emit_permission_status;
  // The PATH the sound settings are looked for on.
  std::function<std::string()> search_path;
};
// onboarding_microphone, queue_onboarding_download, begin_onboarding, complete_setup,
// finish_onboarding, get_hardware_profile, apply_setup_profile, confirm_onboarding_profile,
// permission_status, permission_assistant, permission_reset,
// open_permission_settings and onboarding_paste_permission.
std::vector<Row> onboarding_rows(OnboardingBodies bodies);
// The queue_onboarding_download body: a kept optional download or one of the settings' setup
// downloads, after the terms and its licence terms, queued (and the queue started) when the
// progress file exists, else installed at once; the model library.
[[nodiscard]] Result<Answer> queue_onboarding_download(const OnboardingBodies& bodies, std::string_view id);

}  // namespace vx::commands
