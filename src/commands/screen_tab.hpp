#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/meeting_consent.hpp"
#include "commands/rows.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "meetings/record.hpp"
#include "platform/x11_focus.hpp"
#include "store/settings.hpp"

// The screen tab's three commands: showing and hiding the tab, its record button for dictation,
// and its meeting button, which asks with the recording reminder before the first meeting.
namespace vx::commands {

struct DictationCommandHost;
struct SettingsSaveHost;

// What the bodies read of a fresh snapshot.
struct ScreenTabView {
  store::Settings settings;
  // "idle", "loading", "listening", "finishing", "cleaning" or "error".
  std::string state;
  bool meeting_recording = false;
};

// What the bodies need of the application; a member left empty leaves its command out.
struct ScreenTabCommandHost {
  // The tab shown or hidden as asked, answered with the snapshot.
  std::function<Result<Answer>(bool visible, std::optional<bool> expanded, bool focus, bool pinned)> show_screen_tab;
  std::function<Result<ScreenTabView>()> snapshot;
  // The tab's window exists and is shown.
  std::function<bool()> screen_tab_visible;
  // The target kept in the screen-tab focus slot when the tab took the focus.
  std::function<Result<std::optional<platform::FocusTarget>>()> kept_focus_target;
  // The dictation bodies, for the record button.
  std::shared_ptr<const DictationCommandHost> dictation;

  // "ready", "notDetermined", "denied" or "unsupported".
  std::function<Result<std::string>()> system_audio_status;
  // No meeting records, the dictation is idle or failed, and the action counter still reads `counter`.
  std::function<Result<bool>(std::uint64_t counter)> screen_tab_can_record;
  // Asks with the reminder; the label of the pressed button, none when closed without one.
  std::function<Result<std::optional<std::string>>(const ConsentReminder& reminder, std::uint64_t counter)>
      run_consent_dialog;
  // The settings save, whose body runs here with its lock already held.
  std::shared_ptr<const SettingsSaveHost> settings;
  std::function<Result<meetings::MeetingDetail>(std::string_view title, std::string_view source)> start_meeting;
  // Where the blocking parts run; the process's pool when null.
  TaskPool* pool = nullptr;
};

// Shows, hides, expands or pins the tab: focus only when `focus` is true, pinned when `focus` or
// `pinned` is.
[[nodiscard]] Result<Answer> set_screen_tab(const ScreenTabCommandHost& host, bool visible,
                                            std::optional<bool> expanded, std::optional<bool> focus,
                                            std::optional<bool> pinned);

// The record button: stops the dictation that is loading or listening, starts one (for the window
// the tab kept, or the one in front) when idle or failed, and leaves a finishing one alone.
[[nodiscard]] Result<Answer> screen_tab_record(const ScreenTabCommandHost& host);

// The meeting button: the setup gate, then the reminder until it was accepted once (the choice
// stored with the acknowledgement), then the meeting, untitled, from the chosen source.
[[nodiscard]] Result<meetings::MeetingDetail> screen_tab_meeting(const ScreenTabCommandHost& host);

// The meeting as one compact JSON object, keys in the record's order, numbers that are not finite
// as null.
std::string write_meeting_detail_json(const meetings::MeetingDetail& detail);

// set_screen_tab, screen_tab_record and screen_tab_meeting, for the members given.
std::vector<Row> screen_tab_rows(std::shared_ptr<const ScreenTabCommandHost> host);

}  // namespace vx::commands
