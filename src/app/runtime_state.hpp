#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "app/store.hpp"
#include "common/guarded.hpp"

// The sections of the Runtime whose owners are still to come, with what the Runtime's creation
// and its locks need of them; each owner grows its own.
namespace vx::app {

// The live user-interface state behind the Runtime's main lock.
struct AppSnapshot {
  std::uint64_t revision = 0;
  bool tabVisible = true;
  Settings settings;
  // The last error shown to the user (a start-up error at launch).
  std::optional<std::string> error;
  std::string version;
  // Handed out by the next action number instead of a fresh one while set; never serialised.
  std::optional<std::uint64_t> pendingActionId;
};

// The updater's record; idle at launch.
struct UpdateStatus {
  bool installing = false;
};

// One running dictation session.
struct DictationSession {
  std::uint64_t session = 0;
  // Set before the session's text is delivered; the delivery removes the session.
  bool delivering = false;
};

// The active-dictation-session section: taken before the main state when both are needed.
struct ActiveDictation {
  std::optional<DictationSession> session;
  // A copy or delivery of dictated text is in progress.
  bool delivering = false;
};

// The meeting library's context, created empty with the Runtime.
struct MeetingLibrary {
  explicit MeetingLibrary(StoreContext context) : store(std::move(context)) {}
  StoreContext store;
  // Cancel flags of the running meeting operations, by meeting id.
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> operations{"Meeting operation lock failed."};
  // Raised by one whenever a meeting record is written or deleted; published as `meetingsRevision`.
  std::atomic<std::uint64_t> revision = 0;
};

}  // namespace vx::app
