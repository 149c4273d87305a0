#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

// The language-model subsystem's records as commands return them. Values keep the order of the
// keys below; the console sorts them when it writes its reply. Absent members are written as null.
namespace vx::ai {

struct AiCatalogEntry {
  std::string id;
  std::string name;
  std::uint64_t contextLength = 0;
  std::vector<std::string> inputModalities;
  std::optional<std::string> promptPrice;
  std::optional<std::string> completionPrice;
  std::optional<std::string> description;
  std::optional<std::string> reasoningEffort;
  std::vector<std::string> supportedParameters;
  bool trainingRequired = false;
  bool operator==(const AiCatalogEntry&) const = default;
};

enum class ModelAvailability : std::uint8_t { listed, unlisted, unknown };
enum class ModelPrivacy : std::uint8_t { zdr_listed, unknown };

struct AiModelCheck {
  ModelAvailability availability = ModelAvailability::unknown;
  ModelPrivacy privacy = ModelPrivacy::unknown;
  std::optional<std::string> variant;
  std::uint32_t routes = 0;
  std::uint32_t activeRoutes = 0;
  bool operator==(const AiModelCheck&) const = default;
};

struct VocabularySuggestion {
  std::string heard;
  std::string written;
  std::string reason;
  bool operator==(const VocabularySuggestion&) const = default;
};

json::Value ai_model_list_value(const std::vector<AiCatalogEntry>& entries);
json::Value ai_model_check_value(const AiModelCheck& check);
json::Value vocabulary_suggestions_value(const std::vector<VocabularySuggestion>& suggestions);

// The console's encoders: a failure passes through unchanged.
[[nodiscard]] Result<json::Value> encode_ai_model_list(const Result<std::vector<AiCatalogEntry>>& outcome);
[[nodiscard]] Result<json::Value> encode_ai_model_check(const Result<AiModelCheck>& outcome);
[[nodiscard]] Result<json::Value> encode_vocabulary_suggestions(const Result<std::vector<VocabularySuggestion>>& outcome);

}  // namespace vx::ai
