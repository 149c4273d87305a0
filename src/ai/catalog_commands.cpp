/*
 * Finds out over the network which routes serve a model and whether the active ones are all on the
 * zero-data-retention list. The model's own endpoint list is read first; the second list is
 * fetched only if some route is active, and the two are matched by tag. Trouble with the second
 * list does not fail a check, which then returns with what it has learnt so far. The command
 * bodies at the end wrap this check and the two catalog readers, so that an exception comes back
 * as a failed result.
 */
#include "ai/catalog_commands.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>

#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/cancellation.hpp"
#include "ai/model_policy.hpp"
#include "ai/openrouter_http.hpp"
#include "common/http.hpp"
#include "store/settings.hpp"

namespace vx::ai {
namespace {

// An answer's `status` counts as 0 only when it is the integer 0.
bool status_is_zero(const json::Value& entry) {
  const auto it = entry.find("status");
  return it != entry.end() && it->is_number_integer() && it->get<std::int64_t>() == 0;
}

// A route list read without a key, at the 100 ms period; nothing ever raises its flag.
Result<json::Value> fetch_route_list(const std::string& url, std::chrono::seconds timeout, std::size_t limit,
                                     std::optional<int>& failed_status) {
  // The request code wants a flag to watch, so it gets this local one, which has to live until the
  // send returns.
  const std::atomic<bool> never{false};
  VX_RETURN_IF_ERROR(check_ai_cancelled(never));
  OpenRouterRequest request = openrouter_http_client(timeout).request("GET", url);
  add_openrouter_headers(request);
  return send_openrouter_request(request, limit, RequestWatch{&never, kAiPollPeriod}, failed_status);
}

Result<json::Value> fetch_model_endpoints(const std::string& url, std::optional<int>& failed_status) {
  return fetch_route_list(url, kModelEndpointsTimeout, kModelEndpointsLimit, failed_status);
}

// The status of a failed request is dropped here, because the check treats each failure of this
// list alike.
Result<json::Value> fetch_zdr_endpoints() {
  std::optional<int> failed_status;
  return fetch_route_list(std::string(kZdrEndpointsUrl), kZdrEndpointsTimeout, kZdrEndpointsLimit, failed_status);
}

// The body run so that an escaping failure becomes the command's own sentence.
template <typename T, typename Work>
Result<T> guarded(std::string_view interrupted, Work work) {
  // Only exceptions are replaced by the sentence; a failed result that the work returns passes
  // through with its own text.
  try {
    return work();
  } catch (const std::exception&) {
    return fail(std::string(interrupted));
  }
}

}  // namespace

std::optional<std::string> model_endpoints_url(std::string_view model) {
  // Splits at the first slash only, so a later slash stays inside the second segment. "a/b:free"
  // gives the segments "a", "b:free" and "endpoints". An identifier without a slash, or a segment
  // that cannot be escaped, yields no address.
  const std::size_t slash = model.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string url(kModelsUrl);
  for (std::string_view segment : {model.substr(0, slash), model.substr(slash + 1), std::string_view("endpoints")}) {
    const std::optional<std::string> escaped = escape_url_segment(segment);
    if (!escaped) return std::nullopt;
    url += '/';
    url += *escaped;
  }
  return url;
}

std::vector<ModelRoute> read_model_routes(const json::Value& endpoints) {
  std::vector<ModelRoute> routes;
  if (!endpoints.is_array()) return routes;
  for (const json::Value& entry : endpoints) {
    ModelRoute route;
    if (entry.is_object()) {
      const auto tag = entry.find("tag");
      if (tag != entry.end() && tag->is_string()) route.tag = tag->get<std::string>();
      route.active = status_is_zero(entry);
    }
    // An entry that is not an object is still added, as an inactive route with an empty tag, so
    // the number of routes equals the number of entries.
    routes.push_back(std::move(route));
  }
  return routes;
}

// Takes either an object with a `data` array or a bare array. An empty set means that the list was
// readable but named no usable route for this model, which differs from no value at all.
std::optional<std::set<std::string>> zdr_tags_for_model(const json::Value& answer, std::string_view model) {
  const json::Value* entries = nullptr;
  if (answer.is_object() && answer.contains("data") && answer["data"].is_array()) {
    entries = &answer["data"];
  } else if (answer.is_array()) {
    entries = &answer;
  } else {
    return std::nullopt;
  }
  std::set<std::string> tags;
  for (const json::Value& entry : *entries) {
    if (!entry.is_object()) continue;
    // `model` is looked at only when `model_id` is absent; a `model_id` that is not a string drops
    // the entry. `tag` and `provider_tag` below follow the same rule.
    const auto id = entry.contains("model_id") ? entry.find("model_id") : entry.find("model");
    if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>() != model) continue;
    // Only a route that says it is down is left out; a status that is not an integer does not.
    if (const auto status = entry.find("status");
        status != entry.end() && status->is_number_integer() && status->get<std::int64_t>() != 0) {
      // A missing status counts as up here, while read_model_routes counts it as inactive.
      continue;
    }
    const auto tag = entry.contains("tag") ? entry.find("tag") : entry.find("provider_tag");
    if (tag != entry.end() && tag->is_string()) tags.insert(tag->get<std::string>());
  }
  return tags;
}

