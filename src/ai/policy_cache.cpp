/*
 * Keeps facts about models between runs in one JSON file and answers lookups on them. Loading
 * splits the text into raw members, hands each raw value to a small reader for its kind and builds
 * a PolicyCache. A none from a reader travels up through its callers until the load itself gives
 * none, so a half-read cache never comes out. Writing goes the other way through cache_value and
 * reports its errors. The lookups work on a cache the caller holds, and recommended_effort can
 * also answer without one.
 */
#include "ai/policy_cache.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "ai/recommendations.hpp"
#include "common/json.hpp"
#include "common/json_nested.hpp"
#include "common/time.hpp"
#include "store/store.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using json::RawMember;

// One step of reading; none makes the whole file unusable.
template <typename T>
using Read = std::optional<T>;

// The typed readers below parse through this and then test the kind, so that a wrong kind gives
// none instead of the exception nlohmann's get would throw.
Read<json::Value> scalar(std::string_view raw) {
  auto value = json::parse_strict(raw);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The members of a record: the known keys once each (a second one spoils the file), others skipped.
Read<std::vector<RawMember>> record_members(std::string_view raw, std::span<const std::string_view> known,
                                             bool nested_duplicates) {
  auto members = nested_duplicates ? json::parse_object_members_allowing_nested_duplicates(raw)
                                   : json::parse_object_members(raw);
  if (!members) return std::nullopt;
  std::vector<RawMember> kept;
  for (RawMember& member : *members) {
    // Unknown keys leave before the duplicate test, so that test never counts them. The scan over
    // the kept members stays short, as there are never more of them than known keys.
    if (std::find(known.begin(), known.end(), member.key) == known.end()) continue;
    const bool twice = std::any_of(kept.begin(), kept.end(), [&](const RawMember& k) { return k.key == member.key; });
    if (twice) return std::nullopt;
    kept.push_back(std::move(member));
  }
  return kept;
}

// A map keyed by model id: an id given twice keeps its later value.
template <typename T, typename ReadValue>
Read<std::unordered_map<std::string, T>> id_map(std::string_view raw, ReadValue read_value) {
  auto members = json::parse_object_members_allowing_nested_duplicates(raw);
  if (!members) return std::nullopt;
  std::unordered_map<std::string, T> out;
  for (const RawMember& member : *members) {
    // Each value is read before its id is stored, so an unreadable value spoils the map even where
    // a later entry with the same id would have replaced it. With {"a":"low","a":"high"} both are
    // read and "a" ends as "high".
    Read<T> value = read_value(member.raw_value);
    if (!value) return std::nullopt;
    out.insert_or_assign(member.key, std::move(*value));
  }
  return out;
}

Read<bool> boolean(std::string_view raw) {
  auto v = scalar(raw);
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

Read<std::string> text(std::string_view raw) {
  auto v = scalar(raw);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Read<std::vector<std::string>> texts(std::string_view raw) {
  auto v = scalar(raw);
  if (!v) return std::nullopt;
  auto list = json::to_string_list(*v, "");
  if (!list) return std::nullopt;
  return std::move(*list);
}

Read<std::uint64_t> u64(std::string_view raw) {
  auto v = scalar(raw);
  // nlohmann stores a non-negative integer literal as unsigned, so 21600 passes while -1 and
  // 21600.0 give none.
  if (!v || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

Read<std::uint32_t> u32(std::string_view raw) {
  auto n = u64(raw);
  // The range is checked before the cast, which would wrap: 4294967297 would become 1 and, as a
  // version, pass for the current one.
  if (!n || *n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(*n);
}

// Malformed text counts as not null; the reader called next parses it again and gives the none
// that ends the load.
bool is_null(std::string_view raw) {
  auto v = scalar(raw);
  return v && v->is_null();
}

// The last key has no comparison of its own in reasoning() and falls to the closing else. A key
// added here without a branch there would be read as maxCompletionTokens; the two key lists
// further down work the same way.
constexpr std::array<std::string_view, 5> kReasoningKeys = {"mandatory", "defaultEnabled", "defaultEffort",
                                                            "supportedEfforts", "maxCompletionTokens"};

Read<ModelReasoning> reasoning(std::string_view raw) {
  auto members = record_members(raw, kReasoningKeys, /*nested_duplicates=*/false);
  if (!members) return std::nullopt;
  // Members the record leaves out keep these defaults, so {} reads as a record with both flags
  // false, no efforts and no token limit.
  ModelReasoning out;
  for (const RawMember& m : *members) {
    if (m.key == "mandatory") {
      auto v = boolean(m.raw_value);
      if (!v) return std::nullopt;
      out.mandatory = *v;
    } else if (m.key == "defaultEnabled") {
      auto v = boolean(m.raw_value);
      if (!v) return std::nullopt;
      out.defaultEnabled = *v;
    } else if (m.key == "defaultEffort") {
      // cache_value writes an absent effort as null, so null must read back as absent; text()
      // would refuse it and the whole file would be lost.
      if (is_null(m.raw_value)) continue;
      auto v = text(m.raw_value);
      if (!v) return std::nullopt;
      out.defaultEffort = std::move(*v);
    } else if (m.key == "supportedEfforts") {
      auto v = texts(m.raw_value);
      if (!v) return std::nullopt;
      out.supportedEfforts = std::move(*v);
    } else {
      if (is_null(m.raw_value)) continue;
      auto v = u32(m.raw_value);
      if (!v) return std::nullopt;
      out.maxCompletionTokens = *v;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 2> kProofreaderKeys = {"supportedParameters", "trainingRequired"};

Read<ProofreaderModelPolicy> proofreader(std::string_view raw) {
  auto members = record_members(raw, kProofreaderKeys, /*nested_duplicates=*/false);
  if (!members) return std::nullopt;
  ProofreaderModelPolicy out;
  for (const RawMember& m : *members) {
    if (m.key == "supportedParameters") {
      auto v = texts(m.raw_value);
      if (!v) return std::nullopt;
      out.supportedParameters = std::move(*v);
    } else {
      // Only true or false will do: a null gives none for the whole file rather than passing for
      // the default, false.
      auto v = boolean(m.raw_value);
      if (!v) return std::nullopt;
      out.trainingRequired = *v;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 5> kCacheKeys = {"version", "fetchedAt", "models", "proofreaderModels",
                                                        "recommendedEfforts"};

Read<PolicyCache> read_cache(std::string_view file_text) {
  auto members = record_members(file_text, kCacheKeys, /*nested_duplicates=*/true);
  if (!members) return std::nullopt;
  PolicyCache cache;
  bool has_version = false;
  for (const RawMember& m : *members) {
    if (m.key == "version") {
      auto v = u32(m.raw_value);
      if (!v) return std::nullopt;
      cache.version = *v;
      // A new PolicyCache already carries the current version, so without this flag a file that
      // names no version would pass the loader's version test.
      has_version = true;
    } else if (m.key == "fetchedAt") {
      auto v = u64(m.raw_value);
      if (!v) return std::nullopt;
      cache.fetchedAt = *v;
    } else if (m.key == "models") {
      auto v = id_map<ModelReasoning>(m.raw_value, reasoning);
      if (!v) return std::nullopt;
      cache.models = std::move(*v);
    } else if (m.key == "proofreaderModels") {
      auto v = id_map<ProofreaderModelPolicy>(m.raw_value, proofreader);
      if (!v) return std::nullopt;
      cache.proofreaderModels = std::move(*v);
    } else {
      // Null leaves the map absent, and recommended_effort then uses the built-in list. An empty
      // object sets a present, empty map, which gives no effort for any id.
      if (is_null(m.raw_value)) continue;
      auto v = id_map<std::string>(m.raw_value, text);
      if (!v) return std::nullopt;
      cache.recommendedEfforts = std::move(*v);
    }
  }
  if (!has_version) return std::nullopt;
  return cache;
}

json::Value text_or_null(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// The members of a map in id order, so that the same cache always gives the same file.
template <typename T>
std::vector<const typename std::unordered_map<std::string, T>::value_type*> sorted(
    const std::unordered_map<std::string, T>& map) {
  std::vector<const typename std::unordered_map<std::string, T>::value_type*> out;
  out.reserve(map.size());
  // The pointers lead into the caller's map, so the result may be used only while that map lives
  // and keeps its entries.
  for (const auto& entry : map) out.push_back(&entry);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

json::Value cache_value(const PolicyCache& cache) {
  json::Value out = json::Value::object();
  // The number comes from the cache, not from the constant: a cache holding another version would
  // be written and then refused by the loader.
  out["version"] = cache.version;
  out["fetchedAt"] = cache.fetchedAt;
  json::Value models = json::Value::object();
  for (const auto* entry : sorted(cache.models)) {
    const ModelReasoning& r = entry->second;
    json::Value item = json::Value::object();
    item["mandatory"] = r.mandatory;
    item["defaultEnabled"] = r.defaultEnabled;
    item["defaultEffort"] = text_or_null(r.defaultEffort);
    item["supportedEfforts"] = json::string_list_value(r.supportedEfforts);
    item["maxCompletionTokens"] = r.maxCompletionTokens ? json::Value(*r.maxCompletionTokens) : json::Value();
    models[entry->first] = std::move(item);
  }
  out["models"] = std::move(models);
  json::Value proofreaders = json::Value::object();
  for (const auto* entry : sorted(cache.proofreaderModels)) {
    json::Value item = json::Value::object();
    item["supportedParameters"] = json::string_list_value(entry->second.supportedParameters);
    item["trainingRequired"] = entry->second.trainingRequired;
    proofreaders[entry->first] = std::move(item);
  }
  out["proofreaderModels"] = std::move(proofreaders);
  // An absent map is left out rather than written as {}, since an empty one read back would turn
  // off the built-in recommendations.
  if (cache.recommendedEfforts) {
    json::Value efforts = json::Value::object();
    for (const auto* entry : sorted(*cache.recommendedEfforts)) efforts[entry->first] = entry->second;
    out["recommendedEfforts"] = std::move(efforts);
  }
  return out;
}

}  // namespace

std::optional<PolicyCache> load_model_policy_cache(const fs::path& data_dir) {
  const fs::path path = data_dir / kModelPolicyFileName;
  std::error_code error;
  (void)fs::symlink_status(path, error);
  if (error) return std::nullopt;
  // Comes before the read, so that a path the store refuses is not opened.
  if (!store::resolve_data_path(data_dir, path)) return std::nullopt;
  // The size is checked before and while reading; the byte-order mark is dropped.
  const auto bytes = store::read_file_capped(path);
  if (!bytes) return std::nullopt;
  auto cache = read_cache(*bytes);
  // A file of another version counts as no cache at all; nothing is converted from it.
  if (!cache || cache->version != kModelPolicyVersion) return std::nullopt;
  return cache;
}

Result<> write_model_policy_cache(const fs::path& data_dir, const PolicyCache& cache) {
  const fs::path path = data_dir / kModelPolicyFileName;
  VX_RETURN_IF_ERROR(store::resolve_data_path(data_dir, path));
  VX_ASSIGN_OR_RETURN(const std::string text, store::serialize_data_file(cache_value(cache)));
  return store::write_file_atomic(path, text);
}

std::uint64_t unix_now_seconds() {
  const UtcTime now = now_utc();
  // A negative count must not reach the cast: -1 would become 18446744073709551615 and make stored
  // caches look very old.
  return now.seconds < 0 ? 0 : static_cast<std::uint64_t>(now.seconds);
}

bool model_policy_is_fresh(const PolicyCache& cache, std::uint64_t now) {
  // Both stamps as signed 64-bit seconds, saturated, so that the difference cannot wrap; a stamp
  // ahead of the clock gives a negative age.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const auto as_signed = [](std::uint64_t v) {
    return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
  };
  // The limit itself is still fresh: with a fetch at 28400 and now at 50000 the age is 21600 and
  // passes, while a fetch at 28399 gives 21601 and fails.
  return as_signed(now) - as_signed(cache.fetchedAt) <= kModelPolicyFreshSeconds;
}

// The pointer leads into the cache and is null for an unknown id; it holds only while the cache
// lives and its entry stays. The same goes for proofreader_policy.
const ModelReasoning* model_reasoning(const PolicyCache& cache, std::string_view id) {
  const auto it = cache.models.find(std::string(id));
  return it == cache.models.end() ? nullptr : &it->second;
}

const ProofreaderModelPolicy* proofreader_policy(const PolicyCache& cache, std::string_view id) {
  const auto it = cache.proofreaderModels.find(std::string(id));
  return it == cache.proofreaderModels.end() ? nullptr : &it->second;
}

std::optional<std::string> recommended_effort(const PolicyCache* cache, std::string_view id) {
  if (cache != nullptr && cache->recommendedEfforts) {
    const auto it = cache->recommendedEfforts->find(std::string(id));
    if (it == cache->recommendedEfforts->end()) return std::nullopt;
    return it->second;
  }
  // Reached with no cache or with a cache without a map. The effort is returned as a copy because
  // this map ends with the call.
  const auto built_in = recommended_effort_map(default_model_recommendations());
  const auto it = built_in.find(std::string(id));
  if (it == built_in.end()) return std::nullopt;
  return it->second;
}

}  // namespace vx::ai
