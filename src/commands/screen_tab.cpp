#include "commands/screen_tab.hpp"

#include <semaphore>
#include <utility>

#include <nlohmann/json.hpp>

#include "commands/dictation_commands.hpp"
#include "commands/settings.hpp"
#include "common/json.hpp"
#include "dictation/session.hpp"
#include "meetings/recording.hpp"

namespace vx::commands {

namespace {

TaskPool& pool_of(const ScreenTabCommandHost& host) { return host.pool != nullptr ? *host.pool : task_pool(); }

// Runs a body's blocking part on the pool and waits for it; a part that ended abnormally answers
// with the pool's description of that.
template <typename T>
Result<T> on_pool(const ScreenTabCommandHost& host, std::string name, const std::function<Result<T>()>& work) {
  std::optional<Result<T>> answer;
  VX_RETURN_IF_ERROR(pool_of(host).run_and_wait(std::move(name), [&](std::stop_token) { answer.emplace(work()); }));
  if (!answer) return fail("The screen tab command ended without a result.");
  return std::move(*answer);
}

// Only one reminder is up at a time; whoever holds the permit shows it. It is only ever tried.
std::binary_semaphore& consent_dialog_permit() {
  static std::binary_semaphore permit(1);
  return permit;
}

// Gives the permit back on every way out of the command.
struct HeldPermit {
  HeldPermit() = default;
  HeldPermit(const HeldPermit&) = delete;
  HeldPermit& operator=(const HeldPermit&) = delete;
  ~HeldPermit() { consent_dialog_permit().release(); }
};

Result<> require_can_record(const ScreenTabCommandHost& host, std::uint64_t counter) {
  VX_ASSIGN_OR_RETURN(const bool may, host.screen_tab_can_record(counter));
  if (!may) return fail(std::string(kMeetingStartCancelled));
  return {};
}

// The reminder's answer as the source to record, or "MEETING_START_CANCELLED".
Result<std::string> chosen_source(const MeetingConsentCopy& copy, const std::string& source,
                                  const std::optional<std::string>& label) {
  const std::string cancelled(kMeetingStartCancelled);
  if (!label) return fail(cancelled);
  if (source == "both") {
    if (*label == copy.gotIt) return std::string("both");
    return fail(cancelled);
  }
  if (*label == copy.gotItRecordBoth) return std::string("both");
  if (*label == copy.gotItStartAnyway) return source;
  return fail(cancelled);
}

// Stores the acknowledgement with the chosen source, while a meeting may still start and the
// source the reminder was about is still the saved one. The settings lock is held from the
// snapshot through the save, so a save made while the reminder was up is kept: only the two
// fields change.
Result<> store_consent(const ScreenTabCommandHost& host, const std::string& asked_source,
                       const std::string& chosen, std::uint64_t counter) {
  VX_ASSIGN_OR_RETURN(auto change_guard, host.settings->settings_change_lock->lock());
  VX_RETURN_IF_ERROR(require_can_record(host, counter));
  VX_ASSIGN_OR_RETURN(ScreenTabView view, host.snapshot());
  VX_RETURN_IF_ERROR(meetings::meeting_source_changed_error(view.settings, asked_source));
  store::Settings next = std::move(view.settings);
  next.meetingConsentAcknowledged = true;
  next.meetingSource = chosen;
  VX_RETURN_IF_ERROR(save_settings_locked(*host.settings, next));
  return require_can_record(host, counter);
}

}  // namespace

Result<Answer> set_screen_tab(const ScreenTabCommandHost& host, bool visible, std::optional<bool> expanded,
                              std::optional<bool> focus, std::optional<bool> pinned) {
  const bool take_focus = focus.value_or(false);
  const bool pin = take_focus || pinned.value_or(false);
  return on_pool<Answer>(host, "set_screen_tab", [&] { return host.show_screen_tab(visible, expanded, take_focus, pin); });
}

Result<Answer> screen_tab_record(const ScreenTabCommandHost& host) {
  const DictationCommandHost& dictation = *host.dictation;
  VX_ASSIGN_OR_RETURN(const ScreenTabView view, host.snapshot());
  const std::string& state = view.state;
  const std::uint64_t counter = dictation.action_counter();
  const bool running = state == "loading" || state == "listening";
  std::optional<dictation::SessionIdentity> ticket;
  if (running) {
    VX_ASSIGN_OR_RETURN(ticket, dictation.next_action_id());
  }
  // The tab took the focus from the window the user was in; that window gets the text.
  std::optional<platform::FocusTarget> target;
  if (host.screen_tab_visible && host.screen_tab_visible()) {
    VX_ASSIGN_OR_RETURN(target, host.kept_focus_target());
  } else if (dictation.capture_focus_target) {
    target = dictation.capture_focus_target();
  }
  return on_pool<Answer>(host, "screen_tab_record", [&]() -> Result<Answer> {
    if (running) {
      VX_RETURN_IF_ERROR(dictation::stop_dictation_session(*dictation.sessions, *ticket));
    } else if (state == "idle" || state == "error") {
      VX_RETURN_IF_ERROR(
          dictation::start_dictation_session(*dictation.sessions, target, counter, dictation::GatePurpose::Dictation));
    }
    return dictation.snapshot();
  });
}

Result<meetings::MeetingDetail> screen_tab_meeting(const ScreenTabCommandHost& host) {
  {
    VX_ASSIGN_OR_RETURN(const ScreenTabView view, host.snapshot());
    VX_RETURN_IF_ERROR(dictation::check_setup_complete(view.settings, dictation::GatePurpose::Meeting));
  }
  std::string source;
  {
    VX_ASSIGN_OR_RETURN(const ScreenTabView view, host.snapshot());
    source = view.settings.meetingSource;
  }
  VX_ASSIGN_OR_RETURN(const std::string status, host.system_audio_status());
  VX_ASSIGN_OR_RETURN(const ScreenTabView view, host.snapshot());
  if (!view.settings.meetingConsentAcknowledged) {
    if (!consent_dialog_permit().try_acquire()) return fail(std::string(kMeetingStartCancelled));
    HeldPermit permit;
    VX_ASSIGN_OR_RETURN(const MeetingConsentCopy copy, read_meeting_consent_copy());
    const ConsentReminder reminder = consent_reminder(copy, source, status);
    const std::uint64_t counter = host.dictation->action_counter();
    VX_ASSIGN_OR_RETURN(const std::optional<std::string> label,
                        on_pool<std::optional<std::string>>(host, "screen tab reminder",
                                                            [&] { return host.run_consent_dialog(reminder, counter); }));
    VX_ASSIGN_OR_RETURN(std::string chosen, chosen_source(copy, source, label));
    VX_RETURN_IF_ERROR(store_consent(host, source, chosen, counter));
    source = std::move(chosen);
  }
  return host.start_meeting("", source);
}

std::string write_meeting_detail_json(const meetings::MeetingDetail& detail) {
  // The writer puts null for every number that is not finite.
  return json::write_compact(meetings::meeting_detail_to_value(detail));
}

std::vector<Row> screen_tab_rows(std::shared_ptr<const ScreenTabCommandHost> host) {
  std::vector<Row> rows;
  if (!host) return rows;
  if (host->show_screen_tab) {
    rows.push_back({"set_screen_tab", [host](const Arguments& args, const Caller&) {
                      return set_screen_tab(*host, args.get<bool>("visible"),
                                            args.get<std::optional<bool>>("expanded"),
                                            args.get<std::optional<bool>>("focus"),
                                            args.get<std::optional<bool>>("pinned"));
                    }});
  }
  if (host->snapshot && host->dictation) {
    rows.push_back({"screen_tab_record", [host](const Arguments&, const Caller&) { return screen_tab_record(*host); }});
  }
  if (host->snapshot && host->dictation && host->system_audio_status && host->screen_tab_can_record &&
      host->run_consent_dialog && host->settings && host->start_meeting) {
    rows.push_back({"screen_tab_meeting", [host](const Arguments&, const Caller&) -> Result<Answer> {
                      VX_ASSIGN_OR_RETURN(const meetings::MeetingDetail detail, screen_tab_meeting(*host));
                      return Answer(meetings::meeting_detail_to_value(detail), write_meeting_detail_json(detail));
                    }});
  }
  return rows;
}

}  // namespace vx::commands
