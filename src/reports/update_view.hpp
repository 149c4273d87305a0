#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "models/busy_work.hpp"
#include "platform/clock.hpp"

// Where the application's own update stands, as the snapshot shows it.
namespace vx::reports {

inline constexpr std::string_view kUpdatesUnavailable = "Updates are unavailable. Try again later.";

// The phases of the update work; the JSON form is an object whose first key `state` names the
// phase, followed by that phase's members in declaration order.
struct UpdateIdle {
  friend bool operator==(const UpdateIdle&, const UpdateIdle&) = default;
};
struct UpdateChecking {
  friend bool operator==(const UpdateChecking&, const UpdateChecking&) = default;
};
struct UpdateAvailable {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::uint64_t> size;
  friend bool operator==(const UpdateAvailable&, const UpdateAvailable&) = default;
};
struct UpdateDownloading {
  // Null until the download reports a percentage (0 to 100).
  std::optional<std::uint8_t> percent;
  friend bool operator==(const UpdateDownloading&, const UpdateDownloading&) = default;
};
struct UpdateReady {
  std::string version;
  std::optional<std::string> notes;
  friend bool operator==(const UpdateReady&, const UpdateReady&) = default;
};
struct UpdateError {
  std::string message;
  friend bool operator==(const UpdateError&, const UpdateError&) = default;
};
using UpdatePhase = std::variant<UpdateIdle, UpdateChecking, UpdateAvailable, UpdateDownloading, UpdateReady, UpdateError>;

// The `state` text of a phase ("idle", "checking", "available", "downloading", "ready", "error").
std::string_view update_phase_text(const UpdatePhase& phase);

// The snapshot's `update` member, in serialised order.
struct UpdateView {
  std::string currentVersion;
  UpdatePhase status;
  std::optional<std::string> restartBlockedReason;
  bool installing = false;
  bool noticeDismissed = false;
  friend bool operator==(const UpdateView&, const UpdateView&) = default;
};

// An update the last check found: what its download needs.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  std::string download_url;
  std::string signature;
  // The release service's answer as it came, for what the check itself does not keep.
  std::string manifest;
  // The whole download must end within this.
  std::chrono::seconds download_timeout{0};
  friend bool operator==(const FoundUpdate&, const FoundUpdate&) = default;
};

// A found update whose package was downloaded and verified, with the file that holds it.
struct DownloadedUpdate {
  FoundUpdate update;
  std::filesystem::path package_file;
  friend bool operator==(const DownloadedUpdate&, const DownloadedUpdate&) = default;
};

// A moment as both clocks show it: the wall clock can be set back, the monotonic one cannot.
struct UpdateClockReading {
  platform::WallClockReading wall;
  std::chrono::steady_clock::time_point monotonic;
};

// The updater's record in the Runtime's update section; the updater moves it between phases.
struct UpdateStatus {
  UpdatePhase phase;
  // Held from the check that found it until a download takes it.
  std::optional<FoundUpdate> found;
  // Held from the download's success until an install takes it.
  std::optional<DownloadedUpdate> downloaded;
  // Set when a check finds an update.
  std::optional<std::string> offered_version;
  // The offered version whose notice the user dismissed.
  std::optional<std::string> dismissed_version;
  // Raised when the restart to install is accepted, lowered when the install fails.
  bool installing = false;
  // When the last check started, none before the first.
  std::optional<UpdateClockReading> last_check;
  // The first automatic check counts from here.
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  // How long after the last check the next automatic one is due; never before the first.
  std::chrono::steady_clock::duration next_check_delay = std::chrono::steady_clock::duration::max();
};

// The guard of the update section, or "Updates are unavailable. Try again later." when a holder
// failed inside it.
[[nodiscard]] inline Result<Guarded<UpdateStatus>::Guard> lock_update_state(Guarded<UpdateStatus>& section) {
  auto guard = section.lock();
  if (!guard) return fail(std::string(kUpdatesUnavailable));
  return guard;
}

// The view of `status` with the restart blocker of this moment; the caller holds the update lock.
UpdateView build_update_view(const UpdateStatus& status, std::string_view current_version);

}  // namespace vx::reports
