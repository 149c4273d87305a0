#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/guarded.hpp"
#include "meetings/cancel_token.hpp"
#include "store/settings.hpp"

// The automatic meeting-title state shared by the title loop, the meeting library and the
// application's "app-state" listener.
namespace vx::meetings {

// What titling depends on.
struct TitleDigest {
  std::string notesModel;
  // Ids of the ready clean-up models, in list order.
  std::vector<std::string> cleanupModelIds;
  bool autoMeetingTitles = false;
  // Dictation is idle or in error, and no meeting is recording.
  bool idle = false;
  store::TextAcceleration textAcceleration = store::TextAcceleration::Auto;
  friend bool operator==(const TitleDigest&, const TitleDigest&) = default;
};

// A wake-up call that holds at most one pending wake: several wakes before the waiter runs cause
// one pass.
class WakeSignal {
 public:
  void wake();
  // True when a wake was pending (and takes it), false when the timeout passed first.
  bool wait_for(std::chrono::milliseconds timeout);
  // The same, also ending (false) when `stop` is requested.
  bool wait_for(const std::stop_token& stop, std::chrono::milliseconds timeout);
  // Takes a pending wake without waiting.
  bool take();

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool pending_ = false;
};

// The record shared by the automatic-title loop, the Runtime and the listener.
struct TitleContext {
  // The digest of the last event that could be read; empty until the first.
  Guarded<std::optional<TitleDigest>> digest{"Meeting title state lock failed."};
  WakeSignal wake;
  // The slot: the token of the title job in progress, none while no job runs.
  Guarded<std::optional<CancelToken>> title_job{"Meeting title state lock failed."};
  // Set once, by the one registration of the listener.
  std::atomic<bool> listener_registered = false;
};

// Sets the token of the title job in progress, if any; does nothing with a poisoned slot.
void cancel_automatic_title(TitleContext& context);

}  // namespace vx::meetings
