/*
 * Reads, checks and replaces the stored AI settings and builds the view of them. Reading goes in
 * stages: parse_ai_settings checks only the JSON shape, settings_from_fields fills in what was
 * absent, and validate_ai_settings applies the rules on content. Writing starts from validated
 * settings and ends in one file replacement. load_ai_settings, store_ai_settings and
 * ai_settings_view take the data-store lock themselves, so a caller that already holds it must use
 * the two file functions instead.
 */
#include "ai/settings.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/strict_object.hpp"
#include "common/embedded.hpp"
#include "platform/files.hpp"
#include "store/settings.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPrivacyNoteDocument = "ai/privacy-note.txt";
constexpr std::array<std::string_view, 4> kSettingsKeys = {"backend", "model", "speechModel", "quickModels"};
// The keys not listed here, "speechModel" and "quickModels", may be absent; settings_from_fields
// then decides their values.
constexpr std::array<std::string_view, 2> kRequiredSettingsKeys = {"backend", "model"};
constexpr std::array<std::string_view, 2> kQuickModelKeys = {"id", "role"};
// The position of a name is the numeric value of its AiBackend, used for both reading and writing:
// "openrouter" is at 1, as AiBackend::openrouter is. Reordering one without the other would swap
// backends silently.
constexpr std::array<std::string_view, 2> kBackendNames = {"local", "openrouter"};
// Ordered by the values of AiModelRole, under the same rule as kBackendNames.
constexpr std::array<std::string_view, 2> kRoleNames = {"text", "speech"};

// Gives the index of the string in `names`, which callers cast straight to the enum: "speech" in
// kRoleNames gives 1, AiModelRole::speech. The match is exact, so "Speech" is refused with an
// error placed at the value.
template <std::size_t N>
std::expected<std::size_t, json::ParseError> read_variant(const StrictDocument& document, std::string_view value,
                                                          const std::array<std::string_view, N>& names) {
  auto text = document.string(value);
  if (!text) return std::unexpected(std::move(text).error());
  const auto it = std::find(names.begin(), names.end(), *text);
  if (it == names.end()) return std::unexpected(document.error_at(value, fmt::format("unknown variant `{}`", *text)));
  return static_cast<std::size_t>(it - names.begin());
}

// Keeps the order of the array and stops at the first bad element, so no partial list gets out.
// Length, id format and duplicates are left to validate_ai_settings.
std::expected<std::vector<AiQuickModel>, json::ParseError> read_quick_models(const StrictDocument& document,
                                                                            std::string_view value) {
  auto elements = document.elements(value);
  if (!elements) return std::unexpected(std::move(elements).error());
  std::vector<AiQuickModel> models;
  for (std::string_view element : *elements) {
    auto members = document.members(element, kQuickModelKeys, kQuickModelKeys);
    if (!members) return std::unexpected(std::move(members).error());
    AiQuickModel model;
    // Both keys are in the required list given to members(), so find_member can be dereferenced
    // here without a null check.
    auto id = document.string(find_member(*members, "id")->raw_value);
    if (!id) return std::unexpected(std::move(id).error());
    model.id = std::move(*id);
    auto role = read_variant(document, find_member(*members, "role")->raw_value, kRoleNames);
    if (!role) return std::unexpected(std::move(role).error());
    model.role = static_cast<AiModelRole>(*role);
    models.push_back(std::move(model));
  }
  return models;
}

// An empty list becomes [] and not null. That keeps "no quick models" distinct from an absent key
// when the file is read again.
json::Value quick_models_value(const std::vector<AiQuickModel>& models) {
  json::Value list = json::Value::array();
  for (const AiQuickModel& model : models) {
    json::Value entry = json::Value::object();
    entry["id"] = model.id;
    entry["role"] = role_name(model.role);
    list.push_back(std::move(entry));
  }
  return list;
}

}  // namespace

