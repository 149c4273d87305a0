#include "store/settings_file.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/files.hpp"

namespace vx::store {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 2> kFileKeys = {"schemaVersion", "settings"};

struct SettingsFile {
  std::uint32_t schema_version = 0;
  Settings settings;
};

Result<SettingsFile> decode_settings_file(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(const json::RecordReader reader, json::RecordReader::open(value, "struct SettingsFile", kFileKeys));
  SettingsFile file;
  VX_ASSIGN_OR_RETURN(const json::Value* version, reader.require("schemaVersion"));
  VX_ASSIGN_OR_RETURN(file.schema_version, json::to_u32(*version, "schemaVersion"));
  VX_ASSIGN_OR_RETURN(const json::Value* settings, reader.require("settings"));
  VX_ASSIGN_OR_RETURN(file.settings, deserialize_settings(*settings));
  return file;
}

json::Value encode_settings_file(const Settings& settings) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = kSettingsSchemaVersion;
  out["settings"] = settings_to_json(settings);
  return out;
}

bool has_setup_profile_member(const json::Value& value) {
  if (!value.is_object()) return false;
  const auto settings = value.find("settings");
  return settings != value.end() && settings->is_object() && settings->contains("setupProfile");
}

// The same value with the migration applied; only an object with an object "settings" can
// carry keys this version does not know, every other form is written from the record.
json::Value migrated_file(json::Value value, const Settings& settings) {
  if (value.is_object() && value.contains("settings") && value["settings"].is_object()) {
    value["settings"]["meetingSource"] = settings.meetingSource;
    value["settings"]["meetingSourceMigrated"] = true;
    return value;
  }
  return encode_settings_file(settings);
}

}  // namespace

Result<Settings> load_settings(const fs::path& data_dir) {
  const fs::path path = data_dir / "settings.json";
  if (auto meta = platform::file_metadata(path, /*follow_links=*/true); !meta) {
    // Only a missing file means "never saved": any other failure must not lead to defaults that
    // the next save would write over the user's real file.
    if (!meta.error().not_found()) {
      return fail(fmt::format("Cannot inspect the settings file: {}", meta.error().text()));
    }
    Settings defaults = default_settings();
    if (platform::file_metadata(data_dir / "setup-seen.json", /*follow_links=*/true)) {
      defaults.setupProfile = SetupProfile::Custom;
    }
    return defaults;
  }

  VX_ASSIGN_OR_RETURN(json::Value value, read_data_file(data_dir, path));
  const bool had_setup_profile = has_setup_profile_member(value);
  auto decoded = decode_settings_file(value);
  if (!decoded) return fail(fmt::format("Cannot read settings: {}", decoded.error()));
  if (decoded->schema_version != kSettingsSchemaVersion) {
    return fail("This settings file uses an unsupported schema version.");
  }
  Settings settings = std::move(decoded->settings);
  // A file from before the setup profiles counts as a custom set-up.
  if (!had_setup_profile) settings.setupProfile = SetupProfile::Custom;
  VX_RETURN_IF_ERROR(validate_settings(settings));
  if (settings.meetingSourceMigrated) return settings;

  if (settings.meetingSource == "system" || settings.meetingSource == "microphone") settings.meetingSource = "both";
  settings.meetingSourceMigrated = true;
  VX_RETURN_IF_ERROR(write_json_file(data_dir, path, migrated_file(std::move(value), settings)));
  return settings;
}

Result<Settings> load_settings_locked(const fs::path& data_dir, PoisonableLock& lock) {
  VX_ASSIGN_OR_RETURN(auto guard, lock_data_store(lock));
  return load_settings(data_dir);
}

Result<> store_settings(const StoreContext& store, const Settings& settings) {
  VX_RETURN_IF_ERROR(validate_settings(settings));
  VX_ASSIGN_OR_RETURN(auto guard, lock_data_store(store.data_store_lock()));
  VX_ASSIGN_OR_RETURN(const Settings stored, load_settings(store.data_dir()));
  if (stored.doNotSaveDictations != settings.doNotSaveDictations ||
      stored.learnFromCorrections != settings.learnFromCorrections) {
    store.privacy_revision().fetch_add(1);
  }
  VX_RETURN_IF_ERROR(clear_session_dictation_files(store.data_dir()));
  Settings copy = settings;
  copy.meetingSourceMigrated = true;
  return write_json_file(store.data_dir(), store.data_dir() / "settings.json", encode_settings_file(copy));
}

Result<> clear_session_dictation_files(const fs::path& data_dir) {
  for (const fs::path& path : {data_dir / "last-published.json", data_dir / "logs" / "delivery.jsonl"}) {
    // Absent (also with its folder absent) counts as removed; the path check would otherwise
    // refuse a missing "logs" folder and block every save.
    if (auto meta = platform::file_metadata(path, /*follow_links=*/false); !meta && meta.error().not_found()) continue;
    VX_RETURN_IF_ERROR(remove_data_file(data_dir, path));
  }
  return {};
}

}  // namespace vx::store
