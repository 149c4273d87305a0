#include "app/publish.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app/runtime.hpp"

namespace vx::app {

std::string_view tooltip_status(const AppSnapshot& live) {
  if (live.meetingRecording) return "Meeting recording";
  switch (live.state) {
    case DictationState::Idle: return "Idle";
    case DictationState::Loading: return "Preparing transcription";
    case DictationState::Listening: return "Listening";
    case DictationState::Finishing: return "Finishing";
    case DictationState::Cleaning: return "Cleaning up text";
    case DictationState::Error: return "Needs attention";
  }
  return "Idle";
}

std::string tray_tooltip_text(const AppSnapshot& live) {
  return fmt::format("Voxtane \u00b7 {} \u00b7 {}", live.settings.hotkey, tooltip_status(live));
}

void publish_app_state(Runtime& runtime, EventBus& app) {
  try {
    if (auto snapshot = build_app_snapshot(runtime)) {
      std::string payload;
      if (write_app_snapshot_json(*snapshot, payload)) (void)app.emit(kAppStateEvent, payload);
    } else {
      return;
    }
    // Composed from the live record, which may already be newer than the snapshot just sent.
    std::optional<std::string> tooltip;
    if (auto live = lock_runtime(runtime.main)) tooltip = tray_tooltip_text(**live);
    if (tooltip) (void)app.set_tray_tooltip(kTrayIconId, *tooltip);
  } catch (...) {
    // Publication never fails its caller; the next one carries the whole state again.
  }
}

void publish_error(Runtime& runtime, EventBus& app, std::string error) {
  if (auto live = lock_runtime(runtime.main)) (*live)->error = std::move(error);
  publish_app_state(runtime, app);
}

}  // namespace vx::app