// The index is not range-checked, so the value must be one of the declared enumerators.
std::string_view backend_name(AiBackend backend) { return kBackendNames[static_cast<std::size_t>(backend)]; }
std::string_view role_name(AiModelRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

std::string_view ai_privacy_note() {
  // Looked up once, on the first call; a document that is not embedded leaves the note empty
  // instead of failing the view.
  static const std::string_view note = embedded_document(kPrivacyNoteDocument).value_or(std::string_view());
  return note;
}

std::expected<Fields, json::ParseError> parse_ai_settings(std::string_view text) {
  auto document = StrictDocument::open(text);
  if (!document) return std::unexpected(std::move(document).error());
  auto members = document->members(document->root(), kSettingsKeys, kRequiredSettingsKeys);
  if (!members) return std::unexpected(std::move(members).error());
  Fields fields;
  auto backend = read_variant(*document, find_member(*members, "backend")->raw_value, kBackendNames);
  if (!backend) return std::unexpected(std::move(backend).error());
  fields.backend = static_cast<AiBackend>(*backend);
  auto model = document->string(find_member(*members, "model")->raw_value);
  if (!model) return std::unexpected(std::move(model).error());
  fields.model = std::move(*model);
  // An absent key stays nullopt, which is not the same as "" or []; a key that is present must
  // have the right type.
  if (const json::RawMember* speech = find_member(*members, "speechModel")) {
    auto speech_model = document->string(speech->raw_value);
    if (!speech_model) return std::unexpected(std::move(speech_model).error());
    fields.speechModel = std::move(*speech_model);
  }
  if (const json::RawMember* quick = find_member(*members, "quickModels")) {
    auto models = read_quick_models(*document, quick->raw_value);
    if (!models) return std::unexpected(std::move(models).error());
    fields.quickModels = std::move(*models);
  }
  return fields;
}

// Only an absent quick list is derived. With model "a/b" and speech model "c/d" it becomes {a/b,
// text}, {c/d, speech}; with no speech model it has just the first entry. A list written as []
// stays empty, so a user who removed every entry does not get them back.
AiSettings settings_from_fields(Fields fields) {
  AiSettings settings;
  settings.backend = fields.backend;
  settings.model = std::move(fields.model);
  settings.speechModel = std::move(fields.speechModel).value_or(std::string());
  if (fields.quickModels) {
    settings.quickModels = std::move(*fields.quickModels);
  } else {
    // Reads settings.model, because fields.model has already been moved from.
    if (!settings.model.empty()) settings.quickModels.push_back({settings.model, AiModelRole::text});
    if (!settings.speechModel.empty()) settings.quickModels.push_back({settings.speechModel, AiModelRole::speech});
  }
  return settings;
}

Result<> validate_ai_settings(const AiSettings& settings) {
  // Checked first, which also bounds the pairwise search below to 32 * 31 / 2 = 496 comparisons.
  if (settings.quickModels.size() > kMaxQuickModels) {
    return fail(fmt::format("Keep up to {} models in your OpenRouter list.", kMaxQuickModels));
  }
  for (std::size_t i = 0; i < settings.quickModels.size(); ++i) {
    const AiQuickModel& model = settings.quickModels[i];
    if (!store::is_valid_model_id(model.id)) return fail("Choose models from the OpenRouter model list.");
    // Compares with the entries before i only, so an entry never matches itself; for i = 0 the
    // range is empty. Equality covers id and role, so one id may appear once as text and once as
    // speech.
    if (std::find(settings.quickModels.begin(), settings.quickModels.begin() + static_cast<std::ptrdiff_t>(i),
                  model) != settings.quickModels.begin() + static_cast<std::ptrdiff_t>(i)) {
      return fail("Your OpenRouter list contains a duplicate model and role.");
    }
  }
  if (!settings.speechModel.empty() && !store::is_valid_model_id(settings.speechModel)) {
    return fail("Choose a speech model from the OpenRouter model list.");
  }
  if (!settings.model.empty() && !store::is_valid_model_id(settings.model)) {
    return fail("Choose a text model from the OpenRouter model list.");
  }
  // An empty text model is accepted for the local backend only. The speech model may be empty with
  // either.
  if (settings.model.empty() && settings.backend == AiBackend::openrouter) {
    return fail("Choose an OpenRouter model before using it.");
  }
  return {};
}

Result<AiSettings> read_ai_settings_file(const fs::path& data_dir) {
  const fs::path path = data_dir / kAiSettingsFileName;
  // Without a file the result is the local backend with no models, returned before the path is
  // resolved or read.
  if (!platform::file_metadata(path, /*follow_links=*/true)) return AiSettings{};
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  VX_ASSIGN_OR_RETURN(std::string bytes, store::read_file_capped(path));
  auto fields = parse_ai_settings(bytes);
  if (!fields) VX_RETURN_IF_ERROR(store::json_error_message(std::unexpected(std::move(fields).error()), path));
  AiSettings settings = settings_from_fields(std::move(*fields));
  // Runs after the derivation, so derived entries meet the same rules as written ones, and a file
  // edited by hand to hold 33 quick models is refused on reading.
  VX_RETURN_IF_ERROR(validate_ai_settings(settings));
  return settings;
}

// Does not validate: store_ai_settings has done so before calling. All four keys are written even
// when empty, so reading the file back never derives a quick list.
Result<> write_ai_settings_file(const fs::path& data_dir, const fs::path& path, const AiSettings& settings) {
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  json::Value record = json::Value::object();
  record["backend"] = backend_name(settings.backend);
  record["model"] = settings.model;
  record["speechModel"] = settings.speechModel;
  record["quickModels"] = quick_models_value(settings.quickModels);
  // The whole text is ready before the file is touched, so a serialization error leaves the old
  // settings in place.
  VX_ASSIGN_OR_RETURN(std::string bytes, store::serialize_data_file(record));
  return store::write_file_atomic(path, bytes);
}

Result<AiSettings> load_ai_settings(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  return read_ai_settings_file(store.data_dir());
}

Result<AiSettingsView> store_ai_settings(const store::StoreContext& store, const AiSettings& settings) {
  VX_RETURN_IF_ERROR(validate_ai_settings(settings));
  {
    // The key check and the write share one hold of the lock, so no other holder can change the
    // data between them. The braces end that hold before the view is built; if the view then
    // fails, the new settings are already stored.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
    if (settings.backend == AiBackend::openrouter) {
      // Only whether it opens matters; the key itself is wiped at once.
      VX_RETURN_IF_ERROR(load_openrouter_key(store.data_dir()));
    }
    VX_RETURN_IF_ERROR(write_ai_settings_file(store.data_dir(), store.data_dir() / kAiSettingsFileName, settings));
  }
  // The lock is not re-entrant: the view takes it again.
  return ai_settings_view(store);
}

// Settings that cannot be read fail the view, but a key that cannot be loaded only makes
// `connected` false. The OpenRouter backend can therefore appear with `connected` false.
Result<AiSettingsView> ai_settings_view(const store::StoreContext& store) {
  VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(AiSettings settings, read_ai_settings_file(store.data_dir()));
  AiSettingsView view;
  view.backend = settings.backend;
  view.model = std::move(settings.model);
  view.speechModel = std::move(settings.speechModel);
  view.quickModels = std::move(settings.quickModels);
  view.connected = load_openrouter_key(store.data_dir()).has_value();
  view.supported = true;
  view.help = std::string(ai_privacy_note());
  return view;
}

// The backend and roles go out as the names used in the file, so the first four members have the
// same form here as on disk.
json::Value ai_settings_view_value(const AiSettingsView& view) {
  json::Value value = json::Value::object();
  value["backend"] = backend_name(view.backend);
  value["model"] = view.model;
  value["speechModel"] = view.speechModel;
  value["quickModels"] = quick_models_value(view.quickModels);
  value["connected"] = view.connected;
  value["supported"] = view.supported;
  value["help"] = view.help;
  return value;
}

std::string serialize_ai_settings_view(const AiSettingsView& view) {
  return json::write_compact(ai_settings_view_value(view));
}

}  // namespace vx::ai
