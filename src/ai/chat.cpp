/*
 * Turns a system text and a user text into one OpenRouter chat request and its answer into trimmed
 * text. Before the request is built, the cached model policy is refreshed if missing or stale; the
 * policy then decides the reasoning effort and how many tokens to ask for. The key is read from
 * the store under its lock, and the lock is released before any network traffic. One cancel flag
 * is handed to both the refresh and the chat, and is checked again before the answer is parsed.
 */
#include "ai/chat.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/connection_key.hpp"
#include "ai/model_policy.hpp"
#include "common/ai_cancelled.hpp"
#include "common/json_members.hpp"
#include "common/saturating.hpp"
#include "common/unicode.hpp"
#include "store/settings.hpp"

namespace vx::ai {
namespace {

// The part of the budget an effort is taken to spend on reasoning, in hundredths.
std::uint64_t reasoning_share_percent(std::string_view effort) {
  // These shares are estimates used to size the budget; they are not sent. A name that matches
  // none of the lines, even an unknown one, gets the largest share, 95.
  if (effort == "none") return 0;
  if (effort == "minimal") return 10;
  if (effort == "low") return 20;
  if (effort == "medium") return 50;
  if (effort == "high") return 80;
  return 95;
}

// Room for the answer after the reasoning the effort is expected to spend, capped by what the model
// may return. Whole-number arithmetic keeps the ceiling exact.
std::uint32_t reasoning_budget(std::string_view effort, const ModelReasoning& reasoning, std::uint32_t requested) {
  if (effort == "none") return requested;
  // The share left for the answer is at least 5, which also keeps the divisor below above zero.
  const std::uint64_t kept_percent = std::max<std::uint64_t>(100 - reasoning_share_percent(effort), 5);
  // Divides rounding up, in 64 bits so that the product cannot overflow. A request for 1000 at
  // "medium" keeps 50 percent and needs 2000; 1001 at "low" keeps 80 percent and needs 1252, not
  // 1251.
  std::uint64_t need = (std::uint64_t{requested} * 100 + kept_percent - 1) / kept_percent;
  need = std::min<std::uint64_t>(need, std::numeric_limits<std::uint32_t>::max());
  need = std::max<std::uint64_t>(need, kReasoningBudgetFloor);
  // A stated limit below the request is lifted to it, so 500 stated and 1000 requested give a cap
  // of 1000. The cap is applied last and therefore wins over the floor above.
  const std::uint64_t cap =
      reasoning.maxCompletionTokens
          ? std::max<std::uint64_t>(std::min<std::uint64_t>(*reasoning.maxCompletionTokens, kStatedLimitCap), requested)
          : kDefaultBudgetCap;
  return static_cast<std::uint32_t>(std::min(need, cap));
}

bool lists(const std::vector<std::string>& efforts, std::string_view effort) {
  return std::find(efforts.begin(), efforts.end(), effort) != efforts.end();
}

// The model's own choice when the recommendation cannot be used.
std::optional<std::string> fallback_effort(const ModelReasoning& reasoning) {
  // Tries the fixed fallback list in its own order, then the model's default if the model supports
  // it or lists no efforts, then the last supported effort. With neither a list nor a default
  // there is no effort to name.
  const std::vector<std::string>& supported = reasoning.supportedEfforts;
  for (std::string_view effort : kFallbackEfforts) {
    if (lists(supported, effort)) return std::string(effort);
  }
  if (reasoning.defaultEffort && (supported.empty() || lists(supported, *reasoning.defaultEffort))) {
    return reasoning.defaultEffort;
  }
  if (!supported.empty()) return supported.back();
  return std::nullopt;
}

// The supported effort nearest the recommended one; on a tie the one with less reasoning.
std::optional<std::size_t> nearest_supported_effort(const ModelReasoning& reasoning, std::size_t recommended) {
  std::optional<std::size_t> best;
  // Subtracts the smaller from the larger, since the indexes are unsigned and would wrap below
  // zero.
  const auto distance = [recommended](std::size_t index) {
    return index > recommended ? index - recommended : recommended - index;
  };
  for (const std::string& effort : reasoning.supportedEfforts) {
    const std::optional<std::size_t> index = effort_ladder_index(effort);
    // Efforts that are not on the ladder cannot be compared, and "none" is no choice for a model
    // that must reason. If this skips them all, the result is empty.
    if (!index || !effort_permitted(reasoning, *index)) continue;
    // A higher index means less reasoning. With index 2 recommended and 1 and 3 supported, both
    // are one step away and 3 wins, whichever is listed first.
    if (!best || distance(*index) < distance(*best) || (distance(*index) == distance(*best) && *index > *best)) {
      best = index;
    }
  }
  return best;
}

// The refresh of a missing or stale cache. A failed fetch still stamps the cache, so the next
// six hours do not try again.
void refresh_policy_cache(const std::filesystem::path& data_dir, const std::atomic<bool>& cancelled,
                          const PolicyClock& now) {
  if (const auto cache = load_model_policy_cache(data_dir); cache && model_policy_is_fresh(*cache, now())) return;
  const Result<json::Value> list = await_cancellable_request(cancelled, kAiPollPeriod, [](const RequestWatch& watch) {
    return send_model_list_request(openrouter_http_client(kPolicyRefreshTimeout), watch);
  });
  // A cancelled refresh must not stamp the cache, or the next request would take the old policy
  // for fresh.
  if (!list && list.error() == kAiCancelled) return;
  // Starts from what is stored now, so after a failed fetch the known models are written back with
  // only a new time. If nothing can be loaded, an empty cache is stamped.
  PolicyCache updated = load_model_policy_cache(data_dir).value_or(PolicyCache{});
  if (list) {
    updated.models = read_model_reasoning(*list);
    updated.proofreaderModels = read_proofreader_models(*list);
  }
  // A failed write is ignored: the chat goes on with whatever the cache then yields.
  updated.fetchedAt = now();
  (void)write_model_policy_cache(data_dir, updated);
}

}  // namespace

std::optional<std::size_t> effort_ladder_index(std::string_view effort) {
  const auto it = std::find(std::begin(kEffortNames), std::end(kEffortNames), effort);
  if (it == std::end(kEffortNames)) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kEffortNames));
}

