/*
 * Fetches the OpenRouter model list and reads it in two ways: into catalogue entries for display,
 * and into the policy cache that later requests consult. The readers judge elements one by one and
 * skip those without a valid id, so one bad element does not spoil the list. refresh_model_policy
 * returns the recommended models and build_ai_catalog the whole catalogue. Both write the cache
 * first and read the catalogue from the same document afterwards, so a list that is refused for
 * display has still updated the policy.
 */
#include "ai/model_policy.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/openrouter_http.hpp"
#include "common/json_members.hpp"
#include "common/unicode.hpp"
#include "store/settings.hpp"

namespace vx::ai {
namespace {

using Pointer = json::Value::json_pointer;

// Asks contains() first because at() throws on a path that does not exist; a missing step anywhere
// along the path becomes nullptr. The result points into the element and lasts no longer than it
// does.
const json::Value* at_pointer(const json::Value& element, const char* pointer) {
  const Pointer p(pointer);
  if (!element.contains(p)) return nullptr;
  return &element.at(p);
}

// The `data` array of a model-list document, or nullptr.
const json::Value* data_array(const json::Value& document) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find("data");
  if (it == document.end() || !it->is_array()) return nullptr;
  return &*it;
}

// The element's id when the element is an object and its id is a valid model id.
const std::string* element_id(const json::Value& element) {
  if (!element.is_object()) return nullptr;
  const auto it = element.find("id");
  if (it == element.end() || !it->is_string()) return nullptr;
  const std::string& id = it->get_ref<const std::string&>();
  // The pointer leads into the document itself, so callers copy the id before the document goes
  // away.
  return store::is_valid_model_id(id) ? &id : nullptr;
}

// 1 to 24 bytes of ASCII letters, digits, "-" and "_".
bool is_parameter_name(const json::Value& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return !text.empty() && text.size() <= kMaxParameterNameBytes &&
         std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
         });
}

