#pragma once

#include <memory>
#include <string_view>

#include "app/events.hpp"
#include "common/result.hpp"
#include "meetings/titles.hpp"

// The application's own "app-state" listener: it reduces every published snapshot to what the
// automatic meeting-title loop cares about, and wakes that loop only when the reduction changed.
namespace vx::app {

// Registers the listener on the application's "app-state" events once per context (a second call
// registers nothing) and wakes the title loop once. The listener keeps its own reference.
void register_title_listener(EventBus& app, std::shared_ptr<meetings::TitleContext> context);

// Handles one "app-state" payload: an unreadable one is ignored; unless titles are on and the
// application is idle the title job is cancelled; a digest that differs from the stored one
// replaces it and wakes the loop.
void handle_app_state_event(meetings::TitleContext& context, std::string_view payload_json);

// The digest of one payload (an object with keys in any order, or the array of `state`,
// `meetingRecording`, `settings` and `models`), or the reading error.
[[nodiscard]] Result<meetings::TitleDigest> read_title_digest(std::string_view payload_json);

}  // namespace vx::app
