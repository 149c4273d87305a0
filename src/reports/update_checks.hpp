#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "reports/update_view.hpp"
#include "reports/updater.hpp"

// When the application looks for a newer release of itself, and what a check leaves in the update
// section: about 30 s after start, then every 5.75 to 6.25 hours, when the main window gains the
// focus an hour after the last check, and on request.
namespace vx::reports {

// The first automatic check comes this long after the update section was created.
inline constexpr std::chrono::seconds kFirstCheckAfter{30};
// Focus of the main window starts a check once this much has passed since the last one.
inline constexpr std::chrono::seconds kFocusCheckAfter{3'600};
// Release notes beyond this many characters are cut.
inline constexpr std::size_t kNotesLimit = 32'768;
inline constexpr std::chrono::milliseconds kUpdateLoopInterval{500};

// What the checks need of the application.
struct UpdateCheckHost {
  Guarded<UpdateStatus>* status = nullptr;
  // The release feed; a build without one never checks on its own, and a requested check fails.
  std::optional<UpdaterSettings> updater;
  // Publishes the application state; never called holding the update lock.
  std::function<void()> publish;
};

// Both clocks now.
UpdateClockReading read_update_clock();
// A fresh random number from the system's generator.
std::uint64_t update_check_random();
// 20,700 + (r mod 1,801) seconds: between 5.75 and 6.25 hours.
std::chrono::seconds next_update_check_delay(std::uint64_t r);

// From idle or error (and no install running): drops any found or downloaded update, shows
// "checking", stamps the schedule, publishes and starts run_update_check on the pool. In any other
// state nothing happens. "Updates are unavailable. Try again later." when the section is poisoned.
[[nodiscard]] Result<> schedule_update_check(const std::shared_ptr<UpdateCheckHost>& host);

// The check itself: "idle" with no newer release, "available" with the update kept for its
// download, otherwise "error" with "Updates are unavailable. Try again later." and one
// "update-check-failed" line in the diagnostics log (the reason goes to standard error). Publishes
// in every case.
void run_update_check(UpdateCheckHost& host);

// The "available" state of a found update and the version whose notice it raises: the notes cut
// to their first 32,768 characters, the size only when the manifest gives a non-negative integer.
struct AvailableUpdate {
  UpdateAvailable state;
  std::string notice_version;
};
AvailableUpdate update_available_state(const FoundUpdate& update);

// Whether an automatic check is due at `now`, and when it is, the schedule stamped with `now` and
// the delay of `r`. Before the first check: 30 s after the section's creation, never from focus.
// After it: the larger of the monotonic and the wall-clock time since (each counted as zero when
// it runs backwards) reaches the next-check delay, or one hour from focus. A poisoned section is
// never due.
bool update_check_due(Guarded<UpdateStatus>& section, bool from_focus, const UpdateClockReading& now,
                      std::uint64_t r);

// The main window gained the focus: a check when one is due from focus.
void update_check_on_focus(const std::shared_ptr<UpdateCheckHost>& host);

// The periodic task: every 500 ms until `stop` is raised or `application` gives none, publishes
// when the restart blocker changed and starts the automatic check when it is due.
void run_update_loop(std::stop_token stop, const std::function<std::shared_ptr<UpdateCheckHost>()>& application);

}  // namespace vx::reports
