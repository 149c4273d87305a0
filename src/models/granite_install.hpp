#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "models/granite_package.hpp"
#include "models/install_plan.hpp"

// The Granite Speech package install: the seven pinned downloads fetched into a staging folder,
// the three archives unpacked by their pinned plans (every other entry ignored), the whole staged
// package checked, and the folder activated while no meeting transcription holds Granite.
namespace vx::models {

inline constexpr std::string_view kGraniteStillRunning =
    "Granite is still running. Wait for meeting transcription to finish, then retry the install.";

// Success when every download has an address and every download and plan entry a pin; else
// "The Granite download is unavailable: its pinned checksum is not recorded.".
[[nodiscard]] Result<> granite_pins_recorded(const PinTable& pins);
// The sum of the seven downloads' sizes: the install's progress total.
std::uint64_t granite_progress_total(const PinTable& pins);
// The largest archive, the eighteen installed files and 256 MiB: what an install needs free.
std::uint64_t granite_disk_need(const PinTable& pins);

// What the preparation hands the installer.
struct GraniteInstall {
  std::string id;
  std::filesystem::path package;
  std::uint64_t total = 0;
  const std::atomic<bool>& cancel;
  std::filesystem::path staging;  // created and empty
  std::filesystem::path models_dir;
};

// Fills the staging folder, checks it and activates it as the package folder ("Granite package").
[[nodiscard]] Result<> install_granite_speech(const GraniteInstall& install, const ResolvedInstallSources& sources);

// The dispatch's Granite step: the NVIDIA requirement, the disk rule, the folders and the staging
// folder, the installer, and the staging folder removed whatever the outcome.
[[nodiscard]] Result<> install_granite_package(const std::filesystem::path& models_dir, const std::atomic<bool>& cancel,
                                               const ResolvedInstallSources& sources);

}  // namespace vx::models
