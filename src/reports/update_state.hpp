#pragma once

#include <string_view>

#include "common/guarded.hpp"
#include "reports/update_view.hpp"

// The updater's refusals and the failure of an install, shared by the update commands and tasks.
namespace vx::reports {

inline constexpr std::string_view kNoUpdateAvailable = "No update is available to download.";
inline constexpr std::string_view kNoUpdateReady = "No update is ready to install.";
inline constexpr std::string_view kCheckBeforeDownloading = "Check for updates before downloading.";
inline constexpr std::string_view kUpdateDownloadFailed =
    "The update could not be downloaded. Check for updates to try again.";
inline constexpr std::string_view kUpdateInstallFailed =
    "The update could not be installed. Check for updates to try again.";

// Under the update lock: the installing flag lowered and the error state with kUpdateInstallFailed;
// a poisoned lock changes nothing. It does not publish.
void set_update_install_failed(Guarded<UpdateStatus>& section);

// Under the update lock: the error state with `message`; a poisoned lock changes nothing.
void set_update_error(Guarded<UpdateStatus>& section, std::string_view message);

// Under the update lock: `phase` replaces the state unless it is the same phase with the same
// members; true when it did. A poisoned lock changes nothing. It does not publish.
bool set_update_state(Guarded<UpdateStatus>& section, UpdatePhase phase);

}  // namespace vx::reports
