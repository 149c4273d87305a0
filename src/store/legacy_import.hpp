#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "store/store.hpp"

// The one-time import of the former product's data folder into the data directory. Each folder
// is imported once: a marker in "migrations" records it; a failed run leaves no marker and is
// tried again at the next start, adding only what is still missing.
namespace vx::store {

// The former product's data folder; the data directory may never be a folder of this name.
inline constexpr std::string_view kLegacyDataFolder = "BrindlecourtData";

struct LegacyImportReport {
  std::uint64_t meetingsImported = 0;
  bool settingsImported = false;
  std::uint64_t trainingSessionsImported = 0;
  std::uint64_t vocabularyImported = 0;
  std::vector<std::string> warnings;
  friend bool operator==(const LegacyImportReport&, const LegacyImportReport&) = default;
};

// 64-bit FNV-1a over the bytes, as 16 lower-case hexadecimal digits.
std::string legacy_hash(std::string_view text);

// The former product's folders that exist, in import order: "BrindlecourtData" in the per-user
// data folder, then "Brindlecourt" in the per-user configuration folder.
std::vector<std::filesystem::path> legacy_import_candidates();

// Imports one former folder; an empty report when its marker exists already.
[[nodiscard]] Result<LegacyImportReport> import_legacy_data(const StoreContext& store,
                                                            const std::filesystem::path& former);

// Imports every candidate in order; the first failure's text, or none.
std::optional<std::string> import_former_product_data(const StoreContext& store);

}  // namespace vx::store
