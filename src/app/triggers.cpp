#include "app/triggers.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/clipboard.hpp"
#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"
#include "dictation/history.hpp"

namespace vx::app {

Result<StopStamp> next_action_id(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
  const std::uint64_t previous = runtime.action_counter.fetch_add(1);
  return StopStamp{main->sessionId, main->pendingActionId.value_or(previous)};
}

DictationServices unavailable_dictation_services() {
  DictationServices services;
  services.start = [](std::optional<FocusTarget>, std::uint64_t) -> Result<> {
    return fail(std::string(kDictationUnavailable));
  };
  services.stop = [](const StopStamp&) -> Result<> { return fail(std::string(kDictationUnavailable)); };
  services.cancel = [](const StopStamp&) -> Result<> { return fail(std::string(kDictationUnavailable)); };
  return services;
}

void spawn_dictation_action(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            std::function<Result<>()> action) {
  if (!action) return;
  // A refusal means the application is shutting down; the action is moot then.
  (void)task_pool().submit("dictation action",
                           [runtime = std::move(runtime), events = std::move(events), action = std::move(action)] {
                             if (auto done = action(); !done) publish_error(*runtime, *events, done.error());
                           });
}

void trigger_tray_dictation(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events,
                            const DictationServices& services) {
  auto snapshot = build_app_snapshot(*runtime);
  const DictationState state = snapshot ? snapshot->state : DictationState::Idle;
  // Recorded whatever the state, before any window of ours can come forward.
  std::optional<FocusTarget> target = capture_focus_target();
  const std::uint64_t counter = runtime->action_counter.load();
  switch (state) {
    case DictationState::Finishing:
    case DictationState::Cleaning:
      return;
    case DictationState::Loading:
    case DictationState::Listening: {
      auto stamp = next_action_id(*runtime);
      if (!stamp) return;
      spawn_dictation_action(std::move(runtime), std::move(events),
                             [stop = services.stop, stamp = *stamp]() -> Result<> { return stop ? stop(stamp) : Result<>{}; });
      return;
    }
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
  if (snapshot.resultSessionId && !snapshot.originalText.empty()) return snapshot.originalText;
  VX_ASSIGN_OR_RETURN(auto newest, dictation::list_dictation_history(runtime.store(), 1));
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
  if (snapshot->recognitionCompleteness == RecognitionCompleteness::Incomplete) {
    publish_error(runtime, events, std::string(kReviewIncompleteBeforeCopy));
    return;
  }
  auto text = last_original_dictation_text(runtime, *snapshot);
  if (!text) {
    publish_error(runtime, events, text.error());
    return;
  }
  Result<> copied = {};
  {
    auto clipboard = lock_clipboard();
    copied = copy(*text);
  }
  if (!copied) publish_error(runtime, events, copied.error());
}

}  // namespace vx::app