bool effort_permitted(const ModelReasoning& reasoning, std::size_t ladder_index) {
  // The index must come from effort_ladder_index, as it is not checked against the size of the
  // table.
  return !(reasoning.mandatory && kEffortNames[ladder_index] == "none");
}

// Settles the token budget and the effort together, because reasoning is paid from the same budget
// as the answer. An empty effort means that the request does not mention reasoning at all.
ChatBudget choose_chat_budget(const PolicyCache* cache, std::string_view model_id, std::uint32_t requested) {
  const ModelReasoning* reasoning = cache == nullptr ? nullptr : model_reasoning(*cache, model_id);
  // A model that says nothing about reasoning is asked for nothing of it.
  if (reasoning == nullptr) return ChatBudget{requested, std::nullopt};
  const std::optional<std::string> recommended = recommended_effort(cache, model_id);
  // A recommendation that is not on the ladder is treated like none at all.
  const std::optional<std::size_t> recommended_index = recommended ? effort_ladder_index(*recommended) : std::nullopt;
  if (recommended_index) {
    // With no list to match against, the recommendation is taken as it is, except "none" for a
    // model that must reason; that case drops to the fallback at the end.
    if (reasoning->supportedEfforts.empty()) {
      if (!(*recommended == "none" && reasoning->mandatory)) {
        return ChatBudget{reasoning_budget(*recommended, *reasoning, requested), recommended};
      }
    } else if (const auto nearest = nearest_supported_effort(*reasoning, *recommended_index)) {
      const std::string effort(kEffortNames[*nearest]);
      return ChatBudget{reasoning_budget(effort, *reasoning, requested), effort};
    }
  } else if (!reasoning->mandatory && !reasoning->defaultEnabled) {
    // Nothing usable is recommended and the model does not reason unless asked, so the whole
    // budget is left to the answer.
    return ChatBudget{requested, std::nullopt};
  }
  // Reached when the recommendation cannot be met, or when there is none and the model reasons by
  // default or by force. The effort may still be empty here.
  return ChatBudget{kReasoningBudgetFloor, fallback_effort(*reasoning)};
}

json::Value build_chat_request_body(std::string_view model_id, std::string_view system_text,
                                    std::string_view user_text, std::uint32_t max_tokens,
                                    const std::optional<std::string>& effort) {
  // Members are added in alphabetical order: the writer keeps insertion order.
  json::Value body = json::Value::object();
  body["max_tokens"] = max_tokens;
  json::Value messages = json::Value::array();
  messages.push_back({{"content", system_text}, {"role", "system"}});
  messages.push_back({{"content", user_text}, {"role", "user"}});
  body["messages"] = std::move(messages);
  body["model"] = model_id;
  body["provider"] = {{"data_collection", "deny"}};
  // Left out altogether without an effort, rather than sent as null.
  if (effort) body["reasoning"] = {{"effort", *effort}};
  body["stream"] = false;
  return body;
}

json::Value openrouter_chat_request(const std::filesystem::path& data_dir, std::string_view model_id,
                                    std::string_view system_text, std::string_view user_text,
                                    std::uint32_t requested_tokens, const std::atomic<bool>& cancelled,
                                    const PolicyClock& now) {
  refresh_policy_cache(data_dir, cancelled, now);
  // The refresh returns nothing, so its result is read back from the store. If that gives no
  // cache, the requested tokens go out unchanged and without an effort.
  const std::optional<PolicyCache> cache = load_model_policy_cache(data_dir);
  const ChatBudget budget = choose_chat_budget(cache ? &*cache : nullptr, model_id, requested_tokens);
  return build_chat_request_body(model_id, system_text, user_text, budget.max_tokens, budget.effort);
}

Result<json::Value> send_model_list_request(const OpenRouterClient& client, const RequestWatch& watch) {
  // The list is public: it goes without the user's key.
  OpenRouterRequest request = client.request("GET", std::string(kModelsUrl));
  add_openrouter_headers(request);
  return send_openrouter_request(request, kModelListResponseLimit, watch);
}