// Unfit items are skipped and do not count towards the limit, which applies to the names accepted.
// Order and duplicates stay as they are in the list, and anything but an array gives no names.
std::vector<std::string> parameter_names(const json::Value* array, std::size_t limit) {
  std::vector<std::string> out;
  if (array == nullptr || !array->is_array()) return out;
  for (const json::Value& item : *array) {
    if (out.size() == limit) break;
    if (is_parameter_name(item)) out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> input_modalities(const json::Value& element) {
  std::vector<std::string> out;
  const json::Value* list = at_pointer(element, "/architecture/input_modalities");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& item : *list) {
    if (item.is_string() && item.get_ref<const std::string&>().size() <= kMaxModalityBytes) {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

bool outputs_text(const json::Value& element) {
  const json::Value* list = at_pointer(element, "/architecture/output_modalities");
  // The match is exact, so a model without a readable output list counts as one that gives no text
  // and is left out of the catalogue.
  return list != nullptr && list->is_array() && std::find(list->begin(), list->end(), json::Value("text")) != list->end();
}

std::string display_name(const json::Value& element, const std::string& id) {
  const auto it = element.find("name");
  if (it == element.end() || !it->is_string()) return id;
  const std::string& name = it->get_ref<const std::string&>();
  // A name that is empty, too long or holds control characters is replaced by the id as a whole,
  // not shortened or cleaned.
  if (name.empty() || name.size() > kMaxModelNameBytes || store::contains_control_chars(name)) return id;
  return name;
}

std::uint64_t context_length(const json::Value& element) {
  const auto it = element.find("context_length");
  if (it == element.end()) return 0;
  // 0 stands for a length that is missing or not a non-negative integer.
  return json::non_negative_integer(&*it).value_or(0);
}

// A price is kept exactly as OpenRouter wrote it, once it reads whole as a finite number not below zero.
std::optional<std::string> price(const json::Value& element, const char* pointer) {
  const json::Value* value = at_pointer(element, pointer);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (text.empty() || text.size() > kMaxPriceBytes) return std::nullopt;
  // One leading "+" is allowed, as a number reader allows it; from_chars takes none itself.
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // Refuses a lone "+" and a doubled one such as "++1", since only the first sign was removed.
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The number must reach the end of the text: "0.5 USD" parses as 0.5 but stops early and is
  // refused.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // from_chars also reads "inf" and "nan" as numbers, so those have to be turned away here.
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  return text;
}

std::optional<std::uint32_t> max_completion_tokens(const json::Value& element) {
  const json::Value* value = at_pointer(element, "/top_provider/max_completion_tokens");
  const std::optional<std::uint64_t> tokens = json::non_negative_integer(value);
  // A limit of 0 is treated as none stated; otherwise it would leave a request no output at all.
  if (!tokens || *tokens == 0) return std::nullopt;
  // Clamped before the cast, which would otherwise wrap: 4,294,967,296 becomes 4,294,967,295 and
  // not 0.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(*tokens, std::numeric_limits<std::uint32_t>::max()));
}

// Compares whole pieces of the id between separators, regardless of ASCII case.
// "acme/model-training" has the piece "training" and matches, while "acme/pretraining" does not.
// The last piece ends at the end of the text, and start then moves past it, which ends the loop.
bool id_names_training(std::string_view id) {
  const std::string lower = text::ascii_lower(id);
  std::size_t start = 0;
  while (start <= lower.size()) {
    std::size_t end = lower.find_first_of("/-:_.", start);
    if (end == std::string::npos) end = lower.size();
    const std::string_view piece = std::string_view(lower).substr(start, end - start);
    if (piece == "training" || piece == "contributor") return true;
    start = end + 1;
  }
  return false;
}

// Accepts true itself or one of three exact lower-case words; any other type or spelling counts as
// no statement about training.
bool training_flag(const json::Value& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text == "required" || text == "enabled" || text == "allow";
}

std::string lower_member(const json::Value& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end() || !it->is_string()) return {};
  return text::to_lower(it->get_ref<const std::string&>());
}

// Leaves description and reasoningEffort unset: they come from a recommendation, in
// take_recommended_entry, and not from the model list.
AiCatalogEntry catalog_entry(const json::Value& element, const std::string& id, std::vector<std::string> inputs) {
  AiCatalogEntry entry;
  entry.id = id;
  entry.name = display_name(element, id);
  entry.contextLength = context_length(element);
  entry.inputModalities = std::move(inputs);
  entry.promptPrice = price(element, "/pricing/prompt");
  entry.completionPrice = price(element, "/pricing/completion");
  entry.supportedParameters = read_supported_parameters(element);
  entry.trainingRequired = model_requires_training(id, &element);
  return entry;
}

std::unordered_map<std::string, std::string> effort_map(const std::vector<RecommendedModel>& recommendations) {
  std::unordered_map<std::string, std::string> out;
  // emplace keeps what is already there, so the first effort given for an id wins.
  for (auto& [id, effort] : recommended_effort_map(recommendations)) out.emplace(id, effort);
  return out;
}

}  // namespace

Result<json::Value> fetch_openrouter_models(const std::atomic<bool>& cancelled) {
  return await_cancellable_request(cancelled, kAiPollPeriod, [](const RequestWatch& watch) {
    // The list is public: it is fetched without the user's key.
    OpenRouterRequest request = openrouter_http_client(kModelListTimeout).request("GET", std::string(kModelsUrl));
    add_openrouter_headers(request);
    return send_openrouter_request(request, kModelListResponseLimit, watch);
  });
}

Result<std::vector<AiCatalogEntry>> read_model_catalog(const json::Value& document) {
  const json::Value* data = data_array(document);
  // A missing list or one with too many elements is refused as a whole, whereas unsuitable
  // elements inside an accepted list are merely skipped.
  if (data == nullptr || data->size() > kMaxCatalogModels) return fail(std::string(kInvalidModelList));
  std::vector<AiCatalogEntry> entries;
  for (const json::Value& element : *data) {
    const std::string* id = element_id(element);
    if (id == nullptr) continue;
    std::vector<std::string> inputs = input_modalities(element);
    // Audio input alone is enough to be listed, but text output is required in either case.
    const bool takes_text_or_audio = std::any_of(inputs.begin(), inputs.end(),
                                                 [](const std::string& m) { return m == "text" || m == "audio"; });
    if (!takes_text_or_audio || !outputs_text(element)) continue;
    entries.push_back(catalog_entry(element, *id, std::move(inputs)));
  }
  std::vector<std::pair<std::string, AiCatalogEntry>> keyed;
  keyed.reserve(entries.size());
  // The lower-case name is made once per entry rather than in each comparison. std::move is only a
  // cast, so to_lower still reads the name before the pair takes the entry over.
  for (AiCatalogEntry& entry : entries) keyed.emplace_back(text::to_lower(entry.name), std::move(entry));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    // Equal names are ordered by id. Entries equal in both keep their order in the document,
    // because the sort is stable, and that decides which duplicate survives below.
    return a.second.id < b.second.id;
  });
  // One entry per id: the first in this order, however far apart two of its entries sort (the
  // same id under two names does not sort them together).
  std::vector<AiCatalogEntry> sorted;
  sorted.reserve(keyed.size());
  std::unordered_set<std::string> listed;
  for (auto& [key, entry] : keyed) {
    // The set takes its own copy of the id, so moving the entry out afterwards does not disturb
    // it.
    if (!listed.insert(entry.id).second) continue;
    sorted.push_back(std::move(entry));
  }
  return sorted;
}

