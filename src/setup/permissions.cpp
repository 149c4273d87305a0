/*
 * Answers questions about three fixed permissions from a constant table, without asking the system
 * about any of them. The calls for a status, the assistant and a reset look the kind up first, so
 * an unknown kind is reported before anything else is considered. Opening the sound settings is
 * the one action with an outside effect: it starts a desktop program found on the given search
 * path. The two JSON builders carry the same nine members and differ in the order they add them.
 */
#include "setup/permissions.hpp"

#include <array>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/detached_process.hpp"
#include "platform/search_path.hpp"

namespace vx::setup {

namespace {

// The two body texts hold a no-break space between "click" and "+".
constexpr std::array<PermissionEntry, 3> kPermissions = {{
    {"accessibility", "Allow Voxtane to paste",
     "Switch Voxtane on in the list. If it isn't listed, click\u00a0+ under the list and choose Voxtane in "
     "Applications, or drag this icon into the list.",
     "Already on but not working?", true},
    {"system_audio", "Allow Voxtane to record system audio",
     "Switch Voxtane on under System Audio Recording Only. If it isn't listed, click\u00a0+ under that list and "
     "choose Voxtane in Applications, or drag this icon in.",
     "Already on but not recording?", true},
    {"microphone", "Allow Voxtane to use the microphone", "Switch Voxtane on in the Microphone list.",
     "Already on but not hearing you?", false},
}};

}  // namespace

// The span views a constant with static storage, so it stays valid for the life of the process.
std::span<const PermissionEntry> permission_table() { return kPermissions; }

// The match is exact and case-sensitive: "Microphone" fails with "Unknown permission:
// Microphone.". The pointer leads into the constant table, so the caller does not own it.
Result<const PermissionEntry*> find_permission(std::string_view kind) {
  for (const PermissionEntry& entry : kPermissions) {
    if (entry.kind == kind) return &entry;
  }
  return fail(fmt::format("Unknown permission: {}.", kind));
}

Result<PermissionStatus> permission_status(std::string_view kind) {
  VX_ASSIGN_OR_RETURN(const PermissionEntry* entry, find_permission(kind));
  PermissionStatus status;
  // The texts are copied out of the table, and only they and `draggable` differ between kinds; the
  // other members are the same for each row.
  status.kind = std::string(entry->kind);
  status.required = false;
  status.granted = true;
  status.assistantOpen = false;
  status.title = std::string(entry->title);
  status.body = std::string(entry->body);
  status.staleHint = std::string(entry->staleHint);
  status.canReset = false;
  status.draggable = entry->draggable;
  return status;
}

Result<PermissionStatus> permission_assistant(std::string_view kind, std::string_view action,
                                              const std::function<Result<>(const PermissionStatus&)>& emit) {
  VX_ASSIGN_OR_RETURN(PermissionStatus status, permission_status(kind));
  // The action is only validated. "open" and "close" send the same status, with `assistantOpen`
  // false in both cases.
  if (action != "open" && action != "close") return fail(std::string(kUnknownAssistantAction));
  VX_RETURN_IF_ERROR(emit(status));
  return status;
}

Result<> permission_reset(std::string_view kind) {
  // Looked up only for its error, so that a misspelt kind is not answered with the macOS sentence.
  VX_RETURN_IF_ERROR(find_permission(kind));
  return fail(std::string(kPermissionMacOnly));
}

std::optional<SettingsProgram> find_sound_settings(std::string_view search_path) {
  // gnome-control-center wins when both programs are present, and "sound" selects its page;
  // pavucontrol is started without arguments.
  if (auto found = platform::find_on_search_path("gnome-control-center", search_path)) {
    return SettingsProgram{*found, {"sound"}};
  }
  if (auto found = platform::find_on_search_path("pavucontrol", search_path)) return SettingsProgram{*found, {}};
  return std::nullopt;
}

Result<> open_permission_settings(std::string_view kind, std::string_view search_path) {
  // The kind is compared directly, not looked up, so an unknown one gets the same answer as
  // "accessibility".
  if (kind != "microphone") return fail(std::string(kPaneUnavailable));
  const std::optional<SettingsProgram> settings = find_sound_settings(search_path);
  if (!settings) return fail(std::string(kNoSoundSettings));
  // Success means that the program was started; how it ends is not reported.
  return platform::start_unwaited_process(settings->program, settings->arguments);
}

Result<> permission_drag(std::string_view calling_window) {
  if (calling_window == kPermissionHelperLabel) return fail(std::string(kPermissionMacOnly));
  return fail(std::string(kDragFromHelper));
}

json::Value permission_status_value(const PermissionStatus& status) {
  json::Value out = json::Value::object();
  out["kind"] = status.kind;
  out["required"] = status.required;
  out["granted"] = status.granted;
  out["assistantOpen"] = status.assistantOpen;
  out["title"] = status.title;
  out["body"] = status.body;
  out["staleHint"] = status.staleHint;
  out["canReset"] = status.canReset;
  out["draggable"] = status.draggable;
  return out;
}

// The keys are added in byte order, from "assistantOpen" to "title", so a new member has to go in
// at its sorted place.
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
