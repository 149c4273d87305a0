/*
 * Writes the shared update record's phase under its section lock; when the lock yields no guard,
 * the record stays as it was.
 */
#include "reports/update_state.hpp"

#include <string>
#include <utility>

namespace vx::reports {

void set_update_install_failed(Guarded<UpdateStatus>& section) {
  auto update = section.lock();
  if (!update) return;
  (*update)->installing = false;
  (*update)->phase = UpdateError{std::string(kUpdateInstallFailed)};
}

void set_update_error(Guarded<UpdateStatus>& section, std::string_view message) {
  auto update = section.lock();
  if (!update) return;
  (*update)->phase = UpdateError{std::string(message)};
}

bool set_update_state(Guarded<UpdateStatus>& section, UpdatePhase phase) {
  auto update = section.lock();
  // Equal phases count as no change, so downloading at 42 percent set twice returns true, then
  // false.
  if (!update || (*update)->phase == phase) return false;
  (*update)->phase = std::move(phase);
  return true;
}

}  // namespace vx::reports
