/*
 * Builds the host that update checks work on and runs the periodic loop as a pool task. The loop
 * asks for a new host when it needs one, so it owns the Runtime only while it holds that host.
 */
#include "app/update_checks.hpp"

#include <utility>

#include "app/publish.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"

namespace vx::app {

std::shared_ptr<reports::UpdateCheckHost> update_check_host(const std::shared_ptr<Runtime>& runtime,
                                                            const std::shared_ptr<EventBus>& events,
                                                            std::optional<reports::UpdaterSettings> updater) {
  auto host = std::make_shared<reports::UpdateCheckHost>();
  // This address lies inside the Runtime; the strong reference captured by publish keeps it valid.
  host->status = &runtime->update;
  host->updater = std::move(updater);
  host->publish = [runtime, events] { publish_app_state(*runtime, *events); };
  return host;
}

Result<> start_update_loop(const std::shared_ptr<Runtime>& runtime, const std::shared_ptr<EventBus>& events,
                           std::optional<reports::UpdaterSettings> updater) {
  std::weak_ptr<Runtime> weak = runtime;
  return task_pool().submit("update loop", [weak, events, updater = std::move(updater)](std::stop_token stop) {
    reports::run_update_loop(stop, [&]() -> std::shared_ptr<reports::UpdateCheckHost> {
      auto held = weak.lock();
      // A null host tells the loop that the Runtime is gone.
      if (!held) return nullptr;
      return update_check_host(held, events, updater);
    });
  });
}

}  // namespace vx::app
