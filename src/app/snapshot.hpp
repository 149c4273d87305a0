#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "reports/update_view.hpp"
#include "store/settings.hpp"

// The whole user-interface state in one record, and its two serialised forms: the text form for
// the web views (declaration order, 32-bit floats in their shortest form) and the value form for
// the CLI (keys sorted, floats widened to 64 bits).
namespace vx::app {

class Runtime;

enum class DictationState { Idle, Loading, Listening, Finishing, Cleaning, Error };
enum class RecognitionCompleteness { Complete, Incomplete };
enum class ModelKind { Asr, Cleanup };
enum class PermissionState { Ready, NotDetermined, Denied, Unsupported };

struct RecognitionProgress {
  // "loading", "transcribing" or "recovering".
  std::string stage;
  std::uint64_t elapsedMs = 0;
  friend bool operator==(const RecognitionProgress&, const RecognitionProgress&) = default;
};

struct MeetingLevels {
  float microphone = 0;
  float system = 0;
  friend bool operator==(const MeetingLevels&, const MeetingLevels&) = default;
};

// One speech or clean-up model choice.
struct Model {
  std::string id;
  std::string name;
  ModelKind kind = ModelKind::Asr;
  // Usable now.
  bool ready = false;
  // The install state text.
  std::string state;
  std::string description;
  std::uint64_t sizeBytes = 0;
  bool installable = false;
  bool removable = false;
  friend bool operator==(const Model&, const Model&) = default;
};

struct InputDevice {
  std::string id;
  std::string name;
  bool isDefault = false;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

// What this installation can do; the values are those at launch.
struct Capabilities {
  bool autoPaste = true;
  bool systemAudio = true;
  PermissionState systemAudioStatus = PermissionState::Ready;
  bool globalShortcut = false;
  std::string platform;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// Members in serialised order; optional members are written as null, none is ever left out.
struct AppSnapshot {
  std::uint64_t revision = 0;
  std::uint64_t meetingsRevision = 0;
  std::optional<std::uint64_t> sessionId;
  bool tabVisible = false;
  bool tabExpanded = false;
  bool tabTemporary = false;
  bool canCopyLast = false;
  std::optional<std::string> deliveryNotice;
  std::optional<std::uint64_t> resultSessionId;
  std::optional<RecognitionCompleteness> recognitionCompleteness;
  std::vector<std::string> recognitionWarnings;
  store::Settings settings;
  std::optional<RecognitionProgress> recognitionProgress;
  DictationState state = DictationState::Idle;
  std::string originalText;
  std::string outputText;
  std::optional<std::string> preModelText;
  std::optional<std::string> publicationStage;
  std::optional<std::string> guardReason;
  std::optional<std::string> cleanupStatus;
  std::string interimText;
  std::string previewText;
  float audioLevel = 0;
  std::optional<MeetingLevels> meetingLevels;
  std::vector<std::string> meetingSourceStatus;
  // "permission", "lost" or "unsupported".
  std::optional<std::string> meetingSystemAudio;
  // The last error shown to the user.
  std::optional<std::string> error;
  std::vector<Model> models;
  std::vector<InputDevice> devices;
  bool meetingRecording = false;
  std::optional<std::string> activeMeetingId;
  Capabilities capabilities;
  std::string version;
  reports::UpdateView update;

  // Handed out by the next action number instead of a fresh one while set; never serialised.
  std::optional<std::uint64_t> pendingActionId;
  // The failure text of the last input-device listing that failed; never serialised.
  std::optional<std::string> deviceError;

  friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

// The live record at launch: the loaded settings, the start-up error if any, the version and
// platform texts, capabilities and the idle update view of launch.
AppSnapshot initial_app_snapshot(store::Settings settings, std::optional<std::string> error, std::string_view version,
                                 std::string_view platform);

// A fresh snapshot of the Runtime's live record with the next revision and the update view of this
// moment. Errors: the main lock's interruption sentence, or "Updates are unavailable. Try again
// later." when the update section is poisoned. Never call it holding the main or update lock.
[[nodiscard]] Result<AppSnapshot> build_app_snapshot(Runtime& runtime);

// The text form appended to `out`: one line without spaces, keys in declaration order, 32-bit
// floats in the shortest form that reads back as the same value, non-finite floats as null.
[[nodiscard]] Result<> write_app_snapshot_json(const AppSnapshot& snapshot, std::string& out);

// The value form: object keys ordered by byte value at every level, floats widened to 64 bits.
json::Value snapshot_to_value(const AppSnapshot& snapshot);
// Pieces of the value form that the CLI's diagnostics reuse.
json::Value capabilities_to_value(const Capabilities& capabilities);
json::Value model_list_to_value(const std::vector<Model>& models);
json::Value dictation_state_text(DictationState state);

// The texts of the enumerations ("idle", "complete", "cleanup", "notDetermined").
std::string_view to_text(DictationState state);
std::string_view to_text(RecognitionCompleteness completeness);
std::string_view to_text(ModelKind kind);
std::string_view permission_state_text(PermissionState state);
// Optional enumerations as their text or null.
json::Value write_completeness(const std::optional<RecognitionCompleteness>& completeness);
json::Value write_setup_profile(const std::optional<store::SetupProfile>& profile);

// Reads one model entry with its nine members, all required.
[[nodiscard]] Result<Model> read_model(const json::Value& value);
// Reads a dictation state text.
[[nodiscard]] Result<DictationState> read_dictation_state(const json::Value& value, std::string_view field);

}  // namespace vx::app
