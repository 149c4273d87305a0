#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ai/command_records.hpp"
#include "ai/policy_cache.hpp"
#include "ai/recommendations.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// OpenRouter's model list read into what the application knows about cloud models: the catalog
// the user chooses from, the reasoning and proofreading facts of "model-policy.json", and the
// training check. The list's members are read here and nowhere else.
namespace vx::ai {

inline constexpr std::string_view kInvalidModelList = "OpenRouter returned an invalid model list.";
inline constexpr std::chrono::seconds kModelListTimeout{20};

// Bounds of what is read from the list.
inline constexpr std::size_t kMaxCatalogModels = 4'000;
inline constexpr std::size_t kMaxModalityBytes = 40;
inline constexpr std::size_t kMaxModelNameBytes = 240;
inline constexpr std::size_t kMaxPriceBytes = 40;
inline constexpr std::size_t kMaxSupportedParameters = 64;
inline constexpr std::size_t kMaxSupportedEfforts = 8;
inline constexpr std::size_t kMaxParameterNameBytes = 24;

// GET of the model list without the user's key: 20 s, 8 MiB, the parsed document.
[[nodiscard]] Result<json::Value> fetch_openrouter_models(const std::atomic<bool>& cancelled);

// The usable models (text or audio in, text out), sorted by lower-cased name then id.
[[nodiscard]] Result<std::vector<AiCatalogEntry>> read_model_catalog(const json::Value& document);
// Reasoning facts of every element with a `reasoning` member; an unusable document gives none.
std::unordered_map<std::string, ModelReasoning> read_model_reasoning(const json::Value& document);
// Proofreading facts of the first 4,000 elements; an unusable document gives none.
std::unordered_map<std::string, ProofreaderModelPolicy> read_proofreader_models(const json::Value& document);
// The element's well-formed `supported_parameters`, in order, at most 64.
std::vector<std::string> read_supported_parameters(const json::Value& element);
// True when the model's providers train on or collect prompts. A null element (or nullptr)
// leaves only the check of the id.
bool model_requires_training(std::string_view id, const json::Value* element);

// A new "model-policy.json" from the list, stamped now; a failed write is dropped.
void store_model_policy(const std::filesystem::path& data_dir, const json::Value& document,
                        std::optional<std::unordered_map<std::string, std::string>> recommended_efforts);
// The same, keeping the recommended efforts of the cache on disk.
void update_model_policy_from_list(const std::filesystem::path& data_dir, const json::Value& document);

// The work of listing the recommended models: the recommendations (fetched, else built in), the
// model list, the rewritten cache, then the recommended entries OpenRouter offers, in order.
[[nodiscard]] Result<std::vector<AiCatalogEntry>> refresh_model_policy(const std::filesystem::path& data_dir);
// The work of listing the whole catalog: the model list, the updated cache, every usable entry.
[[nodiscard]] Result<std::vector<AiCatalogEntry>> build_ai_catalog(const std::filesystem::path& data_dir);

// Removes the recommendation's entry from the index and returns it with the recommendation's
// description and effort; none when OpenRouter does not offer it.
std::optional<AiCatalogEntry> take_recommended_entry(std::unordered_map<std::string, AiCatalogEntry>& index,
                                                     const RecommendedModel& recommendation);

}  // namespace vx::ai
