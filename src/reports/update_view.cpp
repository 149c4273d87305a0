/*
 * Names an update's phase and builds the snapshot's view from the update record.
 */
#include "reports/update_view.hpp"

#include <array>
#include <utility>

namespace vx::reports {

namespace {

// Looked up by the variant's index, so the order must follow UpdatePhase; the assertion catches a
// wrong count, not swapped texts.
constexpr std::array<std::string_view, 6> kPhaseTexts = {"idle", "checking", "available", "downloading", "ready",
                                                         "error"};
static_assert(kPhaseTexts.size() == std::variant_size_v<UpdatePhase>);

}  // namespace

std::string_view update_phase_text(const UpdatePhase& phase) { return kPhaseTexts[phase.index()]; }

UpdateView build_update_view(const UpdateStatus& status, std::string_view current_version) {
  UpdateView view;
  view.status = status.phase;
  view.installing = status.installing;
  view.restartBlockedReason = models::restart_blocker();
  // Both versions must be present and equal: dismissing 1.2.0 does not cover a later offer of
  // 1.3.0.
  view.noticeDismissed =
      status.offered_version && status.dismissed_version && *status.offered_version == *status.dismissed_version;
  view.currentVersion = std::string(current_version);
  return view;
}

}  // namespace vx::reports
