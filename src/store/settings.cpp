/*
 * Turns the settings record into JSON and back, and checks whether a record may be used. A single
 * table pairs each JSON key with a reader and a writer for one member, and the member's type picks
 * the overload that converts it, so reading and writing each walk that table once. Validation is a
 * separate step that the caller must run after reading, since decoding checks types and
 * enumeration texts but not ranges or combinations of fields.
 */
#include "store/settings.hpp"

#include <algorithm>
#include <array>
#include <span>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace vx::store {

namespace {

// The position of a text is the numeric value of its enumerator, so each table must follow the
// declaration order of its enumeration. For instance "10m" stands at index 1, as
// ModelRetention::TenMinutes does. Settings files hold these texts, so a reworded one no longer
// matches records saved before.
constexpr std::array<std::string_view, 4> kSetupProfileTexts = {"accurate", "balanced", "light", "custom"};
constexpr std::array<std::string_view, 2> kThemeTexts = {"fog", "slate"};
constexpr std::array<std::string_view, 3> kCleanupModeTexts = {"clean", "original", "format"};
constexpr std::array<std::string_view, 2> kHotkeyModeTexts = {"toggle", "hold"};
constexpr std::array<std::string_view, 2> kTextAccelerationTexts = {"auto", "cpu"};
constexpr std::array<std::string_view, 2> kMemoryModeTexts = {"overlap", "sequential"};
constexpr std::array<std::string_view, 4> kModelRetentionTexts = {"immediately", "10m", "30m", "exit"};

template <typename E>
constexpr std::span<const std::string_view> texts_of() {
  if constexpr (std::is_same_v<E, SetupProfile>) return kSetupProfileTexts;
  if constexpr (std::is_same_v<E, Theme>) return kThemeTexts;
  if constexpr (std::is_same_v<E, CleanupMode>) return kCleanupModeTexts;
  if constexpr (std::is_same_v<E, HotkeyMode>) return kHotkeyModeTexts;
  if constexpr (std::is_same_v<E, TextAcceleration>) return kTextAccelerationTexts;
  if constexpr (std::is_same_v<E, MemoryMode>) return kMemoryModeTexts;
  if constexpr (std::is_same_v<E, ModelRetention>) return kModelRetentionTexts;
}

// The value indexes the table unchecked, so it must be a declared enumerator.
template <typename E>
std::string_view text_of(E value) {
  return texts_of<E>()[static_cast<std::size_t>(value)];
}

// One decoder and one encoder per field type; the field table below pairs them with the keys.
Result<> decode(const json::Value& v, std::string_view key, bool& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_bool(v, key));
  return {};
}
Result<> decode(const json::Value& v, std::string_view key, std::uint32_t& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_u32(v, key));
  return {};
}
Result<> decode(const json::Value& v, std::string_view key, std::string& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_string(v, key));
  return {};
}
Result<> decode(const json::Value& v, std::string_view key, std::optional<std::string>& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_optional_string(v, key));
  return {};
}
Result<> decode(const json::Value& v, std::string_view key, std::vector<std::string>& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_string_list(v, key));
  return {};
}
Result<> decode(const json::Value& v, std::string_view key, std::map<std::string, std::string>& out) {
  VX_ASSIGN_OR_RETURN(out, json::to_string_map(v, key));
  return {};
}
// The index found in the text table is cast straight to the enumerator: "cpu" for textAcceleration
// is index 1, which is TextAcceleration::Cpu.
template <typename E>
  requires std::is_enum_v<E>
Result<> decode(const json::Value& v, std::string_view key, E& out) {
  VX_ASSIGN_OR_RETURN(const std::size_t index, json::to_enum(v, key, texts_of<E>()));
  out = static_cast<E>(index);
  return {};
}
// Null clears the profile. Other values go through the enumeration template by way of a local, so
// a bad text leaves the earlier content of out untouched.
Result<> decode(const json::Value& v, std::string_view key, std::optional<SetupProfile>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  SetupProfile profile{};
  VX_RETURN_IF_ERROR(decode(v, key, profile));
  out = profile;
  return {};
}

template <typename T>
json::Value encode(const T& value) {
  if constexpr (std::is_enum_v<T>) {
    return std::string(text_of(value));
  } else {
    return value;
  }
}
json::Value encode(const std::optional<std::string>& value) { return value ? json::Value(*value) : json::Value(); }
json::Value encode(const std::optional<SetupProfile>& value) {
  return value ? json::Value(std::string(text_of(*value))) : json::Value();
}
// Starting from an object makes an empty map come out as {} instead of null.
json::Value encode(const std::map<std::string, std::string>& value) {
  json::Value out = json::Value::object();
  for (const auto& [k, v] : value) out[k] = v;
  return out;
}

