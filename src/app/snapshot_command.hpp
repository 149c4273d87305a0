#pragma once

#include <string>
#include <vector>

#include "app/events.hpp"
#include "app/snapshot.hpp"
#include "common/result.hpp"
#include "setup/input_devices.hpp"

// get_snapshot: the state the pages show only on demand (the input devices, the system-audio
// status) read again, stored in the Runtime, and the snapshot of that moment answered to its caller.
namespace vx::app {

class Runtime;

// What the blocking part of get_snapshot found: the device listing or its failure text.
struct SnapshotRefresh {
  Result<std::vector<setup::InputDevice>> devices;
};

// Lists the input devices; the speech-model choices the Runtime holds are kept as they are (they
// are rebuilt where models are installed). Never fails itself.
SnapshotRefresh snapshot_refresh();

// Runs snapshot_refresh on the process's pool and waits for it, then system_audio_status, then
// stores the devices (a failed listing: none, and its text as the device error) under the main
// lock, and builds the snapshot without publishing it. A failure of the pool task, of the
// system-audio check or of the main lock stores nothing.
[[nodiscard]] Result<AppSnapshot> get_snapshot(Runtime& runtime, EventBus& events);

}  // namespace vx::app
