#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The user's preferences: the record, its JSON form, its validation and the terms-of-use gate.
namespace vx::store {

enum class SetupProfile { Accurate, Balanced, Light, Custom };
enum class Theme { Fog, Slate };
enum class CleanupMode { Clean, Original, Format };
enum class HotkeyMode { Toggle, Hold };
enum class TextAcceleration { Auto, Cpu };
enum class MemoryMode { Overlap, Sequential };
enum class ModelRetention { Immediately, TenMinutes, ThirtyMinutes, Exit };

inline constexpr std::string_view kGraniteMeetingModel = "granite-speech-4.1-2b-nar-q8";
inline constexpr std::string_view kSmartCleanupModel = "lumenquill-mini-q4_k_m";
inline constexpr std::string_view kTermsRequired =
    "TERMS_REQUIRED: Open Voxtane and review the Terms of Use to continue.";

// Fields in declaration order, which is also the order of every JSON writer.
struct Settings {
  std::uint32_t termsAcceptedVersion = 0;
  std::optional<std::string> termsAcceptedAt;
  bool meetingConsentAcknowledged = false;
  std::map<std::string, std::string> componentAcknowledgments;
  std::optional<SetupProfile> setupProfile;
  bool punctuationRecommendationAcknowledged = false;
  bool punctuationV2RecommendationAcknowledged = false;
  Theme theme = Theme::Fog;
  bool material = true;
  CleanupMode cleanupMode = CleanupMode::Clean;
  bool cleanupTrial = false;
  bool smartLayout = false;
  bool smartLayoutAppHint = false;
  bool proofreader = false;
  std::string proofreaderModel = "openai/gpt-6-luna";
  std::vector<std::string> proofreaderTrainingModels;
  bool writtenForm = true;
  bool launchAtLogin = false;
  std::string hotkey = "Ctrl+Space";
  HotkeyMode hotkeyMode = HotkeyMode::Toggle;
  bool autoPaste = true;
  bool audioCues = true;
  bool livePreview = true;
  std::uint32_t autoStopSeconds = 0;
  std::optional<std::string> microphone;
  // The Moonshine runtime has no Linux build, so a new record starts on Parakeet (sherpa-onnx on the CPU).
  std::string asrModel = "parakeet-tdt-0.6b-v2";
  std::string cleanupModel = "local-rules";
  std::string notesModel = "qwen3-4b-instruct-2507";
  TextAcceleration textAcceleration = TextAcceleration::Auto;
  bool startTabHidden = false;
  bool cursorIndicator = true;
  std::string meetingSource = "both";
  bool meetingSourceMigrated = true;
  bool systemAudioDefaultApplied = false;
  std::string meetingAsrModel;
  bool autoMeetingTitles = true;
  bool meetingSpeakerLabels = true;
  bool doNotSaveDictations = false;
  bool learnFromCorrections = false;
  MemoryMode memoryMode = MemoryMode::Overlap;
  ModelRetention modelRetention = ModelRetention::TenMinutes;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// A record holding every default.
Settings default_settings();

// Success, or the message of the first rule the record breaks.
[[nodiscard]] Result<> validate_settings(const Settings& settings);

// An acceptable OpenRouter model identifier: 1 to 200 bytes of [A-Za-z0-9-._/:@~+], at least one
// "/", no "://", not ending in ":online".
bool is_valid_model_id(std::string_view id);

// True when a code point below 32 or from 127 to 159 occurs.
bool contains_control_chars(std::string_view text);

// A non-zero accepted version and a non-blank acceptance time.
bool terms_accepted(const Settings& settings);
// Success when the terms count as accepted, else the "TERMS_REQUIRED: " text.
[[nodiscard]] Result<> require_terms(const Settings& settings);

// The stored texts of the enumerations ("accurate", "fog", "10m", ...).
std::string_view setup_profile_text(SetupProfile profile);
std::string_view to_text(Theme value);
std::string_view to_text(CleanupMode value);
std::string_view to_text(HotkeyMode value);
std::string_view to_text(TextAcceleration value);
std::string_view to_text(MemoryMode value);
std::string_view to_text(ModelRetention value);

// Reads a whole record from an object (or the array of its values in declaration order); absent
// keys take their defaults, unknown keys are skipped. Never validates.
[[nodiscard]] Result<Settings> deserialize_settings(const json::Value& value);
// The same from JSON text, where a key given twice fails the read.
[[nodiscard]] Result<Settings> deserialize_settings(std::string_view json_text);

// The JSON form with all 41 keys in declaration order (absent optional values as null).
json::Value settings_to_json(const Settings& settings);

}  // namespace vx::store
