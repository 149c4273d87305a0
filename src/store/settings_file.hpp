#pragma once

#include <filesystem>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "store/settings.hpp"
#include "store/store.hpp"

// "settings.json" in the data directory: {"schemaVersion": 1, "settings": {...}}.
namespace vx::store {

inline constexpr std::uint32_t kSettingsSchemaVersion = 1;

// The stored settings; the defaults only when the file does not exist (profile "custom" when
// "setup-seen.json" does). Applies the one-time meeting-source migration, writing the file back.
// Takes no lock.
[[nodiscard]] Result<Settings> load_settings(const std::filesystem::path& data_dir);

// load_settings under the data-store lock.
[[nodiscard]] Result<Settings> load_settings_locked(const std::filesystem::path& data_dir, PoisonableLock& lock);

// Validates, then under the data-store lock: bumps the privacy revision when a privacy setting
// changes, removes the leftover dictation files and writes the file.
[[nodiscard]] Result<> store_settings(const StoreContext& store, const Settings& settings);

// Removes "last-published.json" and "logs/delivery.jsonl" of the data directory when present.
[[nodiscard]] Result<> clear_session_dictation_files(const std::filesystem::path& data_dir);

}  // namespace vx::store
