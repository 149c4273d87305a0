#include "setup/permissions.hpp"

#include <string>

#include <nlohmann/json.hpp>

namespace vx::setup {

Result<> permission_drag(std::string_view calling_window) {
  if (calling_window == kPermissionHelperLabel) return fail(std::string(kPermissionMacOnly));
  return fail(std::string(kDragFromHelper));
}

Result<json::Value> encode_permission_status(const Result<PermissionStatus>& status) {
  if (!status) return fail(status.error());
  json::Value out = json::Value::object();
  out["assistantOpen"] = status->assistantOpen;
  out["body"] = status->body;
  out["canReset"] = status->canReset;
  out["draggable"] = status->draggable;
  out["granted"] = status->granted;
  out["kind"] = status->kind;
  out["required"] = status->required;
  out["staleHint"] = status->staleHint;
  out["title"] = status->title;
  return out;
}

}  // namespace vx::setup
