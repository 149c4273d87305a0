#include "app/snapshot_command.hpp"

#include <optional>
#include <utility>

#include "app/meeting_capture.hpp"
#include "app/runtime.hpp"
#include "common/task_pool.hpp"

namespace vx::app {

SnapshotRefresh snapshot_refresh() { return SnapshotRefresh{setup::list_input_devices()}; }

Result<AppSnapshot> get_snapshot(Runtime& runtime, EventBus& events) {
  std::optional<SnapshotRefresh> refreshed;
  VX_RETURN_IF_ERROR(
      task_pool().run_and_wait("snapshot_refresh", [&refreshed](std::stop_token) { refreshed = snapshot_refresh(); }));
  VX_RETURN_IF_ERROR(system_audio_status(runtime, events));
  {
    VX_ASSIGN_OR_RETURN(auto main, lock_runtime(runtime.main));
    if (refreshed->devices) {
      main->devices.clear();
      for (setup::InputDevice& device : *refreshed->devices) {
        main->devices.push_back({std::move(device.id), std::move(device.name), device.isDefault});
      }
      // A listing that works again ends the earlier failure.
      main->deviceError.reset();
    } else {
      main->devices.clear();
      main->deviceError = std::move(refreshed->devices.error());
    }
  }
  return build_app_snapshot(runtime);
}

}  // namespace vx::app
