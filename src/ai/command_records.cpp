/*
 * Turns the catalogue, model check and vocabulary records into JSON values. The encode functions
 * take a Result: a failure is handed on with its own error, and a success goes to the matching
 * value function, which copies the fields under fixed member names. Absent optional texts pass
 * through text_or_null, so the member is still there for a reader to find.
 */
#include "ai/command_records.hpp"

#include <nlohmann/json.hpp>

namespace vx::ai {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

}  // namespace

json::Value ai_model_list_value(const std::vector<AiCatalogEntry>& entries) {
  // Made an array up front, so an empty list is written as [] and not as null.
  json::Value out = json::Value::array();
  for (const AiCatalogEntry& e : entries) {
    json::Value entry = json::Value::object();
    entry["id"] = e.id;
    entry["name"] = e.name;
    entry["contextLength"] = e.contextLength;
    entry["inputModalities"] = json::string_list_value(e.inputModalities);
    entry["promptPrice"] = text_or_null(e.promptPrice);
    entry["completionPrice"] = text_or_null(e.completionPrice);
    entry["description"] = text_or_null(e.description);
    entry["reasoningEffort"] = text_or_null(e.reasoningEffort);
    entry["supportedParameters"] = json::string_list_value(e.supportedParameters);
    entry["trainingRequired"] = e.trainingRequired;
    out.push_back(std::move(entry));
  }
  return out;
}

json::Value ai_model_check_value(const AiModelCheck& check) {
  // Indexed by the enumerator's number, so the words must stand in the order in which
  // ModelAvailability and ModelPrivacy declare theirs: unlisted is 1 and gives "unlisted". A new
  // enumerator needs a word here too, or the index runs past the array.
  static constexpr const char* kAvailability[] = {"listed", "unlisted", "unknown"};
  static constexpr const char* kPrivacy[] = {"zdrListed", "unknown"};
  json::Value out = json::Value::object();
  out["availability"] = kAvailability[static_cast<std::size_t>(check.availability)];
  out["privacy"] = kPrivacy[static_cast<std::size_t>(check.privacy)];
  out["variant"] = text_or_null(check.variant);
  out["routes"] = check.routes;
  out["activeRoutes"] = check.activeRoutes;
  return out;
}

json::Value vocabulary_suggestions_value(const std::vector<VocabularySuggestion>& suggestions) {
  json::Value out = json::Value::array();
  for (const VocabularySuggestion& s : suggestions) {
    json::Value item = json::Value::object();
    item["heard"] = s.heard;
    item["written"] = s.written;
    item["reason"] = s.reason;
    out.push_back(std::move(item));
  }
  return out;
}

Result<json::Value> encode_ai_model_list(const Result<std::vector<AiCatalogEntry>>& outcome) {
  if (!outcome) return fail(outcome.error());
  return ai_model_list_value(*outcome);
}

Result<json::Value> encode_ai_model_check(const Result<AiModelCheck>& outcome) {
  if (!outcome) return fail(outcome.error());
  return ai_model_check_value(*outcome);
}

Result<json::Value> encode_vocabulary_suggestions(const Result<std::vector<VocabularySuggestion>>& outcome) {
  if (!outcome) return fail(outcome.error());
  return vocabulary_suggestions_value(*outcome);
}

}  // namespace vx::ai
