/*
 * Gives the dictation session code its access to the running application: the Runtime's locked
 * state, the store, the engine, the windows and publication. The show_ methods that edit the live
 * snapshot lock it for their own duration only and do not publish, so a change reaches the views
 * once publish is called. A start runs through show_loading, which clears the previous result, and
 * then show_session or show_start_failure.
 */
#include "app/dictation_host.hpp"

#include <utility>

#include "app/delivery.hpp"
#include "app/focus_target.hpp"
#include "app/meeting_host.hpp"
#include "app/model_list.hpp"
#include "app/publish.hpp"
#include "app/snapshot.hpp"
#include "meetings/recording.hpp"
#include "meetings/titles.hpp"

namespace vx::app {

namespace {

// Shares ownership of the Runtime and the event bus, so both live at least as long as the host.
class RuntimeSessionHost final : public dictation::SessionHost {
 public:
  RuntimeSessionHost(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events, DictationWindows windows)
      : runtime_(std::move(runtime)), events_(std::move(events)), windows_(std::move(windows)) {}

  // Handed out unlocked; the caller takes the lock and decides how long to hold it.
  Guarded<dictation::DictationControl>& control() override { return runtime_->dictation_control; }
  dictation::DictationEngine& engine() override { return runtime_->dictation_engine(); }
  const store::StoreContext& store() override { return runtime_->store(); }
  std::uint64_t action_counter() override { return runtime_->action_counter.load(); }

  Result<bool> meeting_recording_active() override {
    return meetings::meeting_recording_busy(*make_recording_host(runtime_, events_));
  }

  Result<dictation::DictationView> view() override {
    VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(*runtime_));
    // Only the settings are moved out of the local snapshot, so its state can still be read for
    // the second member, which is true in Cleaning alone.
    return dictation::DictationView{std::move(snapshot.settings), snapshot.state == DictationState::Cleaning};
  }

  void cancel_automatic_title() override { meetings::cancel_automatic_title(*runtime_->meetings().titles); }

  std::optional<std::string> speech_model_refusal(const store::Settings& settings) override {
    return app::speech_model_refusal(runtime_->models_dir(), settings.asrModel);
  }

  // Takes the three locks one after another, never two at once. If a later one fails, the earlier
  // slots stay cleared and the error is returned. The live snapshot is not touched here;
  // show_loading clears that.
  Result<> clear_last_dictation() override {
    {
      VX_ASSIGN_OR_RETURN(auto id, lock_runtime(runtime_->last_dictation_id));
      id->reset();
    }
    {
      VX_ASSIGN_OR_RETURN(auto copy, lock_runtime(runtime_->last_copy_text));
      copy->clear();
    }
    VX_ASSIGN_OR_RETURN(auto delivery, lock_runtime(runtime_->last_delivery));
    delivery->reset();
    return {};
  }

  std::string probe_focus_target(const std::optional<FocusTarget>& target) override {
    // The app:: is needed: inside the class the bare name means this method, which would call
    // itself.
    return app::probe_focus_target(target);
  }
  void set_last_delivery_text(std::string text) override { set_last_delivery_record(*runtime_, std::move(text)); }

  Result<> show_loading(std::uint64_t start_token, std::optional<std::string> error) override {
    VX_ASSIGN_OR_RETURN(auto live, lock_runtime(runtime_->main));
    live->state = DictationState::Loading;
    // Marks the start as pending under its token; the session id follows through show_session.
    live->pendingActionId = start_token;
    // The start may carry a message to show while loading; without one, the previous error is
    // cleared.
    live->error = std::move(error);
    live->deliveryNotice.reset();
    live->preModelText.reset();
    live->publicationStage.reset();
    live->guardReason.reset();
    live->cleanupStatus.reset();
    live->originalText.clear();
    live->outputText.clear();
    live->interimText.clear();
    live->previewText.clear();
    live->recognitionWarnings.clear();
    live->audioLevel = 0;
    live->recognitionCompleteness.reset();
    // Also keeps a failure of the previous session from turning copying on again, since
    // offer_partial_text compares this id.
    live->resultSessionId.reset();
    live->tabVisible = true;
    live->tabExpanded = true;
    live->tabTemporary = false;
    live->canCopyLast = false;
    return {};
  }

  Result<> show_session(std::uint64_t session_id) override {
    VX_ASSIGN_OR_RETURN(auto live, lock_runtime(runtime_->main));
    live->sessionId = session_id;
    return {};
  }

  // Returns nothing, so a failed lock is passed over and the snapshot stays as it was.
  void show_start_failure(const std::string& error) override {
    auto live = lock_runtime(runtime_->main);
    if (!live) return;
    (*live)->state = DictationState::Error;
    (*live)->pendingActionId.reset();
    (*live)->error = error;
  }

  Result<> show_finishing() override {
    VX_ASSIGN_OR_RETURN(auto live, lock_runtime(runtime_->main));
    live->state = DictationState::Finishing;
    return {};
  }

  Result<> show_screen_tab_expanded() override { return call(windows_.show_screen_tab_expanded); }
  Result<> refresh_overlay_window() override { return call(windows_.refresh_overlay_window); }
  Result<> create_cursor_window() override { return call(windows_.create_cursor_window); }

  void publish_error(std::string error) override { app::publish_error(*runtime_, *events_, std::move(error)); }
  void publish() override { publish_app_state(*runtime_, *events_); }

 private:
  // A window function that was not supplied counts as success, so a session can run without that
  // window.
  static Result<> call(const std::function<Result<>()>& window) { return window ? window() : Result<>{}; }

  std::shared_ptr<Runtime> runtime_;
  std::shared_ptr<EventBus> events_;
  DictationWindows windows_;
};

}  // namespace

// Callers see only the SessionHost interface; the class behind it stays private to these
// definitions.
std::shared_ptr<dictation::SessionHost> make_session_host(std::shared_ptr<Runtime> runtime,
                                                         std::shared_ptr<EventBus> events, DictationWindows windows) {
  return std::make_shared<RuntimeSessionHost>(std::move(runtime), std::move(events), std::move(windows));
}

}  // namespace vx::app
