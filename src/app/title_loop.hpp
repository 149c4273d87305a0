#pragma once

#include <memory>

#include "app/events.hpp"
#include "common/result.hpp"
#include "meetings/title_loop.hpp"

// The automatic meeting-title loop wired to the Runtime: its sections, snapshot, publication and
// the diagnostics log.
namespace vx::app {

class Runtime;

// The loop's view of `runtime`, publishing "app-state" through `events`.
std::shared_ptr<meetings::TitleHost> make_title_host(std::shared_ptr<Runtime> runtime, std::shared_ptr<EventBus> events);

// Registers the "app-state" listener that wakes the loop, then starts the loop as one long task of
// the pool. The task holds the Runtime only during a pass and ends once it is gone or the pool
// stops; the pool's refusal when it no longer takes work.
[[nodiscard]] Result<> start_title_loop(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events);

}  // namespace vx::app
