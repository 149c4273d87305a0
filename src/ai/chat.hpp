#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ai/openrouter_http.hpp"
#include "ai/policy_cache.hpp"
#include "ai/recommendations.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/secret.hpp"
#include "store/store.hpp"

// One request for text as one OpenRouter chat completion: the model policy kept fresh, the
// reasoning effort and output budget chosen from it, and the answer checked so strictly that a
// truncated, filtered or empty completion is a failure, never text.
namespace vx::ai {

inline constexpr std::string_view kAiRequestTooLarge = "The requested AI operation exceeds its text or output limit.";
inline constexpr std::string_view kChooseOpenRouterModel = "Choose an OpenRouter model before using it.";
inline constexpr std::string_view kChooseListedTextModel = "Choose a text model from the OpenRouter model list.";
inline constexpr std::string_view kInvalidCompletion = "OpenRouter returned an invalid completion.";
inline constexpr std::string_view kIncompleteTextResponse =
    "The model did not return a complete text response. Try again or choose another model.";
inline constexpr std::string_view kModelDeclinedText =
    "The model declined to produce text for this request. Try different text or another model.";
inline constexpr std::string_view kOutputBudgetUsed =
    "The model used its output budget before finishing, possibly on reasoning. Try again or choose another model.";
inline constexpr std::string_view kEmptyOrOversizedText = "The model returned an empty or oversized text response.";

// The system and user texts together, in bytes.
inline constexpr std::size_t kMaxAiInputBytes = 200'000;
// The longest text a completion may return, in bytes.
inline constexpr std::size_t kMaxCompletionTextBytes = 65'536;
// The least budget of a request that reasons, and the budget of the fallback effort.
inline constexpr std::uint32_t kReasoningBudgetFloor = 8'192;
// The budget cap when the model states no completion limit, and the most a stated limit counts for.
inline constexpr std::uint32_t kDefaultBudgetCap = 32'768;
inline constexpr std::uint32_t kStatedLimitCap = 128'000;

inline constexpr std::chrono::seconds kChatTimeout{120};
inline constexpr std::chrono::seconds kPolicyRefreshTimeout{15};

// The efforts tried first when the model's own choice must decide.
inline constexpr std::string_view kFallbackEfforts[] = {"low", "minimal", "medium", "high"};

// Whole seconds since 1970: the clock the policy's freshness is judged on.
using PolicyClock = std::function<std::uint64_t()>;

// The ladder index of an effort word (its place in kEffortNames, most reasoning first); none for
// any other word.
std::optional<std::size_t> effort_ladder_index(std::string_view effort);
// False only for "none" on a model whose reasoning is mandatory.
bool effort_permitted(const ModelReasoning& reasoning, std::size_t ladder_index);

// What a request asks for beyond its texts.
struct ChatBudget {
  std::uint32_t max_tokens = 0;
  std::optional<std::string> effort;
  bool operator==(const ChatBudget&) const = default;
};

// The effort and output budget for `requested` tokens from the policy cache (none: the built-in
// recommendations decide the effort, and the model has no reasoning facts).
ChatBudget choose_chat_budget(const PolicyCache* cache, std::string_view model_id, std::uint32_t requested);

// The request body, every object's members in alphabetical order, `stream` false and providers
// that collect data refused.
json::Value build_chat_request_body(std::string_view model_id, std::string_view system_text,
                                    std::string_view user_text, std::uint32_t max_tokens,
                                    const std::optional<std::string>& effort);

// Refreshes "model-policy.json" when it is missing or stale (a cancelled fetch writes nothing,
// anything else writes with `fetchedAt` now), then builds the body with the effort and budget
// the policy gives. Never fails: a refresh that goes wrong leaves the policy it had.
json::Value openrouter_chat_request(const std::filesystem::path& data_dir, std::string_view model_id,
                                    std::string_view system_text, std::string_view user_text,
                                    std::uint32_t requested_tokens, const std::atomic<bool>& cancelled,
                                    const PolicyClock& now = unix_now_seconds);

// GET of the model list through `client`, with OpenRouter's headers, without the key, 8 MiB.
[[nodiscard]] Result<json::Value> send_model_list_request(const OpenRouterClient& client, const RequestWatch& watch);
// POST of a chat body through `client` with the key taken over (wiped once its header exists), 512 KiB.
[[nodiscard]] Result<json::Value> send_chat_completion(const OpenRouterClient& client, platform::SecretBytes key,
                                                       const json::Value& body, const RequestWatch& watch);

// Sends the body at the 100 ms period: 120 s, 512 KiB. The response document or its sentence.
[[nodiscard]] Result<json::Value> run_openrouter_chat(const std::atomic<bool>& cancelled, platform::SecretBytes key,
                                                      const json::Value& body);

// The model's text, trimmed, or the sentence for what makes the completion unusable.
[[nodiscard]] Result<std::string> parse_openrouter_completion(const json::Value& document);

// The whole request: the checks of the texts and the model id, the key loaded under the
// data-store lock, the body, the send, a cancel that drops an arrived answer, the strict reading.
[[nodiscard]] Result<std::string> generate_openrouter_text(const store::StoreContext& store, std::string_view model_id,
                                                           std::string_view system_text, std::string_view user_text,
                                                           std::uint32_t requested_tokens,
                                                           const std::atomic<bool>& cancelled,
                                                           const PolicyClock& now = unix_now_seconds);

}  // namespace vx::ai
