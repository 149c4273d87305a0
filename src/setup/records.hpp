#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The setup screen's records as commands return them. Values keep the order of the keys below;
// the console sorts them when it writes its reply.
namespace vx::setup {

enum class SetupItemState : std::uint8_t { missing, checking, installed, loading, ready, failed, unsupported };
std::string_view setup_item_state_text(SetupItemState state);

struct SetupItem {
  SetupItemState state = SetupItemState::missing;
  std::optional<std::string> detail;
};

// {microphone, speech, shortcut, cleanup, mediaImport, modelsPath}.
struct SetupStatus {
  SetupItem microphone;
  SetupItem speech;
  SetupItem shortcut;
  SetupItem cleanup;
  SetupItem mediaImport;
  std::string modelsPath;
};

struct HardwareFacts {
  std::string platform;
  bool appleSilicon = false;
  std::optional<std::uint64_t> totalRamBytes;
  std::optional<std::uint32_t> physicalCores;
  std::optional<std::uint32_t> logicalCores;
  std::optional<std::string> gpuName;
  std::optional<std::string> gpuDriverVersion;
  std::optional<std::string> gpuComputeCapability;
  std::optional<std::uint64_t> totalVramBytes;
  bool cudaOk = false;
};

struct ModelRecommendation {
  std::string asrModel;
  std::string cleanupModel;
  std::string notesModel;
  std::vector<std::string> reasons;
};

// {hardware, recommendations: {accurate, balanced, light}}.
struct HardwareProfile {
  HardwareFacts hardware;
  ModelRecommendation accurate;
  ModelRecommendation balanced;
  ModelRecommendation light;
};

json::Value setup_status_value(const SetupStatus& status);
json::Value hardware_profile_value(const HardwareProfile& profile);

// The console's encoders: a failure passes through unchanged.
[[nodiscard]] Result<json::Value> encode_setup_status(const Result<SetupStatus>& outcome);
[[nodiscard]] Result<json::Value> encode_hardware_profile(const Result<HardwareProfile>& outcome);

}  // namespace vx::setup
