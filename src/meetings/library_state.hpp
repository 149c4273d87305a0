#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "meetings/cancel_token.hpp"
#include "meetings/titles.hpp"
#include "store/store.hpp"

// The meeting library's section of the Runtime.
namespace vx::meetings {

// The registry of running meeting operations: the token of each, by meeting id. An entry lives
// from the begin of an operation until its one finishing step; memory only, empty at start-up.
class MeetingOperations {
 public:
  using Entries = std::unordered_map<std::string, CancelToken>;

  // The entries, or "Meeting operation lock failed." once a holder failed inside. Taken only
  // while the data-store lock is held.
  [[nodiscard]] Result<Guarded<Entries>::Guard> lock() { return entries_.lock(); }
  // Sets the token of every registered operation (the quit); a poisoned registry is skipped.
  void cancel_all() {
    auto entries = entries_.lock();
    if (!entries) return;
    for (auto& [id, token] : **entries) token.cancel();
  }

 private:
  Guarded<Entries> entries_{"Meeting operation lock failed."};
};

// The meeting library's context, created empty with the Runtime.
struct MeetingLibrary {
  explicit MeetingLibrary(vx::store::StoreContext context) : store(std::move(context)) {}
  vx::store::StoreContext store;
  MeetingOperations operations;
  // Raised by one whenever a meeting record is written or deleted; published as `meetingsRevision`.
  std::atomic<std::uint64_t> revision = 0;
  // The automatic-title state, shared with the title loop and the "app-state" listener.
  std::shared_ptr<TitleContext> titles = std::make_shared<TitleContext>();
};

}  // namespace vx::meetings