struct FieldCodec {
  std::string_view key;
  Result<> (*read)(const json::Value&, std::string_view, Settings&);
  void (*write)(const Settings&, std::string_view, json::Value&);
};

// The member pointer is a template argument, so the lambdas capture nothing and convert to plain
// function pointers; that lets members of differing types share one array.
template <auto Member>
constexpr FieldCodec field(std::string_view key) {
  return FieldCodec{
      key,
      [](const json::Value& v, std::string_view k, Settings& s) -> Result<> { return decode(v, k, s.*Member); },
      [](const Settings& s, std::string_view k, json::Value& out) { out[std::string(k)] = encode(s.*Member); },
  };
}

// The order must match the declarations in Settings: it sets the order of the written keys and,
// through field_keys, the position of each value in the array form. With fewer than 41 entries the
// tail would hold null function pointers that the read and write loops call, so a new member needs
// its line here and a larger size both here and in field_keys.
const std::array<FieldCodec, 41> kFields = {
    field<&Settings::termsAcceptedVersion>("termsAcceptedVersion"),
    field<&Settings::termsAcceptedAt>("termsAcceptedAt"),
    field<&Settings::meetingConsentAcknowledged>("meetingConsentAcknowledged"),
    field<&Settings::componentAcknowledgments>("componentAcknowledgments"),
    field<&Settings::setupProfile>("setupProfile"),
    field<&Settings::punctuationRecommendationAcknowledged>("punctuationRecommendationAcknowledged"),
    field<&Settings::punctuationV2RecommendationAcknowledged>("punctuationV2RecommendationAcknowledged"),
    field<&Settings::theme>("theme"),
    field<&Settings::material>("material"),
    field<&Settings::cleanupMode>("cleanupMode"),
    field<&Settings::cleanupTrial>("cleanupTrial"),
    field<&Settings::smartLayout>("smartLayout"),
    field<&Settings::smartLayoutAppHint>("smartLayoutAppHint"),
    field<&Settings::proofreader>("proofreader"),
    field<&Settings::proofreaderModel>("proofreaderModel"),
    field<&Settings::proofreaderTrainingModels>("proofreaderTrainingModels"),
    field<&Settings::writtenForm>("writtenForm"),
    field<&Settings::launchAtLogin>("launchAtLogin"),
    field<&Settings::hotkey>("hotkey"),
    field<&Settings::hotkeyMode>("hotkeyMode"),
    field<&Settings::autoPaste>("autoPaste"),
    field<&Settings::audioCues>("audioCues"),
    field<&Settings::livePreview>("livePreview"),
    field<&Settings::autoStopSeconds>("autoStopSeconds"),
    field<&Settings::microphone>("microphone"),
    field<&Settings::asrModel>("asrModel"),
    field<&Settings::cleanupModel>("cleanupModel"),
    field<&Settings::notesModel>("notesModel"),
    field<&Settings::textAcceleration>("textAcceleration"),
    field<&Settings::startTabHidden>("startTabHidden"),
    field<&Settings::cursorIndicator>("cursorIndicator"),
    field<&Settings::meetingSource>("meetingSource"),
    field<&Settings::meetingSourceMigrated>("meetingSourceMigrated"),
    field<&Settings::systemAudioDefaultApplied>("systemAudioDefaultApplied"),
    field<&Settings::meetingAsrModel>("meetingAsrModel"),
    field<&Settings::autoMeetingTitles>("autoMeetingTitles"),
    field<&Settings::meetingSpeakerLabels>("meetingSpeakerLabels"),
    field<&Settings::doNotSaveDictations>("doNotSaveDictations"),
    field<&Settings::learnFromCorrections>("learnFromCorrections"),
    field<&Settings::memoryMode>("memoryMode"),
    field<&Settings::modelRetention>("modelRetention"),
};

const std::array<std::string_view, 41>& field_keys() {
  static const auto keys = [] {
    std::array<std::string_view, 41> out{};
    for (std::size_t i = 0; i < kFields.size(); ++i) out[i] = kFields[i].key;
    return out;
  }();
  return keys;
}

bool is_model_id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._/:@~+").find(c) != std::string_view::npos;
}

// 1 to 256 bytes without control characters.
bool is_plain_model_name(std::string_view id) { return !id.empty() && id.size() <= 256 && !contains_control_chars(id); }

}  // namespace

Settings default_settings() { return Settings{}; }

// The byte set admits ":" and "/", so "://" and a final ":online" need their own tests.
// "openai/gpt-6-luna" passes with 17 bytes and one slash, while "local-rules" has no slash and
// fails; validate_settings therefore checks such names with is_plain_model_name.
bool is_valid_model_id(std::string_view id) {
  return !id.empty() && id.size() <= 200 && id.find('/') != std::string_view::npos &&
         id.find("://") == std::string_view::npos && !id.ends_with(":online") &&
         std::all_of(id.begin(), id.end(), is_model_id_byte);
}

