/*
 * Applies one engine event at a time to the dictation's control record and to the live snapshot.
 * apply_dictation_event locks the control first and the snapshot second, drops what does not
 * belong to the running session, and releases both before it calls a service. A Completed event
 * takes its own path, which stores the record, announces it and hands the text to the delivery.
 * The other events come down to a FollowUp, carried out once the locks are gone. A failure keeps
 * the interim text for copying but gives the delivery an empty request.
 */
#include "app/dictation_events.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "dictation/history.hpp"

namespace vx::app {

namespace {

using dictation::AppIdentityCell;
using dictation::CompletionRequest;
using dictation::DictationControl;
using dictation::DictationOutcome;
using dictation::EventServices;
namespace engine_event = dictation::engine_event;


using dictation::DiagnosticsRecorder;
using dictation::EngineEvent;
using dictation::kLevelInterval;
using dictation::kMemoryUnavailablePrefix;
using dictation::kRecognitionIncompleteNotice;
using dictation::kTextReadyNotice;
using Clock = std::chrono::steady_clock;

// Chosen while the locks are held and acted on after their release, so the event arms themselves
// call no service.
enum class FollowUp { None, Publish, DestroyCursorAndPublish, DeliverAfterFailure };

// Joins the lambdas into one visitor, with overload resolution picking the arm for the event's
// type. An event type that no arm accepts stops the build, so a new one cannot be forgotten.
template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <typename... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

// Calling an empty std::function throws, so a service that was not supplied is skipped here.
template <typename Fn, typename... Args>
void call(const Fn& service, Args&&... args) {
  if (service) service(std::forward<Args>(args)...);
}

// Text of nothing but white space counts as blank, so it is neither kept after a failure nor
// announced as ready.
bool blank(std::string_view text) { return text::trim(text).empty(); }

bool loading_or_listening(DictationState state) {
  return state == DictationState::Loading || state == DictationState::Listening;
}
// Cleaning is left out on purpose: a late Progress or Preview must not bring back what the
// Cleaning event has just cleared.
bool running(DictationState state) { return loading_or_listening(state) || state == DictationState::Finishing; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// What a failure keeps of the words said so far: the text for copy_last_dictation, and the id of
// its incomplete history record when one was written.
struct KeptPartial {
  std::string text;
  // Lets offer_partial_text check that the snapshot still shows this failure before it allows
  // copying.
  std::uint64_t session = 0;
  // Empty when the session was not to be saved or when the store refused the record; the text is
  // kept either way.
  std::optional<std::string> record_id;
  // Set when the record could not be written or the last dictation's id could not be locked; it is
  // published after the event's locks are released.
  std::optional<std::string> error;
};

// The partial text as an incomplete history record, under the rules a finished dictation's record
// follows; it is never handed to the delivery, so it is never pasted.
KeptPartial keep_partial_text(Runtime& runtime, DictationControl& control, const engine_event::Failed& failed,
                              const std::string& text) {
  KeptPartial kept{text, failed.session, std::nullopt, std::nullopt};
  // The do-not-save choice stops only the history record; the text still goes back to the caller
  // for copying.
  if (control.do_not_save_at_start) return kept;
  CompletionRequest request;
  request.raw = text;
  request.published = text;
  request.recognition_warnings = {failed.message};
  request.session = failed.session;
  request.incomplete = true;
  // The cell may exist without holding a name yet; the record then simply has no target
  // application.
  if (control.app_identity) {
    if (const std::string* name = control.app_identity->get()) request.target_app = *name;
  }
  if (auto written = dictation::store_completed_dictation(runtime.store(), control.privacy_revision_at_start, request)) {
    kept.record_id = std::move(*written);
  } else {
    kept.error = std::move(written).error();
  }
  return kept;
}

// The session's end by a failure; its interim text stays as an incomplete last dictation.
std::optional<KeptPartial> apply_failure(Runtime& runtime, DictationControl& control, AppSnapshot& state,
                                         const engine_event::Failed& failed) {
  state.recognitionProgress.reset();
  const bool memory = failed.message.size() >= kMemoryUnavailablePrefix.size() &&
                      failed.message.starts_with(kMemoryUnavailablePrefix);
  const DiagnosticsRecorder& record = runtime.dictation_engine().record_event;
  if (record) {
    record(memory ? "dictation-memory-denied" : "dictation-error", state.settings.asrModel, own_pid(), failed.session,
           0, 0);
  }
  // An already visible tab is opened up to show the error, while a hidden one stays hidden.
  if (state.tabVisible) state.tabExpanded = true;
  std::optional<KeptPartial> kept;
  // Has to run before the control is reset below, because the record takes its target application
  // from control.app_identity.
  if (!blank(state.interimText)) kept = keep_partial_text(runtime, control, failed, state.interimText);
  control.active = false;
  control.focus_target.reset();
  control.app_identity.reset();
  state.state = DictationState::Error;
  state.error = failed.message;
  state.audioLevel = 0;
  state.previewText.clear();
  state.pendingActionId.reset();
  state.sessionId.reset();
  // interimText has not been touched since the test above, so the snapshot shows a partial result
  // exactly when one was kept. It is marked Incomplete and carries the failure message as its
  // warning.
  if (!blank(state.interimText)) {
    state.originalText = state.interimText;
    state.outputText = state.interimText;
    state.resultSessionId = failed.session;
    state.recognitionCompleteness = RecognitionCompleteness::Incomplete;
    state.recognitionWarnings = {failed.message};
    state.deliveryNotice = std::string(kRecognitionIncompleteNotice);
  }
  control.activity.reset();
  return kept;
}

// After the locks of the event: the kept text becomes what copy_last_dictation copies, while this
// failure is still the dictation shown, and its record is announced.
void offer_partial_text(Runtime& runtime, const EventServices& services, const KeptPartial& kept) {
  if (auto copy = lock_runtime(runtime.last_copy_text)) **copy = kept.text;
  if (auto main = lock_runtime(runtime.main)) {
    // The locks were free for a moment, so a new dictation may have begun. Its loading step leaves
    // the Error state and clears resultSessionId, and then this older text must not turn copying
    // on for it.
    if ((*main)->state == DictationState::Error && (*main)->resultSessionId == kept.session) (*main)->canCopyLast = true;
  }
  if (kept.error) call(services.publish_error, *kept.error);
  if (kept.record_id) call(services.history_changed, *kept.record_id);
}

// The final result: shown, stored, announced and handed to the delivery. Takes over both held
// locks and releases them before anything is published.
void complete_dictation(Runtime& runtime, const EventServices& services,
                        Guarded<DictationControl>::Guard control_guard, Guarded<AppSnapshot>::Guard state_guard,
                        const engine_event::Completed& completed) {
  // Both references are good only while the guards are held. All that the delivery needs is
  // therefore copied into the request before the release further down.
  DictationControl& control = *control_guard;
  AppSnapshot& state = *state_guard;
  const DictationOutcome& outcome = completed.outcome;

  state.recognitionProgress.reset();
  state.originalText = outcome.raw;
  state.outputText = outcome.published;
  state.preModelText = outcome.pre_model_text;
  state.publicationStage = outcome.publication_stage;
  state.guardReason = outcome.guard_reason;
  state.cleanupStatus = outcome.cleanup_status;
  state.interimText.clear();
  state.previewText.clear();
  state.audioLevel = 0;
  // The session still counts as running here; going back to idle is left to the delivery, which
  // ends the session when it is done.
  state.state = DictationState::Finishing;
  state.resultSessionId = completed.session;
  state.recognitionCompleteness =
      outcome.incomplete ? RecognitionCompleteness::Incomplete : RecognitionCompleteness::Complete;
  state.recognitionWarnings = outcome.recognition_warnings;
  // From here on apply_dictation_event drops further events of this session, so a second Completed
  // or a late Failed cannot store or deliver the text again.
  control.delivering = true;
  // Incompleteness goes before readiness: an incomplete result gets its own notice even when it
  // has text. A complete but blank result leaves the notice as it was.
  if (outcome.incomplete) {
    state.deliveryNotice = std::string(kRecognitionIncompleteNotice);
  } else if (!blank(outcome.published)) {
    state.deliveryNotice = std::string(kTextReadyNotice);
  }

  CompletionRequest request;
  // Takes the target out of the control, so the request is its only holder and the control keeps
  // none for a later session.
  request.focus_target = std::exchange(control.focus_target, std::nullopt);
  const std::shared_ptr<AppIdentityCell> identity = std::move(control.app_identity);
  control.app_identity.reset();
  if (identity) {
    if (const std::string* name = identity->get()) request.target_app = *name;
  }
  request.raw = outcome.raw;
  request.published = outcome.published;
  request.cleanup_status = outcome.cleanup_status;
  request.cleanup_detail = outcome.cleanup_detail;
  request.policy_fingerprint = outcome.policy_fingerprint;
  request.recognition_warnings = outcome.recognition_warnings;
  request.pre_model_text = outcome.pre_model_text;
  request.publication_stage = outcome.publication_stage;
  request.guard_reason = outcome.guard_reason;
  request.session = completed.session;
  request.auto_paste = state.settings.autoPaste;
  request.do_not_save_at_start = control.do_not_save_at_start;
  request.incomplete = outcome.incomplete;

  // A complete result with nothing in it leaves no record: raw " " and published "" are skipped.
  // The same texts with incomplete set are stored, so that the broken attempt shows in the
  // history.
  const bool wanted = !control.do_not_save_at_start && !(blank(outcome.raw) && blank(outcome.published) && !outcome.incomplete);
  std::optional<std::string> stored;
  std::optional<std::string> error;
  if (wanted) {
    if (auto written = dictation::store_completed_dictation(runtime.store(), control.privacy_revision_at_start, request)) {
      stored = std::move(*written);
    } else {
      error = std::move(written).error();
    }
  }

  {
    // The id is replaced even when nothing was stored. An earlier dictation's id would otherwise
    // stay behind and be announced below as if it were this one's.
    auto last = lock_runtime(runtime.last_dictation_id);
    if (!last) {
      { auto released = std::move(state_guard); }
      { auto released = std::move(control_guard); }
      call(services.publish_error, last.error());
      return;
    }
    **last = stored;
  }
  { auto released = std::move(state_guard); }
  { auto released = std::move(control_guard); }

  // The dictation itself is done even when its record could not be kept.
  if (error) call(services.publish_error, std::move(*error));
  std::optional<std::string> announced;
  // Read again rather than taken from `stored`: if the dictation was forgotten after the locks
  // were released, the id is gone and no record is announced.
  if (auto last = lock_runtime(runtime.last_dictation_id)) announced = **last;
  if (announced) call(services.history_changed, *announced);
  // The delivery gets the request whether or not a record was written, so a failed store does not
  // cost the user the text.
  call(services.deliver, std::optional<CompletionRequest>(std::move(request)));
  call(services.publish);
}

}  // namespace

// Both locks are held from the session check to the last edit, so the session cannot change in
// between. With session 8 running, a late event of session 7 fails the check and leaves no trace.
void apply_dictation_event(Runtime& runtime, const EventServices& services, const EngineEvent& event) {
  auto control_guard = lock_runtime(runtime.dictation_control);
  if (!control_guard) {
    call(services.publish_error, control_guard.error());
    return;
  }
  auto state_guard = lock_runtime(runtime.main);
  if (!state_guard) {
    { auto released = std::move(*control_guard); }
    // The control was released just before, so publish_error runs with neither lock held.
    call(services.publish_error, state_guard.error());
    return;
  }
  DictationControl& control = **control_guard;
  AppSnapshot& state = **state_guard;
  const std::uint64_t session = dictation::event_session(event);
  // An event of a session that ended, or of one whose text is already on its way, changes nothing.
  if (!control.active || control.session_id != session || control.delivering) return;

  // Handled ahead of the visit because complete_dictation takes over both guards and releases them
  // itself. The Completed arm below is there only to make the visitor cover the type.
  if (const auto* completed = std::get_if<engine_event::Completed>(&event)) {
    complete_dictation(runtime, services, std::move(*control_guard), std::move(*state_guard), *completed);
    return;
  }

  std::optional<KeptPartial> kept;
  const FollowUp follow_up = std::visit(
      Overloaded{
          [&](const engine_event::Progress& progress) {
            if (!running(state.state)) return FollowUp::None;
            // Once stopping has begun, progress updates the stage and time shown but does not move
            // the state back to Loading or Listening.
            if (state.state != DictationState::Finishing) {
              state.state = progress.stage == "loading" ? DictationState::Loading : DictationState::Listening;
            }
            state.recognitionProgress = RecognitionProgress{progress.stage, progress.elapsed_ms};
            return FollowUp::Publish;
          },
          [&](const engine_event::Loading&) {
            if (state.state != DictationState::Finishing) state.state = DictationState::Loading;
            return FollowUp::Publish;
          },
          [&](const engine_event::Level& level) {
            const auto now = Clock::now();
            if (!loading_or_listening(state.state)) return FollowUp::None;
            // Limits how often the level is published. One that comes sooner than kLevelInterval
            // after the last published level is dropped, not held back for later; the first finds
            // no earlier time and passes.
            if (control.last_level_publication && now - *control.last_level_publication < kLevelInterval) {
              return FollowUp::None;
            }
            control.last_level_publication = now;
            // Keeps the shown level within 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.
            state.audioLevel = std::clamp(level.level, 0.0f, 1.0f);
            return FollowUp::Publish;
          },
          [&](const engine_event::Interim& interim) {
            // Stored in any state, Finishing included, because this is the text a later failure
            // falls back on.
            state.interimText = interim.text;
            if (state.state != DictationState::Finishing) state.state = DictationState::Listening;
            return FollowUp::Publish;
          },
          [&](const engine_event::Preview& preview) {
            if (!running(state.state)) return FollowUp::None;
            state.previewText = preview.text;
            return FollowUp::Publish;
          },
          [&](const engine_event::Finishing&) {
            state.state = DictationState::Finishing;
            return FollowUp::Publish;
          },
          [&](const engine_event::Cleaning& cleaning) {
            state.recognitionProgress.reset();
            state.state = DictationState::Cleaning;
            state.originalText = cleaning.text;
            state.outputText = cleaning.text;
            // The recognized text also becomes the interim text, so a failure during the clean-up
            // still keeps all of it through apply_failure.
            state.interimText = cleaning.text;
            state.previewText.clear();
            state.audioLevel = 0;
            return FollowUp::Publish;
          },
          [&](const engine_event::Completed&) { return FollowUp::None; },
          [&](const engine_event::Cancelled&) {
            control.active = false;
            control.focus_target.reset();
            control.app_identity.reset();
            control.activity.reset();
            // Also clears the interim text, so a cancelled dictation, unlike a failed one, leaves
            // nothing to copy.
            clear_last_dictation_state(state);
            state.state = DictationState::Idle;
            state.audioLevel = 0;
            state.pendingActionId.reset();
            state.sessionId.reset();
            return FollowUp::DestroyCursorAndPublish;
          },
          [&](const engine_event::Failed& failed) {
            kept = apply_failure(runtime, control, state, failed);
            if (kept) {
              // The id follows the kept text: the new record's, or none when it was not stored. A
              // failure without text leaves the earlier id in place.
              if (auto last = lock_runtime(runtime.last_dictation_id)) {
                **last = kept->record_id;
              } else {
                kept->error = last.error();
              }
            }
            return FollowUp::DeliverAfterFailure;
          },
      },
      event);

  { auto released = std::move(*state_guard); }
  { auto released = std::move(*control_guard); }
  switch (follow_up) {
    case FollowUp::None:
      return;
    case FollowUp::Publish:
      break;
    case FollowUp::DestroyCursorAndPublish:
      call(services.destroy_cursor_window);
      break;
    case FollowUp::DeliverAfterFailure:
      // Comes before the delivery call, so the partial text is on offer before the empty request
      // is handed over.
      if (kept) offer_partial_text(runtime, services, *kept);
      call(services.deliver, std::optional<CompletionRequest>());
      break;
  }
  call(services.publish);
}

// Leaves state, sessionId, pendingActionId and audioLevel alone; a caller that ends a session,
// such as the Cancelled arm, resets those itself.
void clear_last_dictation_state(AppSnapshot& state) {
  state.canCopyLast = false;
  state.deliveryNotice.reset();
  state.resultSessionId.reset();
  state.recognitionCompleteness.reset();
  state.recognitionWarnings.clear();
  state.recognitionProgress.reset();
  state.originalText.clear();
  state.outputText.clear();
  state.interimText.clear();
  state.previewText.clear();
  state.preModelText.reset();
  state.publicationStage.reset();
  state.guardReason.reset();
  state.cleanupStatus.reset();
  state.error.reset();
}

Result<> forget_published_dictation(Runtime& runtime, const std::optional<std::string>& id) {
  VX_ASSIGN_OR_RETURN(auto last, lock_runtime(runtime.last_dictation_id));
  // A different id is a success that changes nothing: with "a" as the last one, forgetting "b"
  // keeps the copy text and the screen. An id also fails to match when there is no last dictation.
  if (id && *last != id) return {};
  // Noted before the reset, as it decides below whether the shown result is cleared too. Copying
  // is turned off in either case.
  const bool was_present = last->has_value();
  last->reset();
  {
    VX_ASSIGN_OR_RETURN(auto copy, lock_runtime(runtime.last_copy_text));
    copy->clear();
  }
  {
    VX_ASSIGN_OR_RETURN(auto delivery, lock_runtime(runtime.last_delivery));
    delivery->reset();
  }
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  main->canCopyLast = false;
  if (was_present) clear_last_dictation_state(*main);
  return {};
}

Result<> emit_dictation_history_changed(EventBus& app, const std::optional<std::string>& id) {
  // The payload is JSON text, so an id abc goes out as "abc" with its quotes and a missing id as
  // the bare word null.
  return app.emit(dictation::kHistoryChangedEvent, id ? json::write_compact(json::Value(*id)) : std::string("null"));
}

}  // namespace vx::app
