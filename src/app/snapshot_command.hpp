#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/events.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "setup/input_devices.hpp"
#include "setup/model_choices.hpp"

// get_snapshot: the state the pages show only on demand (the input devices, the system-audio
// status) read again, stored in the Runtime, and the snapshot of that moment answered to its caller.
namespace vx::app {

class Runtime;

// What the blocking part of get_snapshot found: the device listing or its failure text, and the
// model list.
struct SnapshotRefresh {
  Result<std::vector<setup::InputDevice>> devices;
  std::vector<Model> models;
};

// Lists the input devices and builds the model list of the models folder. Never fails itself.
SnapshotRefresh snapshot_refresh(const std::filesystem::path& models_dir);

// The snapshot's rows of setup's model list.
std::vector<Model> snapshot_models(const std::filesystem::path& models_dir,
                                   const std::vector<setup::ModelListEntry>& entries);
// The model list of the Runtime's models folder, stored as the Runtime's (start-up does this
// before the first state is published); the interruption sentence when the main lock is poisoned.
[[nodiscard]] Result<> refresh_model_list(Runtime& runtime);

// Runs snapshot_refresh on the process's pool and waits for it, then system_audio_status, then
// stores the devices (a failed listing: none, and its text as the device error) and the model list
// under the main lock, and builds the snapshot without publishing it. A failure of the pool task,
// of the system-audio check or of the main lock stores nothing.
[[nodiscard]] Result<AppSnapshot> get_snapshot(Runtime& runtime, EventBus& events);

}  // namespace vx::app
