/*
 * Turns user triggers into dictation starts and stops, and passes a finished dictation on to
 * delivery. The command host gathers callbacks over the Runtime; the services forward to its
 * session host, and the tray calls them through pool tasks that publish a returned error. Starts
 * and stops are put in order by the Runtime's action counter: a start carries the value read at
 * the trigger, while a stop moves the counter on and carries a stamp of the live session.
 * Completions come back through the event services, which hold the Runtime weakly until a delivery
 * task needs it.
 */
#include "app/triggers.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/clipboard.hpp"
#include "app/delivery.hpp"
#include "app/dictation_events.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"
#include "dictation/history.hpp"

namespace vx::app {

Result<StopStamp> next_action_id(Runtime& runtime) {
  // Locked before the counter moves, so a failed lock leaves the counter unchanged. The lock is
  // held until the return, so the session and the pending action id in the stamp come from the
  // same state.
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  // fetch_add returns the value before the addition. With the counter at 7 and no pending action,
  // the stamp carries 7 and the counter becomes 8, so a start that read 7 is overtaken. With
  // pending action 5 the stamp carries 5, and the counter still moves to 8.
  const std::uint64_t previous = runtime.action_counter.fetch_add(1);
  return StopStamp{main->sessionId, main->pendingActionId.value_or(previous)};
}

DictationServices unavailable_dictation_services() {
  DictationServices services;
  // The services are filled with refusals rather than left empty, because the tray treats an empty
  // function as a success and would show no error.
  services.start = [](std::optional<FocusTarget>, std::uint64_t) -> Result<> {
    return fail(std::string(kDictationUnavailable));
  };
  services.stop = [](const StopStamp&) -> Result<> { return fail(std::string(kDictationUnavailable)); };
  services.stop_cleanup = [](const StopStamp&) -> Result<> { return fail(std::string(kDictationUnavailable)); };
  return services;
}

std::shared_ptr<const commands::DictationCommandHost> dictation_command_host(std::shared_ptr<Runtime> runtime,
                                                                            std::shared_ptr<EventBus> events,
                                                                            const DictationSurfaces& surfaces) {
  auto host = std::make_shared<commands::DictationCommandHost>();
  host->sessions = make_session_host(runtime, events, surfaces.windows);
  // Reads the counter without moving it, for a start to compare later; next_action_id is the one
  // that overtakes earlier starts.
  host->action_counter = [runtime] { return runtime->action_counter.load(); };
  host->next_action_id = [runtime] { return next_action_id(*runtime); };
  host->capture_focus_target = capture_focus_target;
  // Clears the last result, its warnings and the session identity under one hold of the main lock.
  // It publishes nothing itself, so the pages see the change only after a publication. The action
  // counter and the saved history stay as they are.
  host->reset_shown_dictation = [runtime]() -> Result<> {
    VX_ASSIGN_OR_RETURN(auto live, lock_runtime(runtime->main));
    live->state = DictationState::Idle;
    live->recognitionProgress.reset();
    live->originalText.clear();
    live->outputText.clear();
    live->interimText.clear();
    live->previewText.clear();
    live->preModelText.reset();
    live->publicationStage.reset();
    live->guardReason.reset();
    live->cleanupStatus.reset();
    live->deliveryNotice.reset();
    live->resultSessionId.reset();
    live->recognitionCompleteness.reset();
    live->recognitionWarnings.clear();
    live->canCopyLast = false;
    live->audioLevel = 0;
    live->sessionId.reset();
    live->pendingActionId.reset();
    return {};
  };
  // Set only when there is a shell, since the callback dereferences it. The captured pointer then
  // keeps the shell alive for as long as the host.
  if (surfaces.cursor_window) {
    host->destroy_cursor_window = [cursor = surfaces.cursor_window] { destroy_cursor_window(*cursor); };
  }
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  host->snapshot = [runtime]() -> Result<commands::Answer> {
    VX_ASSIGN_OR_RETURN(auto snapshot, build_app_snapshot(*runtime));
    std::string text;
    // Both forms of the answer, the value and the JSON text, are made from this one snapshot, so
    // they describe the same moment.
    VX_RETURN_IF_ERROR(write_app_snapshot_json(snapshot, text));
    return commands::Answer(snapshot_to_value(snapshot), std::move(text));
  };
  return host;
}

DictationServices dictation_services(std::shared_ptr<const commands::DictationCommandHost> host) {
  DictationServices services;
  // Each service shares ownership of the host, so copies of the services stay usable after the
  // caller drops its own pointer.
  services.start = [host](std::optional<FocusTarget> target, std::uint64_t counter) {
    return dictation::start_dictation_session(*host->sessions, std::move(target), counter,
                                              dictation::GatePurpose::Dictation);
  };
  services.stop = [host](const StopStamp& stamp) { return dictation::stop_dictation_session(*host->sessions, stamp); };
  services.stop_cleanup = [host](const StopStamp& stamp) {
    return dictation::stop_dictation_cleanup(*host->sessions, stamp);
  };
  return services;
}

// Takes the completion by value so that its texts can be moved instead of copied. Some names
// change on the way: published becomes text, cleanup_detail becomes cleanup_policy_version and
// policy_fingerprint becomes cleanup_policy_hash.
DeliveryRequest delivery_request(dictation::CompletionRequest completion) {
  DeliveryRequest request;
  request.target = std::move(completion.focus_target);
  request.text = std::move(completion.published);
  request.auto_paste = completion.auto_paste;
  request.incomplete = completion.incomplete;
  request.cleanup_policy_version = std::move(completion.cleanup_detail);
  request.cleanup_policy_hash = std::move(completion.policy_fingerprint);
  request.recognition_warnings = std::move(completion.recognition_warnings);
  request.session = completion.session;
  request.raw = std::move(completion.raw);
  request.cleanup_status = std::move(completion.cleanup_status);
  request.target_app = std::move(completion.target_app);
  request.pre_model_text = std::move(completion.pre_model_text);
  request.publication_stage = std::move(completion.publication_stage);
  request.guard_reason = std::move(completion.guard_reason);
  request.do_not_save_at_start = completion.do_not_save_at_start;
  return request;
}

void connect_dictation_events(const std::shared_ptr<Runtime>& runtime, std::shared_ptr<EventBus> events,
                              const DictationSurfaces& surfaces) {
  // The services live inside the Runtime's own threads, so they hold it weakly.
  std::weak_ptr<Runtime> weak = runtime;
  dictation::EventServices services;
  services.publish = [weak, events] {
    if (auto held = weak.lock()) publish_app_state(*held, *events);
  };
  services.publish_error = [weak, events](std::string error) {
    if (auto held = weak.lock()) publish_error(*held, *events, std::move(error));
  };
  if (surfaces.cursor_window) {
    services.destroy_cursor_window = [cursor = surfaces.cursor_window] { destroy_cursor_window(*cursor); };
  }
  // Needs only the event bus, so it does not depend on the Runtime still being there.
  services.history_changed = [events](const std::string& id) {
    (void)emit_dictation_history_changed(*events, id);
  };
  services.deliver = [weak, events, cursor = surfaces.cursor_window,
                      cue = surfaces.play_complete_cue](std::optional<dictation::CompletionRequest> completion) {
    // The strong reference is passed on to the delivery task, which keeps the Runtime alive until
    // the delivery has ended.
    auto held = weak.lock();
    if (!held) return;
    if (!completion) {
      // A failed dictation has nothing to paste: its status window goes, the state stays "error".
      if (cursor) schedule_cursor_window_close(cursor);
      return;
    }
    DeliveryRequest request = delivery_request(std::move(*completion));
    // Copied out now because the request is moved into the task below, and the refusal branch
    // still needs the session number.
    const std::uint64_t session = request.session;
    auto submitted = task_pool().submit(
        "dictation delivery", [held, events, cursor, cue, request = std::move(request)]() mutable {
          deliver_dictation_text(held, std::move(request), application_delivery_hooks(held, *events, cursor, cue));
        });
    // The session number is compared under the control lock, so a refused delivery cannot reset
    // the control state of a different dictation. The error is published whether or not it
    // matched.
    if (!submitted) {
      // Without its task the session would stay delivering for good.
      if (auto control = lock_runtime(held->dictation_control); control && (*control)->session_id == session) {
        (*control)->delivering = false;
        (*control)->active = false;
        (*control)->activity.reset();
      }
      publish_error(*held, *events, submitted.error());
    }
  };
  runtime->dictation_threads().set_event_services(std::move(services));
}

void spawn_dictation_action(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            std::function<Result<>()> action) {
  if (!action) return;
  // A refusal means the application is shutting down; the action is moot then.
  (void)task_pool().submit("dictation action",
                           [runtime = std::move(runtime), events = std::move(events), action = std::move(action)] {
                             // The task owns the Runtime and the bus, so both still exist when the
                             // action fails. A success publishes nothing here.
                             if (auto done = action(); !done) publish_error(*runtime, *events, done.error());
                           });
}

void trigger_tray_dictation(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            const DictationServices& services) {
  auto snapshot = build_app_snapshot(*runtime);
  const DictationState state = snapshot ? snapshot->state : DictationState::Idle;
  // Recorded whatever the state, before any window of ours can come forward.
  std::optional<FocusTarget> target = capture_focus_target();
  // Read at the click, not in the task. If it is 7 here and a stop moves it to 8 before the task
  // runs, the start still carries 7 and does nothing.
  const std::uint64_t counter = runtime->action_counter.load();
  switch (state) {
    // The dictation is already ending, so the click returns without moving the counter or queuing
    // a task.
    case DictationState::Finishing:
    case DictationState::Cleaning:
      return;
    case DictationState::Loading:
    case DictationState::Listening: {
      // Stamped before the task is queued: the stop then names the session that was live at the
      // click, and starts that read the counter earlier are overtaken at once.
      auto stamp = next_action_id(*runtime);
      if (!stamp) return;
      // The service is copied into the task because the caller's services are only borrowed for
      // this call.
      spawn_dictation_action(std::move(runtime), std::move(events),
                             [stop = services.stop, stamp = *stamp]() -> Result<> { return stop ? stop(stamp) : Result<>{}; });
      return;
    }
    // A failed dictation needs no separate reset: a click starts the next one just as from idle.
    case DictationState::Idle:
    case DictationState::Error:
      spawn_dictation_action(std::move(runtime), std::move(events),
                             [start = services.start, target, counter]() -> Result<> {
                               return start ? start(target, counter) : Result<>{};
                             });
      return;
  }
}

Result<std::string> last_original_dictation_text(Runtime& runtime, const AppSnapshot& snapshot) {
  // Both are required: a result without original text falls through to the history.
  if (snapshot.resultSessionId && !snapshot.originalText.empty()) return snapshot.originalText;
  VX_ASSIGN_OR_RETURN(auto newest, dictation::list_dictation_history(runtime.store(), 1));
  // A problem with the history is reported only when there is no usable text; a newest record with
  // text is returned even if a problem came with it.
  if (newest.records.empty() || newest.records.front().raw.empty()) {
    if (newest.problem) return fail(*newest.problem);
    return fail(std::string(kNothingToCopy));
  }
  return newest.records.front().raw;
}

void copy_last_original_dictation(Runtime& runtime, EventBus& events,
                                  const std::function<Result<>(std::string_view text)>& copy) {
  auto snapshot = build_app_snapshot(runtime);
  if (!snapshot) return;
  // Checked before the text is looked up, so an incomplete result is refused rather than replaced
  // by an older record from the history.
  if (snapshot->recognitionCompleteness == RecognitionCompleteness::Incomplete) {
    publish_error(runtime, events, std::string(kReviewIncompleteBeforeCopy));
    return;
  }
  auto text = last_original_dictation_text(runtime, *snapshot);
  if (!text) {
    publish_error(runtime, events, text.error());
    return;
  }
  // Declared outside the block so that the clipboard lock is released before an error is
  // published.
  Result<> copied = {};
  {
    auto clipboard = lock_clipboard();
    copied = copy(*text);
  }
  if (!copied) publish_error(runtime, events, copied.error());
}

}  // namespace vx::app
