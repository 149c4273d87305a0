/*
 * Connects the meeting-recording code to the Runtime through the RecordingHost interface. Calls
 * that change the live record do so under the main lock and do not publish, so the caller
 * publishes once such a call has returned and the lock is free. The host and the transcription
 * services both share ownership of the Runtime, which keeps the references they hand out valid
 * while their holder lives.
 */
#include "app/meeting_host.hpp"

#include <utility>

#include "app/publish.hpp"
#include "app/snapshot.hpp"
#include "dictation/session.hpp"

namespace vx::app {

namespace {

class RuntimeRecordingHost final : public meetings::RecordingHost {
 public:
  RuntimeRecordingHost(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events)
      : runtime_(std::move(runtime)), events_(std::move(events)) {}

  meetings::MeetingLibrary& library() override { return runtime_->meetings(); }

  // Takes the dictation lock and passes it on inside the result, so dictation cannot change its
  // control while the recording code decides and acts. The lock is released when the last copy of
  // `held` goes.
  Result<DictationHold> hold_dictation() override {
    VX_ASSIGN_OR_RETURN(auto control, lock_runtime(runtime_->dictation_control));
    DictationHold hold;
    // Both facts are read before the guard is moved into `held`, because `control` can no longer
    // be used after that move.
    hold.delivering = control->delivering;
    hold.microphone_check_running = control->microphone_check.has_value();
    hold.held = std::make_shared<Guarded<dictation::DictationControl>::Guard>(std::move(control));
    return hold;
  }

  // A reference into the Runtime, valid while this host exists because the host owns a share of
  // it.
  Guarded<std::shared_ptr<meetings::ActiveRecording>>& active_recording() override {
    return runtime_->active_recording;
  }
  Guarded<std::shared_ptr<void>>& recording_operation() override { return runtime_->recording_operation; }

  // Builds a fresh snapshot for each call and moves its settings out, so a change made between two
  // calls is seen by the second.
  Result<store::Settings> settings() override {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime_));
    return std::move(snapshot.settings);
  }

  Result<> check_setup_complete(const store::Settings& settings) override {
    return dictation::check_setup_complete(settings, dictation::GatePurpose::Meeting);
  }

  // Error counts as not busy: a failed dictation is over and does not block a recording. A
  // snapshot that cannot be built is returned as an error, not as an answer.
  Result<bool> dictation_busy() override {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime_));
    return snapshot.state != DictationState::Idle && snapshot.state != DictationState::Error;
  }

  Result<> show_recording(const std::string& id) override {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime_->main));
    main->meetingRecording = true;
    main->activeMeetingId = id;
    // What an earlier dictation or recording left in the live record is reset under the same lock
    // that sets the new id, so no other holder of the lock sees the two mixed.
    main->preModelText.reset();
    main->publicationStage.reset();
    main->guardReason.reset();
    main->cleanupStatus.reset();
    main->meetingSourceStatus.clear();
    main->meetingSystemAudio.reset();
    main->error.reset();
    main->tabVisible = true;
    main->tabExpanded = true;
    main->tabTemporary = false;
    // Ends the refresher's idle rest, which could otherwise last up to 60 seconds before levels
    // and status texts appear.
    runtime_->recording_installed->wake();
    return {};
  }

  // Leaves the live error and the tab fields as they are, so an error reported while stopping
  // survives. If the lock cannot be had, nothing is changed and the caller is not told.
  void clear_recording() override {
    auto main = lock_runtime(runtime_->main);
    if (!main) return;
    (*main)->meetingRecording = false;
    (*main)->activeMeetingId.reset();
    (*main)->audioLevel = 0;
    (*main)->meetingLevels.reset();
    (*main)->meetingSourceStatus.clear();
    (*main)->meetingSystemAudio.reset();
  }

  void cancel_vocabulary_suggestions() override { dictation::cancel_vocabulary_suggestions_job(); }

  meetings::TranscriptionServices transcription_services() override {
    return meeting_transcription_services(runtime_, events_);
  }

  void publish() override { publish_app_state(*runtime_, *events_); }
  void publish_error(std::string error) override { app::publish_error(*runtime_, *events_, std::move(error)); }

 private:
  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
};

}  // namespace

// The constructor and the publish closure use `runtime` before it is moved into `owner`; moving it
// earlier would leave them a null pointer.
meetings::TranscriptionServices meeting_transcription_services(std::shared_ptr<Runtime> runtime,
                                                               std::shared_ptr<EventBus> events) {
  meetings::TranscriptionServices services(runtime->meetings(), runtime->models_dir());
  services.publish = [runtime, events = std::move(events)] { publish_app_state(*runtime, *events); };
  services.owner = std::move(runtime);
  return services;
}

std::shared_ptr<meetings::RecordingHost> make_recording_host(std::shared_ptr<Runtime> runtime,
                                                            std::shared_ptr<EventBus> events) {
  return std::make_shared<RuntimeRecordingHost>(std::move(runtime), std::move(events));
}

}  // namespace vx::app
