#pragma once

#include <memory>
#include <optional>

#include "app/events.hpp"
#include "common/result.hpp"
#include "reports/update_checks.hpp"

// The update checks wired to the Runtime's update section and its publication.
namespace vx::app {

class Runtime;

// Checks over `runtime`'s update section that publish "app-state" through `events`.
std::shared_ptr<reports::UpdateCheckHost> update_check_host(
    const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
    std::optional<reports::UpdaterSettings> updater = reports::updater_settings());

// Starts the periodic update task on the pool. It holds the Runtime only weakly and ends once the
// Runtime is gone or the pool drains; the pool's refusal when it no longer takes work.
[[nodiscard]] Result<> start_update_loop(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
                                         std::optional<reports::UpdaterSettings> updater = reports::updater_settings());

}  // namespace vx::app
