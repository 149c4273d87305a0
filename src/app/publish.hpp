#pragma once

#include <string>
#include <string_view>

#include "app/events.hpp"
#include "app/snapshot.hpp"

// Publication of the user-interface state as "app-state": to every web view, to the application's
// own listeners and into the tray tooltip. Callers change the live record under the main lock,
// release it and then publish; none of these may be called holding the main or update lock.
namespace vx::app {

class Runtime;

// Builds a snapshot, emits its text form as "app-state" and refreshes the "voxtane" tray tooltip
// from the live record. Every failure inside is dropped.
void publish_app_state(Runtime& runtime, EventBus& app);

// Replaces the live `error` with `error` and publishes; with a poisoned main lock the text is
// dropped and the publication is still attempted.
void publish_error(Runtime& runtime, EventBus& app, std::string error);

// The tooltip's status word for a live record ("Meeting recording", "Idle", "Listening", ...).
std::string_view tooltip_status(const AppSnapshot& live);
// "Voxtane · {hotkey} · {status}".
std::string tray_tooltip_text(const AppSnapshot& live);

}  // namespace vx::app
