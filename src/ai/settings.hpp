#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "store/store.hpp"

// Where AI work runs and with which OpenRouter models: "ai-settings.json" in the data directory,
// read from disk at every use under the data-store lock, and the view the pages and the console get.
namespace vx::ai {

inline constexpr std::string_view kAiSettingsFileName = "ai-settings.json";
inline constexpr std::size_t kMaxQuickModels = 32;

enum class AiBackend : std::uint8_t { local = 0, openrouter = 1 };
enum class AiModelRole : std::uint8_t { text = 0, speech = 1 };

std::string_view backend_name(AiBackend backend);
std::string_view role_name(AiModelRole role);

struct AiQuickModel {
  std::string id;
  AiModelRole role = AiModelRole::text;
  bool operator==(const AiQuickModel&) const = default;
};

struct AiSettings {
  std::string model;        // for text work; empty: none chosen
  std::string speechModel;  // for speech work; empty: none chosen
  std::vector<AiQuickModel> quickModels;
  AiBackend backend = AiBackend::local;
  bool operator==(const AiSettings&) const = default;
};

// The file's members as they were written; absent optional ones are none.
struct Fields {
  AiBackend backend = AiBackend::local;
  std::string model;
  std::optional<std::string> speechModel;
  std::optional<std::vector<AiQuickModel>> quickModels;
};

struct AiSettingsView {
  AiBackend backend = AiBackend::local;
  std::string model;
  std::string speechModel;
  std::vector<AiQuickModel> quickModels;
  bool connected = false;
  bool supported = true;
  std::string help;
};

// The fixed privacy note of the view.
std::string_view ai_privacy_note();

// The file's exact shape; an unknown, repeated or missing key or a wrong type is an error at its place.
[[nodiscard]] std::expected<Fields, json::ParseError> parse_ai_settings(std::string_view text);
// Fields with an absent quick list derived from the two models.
AiSettings settings_from_fields(Fields fields);

// Nothing, or the first refusal.
[[nodiscard]] Result<> validate_ai_settings(const AiSettings& settings);
// The validated settings of the file, the defaults when there is none. The caller holds the lock.
[[nodiscard]] Result<AiSettings> read_ai_settings_file(const std::filesystem::path& data_dir);
// Replaces the file at `path` (that of "ai-settings.json"). The caller holds the lock.
[[nodiscard]] Result<> write_ai_settings_file(const std::filesystem::path& data_dir, const std::filesystem::path& path,
                                              const AiSettings& settings);
// read_ai_settings_file under the data-store lock.
[[nodiscard]] Result<AiSettings> load_ai_settings(const store::StoreContext& store);
// Validates, requires a stored key for OpenRouter, writes, and gives the fresh view.
[[nodiscard]] Result<AiSettingsView> store_ai_settings(const store::StoreContext& store, const AiSettings& settings);
// The stored settings with whether the stored key opens now.
[[nodiscard]] Result<AiSettingsView> ai_settings_view(const store::StoreContext& store);

// The view's seven members in their order.
json::Value ai_settings_view_value(const AiSettingsView& view);
// The compact JSON text of the view.
std::string serialize_ai_settings_view(const AiSettingsView& view);

}  // namespace vx::ai