std::optional<std::string> model_variant(std::string_view model) {
  // "a/b:free" gives "free", and a trailing colon gives an empty string rather than none.
  const std::size_t colon = model.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(model.substr(colon + 1));
}

Result<AiModelCheck> check_model_routes(std::string_view model) {
  if (!store::is_valid_model_id(model)) return fail(std::string(kChooseCatalogModel));
  const std::optional<std::string> url = model_endpoints_url(model);
  if (!url) return fail(std::string(kCannotPrepareModelCheck));

  AiModelCheck check;
  check.variant = model_variant(model);
  std::optional<int> failed_status;
  const Result<json::Value> answer = fetch_model_endpoints(*url, failed_status);
  if (!answer) {
    // Only a connection that could not be prepared fails the command. A 404 means that the model
    // is not listed, and other failures leave its availability unknown.
    if (answer.error() == kCannotPrepareConnection) return fail(answer.error());
    check.availability = failed_status == 404 ? ModelAvailability::unlisted : ModelAvailability::unknown;
    return check;
  }
  const json::Value& document = *answer;
  const json::Value::json_pointer pointer("/data/endpoints");
  if (!document.is_object() || !document.contains("data") || !document["data"].is_object() ||
      !document.contains(pointer) || !document.at(pointer).is_array()) {
    return check;
  }
  const std::vector<ModelRoute> routes = read_model_routes(document.at(pointer));
  // Clamped before the narrowing cast, so a huge list cannot wrap to a small count.
  check.routes = static_cast<std::uint32_t>(std::min<std::size_t>(routes.size(), UINT32_MAX));
  for (const ModelRoute& route : routes) check.activeRoutes += route.active ? 1 : 0;
  check.availability = routes.empty() ? ModelAvailability::unlisted : ModelAvailability::listed;
  // Without an active route there is nothing to match, and the all_of below would hold for no good
  // reason.
  if (check.activeRoutes == 0) return check;

  const Result<json::Value> zdr = fetch_zdr_endpoints();
  if (!zdr) return check;
  const std::optional<std::set<std::string>> tags = zdr_tags_for_model(*zdr, model);
  if (!tags || tags->empty()) return check;
  // Inactive routes need no listing. With "x" active and "y" inactive, a list that holds only "x"
  // is enough; with both active it is not.
  const bool all_listed = std::all_of(routes.begin(), routes.end(),
                                      [&](const ModelRoute& r) { return !r.active || tags->contains(r.tag); });
  if (all_listed) check.privacy = ModelPrivacy::zdr_listed;
  return check;
}

Result<std::vector<AiCatalogEntry>> list_ai_models_body(const std::filesystem::path& data_dir) {
  return guarded<std::vector<AiCatalogEntry>>(kModelListInterrupted, [&] { return refresh_model_policy(data_dir); });
}

Result<std::vector<AiCatalogEntry>> list_ai_catalog_body(const std::filesystem::path& data_dir) {
  return guarded<std::vector<AiCatalogEntry>>(kModelCatalogInterrupted, [&] { return build_ai_catalog(data_dir); });
}

Result<AiModelCheck> check_ai_model_body(std::string_view model) {
  return guarded<AiModelCheck>(kModelCheckInterrupted, [&] { return check_model_routes(model); });
}

}  // namespace vx::ai