Result<json::Value> send_chat_completion(const OpenRouterClient& client, platform::SecretBytes key,
                                         const json::Value& body, const RequestWatch& watch) {
  OpenRouterRequest request = client.request("POST", std::string(kChatCompletionsUrl));
  add_openrouter_headers(request);
  set_bearer_auth(request, std::move(key));
  request.set_json_body(body);
  return send_openrouter_request(request, kChatResponseLimit, watch);
}

Result<json::Value> run_openrouter_chat(const std::atomic<bool>& cancelled, platform::SecretBytes key,
                                        const json::Value& body) {
  return await_cancellable_request(cancelled, kAiPollPeriod, [&](const RequestWatch& watch) {
    // The key is moved out of the captured parameter, so this function may run only once; a second
    // run would no longer have the key.
    return send_chat_completion(openrouter_http_client(kChatTimeout), std::move(key), body, watch);
  });
}

// Accepts only one finished plain-text answer. The checks run from the outside in, so the error
// reports the outermost problem: the list of choices, then errors, then the finish reason, and the
// text itself last.
Result<std::string> parse_openrouter_completion(const json::Value& document) {
  const json::Value* choices = json::find_member(&document, "choices");
  if (choices == nullptr || !choices->is_array() || choices->size() != 1) return fail(std::string(kInvalidCompletion));
  const json::Value& choice = choices->front();
  if (json::find_member(&document, "error") != nullptr || !choice.is_object() || json::find_member(&choice, "error") != nullptr) {
    return fail(std::string(kIncompleteTextResponse));
  }
  const json::Value* finish = json::find_member(&choice, "finish_reason");
  if (finish == nullptr || !finish->is_string()) return fail(std::string(kIncompleteTextResponse));
  const std::string& reason = finish->get_ref<const std::string&>();
  if (reason == "content_filter") return fail(std::string(kModelDeclinedText));
  // The budget ran out before the model ended its answer; the partial text is refused rather than
  // returned cut off.
  if (reason == "length") return fail(std::string(kOutputBudgetUsed));
  if (reason != "stop") return fail(std::string(kIncompleteTextResponse));

  const json::Value* message = json::find_member(&choice, "message");
  const json::Value* tool_calls = message == nullptr ? nullptr : json::find_member(message, "tool_calls");
  // Absent, null and an empty array all mean that no tool was called; anything else is refused,
  // even beside usable text.
  if (tool_calls != nullptr && !tool_calls->is_null() && !(tool_calls->is_array() && tool_calls->empty())) {
    return fail(std::string(kIncompleteTextResponse));
  }
  const json::Value* content = message == nullptr ? nullptr : json::find_member(message, "content");
  // The size is measured before trimming, so surrounding white space counts towards the limit.
  if (content == nullptr || !content->is_string() ||
      content->get_ref<const std::string&>().size() > kMaxCompletionTextBytes) {
    return fail(std::string(kEmptyOrOversizedText));
  }
  const std::string_view text = text::trim(content->get_ref<const std::string&>());
  // Tested after trimming, so an answer of white space alone counts as empty.
  if (text.empty()) return fail(std::string(kEmptyOrOversizedText));
  return std::string(text);
}

// The order matters: the checks that need neither disk nor network come first, so a request that
// is cancelled, too large or without a valid model never touches the key.
Result<std::string> generate_openrouter_text(const store::StoreContext& store, std::string_view model_id,
                                             std::string_view system_text, std::string_view user_text,
                                             std::uint32_t requested_tokens, const std::atomic<bool>& cancelled,
                                             const PolicyClock& now) {
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  // The limit applies to both texts together, and the saturating sum cannot wrap round to a small
  // number that would pass.
  if (saturating_add(system_text.size(), user_text.size()) > kMaxAiInputBytes) {
    return fail(std::string(kAiRequestTooLarge));
  }
  if (model_id.empty()) return fail(std::string(kChooseOpenRouterModel));
  if (!store::is_valid_model_id(model_id)) return fail(std::string(kChooseListedTextModel));

  // Declared outside the block so that it outlives the lock. The requests that follow can take
  // long and must not keep others from the store.
  platform::SecretBytes key;
  {
    // The lock is held only while the key file is read.
    VX_ASSIGN_OR_RETURN(auto guard, store::lock_data_store(store.data_store_lock()));
    VX_ASSIGN_OR_RETURN(key, load_openrouter_key(store.data_dir()));
  }
  // This step may itself go to the network for the model list. A cancel during that refresh is not
  // reported here; the chat call below is given the same flag.
  const json::Value body =
      openrouter_chat_request(store.data_dir(), model_id, system_text, user_text, requested_tokens, cancelled, now);
  VX_ASSIGN_OR_RETURN(const json::Value document, run_openrouter_chat(cancelled, std::move(key), body));
  // A cancel raised while the answer arrived drops the answer.
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  return parse_openrouter_completion(document);
}

}  // namespace vx::ai
