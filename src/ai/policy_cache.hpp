#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.hpp"

// What OpenRouter's model list says about each model, kept in "model-policy.json" so that a
// request need not fetch the whole list each time: reasoning facts, proofreading facts and the
// efforts the recommendations name. Read and written without the data-store lock: every write
// replaces the file whole, so a reader always sees one complete version.
namespace vx::ai {

inline constexpr std::string_view kModelPolicyFileName = "model-policy.json";
inline constexpr std::uint32_t kModelPolicyVersion = 1;
// A cache stays fresh this long after its refresh.
inline constexpr std::int64_t kModelPolicyFreshSeconds = 21'600;

struct ModelReasoning {
  bool mandatory = false;
  bool defaultEnabled = false;
  std::optional<std::string> defaultEffort;
  std::vector<std::string> supportedEfforts;
  std::optional<std::uint32_t> maxCompletionTokens;
  bool operator==(const ModelReasoning&) const = default;
};

struct ProofreaderModelPolicy {
  std::vector<std::string> supportedParameters;
  bool trainingRequired = false;
  bool operator==(const ProofreaderModelPolicy&) const = default;
};

struct PolicyCache {
  std::uint32_t version = kModelPolicyVersion;
  std::uint64_t fetchedAt = 0;
  std::unordered_map<std::string, ModelReasoning> models;
  std::unordered_map<std::string, ProofreaderModelPolicy> proofreaderModels;
  // Absent and empty differ: absent falls back to the built-in recommendations, empty does not.
  std::optional<std::unordered_map<std::string, std::string>> recommendedEfforts;
  bool operator==(const PolicyCache&) const = default;
};

// The cache on disk, or none for any failure (missing, a link, too large, malformed, another version).
std::optional<PolicyCache> load_model_policy_cache(const std::filesystem::path& data_dir);
// Replaces the whole file; its error is for the caller to drop.
[[nodiscard]] Result<> write_model_policy_cache(const std::filesystem::path& data_dir, const PolicyCache& cache);

// Whole seconds since 1970 from the precise system time; 0 before that.
std::uint64_t unix_now_seconds();
// At most six hours old at `now`; a refresh stamped in the future counts as fresh.
bool model_policy_is_fresh(const PolicyCache& cache, std::uint64_t now);

// The reasoning facts of the model, by its exact id.
const ModelReasoning* model_reasoning(const PolicyCache& cache, std::string_view id);
// The proofreading facts of the model, by its exact id.
const ProofreaderModelPolicy* proofreader_policy(const PolicyCache& cache, std::string_view id);
// The effort the recommendations name for the model: from the cache's map when it has one (a
// present map without the id gives none), else from the built-in recommendations.
std::optional<std::string> recommended_effort(const PolicyCache* cache, std::string_view id);

}  // namespace vx::ai
