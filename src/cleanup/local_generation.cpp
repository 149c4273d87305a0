/*
 * Sends chat completions to a local text server over HTTP and erases the server's slots
 * afterwards. generate_local_text is the full path: size and model checks, the server lock polled
 * under one 60-second deadline, a server for the model, one completion, then the slot erase before
 * the answer is handed back. The lower request functions take no lock themselves; that is the
 * caller's part. When an erase fails, the server is shut down and its slot emptied. Erase outcomes
 * go to one process-wide guarded receipt, where a later one replaces the earlier.
 */
#include "cleanup/local_generation.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/ai_cancelled.hpp"
#include "common/guarded.hpp"
#include "common/json_members.hpp"
#include "common/saturating.hpp"
#include "common/unicode.hpp"
#include "store/settings.hpp"

namespace vx::cleanup {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kThinkOpen = "<think>";
constexpr std::string_view kThinkClose = "</think>";

// "404 Not Found", or the number and "<unknown status code>".
std::string status_words(int status) {
  const std::string_view reason = http_reason_phrase(status);
  return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

bool success_status(int status) { return status >= 200 && status <= 299; }

std::string generation_http_error(int status) {
  return fmt::format("Local generation returned HTTP {}.", status_words(status));
}

// Failing to set up the client and failing to build the request share one sentence, so a caller
// cannot tell the two apart by the text.
constexpr LocalExchangeWording kGenerationWording{
    .client_failed = kRequestUnprepared,
    .request_failed = kRequestUnprepared,
    .send_failed = kRequestFailed,
    .http_error = &generation_http_error,
    .too_large = kAnswerTooLarge,
    .read_failed = kAnswerInterrupted,
    .json_error = kAnswerInvalidJson,
};

// The pointer leads into `answer` and is good only while that value lives. Null covers a
// non-object answer, a missing or non-array "choices" and an empty list; callers pass that null
// straight on to the json member helpers.
const json::Value* first_choice(const json::Value& answer) {
  if (!answer.is_object()) return nullptr;
  const auto choices = answer.find(std::string("choices"));
  if (choices == answer.end() || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

// Reads the answer without judging it, so a completion that is refused afterwards still leaves its
// text and finish reason in the trace.
void fill_trace(LocalGenerationTrace& trace, const json::Value& answer) {
  const json::Value* choice = first_choice(answer);
  trace.response_text = json::text_member(json::find_member(choice, "message"), "content");
  trace.finish_reason = json::text_member(choice, "finish_reason");
  json::Value metadata = json::Value::object();
  for (const char* key : {"model", "usage", "timings", "system_fingerprint"}) {
    const json::Value* value = json::find_member(&answer, key);
    // A key the server left out is written as null, so the metadata object has the same four keys
    // for every answer.
    metadata[key] = value != nullptr ? *value : json::Value();
  }
  trace.response_metadata = json::write_compact(metadata);
}

// Temperature 0 asks for the most likely token at each step, and "stream" false for one JSON
// answer instead of a series of events. "cache_prompt" lets the server keep the prompt in its
// slot, which is why generate_local_text follows the completion with an erase.
json::Value chat_request_body(std::string_view system_prompt, std::string_view user_text, std::uint32_t max_tokens) {
  json::Value body = json::Value::object();
  body["messages"] = json::Value::array({json::Value{{"role", "system"}, {"content", std::string(system_prompt)}},
                                         json::Value{{"role", "user"}, {"content", std::string(user_text)}}});
  body["temperature"] = 0;
  body["max_tokens"] = max_tokens;
  body["stream"] = false;
  body["cache_prompt"] = true;
  return body;
}

// The texts one slot exchange fails with.
struct SlotTexts {
  std::string_view send_failed;  // followed by the client's text
  std::string_view bad_status;   // followed by the status and "."
  std::string_view too_large;
};

// One request of the slot erase on the server's blocking client, with its own 5-second bound.
Result<json::Value> slot_exchange(const TextServerProcess& server, std::string_view method, std::string_view path,
                                  const SlotTexts& texts) {
  // A local copy, so the time limits set below stay out of the server's own client settings.
  HttpSettings settings = server.fields().client;
  settings.response_timeout = kSlotRequestTimeout;
  // The deadline is an instant, worked out anew for each exchange. Erasing 4 slots is therefore 5
  // exchanges with up to 5 seconds each, 25 seconds in all. No GenerationControl reaches this
  // function, so a cancel does not cut an erase short.
  settings.deadline = HttpClock::now() + kSlotRequestTimeout;
  HttpRequest request;
  request.method = std::string(method);
  request.url = server.fields().base_url + std::string(path);
  // An empty body keeps the method a POST.
  if (method == "POST") request.body = std::string();
  set_local_bearer_auth(request, server.fields().api_key);
  auto response = http_send(settings, request);
  if (!response) return fail(std::string(texts.send_failed) + response.error().text);
  if (!success_status(response->status())) {
    return fail(fmt::format("{}{}.", texts.bad_status, status_words(response->status())));
  }
  auto body = read_capped_body(*response, kSlotAnswerLimit);
  if (!body) {
    // Only the size overrun has a sentence of its own; a transport error passes on the client's
    // text.
    if (std::holds_alternative<BodyTooLarge>(body.error())) return fail(std::string(texts.too_large));
    return fail(std::get<HttpError>(body.error()).text);
  }
  auto parsed = json::parse_strict(*body);
  if (!parsed) return fail(parsed.error().describe());
  return std::move(*parsed);
}

// Discovery, then the erase of every slot in the order listed; the sum of "n_erased".
Result<std::uint64_t> erase_every_slot(const TextServerProcess& server) {
  VX_ASSIGN_OR_RETURN(const json::Value slots,
                      slot_exchange(server, "GET", "/slots",
                                    {"Slot erase discovery failed: ", "Slot erase discovery returned HTTP ",
                                     "Slot state exceeded its size limit."}));
  if (!slots.is_array()) return fail("Slot discovery returned an unexpected layout.");
  // An empty list counts as a failure: with no slot to erase, nothing confirms that the cache is
  // empty.
  if (slots.empty()) return fail("Slot discovery returned no slots.");
  // All ids are gathered before the first erase, so a malformed entry ends the work before any
  // POST is sent.
  std::vector<std::uint64_t> ids;
  for (const json::Value& slot : slots) {
    const std::optional<std::uint64_t> id = json::non_negative_integer(json::find_member(&slot, "id"));
    if (!id) return fail("Slot discovery returned a slot without a numeric id.");
    ids.push_back(*id);
  }
  std::uint64_t total = 0;
  // The first failure returns at once and leaves the later slots as they are;
  // erase_local_server_slots answers that by stopping the server.
  for (const std::uint64_t id : ids) {
    VX_ASSIGN_OR_RETURN(const json::Value answer,
                        slot_exchange(server, "POST", fmt::format("/slots/{}?action=erase", id),
                                      {"Slot erase failed: ", "Slot erase returned HTTP ",
                                       "Slot erase response exceeded its size limit."}));
    const std::optional<std::uint64_t> erased = json::non_negative_integer(json::find_member(&answer, "n_erased"));
    if (!erased) return fail("Slot erase response did not contain n_erased.");
    // The server must name the slot it erased. A reply for slot 1 to a request for slot 0 is a
    // failure even when it carries a count.
    const std::optional<std::uint64_t> confirmed = json::non_negative_integer(json::find_member(&answer, "id_slot"));
    if (!confirmed) return fail("Slot erase response did not confirm the slot id.");
    if (*confirmed != id) return fail("Slot erase response confirmed the wrong slot.");
    // The counts come from the server, so the sum stops at the largest value instead of wrapping
    // round to a small one.
    total = saturating_add(total, *erased);
  }
  return total;
}

double milliseconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Built on the first call, which C++ makes thread-safe for a function's static. The starting
// receipt says `no_server`, so a reader that comes before any erase finds a defined state.
Guarded<SlotEraseReceipt>& last_receipt_slot() {
  static Guarded<SlotEraseReceipt> slot("The last slot erase receipt is unavailable.", [] {
    SlotEraseReceipt initial;
    initial.no_server = true;
    return initial;
  }());
  return slot;
}

}  // namespace

// A budget of 400 tokens gives 15,000 + 400 * 25 = 25,000 ms. The token count is widened to 64
// bits first, so even the largest 32-bit budget multiplies without overflow.
std::chrono::milliseconds local_generation_time_limit(std::uint32_t max_tokens) {
  return kGenerationTimeFloor + kGenerationTimePerToken * static_cast<std::int64_t>(max_tokens);
}

// Takes the nearer of two deadlines. With 60 seconds left on the control and a budget of 400
// tokens, the new deadline is 25 seconds away; with 1.5 seconds left, the control's own stays. The
// other members are copied unchanged.
GenerationControl generation_control_for(const GenerationControl& control, const GenerationClock& clock,
                                         std::uint32_t max_tokens) {
  GenerationControl bounded = control;
  const GenerationDeadline own = deadline_after(clock, local_generation_time_limit(max_tokens));
  // Instants of two clocks do not compare: a deadline on another clock stays as it is.
  if (!control.deadline || (control.deadline->clock == own.clock && own.at < control.deadline->at)) {
    bounded.deadline = own;
  }
  return bounded;
}

Result<json::Value> send_local_server_request(std::string_view base_url, std::string_view api_key,
                                              const json::Value* body, std::string_view path,
                                              const GenerationControl& control, LocalGenerationTrace* trace) {
  LocalExchangeTrace seen;
  auto answer = exchange_local_json(base_url, api_key, path, body, control, kGenerationWording, &seen);
  // Copied before the result is looked at, so a failed exchange still reports its status once one
  // was received.
  if (trace != nullptr && seen.http_status) trace->http_status = static_cast<std::uint16_t>(*seen.http_status);
  return answer;
}

Result<std::string> request_local_chat_completion(std::string_view base_url, std::string_view api_key,
                                                  const json::Value& body, const GenerationControl& control,
                                                  LocalGenerationTrace* trace) {
  VX_ASSIGN_OR_RETURN(const json::Value answer,
                      send_local_server_request(base_url, api_key, &body, "/v1/chat/completions", control, trace));
  // The trace is filled before the checks below, any of which may refuse the answer.
  if (trace != nullptr) fill_trace(*trace, answer);
  const json::Value* choice = first_choice(answer);
  // A missing finish reason compares unequal to "stop" as well, so it is refused just like
  // "length", where the text was cut at the token budget.
  if (json::text_member(choice, "finish_reason") != "stop") return fail(std::string(kOutputIncomplete));
  const std::optional<std::string> content = json::text_member(json::find_member(choice, "message"), "content");
  if (!content) return fail(std::string(kOutputWithoutText));
  // A view into `content`; the returns below copy out of it into a string of their own.
  const std::string_view trimmed = text::trim(*content);
  // A reasoning model's plan ends at its last closing tag; an unclosed plan is no answer.
  if (const std::size_t close = trimmed.rfind(kThinkClose); close != std::string_view::npos) {
    // For "<think>plan</think> Done" this returns "Done". When nothing follows the closing tag the
    // result is an empty string, not a failure.
    return std::string(text::trim(trimmed.substr(close + kThinkClose.size())));
  }
  // Reached only when there is no closing tag, so an opening tag here means the plan never ended.
  if (trimmed.find(kThinkOpen) != std::string_view::npos) return fail(std::string(kOutputIncomplete));
  return std::string(trimmed);
}

Result<std::string> generate_local_text(LocalTextEngine& engine, const GenerationClock& clock,
                                        const std::filesystem::path& models_root,
                                        std::string_view model_id, std::string_view system_prompt,
                                        std::string_view user_text, std::uint32_t max_tokens,
                                        const std::atomic<bool>& cancel) {
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel));
  // The sum saturates because neither length has been bounded yet; a wrapped sum could slip under
  // the limit.
  if (saturating_add(system_prompt.size(), user_text.size()) > kGenerationTextLimit) {
    return fail(std::string(kTextOrOutputLimit));
  }
  if (local_text_engine_files(models_root, model_id, true, engine.pins()) != models::VerifyOutcome::Ready) {
    return fail(std::string(kNotesModelNotInstalled));
  }
  // Tested after the installation check, so a missing model is reported as missing whichever one
  // it is.
  if (model_id == store::kSmartCleanupModel) return fail(std::string(kSmartCleanupOnlyThroughClean));
  // The 60 seconds start here, after the model files were checked, and cover the wait for the
  // lock, the start of a server, the generation and the erase.
  const GenerationDeadline deadline = deadline_after(clock, kGenerationDeadline);
  const GenerationControl control{&cancel, deadline, nullptr};
  if (cancel.load()) return fail(std::string(kGenerationCancelled));
  // All three limits apply: a full prompt of 8,000 bytes leaves 20,000 for the text, and a full
  // text of 24,000 leaves 4,000 for the prompt. The plain sum cannot wrap, since both lengths
  // passed their own limits before it is formed.
  if (system_prompt.size() > kSystemPromptLimit || user_text.size() > kUserTextLimit ||
      system_prompt.size() + user_text.size() > kPromptAndTextLimit) {
    return fail(std::string(kGenerationInputTooLarge));
  }

  // Polled rather than waited for, so that the deadline and a cancel end the wait.
  std::optional<LocalTextEngine::SlotGuard> slot;
  for (;;) {
    VX_RETURN_IF_ERROR(deadline_remaining(deadline));
    if (cancel.load()) return fail(std::string(kGenerationCancelled));
    // Three outcomes: nothing means the lock is busy and the loop tries again, an error ends the
    // call, and a guard is moved into `slot` and holds the lock until this function returns.
    if (auto attempt = engine.try_lock_cleanup_server()) {
      if (!*attempt) return fail(attempt->error());
      slot.emplace(std::move(**attempt));
      break;
    }
    std::this_thread::sleep_for(kServerLockRetry);
  }

  VX_ASSIGN_OR_RETURN(TextServerProcess * server,
                      engine.ensure_server(*slot, models_root, model_id, [&] {
                        return engine.start_local_text_server(models_root, model_id, control);
                      }));
  // Getting a server may have used up the time, so both stops are asked again before any text is
  // sent.
  VX_RETURN_IF_ERROR(deadline_remaining(deadline));
  if (cancel.load()) return fail(std::string(kGenerationCancelled));
  if (server == nullptr || !**slot) return fail(std::string(kGenerationModelUnavailable));

  const json::Value body = chat_request_body(system_prompt, user_text, max_tokens);
  // Kept as a result instead of returned on failure, because the erase below has to run either
  // way. That erase may shut the server down, so `server` must not be used after it.
  Result<std::string> answer =
      request_local_chat_completion(server->fields().base_url, server->fields().api_key, body, control);
  // Whatever the request gave, nothing of this text may stay cached in the server.
  (void)erase_local_server_slots(engine, *slot);
  if (!answer) return answer;
  // An answer that is good but late, or cancelled during the erase, is dropped here.
  VX_RETURN_IF_ERROR(deadline_remaining(deadline));
  if (cancel.load()) return fail(std::string(kGenerationCancelled));
  return answer;
}

Result<std::string> generate_local_text(const std::filesystem::path& models_root, std::string_view model_id,
                                        std::string_view system_prompt, std::string_view user_text,
                                        std::uint32_t max_tokens, const std::atomic<bool>& cancel) {
  return generate_local_text(local_text_engine(), system_generation_clock(), models_root, model_id, system_prompt,
                             user_text, max_tokens, cancel);
}

SlotEraseReceipt erase_local_server_slots(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot) {
  const SteadyClock::time_point start = SteadyClock::now();
  SlotEraseReceipt receipt;
  // A reference to the owner inside the guard, so resetting it below empties the slot that the
  // next holder of the lock will find.
  std::unique_ptr<models::LocalTextServer>& held = *slot;
  if (!held) {
    receipt.no_server = true;
  } else {
    // The erase needs an address and key, which only TextServerProcess offers here. Another kind
    // of server counts as a failed erase and is shut down too.
    const auto* server = dynamic_cast<const TextServerProcess*>(held.get());
    Result<std::uint64_t> erased =
        server != nullptr ? erase_every_slot(*server)
                          : Result<std::uint64_t>(fail("Slot erase discovery failed: the server has no address."));
    if (erased) {
      receipt.n_erased = *erased;
      receipt.erased = true;
    } else {
      // A server whose cache could not be confirmed empty must not serve anyone again.
      (void)shutdown_text_server(engine.resources(), std::move(held));
      // Leaves the slot plainly empty whatever the shutdown did with the pointer, so the next user
      // does not meet a stopped server.
      held.reset();
      receipt.failure = erased.error();
      receipt.server_stopped = true;
    }
  }
  // Taken after a possible shutdown, so the time of that is included.
  receipt.elapsed_ms = milliseconds_since(start);
  record_slot_erase_receipt(receipt);
  return receipt;
}

SlotEraseReceipt erase_local_generation_state(LocalTextEngine& engine) {
  const SteadyClock::time_point start = SteadyClock::now();
  SlotEraseReceipt receipt;
  {
    // The inner block ends the life of this guard, so the lock is already free when the thread
    // yields below.
    auto attempt = engine.try_lock_cleanup_server();
    if (attempt && *attempt) {
      receipt = erase_local_server_slots(engine, **attempt);
    } else {
      // A lock that failed with an error is reported as busy as well. Only this branch records a
      // receipt, since erase_local_server_slots records its own.
      receipt.lock_busy = true;
      receipt.elapsed_ms = milliseconds_since(start);
      record_slot_erase_receipt(receipt);
    }
  }
  // Lets the holder of the lock, or a waiter for it, run before this caller goes on.
  std::this_thread::yield();
  return receipt;
}

SlotEraseReceipt erase_local_generation_state() { return erase_local_generation_state(local_text_engine()); }

void record_slot_erase_receipt(const SlotEraseReceipt& receipt) {
  if (auto guard = last_receipt_slot().lock()) **guard = receipt;
}

std::optional<SlotEraseReceipt> last_slot_erase_receipt() {
  // The receipt is copied while the guard is held, so a concurrent record cannot tear it.
  auto guard = last_receipt_slot().lock();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace vx::cleanup
