#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "models/model_verification.hpp"
#include "models/pin_table.hpp"
#include "models/probes.hpp"

// The Granite Speech meeting package: its seven pinned downloads, how the three archives among
// them become eighteen installed files, its sizes, the NVIDIA requirement, its readiness, and the
// checks that keep its runtime folder to exactly the package's files. Sizes are fixed facts;
// digests and addresses come from the pin rows of family "granite" and are absent until recorded,
// so an unrecorded package is never taken as ready.
namespace vx::models {

class ModelReadiness;

inline constexpr std::string_view kGraniteModelId = "granite-speech-4.1-2b-nar-q8";
inline constexpr std::uint64_t kGraniteModelFileBytes = 2'498'105'472;
inline constexpr std::string_view kGraniteModelFile = "granite-speech-4.1-2b-nar-Q8_0.gguf";

enum class GraniteArchiveKind : std::uint8_t { Plain = 0, GzipTar = 1, Zip = 2 };

struct GraniteArchiveEntry {
  std::string archive_path;  // "/" separated, as stored in the archive
  std::string destination;   // relative to the package folder
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
};

struct GraniteDownload {
  std::string name;  // in the staging folder
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
  std::string url;  // empty while the pin rows record no address
  std::vector<GraniteArchiveEntry> plan;
  GraniteArchiveKind kind = GraniteArchiveKind::Plain;
};

struct GraniteInstalledFile {
  std::string relative_path;
  std::optional<std::string> sha256;
  std::uint64_t bytes = 0;
};

// The seven downloads in their fixed order, with what `pins` records for them.
std::vector<GraniteDownload> granite_downloads(const PinTable& pins = production_pin_table());
// Each plain file, then each archive's plan entries, in order: eighteen files.
std::vector<GraniteInstalledFile> granite_installed_files(const PinTable& pins = production_pin_table());

// The commit of the pinned runtime release, 40 lower-case hexadecimal digits. No release for this
// platform is recorded, so it is empty and no runtime matches; where the test seam is compiled in,
// VOXTANE_TEST_GRANITE_COMMIT stands in for it.
std::string granite_runtime_commit();

// 3,267,212,309 and 3,490,148,668.
std::uint64_t granite_download_bytes();
std::uint64_t granite_installed_bytes();

inline constexpr std::string_view kGraniteNoDevice =
    "Granite meetings need an NVIDIA graphics card and its CUDA driver. No usable NVIDIA device was detected.";
inline constexpr std::string_view kGraniteCapabilityUnknown =
    "The NVIDIA graphics card's CUDA capability could not be checked. Update the NVIDIA driver and try again.";
inline constexpr std::string_view kGraniteCardTooOld =
    "This NVIDIA graphics card is too old for Granite meetings. CUDA compute capability 7.5 or newer is required.";
inline constexpr std::string_view kGraniteDriverTooOld =
    "Granite meetings need NVIDIA driver 576.02 or newer. Update the NVIDIA driver and try again.";

// None when device 0 meets the requirement, else the first of the four refusals that applies.
std::optional<std::string> granite_gpu_problem(const HardwareProbe& probe);
// The same for this computer (hardware_prober()).
std::optional<std::string> granite_gpu_problem();

// Missing without the package folder or when its runtime folder holds anything else; else the
// worst check of the eighteen files against their pins.
VerifyOutcome granite_model_state(const ModelReadiness& readiness, const std::filesystem::path& models_dir,
                                  bool foreground, const PinTable& pins = production_pin_table());

// The allow-list walk under `package`/runtime, links never followed: "Cannot read Granite's
// runtime: {}", the unexpected-folder and unexpected-file texts, or a containment text.
[[nodiscard]] Result<> check_granite_runtime_files(const std::filesystem::path& package,
                                                   std::span<const GraniteInstalledFile> installed);

// The walk, then every file read whole and compared with its pin: "Install cancelled.",
// "Granite's {} is missing or damaged. Reinstall Granite Speech 4.1 NAR from Models." or the
// walk's, containment and reading texts.
[[nodiscard]] Result<> check_granite_model_files(const std::filesystem::path& package, const std::atomic<bool>& cancel,
                                                 const PinTable& pins = production_pin_table());

}  // namespace vx::models
