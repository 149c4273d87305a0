#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/guarded.hpp"
#include "meetings/titles.hpp"
#include "store/store.hpp"

// The meeting library's section of the Runtime.
namespace vx::meetings {

// The meeting library's context, created empty with the Runtime.
struct MeetingLibrary {
  explicit MeetingLibrary(vx::store::StoreContext context) : store(std::move(context)) {}
  vx::store::StoreContext store;
  // Cancel flags of the running meeting operations, by meeting id.
  Guarded<std::map<std::string, std::shared_ptr<std::atomic<bool>>>> operations{"Meeting operation lock failed."};
  // Raised by one whenever a meeting record is written or deleted; published as `meetingsRevision`.
  std::atomic<std::uint64_t> revision = 0;
  // The automatic-title state, shared with the title loop and the "app-state" listener.
  std::shared_ptr<TitleContext> titles = std::make_shared<TitleContext>();
};

}  // namespace vx::meetings
