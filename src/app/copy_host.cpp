/*
 * Gives the copy commands a narrow view of the Runtime, so that they need not know its layout or
 * lock order. State is read either through build_app_snapshot or straight from the live slots
 * under their locks, and both ways end in the same mapping. Writes go through the shared retrying
 * copy, which takes no lock itself, so a command must first take the clipboard lock, which this
 * host also hands out.
 */
#include "app/copy_host.hpp"

#include <utility>

#include "app/delivery.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "dictation/engine.hpp"

namespace vx::app {

namespace {

// Leaves last_final_text alone, since that text lives outside AppSnapshot; shown() adds it. An
// error state sets both idle_or_error and error.
commands::ShownDictation shown_of(const AppSnapshot& s) {
  commands::ShownDictation shown;
  shown.session_id = s.sessionId;
  shown.result_session_id = s.resultSessionId;
  shown.meeting_recording = s.meetingRecording;
  shown.idle_or_error = s.state == DictationState::Idle || s.state == DictationState::Error;
  shown.complete = s.recognitionCompleteness == RecognitionCompleteness::Complete;
  shown.incomplete = s.recognitionCompleteness == RecognitionCompleteness::Incomplete;
  shown.running = s.state == DictationState::Loading || s.state == DictationState::Listening ||
                  s.state == DictationState::Finishing || s.state == DictationState::Cleaning;
  shown.error = s.state == DictationState::Error;
  shown.original_text = s.originalText;
  shown.interim_text = s.interimText;
  shown.publication_stage = s.publicationStage;
  shown.pre_model_text = s.preModelText;
  shown.output_text = s.outputText;
  shown.can_copy_last = s.canCopyLast;
  return shown;
}

class RuntimeCopyHost final : public commands::CopyHost {
 public:
  RuntimeCopyHost(std::shared_ptr<Runtime> runtime, ClipboardWriter write)
      : runtime_(std::move(runtime)), write_(std::move(write)) {}

  Guarded<dictation::DictationControl>& control() override { return runtime_->dictation_control; }
  const store::StoreContext& store() override { return runtime_->store(); }

  Result<commands::ShownDictation> snapshot() override {
    VX_ASSIGN_OR_RETURN(const AppSnapshot snapshot, build_app_snapshot(*runtime_));
    return shown_of(snapshot);
  }

  Result<commands::ShownDictation> shown() override {
    // The Runtime's order: the last-dictation slots before the main state.
    VX_ASSIGN_OR_RETURN(auto copy, lock_runtime(runtime_->last_copy_text));
    // With both locks held, text and state are read at one moment. A delivery stores the text
    // before it marks it available, so a new text can still appear with can_copy_last false.
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime_->main));
    commands::ShownDictation shown = shown_of(*main);
    shown.last_final_text = *copy;
    return shown;
  }

  Result<std::string> last_final_text() override {
    VX_ASSIGN_OR_RETURN(auto copy, lock_runtime(runtime_->last_copy_text));
    return *copy;
  }

  Result<models::ActivityHandle> begin_tracked_operation() override {
    return runtime_->dictation_engine().resources.begin_tracked_operation(models::ActivityKind::Dictation);
  }

  // The qualifier is needed: a plain lock_clipboard() would find this member and call itself
  // without end.
  std::unique_lock<std::mutex> lock_clipboard() override { return app::lock_clipboard(); }

  Result<> write_clipboard(std::string_view text) override {
    // An empty writer must not be passed on: calling it would throw, and the copy would report a
    // failed clipboard worker. The sequence number and attempt count are dropped here.
    auto written = write_ ? copy_to_clipboard(text, write_) : copy_to_clipboard(text);
    if (!written) return fail(written.error());
    return {};
  }

  void set_delivery_notice(std::string notice) override { set_last_delivery_record(*runtime_, std::move(notice)); }

 private:
  std::shared_ptr<Runtime> runtime_;
  ClipboardWriter write_;
};

}  // namespace

std::shared_ptr<commands::CopyHost> make_copy_host(std::shared_ptr<Runtime> runtime, ClipboardWriter write) {
  return std::make_shared<RuntimeCopyHost>(std::move(runtime), std::move(write));
}

}  // namespace vx::app
