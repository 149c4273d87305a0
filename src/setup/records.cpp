/*
 * Turns the setup screen's records into JSON values. The status and hardware functions build
 * objects from smaller helpers, and the two encoders wrap them for callers that hold a Result,
 * handing on its error or converting its value. Fields are assigned in the order the keys are
 * meant to appear, so moving a line changes the output. Optional fields without a value are
 * written as null, and their keys stay.
 */
#include "setup/records.hpp"

#include <array>

#include <nlohmann/json.hpp>

namespace vx::setup {
namespace {

// The state goes out as its text, not its number, so readers do not depend on the enum's
// numbering.
json::Value item_value(const SetupItem& item) {
  json::Value out = json::Value::object();
  out["state"] = setup_item_state_text(item.state);
  out["detail"] = item.detail ? json::Value(*item.detail) : json::Value();
  return out;
}

json::Value recommendation_value(const ModelRecommendation& recommendation) {
  json::Value out = json::Value::object();
  out["asrModel"] = recommendation.asrModel;
  out["cleanupModel"] = recommendation.cleanupModel;
  out["notesModel"] = recommendation.notesModel;
  out["reasons"] = json::string_list_value(recommendation.reasons);
  return out;
}

}  // namespace

// Indexes the table by the enumerator's number: `ready` is 4 and picks the fifth text. A new state
// needs its text at the same position, and the array size must grow with it.
std::string_view setup_item_state_text(SetupItemState state) {
  static constexpr std::array<std::string_view, 7> kTexts = {"missing", "checking", "installed", "loading",
                                                             "ready",   "failed",   "unsupported"};
  return kTexts[static_cast<std::size_t>(state)];
}

json::Value setup_status_value(const SetupStatus& status) {
  json::Value out = json::Value::object();
  out["microphone"] = item_value(status.microphone);
  out["speech"] = item_value(status.speech);
  out["shortcut"] = item_value(status.shortcut);
  out["cleanup"] = item_value(status.cleanup);
  out["mediaImport"] = item_value(status.mediaImport);
  out["modelsPath"] = status.modelsPath;
  return out;
}

// The record holds the three recommendations side by side, while the JSON nests them under one key
// by profile name. Unknown sizes, core counts and GPU texts become null, which keeps them distinct
// from a measured zero or an empty text; the two flags have no unknown state.
json::Value hardware_profile_value(const HardwareProfile& profile) {
  const HardwareFacts& h = profile.hardware;
  json::Value hardware = json::Value::object();
  hardware["platform"] = h.platform;
  hardware["appleSilicon"] = h.appleSilicon;
  hardware["totalRamBytes"] = h.totalRamBytes ? json::Value(*h.totalRamBytes) : json::Value();
  hardware["physicalCores"] = h.physicalCores ? json::Value(*h.physicalCores) : json::Value();
  hardware["logicalCores"] = h.logicalCores ? json::Value(*h.logicalCores) : json::Value();
  hardware["gpuName"] = h.gpuName ? json::Value(*h.gpuName) : json::Value();
  hardware["gpuDriverVersion"] = h.gpuDriverVersion ? json::Value(*h.gpuDriverVersion) : json::Value();
  hardware["gpuComputeCapability"] = h.gpuComputeCapability ? json::Value(*h.gpuComputeCapability) : json::Value();
  hardware["totalVramBytes"] = h.totalVramBytes ? json::Value(*h.totalVramBytes) : json::Value();
  hardware["cudaOk"] = h.cudaOk;
  json::Value recommendations = json::Value::object();
  recommendations["accurate"] = recommendation_value(profile.accurate);
  recommendations["balanced"] = recommendation_value(profile.balanced);
  recommendations["light"] = recommendation_value(profile.light);
  json::Value out = json::Value::object();
  // Both parts are complete by now, so they are moved in rather than copied.
  out["hardware"] = std::move(hardware);
  out["recommendations"] = std::move(recommendations);
  return out;
}

// The conversion itself cannot produce an error result; the only one returned is the error that
// came in.
Result<json::Value> encode_setup_status(const Result<SetupStatus>& outcome) {
  if (!outcome) return fail(outcome.error());
  return setup_status_value(*outcome);
}

Result<json::Value> encode_hardware_profile(const Result<HardwareProfile>& outcome) {
  if (!outcome) return fail(outcome.error());
  return hardware_profile_value(*outcome);
}

}  // namespace vx::setup
