#pragma once

#include <optional>
#include <string>

#include "app/events.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "dictation/engine.hpp"
#include "dictation/events.hpp"

// The body of "dictation-events": the one reader of the pipeline's events and the writer of the
// dictation's visible state. For a finished dictation it stores the history record, announces it
// and hands the text to the delivery.
namespace vx::app {

// Applies one event to the Runtime: drops it when it belongs to no live session, else changes the
// dictation state and runs the event's follow-up.
void apply_dictation_event(Runtime& runtime, const dictation::EventServices& services,
                           const dictation::EngineEvent& event);

// Clears what the live record shows of the last dictation. The caller holds the main state.
void clear_last_dictation_state(AppSnapshot& state);

// Forgets the last published dictation: with an id only when it is that record, without one in
// any case. Steps already done stay done when a later lock is found interrupted.
[[nodiscard]] Result<> forget_published_dictation(Runtime& runtime, const std::optional<std::string>& id);

// "dictation-history-changed" to every web view: the stored record's id, or null after a deletion.
[[nodiscard]] Result<> emit_dictation_history_changed(EventBus& app,
                                                      const std::optional<std::string>& id = std::nullopt);

}  // namespace vx::app
