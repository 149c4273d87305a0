#include "meetings/recording.hpp"

#include <optional>
#include <utility>

#include "common/task_pool.hpp"
#include "common/unicode.hpp"
#include "meetings/finish.hpp"
#include "models/resource_manager.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

using Clock = std::chrono::steady_clock;

// How often a background wait for the recorder looks at its stop token.
constexpr auto kRecorderWaitSlice = std::chrono::milliseconds(100);

Result<std::shared_ptr<void>> meeting_work_token() {
  VX_ASSIGN_OR_RETURN(models::ActivityHandle token,
                      models::resource_manager().begin_tracked_operation(models::ActivityKind::Meeting));
  return std::shared_ptr<void>(std::make_shared<models::ActivityHandle>(std::move(token)));
}

// The recorder's outcome, waited for in slices; none when `stop` was raised first.
std::optional<audio::RecorderOutcome> wait_for_recorder(audio::MeetingRecorderHandle& handle,
                                                        const std::stop_token& stop) {
  for (;;) {
    auto [status, outcome] = handle.result.wait_until(Clock::now() + kRecorderWaitSlice);
    if (status == audio::OneShot<audio::RecorderOutcome>::Status::value) return std::move(*outcome);
    if (status == audio::OneShot<audio::RecorderOutcome>::Status::closed) {
      return audio::RecorderOutcome(fail(std::string(audio::kRecorderVanishedText)));
    }
    if (stop.stop_requested()) return std::nullopt;
  }
}

// Waits for the recorder's outcome on the pool, then finishes the meeting. At quit it gives up:
// the meeting stays "finalizing" and the next start's recovery finishes it from its saved audio.
void finish_in_background(audio::MeetingRecorderHandle handle, StoppedRecording stopped) {
  const std::string name = "meeting finish " + stopped.meeting_id;
  (void)task_pool().submit(name, [handle = std::move(handle), stopped = std::move(stopped)](std::stop_token stop) mutable {
    auto host = stopped.host;
    try {
      auto outcome = wait_for_recorder(handle, stop);
      if (!outcome) return;
      audio::RecorderOutcome joined = audio::join_meeting_recorder(handle, std::move(*outcome));
      if (auto finished = finish_meeting_recording(std::move(stopped), std::move(joined)); !finished) {
        host->publish_error(finished.error());
      }
    } catch (const std::exception& error) {
      host->publish_error(error.what());
    }
  });
}

// Collects a recorder whose record another path owns, without finishing the record.
void collect_in_background(audio::MeetingRecorderHandle handle, std::shared_ptr<void> operation) {
  (void)task_pool().submit("meeting collect", [handle = std::move(handle), operation = std::move(operation)](
                                                   std::stop_token stop) mutable {
    if (auto outcome = wait_for_recorder(handle, stop)) (void)audio::join_meeting_recorder(handle, std::move(*outcome));
  });
}

// A start's hold on the recording slot between its checks and the install: every other start is
// refused meanwhile, and a stop waits for it. Dropped without install() it clears the slot.
class SlotReservation {
 public:
  SlotReservation(RecordingHost& host, std::shared_ptr<ActiveRecording> held) : host_(host), held_(std::move(held)) {}
  SlotReservation(const SlotReservation&) = delete;
  SlotReservation& operator=(const SlotReservation&) = delete;
  ~SlotReservation() {
    if (!installed_) {
      // Ours to clear even when another holder poisoned the slot meanwhile.
      auto slot = host_.active_recording().lock_even_if_poisoned();
      if (*slot == held_) slot->reset();
    }
    held_->starting->settle();
  }
  bool holds(const std::shared_ptr<ActiveRecording>& slot) const { return slot == held_; }
  void install() { installed_ = true; }

 private:
  RecordingHost& host_;
  std::shared_ptr<ActiveRecording> held_;
  bool installed_ = false;
};

using SlotGuard = Guarded<std::shared_ptr<ActiveRecording>>::Guard;

