#include "app/cli_rows.hpp"

#include <unistd.h>

#include <utility>

#include <nlohmann/json.hpp>

#include "app/meeting_capture.hpp"
#include "app/meeting_host.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "commands/row_sets.hpp"
#include "setup/download_queue.hpp"
#include "store/settings_file.hpp"

namespace vx::app {

namespace {

// The snapshot for both channels: its value for the console, its "app-state" text for the pages.
Result<commands::Answer> snapshot_answer(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(runtime));
  std::string text;
  VX_RETURN_IF_ERROR(write_app_snapshot_json(snapshot, text));
  return commands::Answer(snapshot_to_value(snapshot), std::move(text));
}

}  // namespace

std::vector<commands::Row> desktop_cli_rows(DesktopCommands commands) {
  auto runtime = commands.runtime;
  auto events = commands.events;
  commands::ShellBodies shell;
  shell.snapshot = [runtime] { return snapshot_answer(*runtime); };
  shell.save_settings = [runtime, events, change_hotkey = std::move(commands.change_hotkey)](
                            const store::Settings& settings) -> Result<commands::Answer> {
    // The whole save, the shortcut's change included, is one command: no other snapshot-then-change
    // run may write the settings between its read and its write.
    VX_ASSIGN_OR_RETURN(auto command, lock_runtime(runtime->command_lock));
    std::string previous_hotkey;
    {
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      previous_hotkey = main->settings.hotkey;
    }
    // The new shortcut is had before anything is written, and given back when the write fails.
    const bool hotkey_changed = change_hotkey && settings.hotkey != previous_hotkey;
    if (hotkey_changed) VX_RETURN_IF_ERROR(change_hotkey(settings.hotkey));
    if (auto stored = runtime->write_settings(settings); !stored) {
      if (hotkey_changed) (void)change_hotkey(previous_hotkey);
      return fail(stored.error());
    }
    {
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      main->settings = settings;
      main->error.reset();
      if (hotkey_changed) main->capabilities.globalShortcut = true;
    }
    publish_app_state(*runtime, *events);
    return snapshot_answer(*runtime);
  };
  shell.show_page = std::move(commands.show_page);
  shell.drag_screen_tab = std::move(commands.drag_screen_tab);
  shell.start_quit = std::move(commands.start_quit);
  shell.pid = static_cast<std::uint32_t>(::getpid());

  std::vector<commands::Row> rows = commands::shell_rows(std::move(shell));
  const auto append = [&rows](std::vector<commands::Row> more) {
    for (commands::Row& row : more) rows.push_back(std::move(row));
  };
  append(commands::audio_rows([runtime, events]() -> Result<std::string> {
    VX_ASSIGN_OR_RETURN(PermissionState status, system_audio_status(*runtime, *events));
    return std::string(system_audio_status_label(status));
  }));
  append(commands::meeting_rows(commands::MeetingBodies{[runtime, events] { return make_recording_host(runtime, events); },
                                                        std::move(commands.recording_tab)}));
  append(commands::report_rows(std::move(commands.crash_reports)));
  append(commands::ai_rows(std::shared_ptr<const store::StoreContext>(runtime, &runtime->store())));
  append(commands::dictation_rows(std::move(commands.dictation)));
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
      VX_ASSIGN_OR_RETURN(auto session, lock_runtime(runtime->dictation_control));
      VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime));
      VX_ASSIGN_OR_RETURN(store::Settings changed, change(std::move(snapshot.settings)));
      VX_RETURN_IF_ERROR(runtime->write_settings(changed));
      VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
      main->settings = std::move(changed);
    }
    publish_app_state(*runtime, *events);
    return snapshot_answer(*runtime);
  };
  append(commands::setup_rows(std::move(setup)));
  commands::ModelBodies models;
  models.settings = [runtime]() -> Result<store::Settings> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return std::move(snapshot.settings);
  };
  models.models_dir = runtime->models_dir();
  models.change_state = [runtime]() -> Result<commands::ModelChangeState> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    return commands::ModelChangeState{std::move(snapshot.settings), snapshot.meetingRecording,
                                      std::string(to_text(snapshot.state))};
  };
  models.stored_settings = [runtime] {
    return store::load_settings_locked(runtime->store().data_dir(), runtime->store().data_store_lock());
  };
  models.dequeue_setup_download = [runtime](std::string_view id) -> Result<> {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime->main));
    return setup::dequeue_setup_download(runtime->store().data_dir(), id);
  };
  append(commands::model_rows(std::move(models)));
  return rows;
}

Result<std::shared_ptr<const commands::RowTable>> desktop_command_rows(DesktopCommands commands) {
  VX_ASSIGN_OR_RETURN(commands::RowTable table, commands::RowTable::create(desktop_cli_rows(std::move(commands))));
  return std::make_shared<const commands::RowTable>(std::move(table));
}

}  // namespace vx::app
