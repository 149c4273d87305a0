#pragma once

#include <filesystem>

#include "models/probes.hpp"
#include "setup/records.hpp"
#include "setup/setup_choices.hpp"
#include "store/settings.hpp"

// What this computer has and the three ready-made model profiles derived from it, each with the
// sentences that explain the choice.
namespace vx::setup {

inline constexpr std::uint64_t kQwenGpuMemoryBytes = 6'442'450'944;
inline constexpr std::uint64_t kStrongCpuRamBytes = 17'179'869'184;
inline constexpr std::uint32_t kStrongCpuPhysicalCores = 6;
inline constexpr std::uint32_t kStrongCpuLogicalCores = 12;
// The share of RAM, in percent, a selection may use.
inline constexpr std::uint64_t kSelectionRamPercent = 45;

// The models of one profile ("accurate", "balanced" or "light"; "custom" is taken as "light") and
// why; pure. `ram_maximum` gives the memory estimates (empty: the catalog's).
ModelRecommendation recommend_models(const HardwareFacts& hardware, store::SetupProfile profile,
                                     RamMaximum ram_maximum = nullptr);

// The machine's facts from the prober, with the CUDA text runtime of `models_dir` asked only when
// a GPU was found and its program exists, and the three recommendations. Blocking; never fails.
HardwareProfile build_hardware_profile(models::HardwareProber& prober, const std::filesystem::path& models_dir);
HardwareProfile build_hardware_profile(const std::filesystem::path& models_dir);

}  // namespace vx::setup
