#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cleanup/generation_control.hpp"
#include "cleanup/local_exchange.hpp"
#include "cleanup/text_engine.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// Text requests to the running local text server, and the slot erase that follows every
// generation so that no dictated or meeting text stays cached in the server. Every operation
// blocks: call it from a blocking worker or a thread of its own.
namespace vx::cleanup {

inline constexpr std::size_t kSlotAnswerLimit = 65'536;
inline constexpr std::size_t kGenerationTextLimit = 200'000;
inline constexpr std::size_t kSystemPromptLimit = 8'000;
inline constexpr std::size_t kUserTextLimit = 24'000;
inline constexpr std::size_t kPromptAndTextLimit = 28'000;
inline constexpr std::chrono::seconds kGenerationDeadline{60};
inline constexpr std::chrono::milliseconds kServerLockRetry{10};
inline constexpr std::chrono::seconds kSlotRequestTimeout{5};
// One chat completion of a clean-up pass may take this long plus this much per token of its
// budget: a server that lets it run longer is taken for a failed one.
inline constexpr std::chrono::seconds kGenerationTimeFloor{15};
inline constexpr std::chrono::milliseconds kGenerationTimePerToken{25};

inline constexpr std::string_view kTextOrOutputLimit = "The requested AI operation exceeds its text or output limit.";
inline constexpr std::string_view kNotesModelNotInstalled =
    "The selected notes model is not installed. Choose an installed model in Setup before generating notes.";
inline constexpr std::string_view kSmartCleanupOnlyThroughClean =
    "Smart cleanup is available only through Clean dictation.";
inline constexpr std::string_view kGenerationInputTooLarge = "Local generation input exceeds its size limit.";
inline constexpr std::string_view kGenerationModelUnavailable = "Local generation model is unavailable.";
inline constexpr std::string_view kRequestUnprepared = "Cannot prepare the local generation request.";
inline constexpr std::string_view kRequestFailed = "Local generation request failed.";
inline constexpr std::string_view kAnswerTooLarge = "Local model response exceeded its size limit.";
inline constexpr std::string_view kAnswerInterrupted = "Local generation response was interrupted.";
inline constexpr std::string_view kAnswerInvalidJson = "Local model returned invalid JSON.";
inline constexpr std::string_view kOutputIncomplete = "Local model output was not complete.";
inline constexpr std::string_view kOutputWithoutText = "Local model response did not contain text.";

// What a server answered to a chat completion, for callers that keep traces.
struct LocalGenerationTrace {
  // "choices"[0]."message"."content" as sent, before any check; none when it is not a text.
  std::optional<std::string> response_text;
  // "choices"[0]."finish_reason" when it is a text.
  std::optional<std::string> finish_reason;
  // Compact JSON object of the answer's "model", "usage", "timings" and "system_fingerprint"
  // (null when absent); empty until an answer was read.
  std::string response_metadata;
  // Set as soon as the status line arrives, 2xx or not.
  std::optional<std::uint16_t> http_status;
};

// The outcome of one slot erase; at most one of the four flags is true.
struct SlotEraseReceipt {
  std::optional<std::string> failure;
  std::uint64_t n_erased = 0;
  double elapsed_ms = 0.0;
  bool erased = false;
  bool no_server = false;
  bool server_stopped = false;
  bool lock_busy = false;
  bool operator==(const SlotEraseReceipt&) const = default;
};

// The time one chat completion with a budget of `max_tokens` may take: 15 s, plus 25 ms a token.
std::chrono::milliseconds local_generation_time_limit(std::uint32_t max_tokens);
// `control` with the deadline of one generation of `max_tokens` from now on `clock`; an earlier
// deadline of the control, or one on another clock, stays.
GenerationControl generation_control_for(const GenerationControl& control, const GenerationClock& clock,
                                         std::uint32_t max_tokens);

// One request to `base_url` + `path` on a fresh connection: a POST of `body` as JSON, or a GET
// without one. The control is checked before, at least every 25 ms during and after the exchange;
// answers are capped at 131,072 bytes. The parsed answer, or the sentence of the first failure.
[[nodiscard]] Result<json::Value> send_local_server_request(std::string_view base_url, std::string_view api_key,
                                                            const json::Value* body, std::string_view path,
                                                            const GenerationControl& control,
                                                            LocalGenerationTrace* trace = nullptr);

// One chat completion on "/v1/chat/completions"; the trimmed answer after the last "</think>",
// refused unless it finished with "stop". The caller holds the server lock.
[[nodiscard]] Result<std::string> request_local_chat_completion(std::string_view base_url, std::string_view api_key,
                                                                const json::Value& body,
                                                                const GenerationControl& control,
                                                                LocalGenerationTrace* trace = nullptr);

// Meeting notes, titles, the vocabulary review and the AI commands: the size checks, a server for
// the model under the server lock (waited for every 10 ms for at most 60 seconds), one chat
// completion, and the slot erase whatever it gave. `cancel` is the caller's AI-operation flag; the
// 60 seconds are measured on `clock`.
[[nodiscard]] Result<std::string> generate_local_text(LocalTextEngine& engine, const GenerationClock& clock,
                                                      const std::filesystem::path& models_root,
                                                      std::string_view model_id, std::string_view system_prompt,
                                                      std::string_view user_text, std::uint32_t max_tokens,
                                                      const std::atomic<bool>& cancel);
// The same on the process-wide engine and the monotonic clock.
[[nodiscard]] Result<std::string> generate_local_text(const std::filesystem::path& models_root,
                                                      std::string_view model_id, std::string_view system_prompt,
                                                      std::string_view user_text, std::uint32_t max_tokens,
                                                      const std::atomic<bool>& cancel);

// For holders of the server lock: erases every slot of the server in `slot`, in the order the
// server lists them; any failure stops the server and empties the slot. Records its receipt.
SlotEraseReceipt erase_local_server_slots(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot);

// For callers without the server lock: one try of it, and the erase when it was free, else a
// `lock_busy` receipt (also when the calling thread holds it itself). Never waits.
SlotEraseReceipt erase_local_generation_state(LocalTextEngine& engine);
// The same on the process-wide engine.
SlotEraseReceipt erase_local_generation_state();

// Keeps a copy as the last receipt (nothing when its lock is poisoned).
void record_slot_erase_receipt(const SlotEraseReceipt& receipt);
// The last receipt recorded, initially `no_server`; none when its lock is poisoned.
std::optional<SlotEraseReceipt> last_slot_erase_receipt();

}  // namespace vx::cleanup
