#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"

// Which program a dictation goes to: the application name read from the focused window's process
// and its kind from a fixed catalog of known applications, found off the starting thread.
namespace vx::dictation {

enum class TargetAppClass : std::uint8_t { Mail, Tasks, Chat, Notes };

// "mail", "tasks", "chat", "notes", and "none" for no class.
std::string_view target_app_class_text(std::optional<TargetAppClass> app_class);
// The layout stage's hint ("an email app (Mail, Outlook or Gmail)", ...).
std::string_view target_app_class_description(TargetAppClass app_class);

// The catalog's class for a name (its ASCII letters folded to lower case, then matched whole);
// none outside the catalog.
std::optional<TargetAppClass> classify_target_app(std::string_view name);

// A value written at most once and read without a lock: readers see nothing or the whole value.
template <typename T>
class SetOnceCell {
 public:
  // False (and the value dropped) when the cell was written before.
  bool set(T value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return false;
    value_.emplace(std::move(value));
    state_.store(kSet, std::memory_order_release);
    return true;
  }
  // The value once written, else nullptr.
  const T* get() const { return state_.load(std::memory_order_acquire) == kSet ? &*value_ : nullptr; }

 private:
  static constexpr int kEmpty = 0, kWriting = 1, kSet = 2;
  std::atomic<int> state_ = kEmpty;
  std::optional<T> value_;
};

// The application name of a session's target.
using AppIdentityCell = SetOnceCell<std::string>;
// The target's class, or none once the thread found no class.
using AppClassCell = SetOnceCell<std::optional<TargetAppClass>>;

// The body of "dictation-app-identity": the name of `pid`'s executable (its last path component in
// full Unicode lower case) and its class go into the two cells; a process that cannot be read
// leaves the identity cell empty and stores none as the class.
void identify_target_app(std::uint32_t pid, AppIdentityCell& identity, AppClassCell& app_class);

// Starts "dictation-app-identity" for `pid` and leaves it to end by itself; the system's reason
// when no thread could be started.
[[nodiscard]] Result<> start_target_app_identity(std::uint32_t pid, std::shared_ptr<AppIdentityCell> identity,
                                                 std::shared_ptr<AppClassCell> app_class);

}  // namespace vx::dictation