std::unordered_map<std::string, ModelReasoning> read_model_reasoning(const json::Value& document) {
  std::unordered_map<std::string, ModelReasoning> out;
  const json::Value* data = data_array(document);
  if (data == nullptr) return out;
  for (const json::Value& element : *data) {
    const std::string* id = element_id(element);
    // The check also protects the next line: operator[] on a const value must not be given a key
    // that is absent.
    if (id == nullptr || !element.contains("reasoning")) continue;
    const json::Value& reasoning = element["reasoning"];
    ModelReasoning facts;
    // A reasoning member that is not an object, null for example, still gives the model an entry,
    // with no efforts and both flags false.
    if (reasoning.is_object()) {
      const auto efforts = reasoning.find("supported_efforts");
      facts.supportedEfforts = parameter_names(efforts == reasoning.end() ? nullptr : &*efforts, kMaxSupportedEfforts);
      const auto default_effort = reasoning.find("default_effort");
      if (default_effort != reasoning.end() && is_parameter_name(*default_effort)) {
        facts.defaultEffort = default_effort->get<std::string>();
      }
      // Only a JSON true sets a flag; a missing member or the text "true" leaves it false.
      const auto flag = [&](const char* key) {
        const auto it = reasoning.find(key);
        return it != reasoning.end() && it->is_boolean() && it->get<bool>();
      };
      facts.mandatory = flag("mandatory");
      facts.defaultEnabled = flag("default_enabled");
    }
    facts.maxCompletionTokens = max_completion_tokens(element);
    // When an id occurs twice the later element replaces the earlier one, unlike the catalogue,
    // which keeps the first in its sort order.
    out.insert_or_assign(*id, std::move(facts));
  }
  return out;
}

std::unordered_map<std::string, ProofreaderModelPolicy> read_proofreader_models(const json::Value& document) {
  std::unordered_map<std::string, ProofreaderModelPolicy> out;
  const json::Value* data = data_array(document);
  if (data == nullptr) return out;
  // An overlong list is cut here and not refused, so its first kMaxCatalogModels elements still
  // give a policy. Models the catalogue leaves out for their modalities are recorded too.
  const std::size_t count = std::min(data->size(), kMaxCatalogModels);
  for (std::size_t i = 0; i < count; ++i) {
    const json::Value& element = (*data)[i];
    const std::string* id = element_id(element);
    if (id == nullptr) continue;
    out.insert_or_assign(*id, ProofreaderModelPolicy{read_supported_parameters(element),
                                                     model_requires_training(*id, &element)});
  }
  return out;
}

std::vector<std::string> read_supported_parameters(const json::Value& element) {
  if (!element.is_object()) return {};
  const auto it = element.find("supported_parameters");
  return parameter_names(it == element.end() ? nullptr : &*it, kMaxSupportedParameters);
}

// Goes from the id to explicit flags, then data collection settings, then wording, and stops at
// the first sign of training. A null element leaves the id as the sole evidence. Finding nothing
// gives false, which means no sign was found and not that the model promises anything.
bool model_requires_training(std::string_view id, const json::Value* element) {
  if (id_names_training(id)) return true;
  if (element == nullptr || !element->is_object()) return false;
  static constexpr const char* kTrainingPointers[] = {"/training_required",         "/trainingRequired",
                                                      "/data_policy/training",      "/data_policy/training_required",
                                                      "/privacy/training",          "/top_provider/training"};
  for (const char* pointer : kTrainingPointers) {
    const json::Value* value = at_pointer(*element, pointer);
    if (value != nullptr && training_flag(*value)) return true;
  }
  // Kept apart from the flags above because only the text "allow" counts here; true or "required"
  // at one of these paths does not.
  static constexpr const char* kCollectionPointers[] = {"/data_collection", "/data_policy/data_collection",
                                                        "/top_provider/data_collection"};
  for (const char* pointer : kCollectionPointers) {
    const json::Value* value = at_pointer(*element, pointer);
    if (value != nullptr && value->is_string() && value->get_ref<const std::string&>() == "allow") return true;
  }
  // Searched for in lower-cased text, so the phrases must be lower case themselves. They match
  // anywhere, so "contributors" in a description counts although the id check wants the whole
  // word.
  static constexpr std::string_view kPhrases[] = {"contributor",       "used for training", "used to train",
                                                  "may train",         "training on your",  "training purposes",
                                                  "train on prompts"};
  for (const char* key : {"name", "description"}) {
    const std::string text = lower_member(*element, key);
    for (std::string_view phrase : kPhrases) {
      if (text.find(phrase) != std::string::npos) return true;
    }
  }
  return false;
}

