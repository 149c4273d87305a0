/*
 * Turns a recommendations document into a checked list of models, each with an optional
 * description and effort. The fetched and the built-in document pass through the same parser, so
 * both keep the same rules. A fault in the document's frame refuses it whole, while a fault in a
 * row costs only that row or its optional field. A failed fetch is returned as an error; choosing
 * the built-in list instead is up to the caller.
 */
#include "ai/recommendations.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/openrouter_http.hpp"
#include "common/embedded.hpp"
#include "store/settings.hpp"

namespace vx::ai {

namespace {

std::optional<std::string> kept_description(const json::Value& row) {
  const auto it = row.find("description");
  if (it == row.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // Shown as plain text beside the model: nothing that could pass for an address or markup.
  if (text.empty() || text.size() > kMaxRecommendationDescriptionBytes || text.find("://") != std::string::npos ||
      text.find_first_of("<>") != std::string::npos || store::contains_control_chars(text)) {
    return std::nullopt;
  }
  return text;
}

std::optional<std::string> kept_effort(const json::Value& row) {
  const json::Value::json_pointer pointer("/reasoning/effort");
  // Also false when "reasoning" is missing or not an object, cases in which at() would throw.
  if (!row.contains(pointer)) return std::nullopt;
  const json::Value& effort = row.at(pointer);
  if (!effort.is_string()) return std::nullopt;
  const std::string& name = effort.get_ref<const std::string&>();
  if (std::find(std::begin(kEffortNames), std::end(kEffortNames), name) == std::end(kEffortNames)) return std::nullopt;
  return name;
}

}  // namespace

Result<std::vector<RecommendedModel>> parse_model_recommendations(const json::Value& document) {
  const auto version = document.is_object() ? document.find("version") : document.end();
  if (!document.is_object() || version == document.end() || !version->is_number_integer() || *version != 1) {
    return fail(std::string(kUnsupportedRecommendationsVersion));
  }
  const auto models = document.find("models");
  // The count is taken before rows are filtered, so 33 rows are refused even if most would be
  // dropped.
  if (models == document.end() || !models->is_array() || models->empty() || models->size() > kMaxRecommendedModels) {
    return fail(std::string(kInvalidRecommendationsList));
  }
  std::vector<RecommendedModel> kept;
  for (const json::Value& row : *models) {
    if (!row.is_object()) continue;
    const auto id = row.find("id");
    if (id == row.end() || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    if (!store::is_valid_model_id(text) || text.ends_with(":free")) continue;
    // The first row with an id wins, and its place in the document is kept.
    if (std::any_of(kept.begin(), kept.end(), [&text](const RecommendedModel& m) { return m.id == text; })) continue;
    kept.push_back(RecommendedModel{text, kept_description(row), kept_effort(row)});
  }
  // Reached when rows were present but none was usable; an empty array has already been refused
  // above.
  if (kept.empty()) return fail(std::string(kEmptyRecommendationsList));
  return kept;
}

Result<std::vector<RecommendedModel>> fetch_model_recommendations(const std::atomic<bool>& cancelled) {
  VX_ASSIGN_OR_RETURN(const json::Value document,
                      await_cancellable_request(cancelled, kAiPollPeriod, [](const RequestWatch& watch) {
                        // The maker's document: neither OpenRouter's headers nor the user's key.
                        const OpenRouterRequest request = openrouter_http_client(kRecommendationsTimeout)
                                                              .request("GET", std::string(kRecommendationsUrl));
                        return send_openrouter_request(request, kRecommendationsResponseLimit, watch);
                      }));
  return parse_model_recommendations(document);
}

std::vector<RecommendedModel> default_model_recommendations() {
  // Built once, on the first call, and copied out to each caller. A document that cannot be read
  // leaves an empty list for the rest of the run.
  static const std::vector<RecommendedModel> built_in = [] {
    const std::optional<std::string_view> text = embedded_document(kBuiltInRecommendationsDocument);
    if (!text) return std::vector<RecommendedModel>{};
    const auto document = json::parse_strict(*text);
    if (!document) return std::vector<RecommendedModel>{};
    return parse_model_recommendations(*document).value_or(std::vector<RecommendedModel>{});
  }();
  return built_in;
}

std::map<std::string, std::string> recommended_effort_map(const std::vector<RecommendedModel>& models) {
  std::map<std::string, std::string> efforts;
  for (const RecommendedModel& model : models) {
    // Rows without an effort get no entry, so a lookup can tell "no advice" from the effort named
    // "none".
    if (model.effort) efforts.emplace(model.id, *model.effort);
  }
  return efforts;
}

}  // namespace vx::ai
