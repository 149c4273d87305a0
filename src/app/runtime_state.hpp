#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state_listener.hpp"
#include "app/snapshot.hpp"
#include "app/store.hpp"
#include "app/update_view.hpp"
#include "common/guarded.hpp"

// The sections of the Runtime whose owners are still to come, with what the Runtime's creation
// and its locks need of them; each owner grows its own.
namespace vx::app {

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
  // The automatic-title state, shared with the title loop and the "app-state" listener.
  std::shared_ptr<TitleContext> titles = std::make_shared<TitleContext>();
};

}  // namespace vx::app
