/*
 * Turns the application's state record into JSON, reads models and dictation states back from
 * JSON, and makes the record itself. snapshot_json builds the tree for both forms:
 * write_app_snapshot_json writes it as it stands, while snapshot_to_value passes it through
 * sorted_keys. The same text tables serve both the writing and the reading of enumerations.
 * build_app_snapshot copies the Runtime's live record under the main lock, then fills in the
 * update view under the update lock, one after the other.
 */
#include "app/snapshot.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/runtime.hpp"

namespace vx::app {

namespace {

// The enumeration tables are indexed by the enumerator's number, so their order must follow the
// enum's declaration: Finishing is 3 and picks "finishing". Inserting an enumerator without its
// text at the same place shifts the texts after it, for writing and for reading alike.
constexpr std::array<std::string_view, 6> kDictationStateTexts = {"idle",     "loading", "listening",
                                                                  "finishing", "cleaning", "error"};
constexpr std::array<std::string_view, 2> kCompletenessTexts = {"complete", "incomplete"};
constexpr std::array<std::string_view, 2> kModelKindTexts = {"asr", "cleanup"};
constexpr std::array<std::string_view, 4> kPermissionStateTexts = {"ready", "notDetermined", "denied", "unsupported"};
constexpr std::array<std::string_view, 9> kModelKeys = {"id",    "name",        "kind",      "ready",    "state",
                                                        "description", "sizeBytes", "installable", "removable"};

// The two serialised forms differ only in how 32-bit floats are written and in key order.
enum class Form { Text, Value };

json::Value float_json(float value, Form form) {
  if (!std::isfinite(value)) return nullptr;
  // Widening keeps the float's exact value, which shows more digits: 0.1f becomes about
  // 0.10000000149.
  if (form == Form::Value) return static_cast<double>(value);
  // The shortest decimal that reads back as this float, carried as the double nearest to it: the
  // writer's shortest form for that double is the same digits (0.1f is written "0.1").
  std::array<char, 32> digits{};
  // to_chars writes no terminating zero, so written.ptr marks where the digits end and bounds the
  // parse below; 32 characters are ample for the shortest form of a float.
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
  double nearest = 0;
  std::from_chars(digits.data(), written.ptr, nearest);
  return nearest;
}

// Callers assign the result to its key either way, so an empty optional gives a key holding null.
// A present but empty string or a zero is written as itself.
template <typename T>
json::Value optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

json::Value model_json(const Model& model) {
  json::Value out = json::Value::object();
  out["id"] = model.id;
  out["name"] = model.name;
  out["kind"] = std::string(to_text(model.kind));
  out["ready"] = model.ready;
  out["state"] = model.state;
  out["description"] = model.description;
  out["sizeBytes"] = model.sizeBytes;
  out["installable"] = model.installable;
  out["removable"] = model.removable;
  return out;
}

json::Value models_json(const std::vector<Model>& models) {
  json::Value out = json::Value::array();
  for (const Model& model : models) out.push_back(model_json(model));
  return out;
}

json::Value device_json(const InputDevice& device) {
  json::Value out = json::Value::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["isDefault"] = device.isDefault;
  return out;
}

json::Value capabilities_json(const Capabilities& capabilities) {
  json::Value out = json::Value::object();
  out["autoPaste"] = capabilities.autoPaste;
  out["systemAudio"] = capabilities.systemAudio;
  out["systemAudioStatus"] = std::string(permission_state_text(capabilities.systemAudioStatus));
  out["globalShortcut"] = capabilities.globalShortcut;
  out["platform"] = capabilities.platform;
  return out;
}

// The keys beside "state" depend on the phase held by the variant: a download adds "percent", an
// error adds "message". A phase matching none of the branches is written with its state alone, so
// a reader must look at "state" first.
json::Value update_phase_json(const reports::UpdatePhase& phase) {
  json::Value out = json::Value::object();
  out["state"] = std::string(reports::update_phase_text(phase));
  if (const auto* available = std::get_if<reports::UpdateAvailable>(&phase)) {
    out["version"] = available->version;
    out["notes"] = optional_json(available->notes);
    out["size"] = optional_json(available->size);
  } else if (const auto* downloading = std::get_if<reports::UpdateDownloading>(&phase)) {
    // The test asks whether a percent is known, so 0 is written as 0 and a missing one as null.
    out["percent"] = downloading->percent ? json::Value(static_cast<unsigned>(*downloading->percent)) : nullptr;
  } else if (const auto* ready = std::get_if<reports::UpdateReady>(&phase)) {
    out["version"] = ready->version;
    out["notes"] = optional_json(ready->notes);
  } else if (const auto* error = std::get_if<reports::UpdateError>(&phase)) {
    out["message"] = error->message;
  }
  return out;
}

json::Value update_view_json(const reports::UpdateView& view) {
  json::Value out = json::Value::object();
  out["currentVersion"] = view.currentVersion;
  out["status"] = update_phase_json(view.status);
  out["restartBlockedReason"] = optional_json(view.restartBlockedReason);
  out["installing"] = view.installing;
  out["noticeDismissed"] = view.noticeDismissed;
  return out;
}

// Assignment order here is the key order of the text form, so a new member goes where AppSnapshot
// declares it. The form matters just for the three floats: audioLevel and the two meeting levels.
// pendingActionId and deviceError are internal bookkeeping and must stay out of this list.
json::Value snapshot_json(const AppSnapshot& s, Form form) {
  json::Value out = json::Value::object();
  out["revision"] = s.revision;
  out["meetingsRevision"] = s.meetingsRevision;
  out["sessionId"] = optional_json(s.sessionId);
  out["tabVisible"] = s.tabVisible;
  out["tabExpanded"] = s.tabExpanded;
  out["tabTemporary"] = s.tabTemporary;
  out["canCopyLast"] = s.canCopyLast;
  out["deliveryNotice"] = optional_json(s.deliveryNotice);
  out["resultSessionId"] = optional_json(s.resultSessionId);
  out["recognitionCompleteness"] = write_completeness(s.recognitionCompleteness);
  out["recognitionWarnings"] = json::string_list_value(s.recognitionWarnings);
  out["settings"] = store::settings_to_json(s.settings);
  if (s.recognitionProgress) {
    json::Value progress = json::Value::object();
    progress["stage"] = s.recognitionProgress->stage;
    progress["elapsedMs"] = s.recognitionProgress->elapsedMs;
    out["recognitionProgress"] = std::move(progress);
  } else {
    out["recognitionProgress"] = nullptr;
  }
  out["state"] = std::string(to_text(s.state));
  out["originalText"] = s.originalText;
  out["outputText"] = s.outputText;
  out["preModelText"] = optional_json(s.preModelText);
  out["publicationStage"] = optional_json(s.publicationStage);
  out["guardReason"] = optional_json(s.guardReason);
  out["cleanupStatus"] = optional_json(s.cleanupStatus);
  out["interimText"] = s.interimText;
  out["previewText"] = s.previewText;
  out["audioLevel"] = float_json(s.audioLevel, form);
  if (s.meetingLevels) {
    json::Value levels = json::Value::object();
    levels["microphone"] = float_json(s.meetingLevels->microphone, form);
    levels["system"] = float_json(s.meetingLevels->system, form);
    out["meetingLevels"] = std::move(levels);
  } else {
    out["meetingLevels"] = nullptr;
  }
  out["meetingSourceStatus"] = json::string_list_value(s.meetingSourceStatus);
  out["meetingSystemAudio"] = optional_json(s.meetingSystemAudio);
  out["error"] = optional_json(s.error);
  out["models"] = models_json(s.models);
  json::Value devices = json::Value::array();
  for (const InputDevice& device : s.devices) devices.push_back(device_json(device));
  out["devices"] = std::move(devices);
  out["meetingRecording"] = s.meetingRecording;
  out["activeMeetingId"] = optional_json(s.activeMeetingId);
  out["capabilities"] = capabilities_json(s.capabilities);
  out["version"] = s.version;
  out["update"] = update_view_json(s.update);
  return out;
}

// Rebuilds every object with its members in byte order of their keys.
json::Value sorted_keys(const json::Value& value) {
  // Array order carries meaning and is kept; the recursion sorts just the objects inside, such as
  // the keys of a model.
  if (value.is_array()) {
    json::Value out = json::Value::array();
    for (const json::Value& element : value) out.push_back(sorted_keys(element));
    return out;
  }
  if (!value.is_object()) return value;
  // The views and pointers refer into `value`, which stays unchanged during the call, so no
  // subtree is copied until its sorted version is built.
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  members.reserve(value.size());
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  // string_view compares bytes as unsigned and puts a prefix first: "platform", "systemAudio",
  // "systemAudioStatus". Upper-case ASCII letters therefore come before lower-case ones.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value out = json::Value::object();
  for (const auto& [key, member] : members) out[std::string(key)] = sorted_keys(*member);
  return out;
}

// Turns a text into its enumerator through the position in `texts`: in kModelKindTexts, "cleanup"
// is at 1 and becomes ModelKind::Cleanup. `texts` must be the table of E itself, because the cast
// accepts whatever index it is given.
template <typename E, std::size_t N>
Result<E> read_enum(const json::Value& value, std::string_view field, const std::array<std::string_view, N>& texts) {
  VX_ASSIGN_OR_RETURN(const std::size_t index, json::to_enum(value, field, texts));
  return static_cast<E>(index);
}

}  // namespace

// The lookup has no range check, so `state` must be a declared enumerator. The view returned
// points at a string literal and stays valid for the whole run.
std::string_view to_text(DictationState state) { return kDictationStateTexts[static_cast<std::size_t>(state)]; }
std::string_view to_text(RecognitionCompleteness completeness) {
  return kCompletenessTexts[static_cast<std::size_t>(completeness)];
}
std::string_view to_text(ModelKind kind) { return kModelKindTexts[static_cast<std::size_t>(kind)]; }
std::string_view permission_state_text(PermissionState state) {
  return kPermissionStateTexts[static_cast<std::size_t>(state)];
}

json::Value dictation_state_text(DictationState state) { return std::string(to_text(state)); }

json::Value write_completeness(const std::optional<RecognitionCompleteness>& completeness) {
  if (!completeness) return nullptr;
  return std::string(to_text(*completeness));
}

json::Value write_setup_profile(const std::optional<store::SetupProfile>& profile) {
  if (!profile) return nullptr;
  return std::string(store::setup_profile_text(*profile));
}

json::Value capabilities_to_value(const Capabilities& capabilities) {
  return sorted_keys(capabilities_json(capabilities));
}

json::Value model_list_to_value(const std::vector<Model>& models) { return sorted_keys(models_json(models)); }

json::Value snapshot_to_value(const AppSnapshot& snapshot) { return sorted_keys(snapshot_json(snapshot, Form::Value)); }

Result<> write_app_snapshot_json(const AppSnapshot& snapshot, std::string& out) {
  try {
    // The tree and its text are finished before anything is appended, so a failure leaves `out` as
    // it was. By default nlohmann's writer throws, for example, on a string that is not valid
    // UTF-8.
    out += json::write_compact(snapshot_json(snapshot, Form::Text));
  } catch (const std::exception& error) {
    return fail(std::string("Could not serialize the app state: ") + error.what());
  }
  return {};
}

AppSnapshot initial_app_snapshot(store::Settings settings, std::optional<std::string> error, std::string_view version,
                                 std::string_view platform) {
  AppSnapshot live;
  // How the tab starts is the user's choice; it is shown unless they asked for it hidden.
  live.tabVisible = !settings.startTabHidden;
  // startTabHidden has to be read before this line, because the move takes the settings away.
  live.settings = std::move(settings);
  live.error = std::move(error);
  live.version = std::string(version);
  live.capabilities.platform = std::string(platform);
  live.update.currentVersion = std::string(version);
  return live;
}

Result<AppSnapshot> build_app_snapshot(Runtime& runtime) {
  AppSnapshot snapshot;
  {
    // The enclosing block ends the main lock before the update lock is taken, so the two are not
    // held together here.
    VX_ASSIGN_OR_RETURN(auto live, lock_runtime(runtime.main));
    // The number is advanced in the live record itself, so successive calls get higher ones even
    // when nothing else changed: 7 becomes 8. At the maximum it stays put, as wrapping to 0 would
    // make a newer snapshot look older.
    if (live->revision != std::numeric_limits<std::uint64_t>::max()) ++live->revision;
    live->meetingsRevision = runtime.meetings().revision.load();
    snapshot = *live;
  }
  // A failure here comes after the revision was advanced, so the numbers callers see may have a
  // gap.
  VX_ASSIGN_OR_RETURN(auto update, reports::lock_update_state(runtime.update));
  snapshot.update = reports::build_update_view(*update, runtime.version());
  return snapshot;
}

// Members are read one at a time and the first failure ends the call, so a partly filled Model is
// not returned. With several bad members the error is that of the earliest in this order.
Result<Model> read_model(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Model", kModelKeys));
  Model model;
  VX_ASSIGN_OR_RETURN(const json::Value* id, reader.require("id"));
  VX_ASSIGN_OR_RETURN(model.id, json::to_string(*id, "id"));
  VX_ASSIGN_OR_RETURN(const json::Value* name, reader.require("name"));
  VX_ASSIGN_OR_RETURN(model.name, json::to_string(*name, "name"));
  VX_ASSIGN_OR_RETURN(const json::Value* kind, reader.require("kind"));
  VX_ASSIGN_OR_RETURN(model.kind, read_enum<ModelKind>(*kind, "kind", kModelKindTexts));
  VX_ASSIGN_OR_RETURN(const json::Value* ready, reader.require("ready"));
  VX_ASSIGN_OR_RETURN(model.ready, json::to_bool(*ready, "ready"));
  VX_ASSIGN_OR_RETURN(const json::Value* state, reader.require("state"));
  VX_ASSIGN_OR_RETURN(model.state, json::to_string(*state, "state"));
  VX_ASSIGN_OR_RETURN(const json::Value* description, reader.require("description"));
  VX_ASSIGN_OR_RETURN(model.description, json::to_string(*description, "description"));
  VX_ASSIGN_OR_RETURN(const json::Value* size, reader.require("sizeBytes"));
  VX_ASSIGN_OR_RETURN(model.sizeBytes, json::to_u64(*size, "sizeBytes"));
  VX_ASSIGN_OR_RETURN(const json::Value* installable, reader.require("installable"));
  VX_ASSIGN_OR_RETURN(model.installable, json::to_bool(*installable, "installable"));
  VX_ASSIGN_OR_RETURN(const json::Value* removable, reader.require("removable"));
  VX_ASSIGN_OR_RETURN(model.removable, json::to_bool(*removable, "removable"));
  return model;
}

// Uses the table to_text writes from, so a state's text reads back as the same state: "finishing"
// is at 3, which is Finishing.
Result<DictationState> read_dictation_state(const json::Value& value, std::string_view field) {
  return read_enum<DictationState>(value, field, kDictationStateTexts);
}

}  // namespace vx::app
