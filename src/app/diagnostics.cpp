#include "app/diagnostics.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "cleanup/policies.hpp"
#include "meetings/library.hpp"

namespace vx::app {

namespace {

json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

Result<std::string> get_diagnostics(Runtime& runtime) {
  VX_ASSIGN_OR_RETURN(AppSnapshot snapshot, build_app_snapshot(runtime));
  std::optional<std::string> last_delivery;
  {
    VX_ASSIGN_OR_RETURN(auto slot, lock_runtime(runtime.last_delivery));
    last_delivery = *slot;
  }
  // Record files the listing had to skip are not counted; they do not stop the report.
  VX_ASSIGN_OR_RETURN(const meetings::MeetingListing listing, meetings::list_meetings(runtime.meetings()));

  // Written in the byte order of the keys, as a sorted map would list them.
  json::Value out = json::Value::object();
  out["asrModel"] = snapshot.settings.asrModel;
  out["cleanupModel"] = snapshot.settings.cleanupModel;
  out["cleanupPolicyHash"] = cleanup::cleanup_policy_fingerprint(cleanup::conservative_policy());
  out["cleanupPolicyVersion"] = std::string(cleanup::kConservativePolicy);
  out["cleanupTrial"] = snapshot.settings.cleanupTrial;
  out["dataSchema"] = 1;
  out["lastDelivery"] = optional_text(last_delivery);
  out["meetingCount"] = listing.meetings.size();
  out["microphoneCount"] = snapshot.devices.size();
  // The model choices the Runtime holds, as the snapshot lists them.
  out["models"] = model_list_to_value(snapshot.models);
  out["platform"] = capabilities_to_value(snapshot.capabilities);
  out["recognitionCompleteness"] = write_completeness(snapshot.recognitionCompleteness);
  out["recognitionWarnings"] = snapshot.recognitionWarnings;
  out["resultSessionId"] = snapshot.resultSessionId ? json::Value(*snapshot.resultSessionId) : json::Value();
  out["runtime"] = std::string(kDiagnosticsRuntime);
  out["state"] = dictation_state_text(snapshot.state);
  out["version"] = snapshot.version;
  return json::write_compact(out);
}

}  // namespace vx::app