// The stop of a running recording, from its step with both sections held.
Result<MeetingDetail> stop_running_recording(const std::shared_ptr<RecordingHost>& host_ptr,
                                             RecordingHost::DictationHold session, SlotGuard slot,
                                             bool transcribe_afterwards) {
  RecordingHost& host = *host_ptr;
  // From here on the recorder finishes, whatever happens to the stop below.
  (*slot)->handle.stop->request();
  const std::string id = (*slot)->meeting_id;

  Result<MeetingDetail> finalizing = [&]() -> Result<MeetingDetail> {
    MeetingLibrary& library = host.library();
    VX_ASSIGN_OR_RETURN(auto store_guard, store::lock_data_store(library.store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(MeetingRecord record, load_meeting(library, id));
    if (record.detail.summary.status != status::kRecording) return fail(std::string(kNoLongerRecording));
    record.detail.summary.status = std::string(status::kFinalizing);
    VX_RETURN_IF_ERROR(save_meeting_record(library, record));
    return record.detail;
  }();

  // A refused stop still empties the slot: otherwise no meeting could start again and the
  // refresher would retry this stop five times a second.
  std::shared_ptr<ActiveRecording> active = std::exchange(*slot, nullptr);
  std::shared_ptr<void> operation;
  {
    VX_ASSIGN_OR_RETURN(auto held, host.recording_operation().lock());
    operation = std::exchange(*held, nullptr);
  }
  { auto released = std::move(slot); }
  StoppedRecording stopped{id, host_ptr, active->handle.status->warnings, active->handle.status->outages,
                           std::move(operation), transcribe_afterwards};
  host.clear_recording();
  session.held.reset();
  host.publish();

  audio::MeetingRecorderHandle& handle = active->handle;
  if (auto outcome = audio::await_meeting_recorder(handle)) {
    audio::RecorderOutcome joined = audio::join_meeting_recorder(handle, std::move(*outcome));
    if (!finalizing) return finalizing;  // the files are final; the record is left to its other owner
    return finish_meeting_recording(std::move(stopped), std::move(joined));
  }
  if (!finalizing) {
    collect_in_background(std::move(handle), std::move(stopped.operation));
    return finalizing;
  }
  finish_in_background(std::move(handle), std::move(stopped));
  return finalizing;
}

}  // namespace

void StartSettlement::settle() {
  {
    std::lock_guard lock(mutex_);
    settled_ = true;
  }
  changed_.notify_all();
}

bool StartSettlement::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_until(lock, deadline, [&] { return settled_; });
}

Result<std::string> meeting_source_changed_error(const store::Settings& settings, std::string_view requested) {
  VX_RETURN_IF_ERROR(store::validate_settings(settings));
  if (requested != settings.meetingSource) return fail("Meeting audio source changed. Review Record from before starting.");
  return settings.meetingSource;
}

Result<std::string> parse_meeting_source(std::string_view source) {
  if (!audio::meeting_source_from_text(source)) return fail("Choose a meeting audio source.");
  return std::string(source);
}

Result<MeetingDetail> create_recording_meeting(MeetingLibrary& library, std::string_view title,
                                               std::string_view source) {
  const bool blank = text::trim(title).empty();
  if (!audio::meeting_source_from_text(source)) return fail("Choose microphone, system audio, or both.");
  return create_meeting_record(library, blank ? std::string_view("Untitled meeting") : title, source,
                               status::kRecording, std::nullopt, !blank);
}

