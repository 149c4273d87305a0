#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The OpenRouter models the maker recommends, each with the reasoning effort to ask for: the
// published document on the maker's site, and the built-in copy that stands in whenever that one
// cannot be fetched or read.
namespace vx::ai {

inline constexpr std::string_view kBuiltInRecommendationsDocument = "ai/recommendations.json";

inline constexpr std::string_view kUnsupportedRecommendationsVersion = "unsupported recommendations version";
inline constexpr std::string_view kInvalidRecommendationsList = "invalid recommendations list";
inline constexpr std::string_view kEmptyRecommendationsList = "recommendations list is empty";

inline constexpr std::size_t kMaxRecommendedModels = 32;
inline constexpr std::size_t kMaxRecommendationDescriptionBytes = 240;
inline constexpr std::size_t kRecommendationsResponseLimit = 65'536;
inline constexpr std::chrono::seconds kRecommendationsTimeout{8};

// The effort names the application knows.
inline constexpr std::string_view kEffortNames[] = {"max", "xhigh", "high", "medium", "low", "minimal", "none"};

struct RecommendedModel {
  std::string id;
  std::optional<std::string> description;
  std::optional<std::string> effort;
  bool operator==(const RecommendedModel&) const = default;
};

// The rows of a recommendations document in document order, or one of the three refusals.
[[nodiscard]] Result<std::vector<RecommendedModel>> parse_model_recommendations(const json::Value& document);

// The published document, fetched at the 100 ms period: 8 s, 64 KiB, without OpenRouter's headers.
[[nodiscard]] Result<std::vector<RecommendedModel>> fetch_model_recommendations(const std::atomic<bool>& cancelled);

// The built-in document's rows; none if it cannot be read.
std::vector<RecommendedModel> default_model_recommendations();

// Model id -> effort of the rows that carry one.
std::map<std::string, std::string> recommended_effort_map(const std::vector<RecommendedModel>& models);

}  // namespace vx::ai
