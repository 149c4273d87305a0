#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/events.hpp"
#include "app/settings.hpp"
#include "common/guarded.hpp"

// The application's own "app-state" listener: it reduces every published snapshot to what the
// automatic meeting-title loop cares about, and wakes that loop only when the reduction changed.
namespace vx::app {

// What titling depends on.
struct TitleDigest {
  std::string notesModel;
  // Ids of the ready clean-up models, in list order.
  std::vector<std::string> cleanupModelIds;
  bool autoMeetingTitles = false;
  // Dictation is idle or in error, and no meeting is recording.
  bool idle = false;
  TextAcceleration textAcceleration = TextAcceleration::Auto;
  friend bool operator==(const TitleDigest&, const TitleDigest&) = default;
};

// A wake-up call that holds at most one pending wake: several wakes before the waiter runs cause
// one pass.
class WakeSignal {
 public:
  void wake();
  // True when a wake was pending (and takes it), false when the timeout passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  // Takes a pending wake without waiting.
  bool take();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool pending_ = false;
};

// The record shared by the automatic-title loop, the Runtime and the listener.
struct TitleContext {
  // The digest of the last event that could be read; empty until the first.
  Guarded<std::optional<TitleDigest>> digest{"Meeting title state lock failed."};
  WakeSignal wake;
  // The cancel flag of the title job in progress, none while no job runs.
  Guarded<std::shared_ptr<std::atomic<bool>>> title_job{"Meeting title state lock failed."};
  // Set once, by the one registration of the listener.
  std::atomic<bool> listener_registered = false;
};

// Sets the cancel flag of the title job in progress, if any; does nothing with a poisoned slot.
void cancel_automatic_title(TitleContext& context);

// Registers the listener on the application's "app-state" events once per context (a second call
// registers nothing) and wakes the title loop once. The listener keeps its own reference.
void register_title_listener(EventBus& app, std::shared_ptr<TitleContext> context);

// Handles one "app-state" payload: an unreadable one is ignored; unless titles are on and the
// application is idle the title job is cancelled; a digest that differs from the stored one
// replaces it and wakes the loop.
void handle_app_state_event(TitleContext& context, std::string_view payload_json);

// The digest of one payload (an object with keys in any order, or the array of `state`,
// `meetingRecording`, `settings` and `models`), or the reading error.
[[nodiscard]] Result<TitleDigest> read_title_digest(std::string_view payload_json);

}  // namespace vx::app
