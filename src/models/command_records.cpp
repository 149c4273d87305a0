/*
 * Turns the models subsystem's plain records into JSON values for command replies. Three builders,
 * one per command result, create an object or array, fill it key by key and move nested values
 * into their parent. The encoders at the end wrap them, so an outcome that carries an error comes
 * back as that error and no JSON is built. Nothing here keeps state or checks the data, so an
 * inconsistent record is written as it stands.
 */
#include "models/command_records.hpp"

#include <nlohmann/json.hpp>

namespace vx::models {
namespace {

// An empty optional becomes an explicit null instead of a missing key, so a reader can tell
// unknown from zero: an unset ramMinBytes gives null, one holding 0 gives 0.
template <typename T>
json::Value or_null(const std::optional<T>& value) {
  return value ? json::Value(*value) : json::Value();
}

// The keys are assigned by hand and in reply order. A member added to LibraryEntry does not reach
// the reply until it gets a line here.
json::Value entry_value(const LibraryEntry& e) {
  json::Value out = json::Value::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["kind"] = e.kind;
  out["roles"] = json::string_list_value(e.roles);
  out["family"] = e.family;
  out["languages"] = json::string_list_value(e.languages);
  out["older"] = e.older;
  out["deprecated"] = e.deprecated;
  out["diskBytes"] = e.diskBytes;
  out["ramMinBytes"] = or_null(e.ramMinBytes);
  out["ramMaxBytes"] = or_null(e.ramMaxBytes);
  out["vramMinBytes"] = or_null(e.vramMinBytes);
  out["vramMaxBytes"] = or_null(e.vramMaxBytes);
  out["memoryBasis"] = e.memoryBasis;
  out["guidance"] = e.guidance;
  out["evidence"] = e.evidence;
  out["backend"] = e.backend;
  out["compatibility"] = e.compatibility;
  out["state"] = e.state;
  out["downloadedBytes"] = e.downloadedBytes;
  out["totalBytes"] = e.totalBytes;
  out["error"] = or_null(e.error);
  out["installable"] = e.installable;
  out["removable"] = e.removable;
  out["usedBy"] = json::string_list_value(e.usedBy);
  out["revision"] = e.revision;
  out["quantization"] = e.quantization;
  out["contextTokens"] = or_null(e.contextTokens);
  out["supported"] = e.supported;
  out["stage"] = or_null(e.stage);
  return out;
}

}  // namespace

json::Value model_acceleration_value(const ModelAccelerationReport& report) {
  json::Value gpu = json::Value::object();
  gpu["available"] = report.textGpu.available;
  gpu["backend"] = report.textGpu.backend;
  gpu["devices"] = json::string_list_value(report.textGpu.devices);
  gpu["detail"] = report.textGpu.detail;
  // Left at its default, null, when no text runtime was reported; the textRuntime key is written
  // below in either case.
  json::Value text;
  if (const auto& t = report.textRuntime) {
    text = json::Value::object();
    text["pid"] = t->pid;
    text["modelId"] = t->modelId;
    text["backend"] = t->backend;
    text["loading"] = t->loading;
    text["gpuLayers"] = or_null(t->gpuLayers);
    text["totalLayers"] = or_null(t->totalLayers);
    text["fallbackReason"] = or_null(t->fallbackReason);
  }
  // Follows the same rule as the text runtime. The two provider members are plain strings, so
  // inside a reported runtime they are written even when empty, while the optional ones may be
  // null.
  json::Value asr;
  if (const auto& a = report.asrRuntime) {
    asr = json::Value::object();
    asr["modelId"] = or_null(a->modelId);
    asr["backend"] = or_null(a->backend);
    asr["compatibility"] = or_null(a->compatibility);
    asr["providerRequested"] = a->providerRequested;
    asr["providerInitialized"] = a->providerInitialized;
    asr["deviceIndex"] = or_null(a->deviceIndex);
    asr["executionProof"] = or_null(a->executionProof);
  }
  json::Value out = json::Value::object();
  // The three parts are moved to avoid copying their trees, so gpu, text and asr must not be read
  // after this point.
  out["textGpu"] = std::move(gpu);
  out["textRuntime"] = std::move(text);
  out["asrRuntime"] = std::move(asr);
  out["cpuOnly"] = report.cpuOnly;
  out["speechDetail"] = report.speechDetail;
  return out;
}

json::Value model_library_value(const ModelLibrary& library) {
  const LibraryHardware& h = library.hardware;
  json::Value hardware = json::Value::object();
  hardware["unifiedMemory"] = h.unifiedMemory;
  hardware["totalRamBytes"] = or_null(h.totalRamBytes);
  hardware["availableRamBytes"] = or_null(h.availableRamBytes);
  hardware["dedicatedVramBytes"] = or_null(h.dedicatedVramBytes);
  hardware["availableVramBytes"] = or_null(h.availableVramBytes);
  // Starting from an array rather than a default value makes an empty library come out as an empty
  // list and not as null.
  json::Value models = json::Value::array();
  for (const LibraryEntry& entry : library.models) models.push_back(entry_value(entry));
  json::Value out = json::Value::object();
  out["hardware"] = std::move(hardware);
  out["models"] = std::move(models);
  out["guidance"] = library.guidance;
  return out;
}

// Builds from the inside out: the components and links of a group are complete before the group
// takes them over. A group without links still carries an empty list, and no groups at all gives
// an empty outer array.
json::Value download_requirements_value(const std::vector<LicenceGroup>& groups) {
  json::Value out = json::Value::array();
  for (const LicenceGroup& g : groups) {
    json::Value components = json::Value::array();
    for (const LicenceComponent& c : g.components) {
      json::Value component = json::Value::object();
      component["name"] = c.name;
      component["version"] = c.version;
      components.push_back(std::move(component));
    }
    json::Value links = json::Value::array();
    for (const LicenceLink& l : g.links) {
      json::Value link = json::Value::object();
      link["label"] = l.label;
      link["url"] = l.url;
      links.push_back(std::move(link));
    }
    json::Value group = json::Value::object();
    group["id"] = g.id;
    group["version"] = g.version;
    group["models"] = json::string_list_value(g.models);
    group["platform"] = g.platform;
    group["title"] = g.title;
    group["summary"] = g.summary;
    group["checkbox"] = g.checkbox;
    group["components"] = std::move(components);
    group["links"] = std::move(links);
    out.push_back(std::move(group));
  }
  return out;
}

// The outcome may be dereferenced only once the error branch has returned, and the two encoders
// below keep the same order.
Result<json::Value> encode_model_acceleration(const Result<ModelAccelerationReport>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model_acceleration_value(*outcome);
}

Result<json::Value> encode_model_library(const Result<ModelLibrary>& outcome) {
  if (!outcome) return fail(outcome.error());
  return model_library_value(*outcome);
}

Result<json::Value> encode_download_requirements(const Result<std::vector<LicenceGroup>>& outcome) {
  if (!outcome) return fail(outcome.error());
  return download_requirements_value(*outcome);
}

}  // namespace vx::models
