#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/command_records.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// How one OpenRouter model is reachable right now: its routes and whether every active one is on
// OpenRouter's zero-data-retention list. No key is sent and nothing is kept.
namespace vx::ai {

inline constexpr std::string_view kChooseCatalogModel = "Choose a model identifier from the OpenRouter catalog.";
inline constexpr std::string_view kCannotPrepareModelCheck = "Cannot prepare the model check.";
inline constexpr std::string_view kModelListInterrupted = "The model list request was interrupted.";
inline constexpr std::string_view kModelCatalogInterrupted = "The model catalog request was interrupted.";
inline constexpr std::string_view kModelCheckInterrupted = "The model check was interrupted.";
inline constexpr std::string_view kOpenRouterPrivacyLabel = "OpenRouter privacy settings";

inline constexpr std::chrono::seconds kModelEndpointsTimeout{15};
inline constexpr std::size_t kModelEndpointsLimit = 262'144;
inline constexpr std::chrono::seconds kZdrEndpointsTimeout{10};
inline constexpr std::size_t kZdrEndpointsLimit = 8'388'608;

struct ModelRoute {
  std::string tag;
  bool active = false;
  bool operator==(const ModelRoute&) const = default;
};

// The model's endpoint list and, when it has active routes, the ZDR list read into a check.
[[nodiscard]] Result<AiModelCheck> check_model_routes(std::string_view model);
// The address of the model's endpoint list, its author, rest and "endpoints" each one encoded segment.
std::optional<std::string> model_endpoints_url(std::string_view model);
std::vector<ModelRoute> read_model_routes(const json::Value& endpoints);
// The tags the ZDR answer lists for exactly this model id; none when the answer has no entry list.
std::optional<std::set<std::string>> zdr_tags_for_model(const json::Value& answer, std::string_view model);
// The text after the last ":", none without one.
std::optional<std::string> model_variant(std::string_view model);

// The bodies of the list and check commands, each turning an escaping failure into its own text.
[[nodiscard]] Result<std::vector<AiCatalogEntry>> list_ai_models_body(const std::filesystem::path& data_dir);
[[nodiscard]] Result<std::vector<AiCatalogEntry>> list_ai_catalog_body(const std::filesystem::path& data_dir);
[[nodiscard]] Result<AiModelCheck> check_ai_model_body(std::string_view model);

}  // namespace vx::ai
