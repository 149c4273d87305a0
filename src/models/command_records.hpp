/*
 * Declares the records the models commands hand back and the functions that turn them into JSON.
 * The records are plain aggregates without behaviour: a caller fills one and passes it to a value
 * function, or passes a Result holding it to the matching encoder, which also carries errors. An
 * optional member marks a fact that may be unknown.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The models subsystem's records as commands return them. Values keep the order of the keys
// below; the console sorts them when it writes its reply. Absent members are written as null.
namespace vx::models {

// The model-acceleration report of the local text and speech runtimes.
struct TextGpu {
  bool available = false;
  std::string backend;
  std::vector<std::string> devices;
  std::string detail;
};
// ModelAccelerationReport holds this in an optional, so without a report the whole object becomes
// null rather than an object of empty fields.
struct TextRuntimeReport {
  std::uint32_t pid = 0;
  std::string modelId;
  std::string backend;
  bool loading = false;
  // Unset and zero mean different things here: unset is written as null, 0 as the number.
  std::optional<std::uint32_t> gpuLayers;
  std::optional<std::uint32_t> totalLayers;
  std::optional<std::string> fallbackReason;
};
struct AsrRuntimeReport {
  std::optional<std::string> modelId;
  std::optional<std::string> backend;
  std::optional<std::string> compatibility;
  std::string providerRequested;
  std::string providerInitialized;
  std::optional<std::uint32_t> deviceIndex;
  std::optional<std::string> executionProof;
};
struct ModelAccelerationReport {
  TextGpu textGpu;
  std::optional<TextRuntimeReport> textRuntime;
  std::optional<AsrRuntimeReport> asrRuntime;
  // Starts true, so a report built with defaults claims no GPU use until someone sets it
  // otherwise.
  bool cpuOnly = true;
  std::string speechDetail;
};

// The model library screen.
struct LibraryHardware {
  bool unifiedMemory = false;
  // The memory figures are optional one by one, so a known total can stand beside an unknown
  // available amount.
  std::optional<std::uint64_t> totalRamBytes;
  std::optional<std::uint64_t> availableRamBytes;
  std::optional<std::uint64_t> dedicatedVramBytes;
  std::optional<std::uint64_t> availableVramBytes;
};
struct LibraryEntry {
  std::string id;
  std::string name;
  std::string kind;
  std::vector<std::string> roles;
  std::string family;
  std::vector<std::string> languages;
  bool older = false;
  bool deprecated = false;
  std::uint64_t diskBytes = 0;
  std::optional<std::uint64_t> ramMinBytes;
  std::optional<std::uint64_t> ramMaxBytes;
  std::optional<std::uint64_t> vramMinBytes;
  std::optional<std::uint64_t> vramMaxBytes;
  std::string memoryBasis;
  std::string guidance;
  std::string evidence;
  std::string backend;
  std::string compatibility;
  // Plain text that goes into the reply unchecked; the encoder holds no list of permitted states.
  std::string state;
  // Written independently of totalBytes; the encoder neither compares the two nor derives a
  // percentage from them.
  std::uint64_t downloadedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::optional<std::string> error;
  bool installable = false;
  bool removable = false;
  std::vector<std::string> usedBy;
  std::string revision;
  std::string quantization;
  std::optional<std::uint32_t> contextTokens;
  bool supported = false;
  std::optional<std::string> stage;
};
struct ModelLibrary {
  LibraryHardware hardware;
  // The order of this vector is the order of the array in the reply.
  std::vector<LibraryEntry> models;
  std::string guidance;
};

// One licence group the requested models still need acknowledged.
struct LicenceComponent {
  std::string name;
  std::string version;
};
struct LicenceLink {
  std::string label;
  std::string url;
};
struct LicenceGroup {
  std::string id;
  std::string version;
  std::vector<std::string> models;
  std::string platform;
  std::string title;
  std::string summary;
  std::string checkbox;
  std::vector<LicenceComponent> components;
  std::vector<LicenceLink> links;
};

// These read the record and return a new value, so the record can be changed or destroyed
// afterwards.
json::Value model_acceleration_value(const ModelAccelerationReport& report);
json::Value model_library_value(const ModelLibrary& library);
json::Value download_requirements_value(const std::vector<LicenceGroup>& groups);

// The console's encoders: a failure passes through unchanged.
[[nodiscard]] Result<json::Value> encode_model_acceleration(const Result<ModelAccelerationReport>& outcome);
[[nodiscard]] Result<json::Value> encode_model_library(const Result<ModelLibrary>& outcome);
[[nodiscard]] Result<json::Value> encode_download_requirements(const Result<std::vector<LicenceGroup>>& outcome);

}  // namespace vx::models
