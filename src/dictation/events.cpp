#include "dictation/events.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "common/unicode.hpp"
#include "dictation/history.hpp"
#include "store/settings_file.hpp"
#include "store/store.hpp"

namespace vx::dictation {

namespace {

using app::DictationState;
using Clock = std::chrono::steady_clock;

enum class FollowUp { None, Publish, DestroyCursorAndPublish, DeliverAfterFailure };

template <typename... Fns>
struct Overloaded : Fns... {
  using Fns::operator()...;
};
template <typename... Fns>
Overloaded(Fns...) -> Overloaded<Fns...>;

template <typename Fn, typename... Args>
void call(const Fn& service, Args&&... args) {
  if (service) service(std::forward<Args>(args)...);
}

bool blank(std::string_view text) { return text::trim(text).empty(); }

bool loading_or_listening(DictationState state) {
  return state == DictationState::Loading || state == DictationState::Listening;
}
bool running(DictationState state) { return loading_or_listening(state) || state == DictationState::Finishing; }

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// The session's end by a failure; its interim text stays as an incomplete last dictation.
void apply_failure(app::Runtime& runtime, DictationControl& control, app::AppSnapshot& state,
                   const engine_event::Failed& failed) {
  state.recognitionProgress.reset();
  const bool memory = failed.message.size() >= kMemoryUnavailablePrefix.size() &&
                      failed.message.starts_with(kMemoryUnavailablePrefix);
  const DiagnosticsRecorder& record = runtime.dictation_engine().record_event;
  if (record) {
    record(memory ? "dictation-memory-denied" : "dictation-error", state.settings.asrModel, own_pid(), failed.session,
           0, 0);
  }
  if (state.tabVisible) state.tabExpanded = true;
  control.active = false;
  control.focus_target.reset();
  control.app_identity.reset();
  state.state = DictationState::Error;
  state.error = failed.message;
  state.audioLevel = 0;
  state.previewText.clear();
  state.pendingActionId.reset();
  state.sessionId.reset();
  if (!blank(state.interimText)) {
    state.originalText = state.interimText;
    state.outputText = state.interimText;
    state.resultSessionId = failed.session;
    state.recognitionCompleteness = app::RecognitionCompleteness::Incomplete;
    state.recognitionWarnings = {failed.message};
    state.deliveryNotice = std::string(kRecognitionIncompleteNotice);
  }
  control.activity.reset();
}

// Steps 7 and 8 of a completion: the texts checked, then the record stored unless the privacy
// settings forbid it now. The id of the stored record, none when no record was written, or the
// error to publish.
Result<std::optional<std::string>> store_completed_record(app::Runtime& runtime, const DictationControl& control,
                                                          const CompletionRequest& request) {
  VX_RETURN_IF_ERROR(store::check_text_field("Raw dictation", request.raw));
  VX_RETURN_IF_ERROR(store::check_text_field("Published dictation", request.published));
  if (request.pre_model_text) VX_RETURN_IF_ERROR(store::check_text_field("Original cleanup text", *request.pre_model_text));

  const store::StoreContext& store = runtime.store();
  VX_ASSIGN_OR_RETURN(auto data_lock, store::lock_data_store(store.data_store_lock()));
  (void)data_lock;
  if (store.privacy_revision().load() != control.privacy_revision_at_start) return std::optional<std::string>();
  // A settings file that cannot be read cannot confirm that saving is still allowed.
  VX_ASSIGN_OR_RETURN(const store::Settings settings, store::load_settings(store.data_dir()));
  if (settings.doNotSaveDictations) return std::optional<std::string>();

  DictationRecord record;
  record.id = store::new_record_id();
  record.createdAt = store::format_utc_timestamp();
  record.raw = request.raw;
  record.published = request.published;
  record.targetApp = request.target_app;
  record.preModelText = request.pre_model_text;
  record.publicationStage = request.publication_stage;
  record.guardReason = request.guard_reason;
  record.cleanupStatus = request.cleanup_status;
  record.incomplete = request.incomplete;
  record.recognitionWarnings = request.recognition_warnings;
  VX_RETURN_IF_ERROR(store_dictation_record(store, dictation_record_path(store, record.id), record));
  return std::optional<std::string>(std::move(record.id));
}

// The final result: shown, stored, announced and handed to the delivery. Takes over both held
// locks and releases them before anything is published.
void complete_dictation(app::Runtime& runtime, const EventServices& services,
                        Guarded<DictationControl>::Guard control_guard, Guarded<app::AppSnapshot>::Guard state_guard,
                        const engine_event::Completed& completed) {
  DictationControl& control = *control_guard;
  app::AppSnapshot& state = *state_guard;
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
  state.state = DictationState::Finishing;
  state.resultSessionId = completed.session;
  state.recognitionCompleteness =
      outcome.incomplete ? app::RecognitionCompleteness::Incomplete : app::RecognitionCompleteness::Complete;
  state.recognitionWarnings = outcome.recognition_warnings;
  control.delivering = true;
  if (outcome.incomplete) {
    state.deliveryNotice = std::string(kRecognitionIncompleteNotice);
  } else if (!blank(outcome.published)) {
    state.deliveryNotice = std::string(kTextReadyNotice);
  }

  CompletionRequest request;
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

  const bool wanted = !control.do_not_save_at_start && !(blank(outcome.raw) && blank(outcome.published) && !outcome.incomplete);
  std::optional<std::string> stored;
  std::optional<std::string> error;
  if (wanted) {
    if (auto written = store_completed_record(runtime, control, request)) {
      stored = std::move(*written);
    } else {
      error = std::move(written).error();
    }
  }

  {
    auto last = app::lock_runtime(runtime.last_dictation_id);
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
  if (auto last = app::lock_runtime(runtime.last_dictation_id)) announced = **last;
  if (announced) call(services.history_changed, *announced);
  call(services.deliver, std::optional<CompletionRequest>(std::move(request)));
  call(services.publish);
}

}  // namespace

void apply_dictation_event(app::Runtime& runtime, const EventServices& services, const EngineEvent& event) {
  auto control_guard = app::lock_runtime(runtime.dictation_control);
  if (!control_guard) {
    call(services.publish_error, control_guard.error());
    return;
  }
  auto state_guard = app::lock_runtime(runtime.main);
  if (!state_guard) {
    { auto released = std::move(*control_guard); }
    call(services.publish_error, state_guard.error());
    return;
  }
  DictationControl& control = **control_guard;
  app::AppSnapshot& state = **state_guard;
  const std::uint64_t session = event_session(event);
  // An event of a session that ended, or of one whose text is already on its way, changes nothing.
  if (!control.active || control.session_id != session || control.delivering) return;

  if (const auto* completed = std::get_if<engine_event::Completed>(&event)) {
    complete_dictation(runtime, services, std::move(*control_guard), std::move(*state_guard), *completed);
    return;
  }

  const FollowUp follow_up = std::visit(
      Overloaded{
          [&](const engine_event::Progress& progress) {
            if (!running(state.state)) return FollowUp::None;
            if (state.state != DictationState::Finishing) {
              state.state = progress.stage == "loading" ? DictationState::Loading : DictationState::Listening;
            }
            state.recognitionProgress = app::RecognitionProgress{progress.stage, progress.elapsed_ms};
            return FollowUp::Publish;
          },
          [&](const engine_event::Loading&) {
            if (state.state != DictationState::Finishing) state.state = DictationState::Loading;
            return FollowUp::Publish;
          },
          [&](const engine_event::Level& level) {
            const auto now = Clock::now();
            if (!loading_or_listening(state.state)) return FollowUp::None;
            if (control.last_level_publication && now - *control.last_level_publication < kLevelInterval) {
              return FollowUp::None;
            }
            control.last_level_publication = now;
            state.audioLevel = std::clamp(level.level, 0.0f, 1.0f);
            return FollowUp::Publish;
          },
          [&](const engine_event::Interim& interim) {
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
            clear_last_dictation_state(state);
            state.state = DictationState::Idle;
            state.audioLevel = 0;
            state.pendingActionId.reset();
            state.sessionId.reset();
            return FollowUp::DestroyCursorAndPublish;
          },
          [&](const engine_event::Failed& failed) {
            apply_failure(runtime, control, state, failed);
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
      call(services.deliver, std::optional<CompletionRequest>());
      break;
  }
  call(services.publish);
}

}  // namespace vx::dictation