// Works on code points, not bytes: "À" is stored as C3 80, whose second byte is 128 and would look
// like a control character, yet it decodes to 192 and passes. The index moves on by the decoded
// length.
bool contains_control_chars(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_at(text, i);
    if (d.code_point < 32 || (d.code_point >= 127 && d.code_point <= 159)) return true;
    i += d.length;
  }
  return false;
}

// When several rules are broken, their order here decides which message comes back.
Result<> validate_settings(const Settings& s) {
  if (!s.meetingAsrModel.empty() && s.meetingAsrModel != kGraniteMeetingModel) {
    return fail("Choose a meeting transcription model.");
  }
  // Granite would pass the plain-name test further down, so it has to be refused by name here.
  for (const std::string* model : {&s.asrModel, &s.cleanupModel, &s.notesModel}) {
    if (*model == kGraniteMeetingModel) return fail("Granite Speech is available for meetings only.");
  }
  if (s.meetingSource != "both" && s.meetingSource != "system" && s.meetingSource != "microphone") {
    return fail("Choose a meeting audio source.");
  }
  if (text::trim(s.hotkey).empty() || s.hotkey.size() > 128 || contains_control_chars(s.hotkey)) {
    return fail("Choose a valid shortcut (up to 128 characters).");
  }
  if (s.autoStopSeconds > 300) return fail("Auto-stop must be between 0 and 300 seconds.");
  // These checks apply even while the proofreader is off, so one bad identifier blocks the whole
  // record.
  if (!is_valid_model_id(s.proofreaderModel) || s.proofreaderTrainingModels.size() > 4000 ||
      !std::all_of(s.proofreaderTrainingModels.begin(), s.proofreaderTrainingModels.end(),
                   [](const std::string& id) { return is_valid_model_id(id); })) {
    return fail("Choose a proofreader model from the OpenRouter catalog.");
  }
  for (const std::string* model : {&s.asrModel, &s.cleanupModel, &s.notesModel}) {
    if (!is_plain_model_name(*model)) return fail("Choose a valid model identifier.");
  }
  // An unset profile also differs from Custom, so Smart cleanup is refused then too.
  if (s.cleanupModel == kSmartCleanupModel && s.setupProfile != SetupProfile::Custom) {
    return fail("Choose Custom before selecting Smart cleanup.");
  }
  if (s.notesModel == kSmartCleanupModel) return fail("Smart cleanup is available for dictation cleanup only.");
  // Immediately goes only with Sequential; the defaults, TenMinutes with Overlap, pass.
  if (s.modelRetention == ModelRetention::Immediately && s.memoryMode == MemoryMode::Overlap) {
    return fail("Keep speech and cleanup ready requires a non-immediate release setting.");
  }
  // An absent microphone is accepted, and so is an empty identifier; a present one may have up to
  // 1024 bytes and no NUL.
  if (s.microphone && (s.microphone->size() > 1024 || s.microphone->find('\0') != std::string::npos)) {
    return fail("The microphone identifier is invalid.");
  }
  return {};
}

// The optional is tested before it is dereferenced. A default record fails on version 0, and
// version 1 with a blank time fails as well.
bool terms_accepted(const Settings& s) {
  return s.termsAcceptedVersion != 0 && s.termsAcceptedAt && !text::trim(*s.termsAcceptedAt).empty();
}

Result<> require_terms(const Settings& s) {
  if (terms_accepted(s)) return {};
  return fail(std::string(kTermsRequired));
}

std::string_view setup_profile_text(SetupProfile profile) { return text_of(profile); }
std::string_view to_text(Theme value) { return text_of(value); }
std::string_view to_text(CleanupMode value) { return text_of(value); }
std::string_view to_text(HotkeyMode value) { return text_of(value); }
std::string_view to_text(TextAcceleration value) { return text_of(value); }
std::string_view to_text(MemoryMode value) { return text_of(value); }
std::string_view to_text(ModelRetention value) { return text_of(value); }

// Works on a copy of the defaults, so an absent key keeps its default, while a key that is present
// goes to its decoder even when null. The first failure returns its error and the half-filled
// record is dropped.
Result<Settings> deserialize_settings(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct Settings", field_keys()));
  Settings settings = default_settings();
  for (const FieldCodec& f : kFields) {
    if (const json::Value* member = reader.find(f.key)) VX_RETURN_IF_ERROR(f.read(*member, f.key, settings));
  }
  return settings;
}

Result<Settings> deserialize_settings(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return fail(parsed.error().describe());
  return deserialize_settings(*parsed);
}

// Every key is written even at its default, so a saved record keeps its values if a default
// changes later.
json::Value settings_to_json(const Settings& settings) {
  json::Value out = json::Value::object();
  for (const FieldCodec& f : kFields) f.write(settings, f.key, out);
  return out;
}

}  // namespace vx::store