void store_model_policy(const std::filesystem::path& data_dir, const json::Value& document,
                        std::optional<std::unordered_map<std::string, std::string>> recommended_efforts) {
  // Built from nothing and not merged with the cache on disk, so models gone from the list vanish
  // from the policy. The result of the write is dropped: a failed write does not fail the listing
  // that led to it.
  PolicyCache cache;
  cache.fetchedAt = unix_now_seconds();
  cache.models = read_model_reasoning(document);
  cache.proofreaderModels = read_proofreader_models(document);
  cache.recommendedEfforts = std::move(recommended_efforts);
  (void)write_model_policy_cache(data_dir, cache);
}

// The model list says nothing of recommended efforts, so those on disk are carried over; without
// this the new cache would lose them. With no readable cache they stay unset.
void update_model_policy_from_list(const std::filesystem::path& data_dir, const json::Value& document) {
  std::optional<PolicyCache> on_disk = load_model_policy_cache(data_dir);
  store_model_policy(data_dir, document, on_disk ? std::move(on_disk->recommendedEfforts) : std::nullopt);
}

Result<std::vector<AiCatalogEntry>> refresh_model_policy(const std::filesystem::path& data_dir) {
  // Nothing cancels a listing: it ends when its fetches end or time out.
  const std::atomic<bool> never{false};
  auto fetched = fetch_model_recommendations(never);
  // Failed recommendations fall back to the built-in ones, but a failed model list ends the
  // refresh on the next line, before the cache is touched.
  const std::vector<RecommendedModel> recommendations = fetched ? std::move(*fetched) : default_model_recommendations();
  VX_ASSIGN_OR_RETURN(const json::Value document, fetch_openrouter_models(never));
  // The cache is rewritten before the list is judged, so a refused list still refreshes it.
  store_model_policy(data_dir, document, effort_map(recommendations));
  VX_ASSIGN_OR_RETURN(std::vector<AiCatalogEntry> catalog, read_model_catalog(document));
  std::unordered_map<std::string, AiCatalogEntry> index;
  for (AiCatalogEntry& entry : catalog) {
    // The key is a copy of its own, so the entry moved into the index keeps its id.
    std::string id = entry.id;
    index.insert_or_assign(std::move(id), std::move(entry));
  }
  std::vector<AiCatalogEntry> out;
  // The result follows the order of the recommendations, not the catalogue's sort by name. A
  // recommended model that the catalogue lacks is dropped without an error.
  for (const RecommendedModel& recommendation : recommendations) {
    if (auto entry = take_recommended_entry(index, recommendation)) out.push_back(std::move(*entry));
  }
  return out;
}

Result<std::vector<AiCatalogEntry>> build_ai_catalog(const std::filesystem::path& data_dir) {
  const std::atomic<bool> never{false};
  VX_ASSIGN_OR_RETURN(const json::Value document, fetch_openrouter_models(never));
  update_model_policy_from_list(data_dir, document);
  return read_model_catalog(document);
}

std::optional<AiCatalogEntry> take_recommended_entry(std::unordered_map<std::string, AiCatalogEntry>& index,
                                                     const RecommendedModel& recommendation) {
  // extract takes the entry out of the index, so it can be moved without a copy, and a second
  // recommendation for the same id finds nothing and adds no duplicate.
  auto node = index.extract(recommendation.id);
  if (node.empty()) return std::nullopt;
  AiCatalogEntry entry = std::move(node.mapped());
  entry.description = recommendation.description;
  entry.reasoningEffort = recommendation.effort;
  return entry;
}

}  // namespace vx::ai
