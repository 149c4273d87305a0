#include "app/cli_rows.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ai/settings.hpp"
#include "app/meeting_capture.hpp"
#include "app/meeting_host.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "cli_server/arguments.hpp"
#include "meetings/recording.hpp"

namespace vx::app {

namespace {

Result<json::Value> snapshot_value(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(runtime));
  return snapshot_to_value(snapshot);
}

}  // namespace

std::vector<cli_server::CommandRow> desktop_cli_rows(DesktopCommands commands) {
  auto runtime = commands.runtime;
  auto events = commands.events;
  std::vector<cli_server::CommandRow> rows;
  rows.push_back(cli_server::no_argument_row("get_state", [runtime] { return snapshot_value(*runtime); }));
  rows.push_back(cli_server::no_argument_row("get_snapshot", [runtime] { return snapshot_value(*runtime); }));
  rows.push_back(cli_server::save_settings_row([runtime, events, change_hotkey = std::move(commands.change_hotkey)](
                                                   const store::Settings& settings) -> Result<json::Value> {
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
    return snapshot_value(*runtime);
  }));
  rows.push_back(cli_server::show_page_row(std::move(commands.show_page)));
  rows.push_back(cli_server::quit_app_row(std::move(commands.start_quit), cli_server::this_application().pid));
  rows.push_back(cli_server::no_argument_row("system_audio_status", [runtime, events]() -> Result<json::Value> {
    VX_ASSIGN_OR_RETURN(PermissionState status, system_audio_status(*runtime, *events));
    return json::Value(std::string(system_audio_status_label(status)));
  }));
  rows.push_back({"start_meeting", [runtime, events, tab = std::move(commands.recording_tab)](
                                       const json::Value& args) -> Result<json::Value> {
                    VX_ASSIGN_OR_RETURN(std::string title, cli_server::decode_string_argument(args, "title"));
                    VX_ASSIGN_OR_RETURN(std::string source, cli_server::decode_string_argument(args, "source"));
                    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail,
                                        meetings::start_meeting_recording(make_recording_host(runtime, events), title, source,
                                                                          audio::open_meeting_capture_source, tab));
                    return meetings::meeting_detail_to_value(detail);
                  }});
  rows.push_back(cli_server::no_argument_row("stop_meeting", [runtime, events]() -> Result<json::Value> {
    VX_ASSIGN_OR_RETURN(meetings::MeetingDetail detail, meetings::stop_meeting_recording(make_recording_host(runtime, events), true));
    return meetings::meeting_detail_to_value(detail);
  }));
  rows.push_back(cli_server::no_argument_row("get_ai_settings", [runtime]() -> Result<json::Value> {
    VX_ASSIGN_OR_RETURN(ai::AiSettingsView view, ai::ai_settings_view(runtime->store()));
    return ai::ai_settings_view_value(view);
  }));
  return rows;
}

}  // namespace vx::app