Result<MeetingDetail> start_meeting_recording(const std::shared_ptr<RecordingHost>& host_ptr, std::string_view title,
                                              std::string_view requested, audio::SourceOpener opener,
                                              const RecordingScreenTab& tab) {
  RecordingHost& host = *host_ptr;
  VX_ASSIGN_OR_RETURN(std::shared_ptr<void> token, meeting_work_token());
  std::optional<std::string> source;
  std::optional<SlotReservation> reservation;
  {
    VX_ASSIGN_OR_RETURN(RecordingHost::DictationHold session, host.hold_dictation());
    {
      VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
      if (!settings.meetingConsentAcknowledged) {
        return fail("MEETING_CONSENT_REQUIRED: Review the recording reminder before starting a meeting.");
      }
      VX_ASSIGN_OR_RETURN(std::string saved, meeting_source_changed_error(settings, requested));
      VX_ASSIGN_OR_RETURN(source, parse_meeting_source(saved));
    }
    if (session.microphone_check_running) return fail("Finish the microphone check before recording a meeting.");
    if (session.delivering) return fail("Wait for the current copy or delivery to finish before recording.");
    {
      VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
      if (auto gate = host.check_setup_complete(settings); !gate) {
        session.held.reset();
        host.publish_error(gate.error());
        // The refusal is already published; a tab that cannot be shown adds nothing to it.
        if (tab.show_expanded) (void)tab.show_expanded();
        return fail(gate.error());
      }
    }
    {
      VX_ASSIGN_OR_RETURN(const bool busy, host.dictation_busy());
      if (busy) return fail("Finish dictation before recording a meeting.");
    }
    VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
    if (*slot) return fail(std::string(kMeetingAlreadyRecording));
    // A reservation has no recorder: its handle reaches nothing and nobody reads it.
    auto held = std::make_shared<ActiveRecording>(ActiveRecording{
        {}, audio::MeetingRecorderHandle{audio::OneShot<audio::RecorderOutcome>::make().second, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr},
        std::make_shared<StartSettlement>()});
    *slot = held;
    reservation.emplace(host, std::move(held));
  }
  // No lock is held from here to the install: the shortcut, the tray, delivery and the quit go on
  // while the record and its files are made and the recorder gets ready.
  MeetingLibrary& library = host.library();
  cancel_automatic_title(*library.titles);
  host.cancel_vocabulary_suggestions();

  VX_ASSIGN_OR_RETURN(MeetingDetail detail, create_recording_meeting(library, title, *source));
  const std::string id = detail.summary.id;
  VX_ASSIGN_OR_RETURN(MeetingAudioPaths paths, meeting_audio_paths(library.store, id));
  std::optional<std::string> microphone;
  {
    VX_ASSIGN_OR_RETURN(const store::Settings settings, host.settings());
    microphone = settings.microphone;
  }
  auto launched = [&]() -> Result<audio::MeetingRecorderHandle> {
    VX_ASSIGN_OR_RETURN(std::shared_ptr<void> recorder_token, meeting_work_token());
    return audio::launch_meeting_recorder(paths.mixed, paths.microphone, paths.system, *source, microphone,
                                          std::move(recorder_token), std::move(opener));
  }();
  if (!launched) {
    // The files already written stay on disk; every attempt has a new id.
    (void)mark_meeting_failed(library, id, launched.error());
    return fail(launched.error());
  }

  Result<> installed = [&]() -> Result<> {
    VX_ASSIGN_OR_RETURN(RecordingHost::DictationHold session, host.hold_dictation());
    VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
    if (!reservation->holds(*slot)) return fail(std::string(store::kOperationInterrupted));
    VX_ASSIGN_OR_RETURN(auto operation, host.recording_operation().lock());
    VX_RETURN_IF_ERROR(host.show_recording(id));
    *slot = std::make_shared<ActiveRecording>(ActiveRecording{id, *launched, nullptr});
    *operation = std::move(token);
    reservation->install();
    return {};
  }();
  if (!installed) {
    // A recorder that cannot be installed is stopped and its meeting finished from what it saved.
    launched->stop->request();
    finish_in_background(*launched, StoppedRecording{id, host_ptr, launched->status->warnings,
                                                     launched->status->outages, std::move(token), false});
    return fail(installed.error());
  }
  reservation.reset();
  // The recording runs whatever the tab does; a failed refresh is the command's error, published
  // state included.
  Result<> refreshed = tab.refresh_overlay ? tab.refresh_overlay() : Result<>{};
  host.publish();
  if (!refreshed) return fail(refreshed.error());
  return detail;
}

Result<bool> meeting_recording_busy(RecordingHost& host) {
  VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
  return *slot != nullptr;
}

Result<MeetingDetail> stop_meeting_recording(const std::shared_ptr<RecordingHost>& host_ptr, bool transcribe_afterwards) {
  RecordingHost& host = *host_ptr;
  const auto settle_by = Clock::now() + kStartSettleLimit;
  for (;;) {
    std::shared_ptr<StartSettlement> starting;
    {
      VX_ASSIGN_OR_RETURN(RecordingHost::DictationHold session, host.hold_dictation());
      VX_ASSIGN_OR_RETURN(auto slot, host.active_recording().lock());
      if (!*slot) return fail(std::string(kNoMeetingRecording));
      if (!(*slot)->starting) return stop_running_recording(host_ptr, std::move(session), std::move(slot), transcribe_afterwards);
      starting = (*slot)->starting;
    }
    // A start in progress is let finish (it never waits for a stop) before this stop goes on.
    if (!starting->wait_until(settle_by)) return fail(std::string(kMeetingStillStarting));
  }
}

}  // namespace vx::meetings
