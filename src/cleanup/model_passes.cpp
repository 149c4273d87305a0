/*
 * Runs clean-up passes that ask a local model to revise a text and let through only what
 * validation accepts. The copy-edit and punctuation passes lock a server, cut the text into
 * chunks, send them one at a time and gather the accepted edits in a tally, which
 * finish_chunk_pass applies in one go. settle_pass_server then erases or stops the server while
 * the lock is still held. The smart pass sends the whole text in one request under a short
 * deadline and takes the reply whole or not at all. Stops travel as sentences or statuses and end
 * up as codes in the outcome.
 */
#include "cleanup/model_passes.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/local_generation.hpp"
#include "cleanup/policies.hpp"
#include "cleanup/proposals.hpp"
#include "cleanup/smart.hpp"
#include "cleanup/smart_client.hpp"
#include "cleanup/targeted_pass.hpp"
#include "cleanup/words.hpp"
#include "common/json.hpp"
#include "common/json_members.hpp"
#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kValidated = "local_model_validated";
constexpr std::string_view kPartial = "local_model_partial";
constexpr std::string_view kChunkLimit = "safe_formatting_chunk_limit";
constexpr std::string_view kValidationFailed = "safe_formatting_validation_failed";
constexpr std::string_view kNoop = "local_model_noop";
constexpr std::string_view kDeadlineCode = "safe_formatting_deadline";
constexpr std::string_view kRulesStage = "rules";
constexpr std::string_view kSmartStage = "smart_cleanup";
// Room in tokens beyond one per byte of the chunk, so that a very short chunk still gets a
// workable reply budget.
constexpr std::size_t kReplyAllowance = 256;

constexpr auto kSmartDeadline = 3000ms;
constexpr auto kSmartCudaDeadline = 1500ms;
// The smart pass counts prompt, text, overhead and reply against this one window; smart_reply does
// the sum.
constexpr std::uint64_t kSmartContextTokens = 4'096;
constexpr std::uint64_t kSmartOverheadTokens = 512;

// Allows one token per byte plus the allowance: 1,200 bytes give 1,456 tokens. The test subtracts
// from the maximum instead of adding to the length, so it cannot wrap; longer input gets the
// largest 32-bit value.
std::uint32_t reply_tokens(std::size_t owned_bytes) {
  const std::size_t wanted = owned_bytes > std::numeric_limits<std::uint32_t>::max() - kReplyAllowance
                                 ? std::numeric_limits<std::uint32_t>::max()
                                 : owned_bytes + kReplyAllowance;
  return static_cast<std::uint32_t>(wanted);
}

// Spans are byte offsets into the same text they were cut from; a start beyond its end makes
// substr throw.
std::string_view text_of(std::string_view text, ChunkSpan span) { return text.substr(span.start, span.size()); }

// True for exactly one mark. An empty part, a comma or "..." is not a sentence mark here.
bool ends_sentence_mark(std::string_view text) { return text == "." || text == "?" || text == "!"; }

std::string_view mode_name(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Clean: return "clean";
    case CleanupMode::Original: return "original";
    case CleanupMode::Format: return "format";
  }
  return "clean";
}

// Clean leaves the switch and shares the last return with any value outside the enum, so an
// unknown mode is treated as Clean, as in mode_name.
std::string_view mode_instruction(CleanupMode mode) {
  switch (mode) {
    case CleanupMode::Original: return "Return the owned span unchanged.";
    case CleanupMode::Format:
      return "Use left/right context only to choose punctuation grouping. Keep every word. Return only the owned span.";
    case CleanupMode::Clean: break;
  }
  return "Use left/right context only to choose punctuation grouping. Return only the owned span.";
}

// Where a chunk sits in the text decides which of its edits are kept: the first word of a chunk
// inside the text keeps its casing, the last word of a chunk before the end gets no new mark,
// and the text's final mark may change but not go.
struct ChunkPlace {
  bool starts_text = false;
  bool ends_text = false;
  // Set from the chunk's index, while the two flags above come from byte offsets.
  bool final_chunk = false;
};

// Drops the edits that a chunk cannot judge because it sees only part of the text. For the chunk
// "then we left" in the middle of a text, a proposal starting at byte 0 and one starting at byte
// 12, right after "left", are both dropped, so the chunk is not dressed up as a sentence of its
// own.
Result<std::vector<CleanupProposal>> filter_proposals(std::string_view owned, std::span<const CleanupWord> words,
                                                      std::vector<CleanupProposal> proposals, ChunkPlace place,
                                                      bool preserve_terminal, const StopCheck& stop) {
  std::vector<CleanupProposal> kept;
  for (CleanupProposal& p : proposals) {
    // A stop fails the whole call, so a half-filtered list does not reach the tally.
    if (auto e = check_stop(stop)) return fail(*e);
    if (!place.starts_text && !words.empty() && p.startByte == words.front().core_start) continue;
    // A chunk of one word is exempt from this rule and from the next one.
    if (!place.ends_text && words.size() >= 2 && p.startByte == words.back().core_end) continue;
    if (place.final_chunk && preserve_terminal && words.size() >= 2 && !words.back().literal) {
      const CleanupWord& last = words.back();
      // Only an edit covering exactly the mark after the last word is looked at. Changing "." to
      // "?" passes; changing it to "," or removing it is dropped.
      if (p.startByte == last.core_end && p.endByte == last.end && ends_sentence_mark(trailing_part(owned, last)) &&
          !ends_sentence_mark(p.replacement)) {
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  return kept;
}

// One pass's walk over its chunks: what is sent for each, and how its reply is validated.
struct ChunkWalk {
  // The walk borrows its text, revision, chunks and prompt as views, so the pass must keep them
  // alive and unchanged until walk_chunks returns.
  std::string_view text;
  std::string_view revision;  // of the whole text
  std::span<const CleanupChunk> chunks;
  // The most bytes an owned span may have and still be sent; a longer one is recorded as over the
  // limit.
  std::size_t limit = 0;
  std::string_view system_prompt;
  ModelPassFlags flags;
  // Skips the model altogether: the validator is handed an empty reply instead.
  bool force_rejection = false;
  // The instants each generation's own deadline is measured on.
  const GenerationClock* clock = &system_generation_clock();
  // Builds the user message for a chunk. An error from it ends the walk, unlike one from
  // `validate`, which costs only that chunk.
  std::function<Result<std::string>(const CleanupChunk&)> model_input;
  // Returns proposals whose offsets count from the start of the owned span; edit_chunk moves them
  // to the whole text.
  std::function<Result<std::vector<CleanupProposal>>(std::string_view owned, std::string_view owned_revision,
                                                     std::string_view reply)>
      validate;
};

// The chat request of one chunk on the engine in the held slot, within the deadline its budget gives.
Result<std::string> request_reply(LocalTextEngine::SlotGuard& slot, TextServerProcess* server,
                                  std::string_view system_prompt, std::string_view user_text, std::size_t owned_bytes,
                                  const GenerationControl& control, const GenerationClock& clock) {
  // The raw pointer is trusted only while the slot still owns that same server. Otherwise the walk
  // ends with a sentence and no request is made.
  if (server == nullptr || !*slot || slot->get() != server) return fail(std::string(kCleanupModelUnavailable));
  // One number serves as the reply budget in the body and as the measure of the deadline. For
  // 1,456 tokens the limit is 15 s + 36.4 s = 51.4 s, unless the control's own deadline is nearer.
  const std::uint32_t tokens = reply_tokens(owned_bytes);
  const json::Value body = copy_edit_request_body(system_prompt, user_text, tokens);
  return request_local_chat_completion(server->fields().base_url, server->fields().api_key, body,
                                       generation_control_for(control, clock, tokens));
}

// Runs one chunk; a sentence ends the walk, anything else is recorded in the tally.
Result<> edit_chunk(const ChunkWalk& walk, const CleanupChunk& chunk, LocalTextEngine::SlotGuard& slot,
                    TextServerProcess* server, const GenerationControl& control, const StopCheck& stop,
                    ChunkTally& tally) {
  if (auto e = check_stop(stop)) return fail(*e);
  const std::string_view owned = text_of(walk.text, chunk.owned);
  if (owned.size() > walk.limit) {
    // Both flags are set so that finish_chunk_pass can tell this from a rejected reply, yet still
    // report a partial result when other chunks succeeded.
    tally.chunk_limit = true;
    tally.failed = true;
    return {};
  }
  if (auto e = check_stop(stop)) return fail(*e);
  std::string reply;
  if (!walk.force_rejection) {
    // A failure to build the input or to get a reply returns from here and ends the walk, since
    // the following chunks would meet the same server.
    VX_ASSIGN_OR_RETURN(const std::string input, walk.model_input(chunk));
    VX_ASSIGN_OR_RETURN(reply,
                        request_reply(slot, server, walk.system_prompt, input, owned.size(), control, *walk.clock));
  }
  // The generation is the long step, so a stop that came during it is noticed before the reply is
  // judged.
  if (auto e = check_stop(stop)) return fail(*e);
  // The validator works on the chunk alone, so it gets the chunk's own revision; the one of the
  // whole text is put in further down.
  VX_ASSIGN_OR_RETURN(const std::string owned_revision, source_revision(owned, stop));
  auto proposals = walk.validate(owned, owned_revision, reply);
  if (!proposals) {
    // The validator takes the stop check too, so its failure may really be a stop. Asking again
    // keeps a cancel from being counted as a rejected reply.
    if (auto e = check_stop(stop)) return fail(*e);
    tally.failed = true;
    return {};
  }
  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(owned, stop));
  // One such edit rejects the chunk's whole reply, not just the edit.
  if (walk.flags.preserve_input_punctuation && words.size() >= 2 && detaches_spoken_no(owned, words, *proposals)) {
    tally.failed = true;
    return {};
  }
  // The offsets are compared with the whole text, the index with the number of chunks.
  const ChunkPlace place{chunk.owned.start == 0, chunk.owned.end == walk.text.size(),
                         chunk.index + 1 == walk.chunks.size()};
  VX_ASSIGN_OR_RETURN(std::vector<CleanupProposal> kept,
                      filter_proposals(owned, words, std::move(*proposals), place,
                                       walk.flags.preserve_terminal_punctuation, stop));
  // Moves each edit from chunk to text offsets: in a chunk starting at byte 1,200, bytes 5 to 9
  // become 1,205 to 1,209. The revision changes with them, because finish_chunk_pass applies all
  // edits to the whole text at once.
  for (CleanupProposal& p : kept) {
    p.startByte += chunk.owned.start;
    p.endByte += chunk.owned.start;
    p.sourceRevision = std::string(walk.revision);
    tally.proposals.push_back(std::move(p));
  }
  // Counts the chunk even if no edit was left; a chunk that needed no change is a success.
  ++tally.validated;
  return {};
}

ChunkTally walk_chunks(const ChunkWalk& walk, LocalTextEngine::SlotGuard& slot, TextServerProcess* server,
                       const GenerationControl& control, const StopCheck& stop) {
  ChunkTally tally;
  for (const CleanupChunk& chunk : walk.chunks) {
    if (auto step = edit_chunk(walk, chunk, slot, server, control, stop, tally); !step) {
      // The edits of earlier chunks stay in the tally beside the error, so an interrupted pass
      // still keeps what it had validated.
      tally.error = std::move(step.error());
      break;
    }
  }
  return tally;
}

// The engine for the model under the held lock: the one in the slot when it can serve, else a
// fresh start under the pass's control.
Result<TextServerProcess*> acquire_server(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot,
                                          const std::filesystem::path& models_dir, std::string_view model,
                                          const GenerationControl& control) {
  // request_reply compares the pointer returned here with the one in the slot, so it is of use
  // only while the slot holds that server.
  return engine.ensure_server(slot, models_dir, model,
                              [&] { return engine.start_local_text_server(models_dir, model, control); });
}

// The copy-edit budget: token counts on the running engine when they can be had, else bytes.
ChunkBudget copy_edit_budget(const TextServerProcess* server, std::string_view prompt, std::string_view text,
                             std::span<const VocabularyTerm> terms, const StopCheck& stop) {
  // Worked out first because every later step may fall back on it: no server, a stop, a failed
  // count or an unusable token budget. A stop is not reported from here; the caller's next step
  // takes the same check and finds it.
  const ChunkBudget by_bytes = byte_chunk_budget(prompt.size(), terms);
  if (server == nullptr || check_stop(stop)) return by_bytes;
  const auto prompt_tokens = count_text_tokens(*server, prompt);
  if (!prompt_tokens || check_stop(stop)) return by_bytes;
  const auto text_tokens = count_text_tokens(*server, text);
  if (!text_tokens) return by_bytes;
  return token_chunk_budget(*prompt_tokens, *text_tokens, text.size()).value_or(by_bytes);
}

// Fixed segments of at most 1,200 bytes without context, for the punctuation model.
Result<std::vector<CleanupChunk>> punctuation_segments(std::string_view text, std::span<const CleanupWord> words,
                                                       const StopCheck& stop) {
  // Cuts fall between these units, and the empty arguments below ask for no surrounding context.
  const std::vector<ChunkSpan> units = chunk_units(text, words);
  VX_ASSIGN_OR_RETURN(const std::vector<ChunkSpan> spans,
                      cut_chunks(text, units, kPunctuationSegmentBytes, {}, 0, stop));
  std::vector<CleanupChunk> segments;
  segments.reserve(spans.size());
  // The size is read before the element is added, so the first segment gets index 0 and the next
  // 1. edit_chunk relies on that index to recognise the last segment.
  for (const ChunkSpan& span : spans) segments.push_back({span, {}, {}, segments.size()});
  return segments;
}

// The segment without the periods a recogniser writes for pauses, so that the model chooses the
// sentence ends itself; abbreviations and protected words keep theirs.
Result<std::string> without_pause_hints(std::string_view segment, const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(const std::vector<CleanupWord> words, split_cleanup_words(segment, stop));
  VX_ASSIGN_OR_RETURN(const std::string revision, source_revision(segment, stop));
  std::vector<CleanupProposal> hints;
  for (const CleanupWord& w : words) {
    // Only a lone "." is a pause hint. A question mark, a comma or "..." stays for the model to
    // see.
    if (w.casing_protected || is_abbreviation_word(word_core(segment, w)) || trailing_part(segment, w) != ".") {
      continue;
    }
    // An edit with an empty replacement over just the bytes after the word's core, so the word and
    // the space behind it are kept.
    hints.push_back(make_rule_proposal(segment, w.core_end, w.end, "", kPauseHintOrigin, revision));
  }
  return apply_rule_edits(segment, hints, stop);
}

// Ends the smart pass with the text as it stands in `base`. The status name goes to `model_status`
// and a coarser code to `outcome_code`.
CleanupOutcome smart_ended(CleanupOutcome base, SmartStatus status) {
  base.model_status = std::string(smart_status_name(status));
  switch (status) {
    case SmartStatus::Timeout: base.outcome_code = std::string(kDeadlineCode); break;
    case SmartStatus::Cancelled: base.outcome_code = "cancelled"; break;
    case SmartStatus::CleanupStopped: base.outcome_code = "cleanup_stopped"; break;
    // Not being in Clean mode is no failure, so the outcome code from earlier stages is left as it
    // was.
    case SmartStatus::ModeNotClean: break;
    // The remaining statuses, such as a text over the input or context limit, share one code;
    // `model_status` tells them apart.
    default: base.outcome_code = std::string(kValidationFailed); break;
  }
  return base;
}

std::optional<std::uint64_t> non_negative(const nlohmann::ordered_json& object, std::string_view key) {
  return json::non_negative_integer(json::find_member(&object, key));
}

// The smart pass's own erase of its one slot, right after the reply; a server whose cache could
// not be confirmed empty is shut down.
void erase_smart_slot(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot, const TextServerProcess& server,
                      const GenerationControl& control) {
  const SteadyClock::time_point start = SteadyClock::now();
  // These references lead into the server itself, so they must not be used once the shutdown below
  // has run.
  const std::string& base = server.fields().base_url;
  const std::string& key = server.fields().api_key;
  std::optional<std::uint64_t> erased;
  // Exactly one slot is expected. With two or more, one erase would not clear the whole cache, so
  // any other count leads to the shutdown. The requests run under the pass's control, so one that
  // fails because the deadline passed ends the same way.
  if (auto slots = send_smart_request(base, key, "/slots", nullptr, control);
      slots && slots->is_array() && slots->size() == 1) {
    if (const std::optional<std::uint64_t> id = non_negative((*slots)[0], "id")) {
      const nlohmann::ordered_json empty = nlohmann::ordered_json::object();
      auto answer = send_smart_request(base, key, fmt::format("/slots/{}?action=erase", *id), &empty, control);
      // The reply must name the same slot; a missing "id_slot" compares unequal to the id. A
      // missing "n_erased" leaves `erased` empty too.
      if (answer && non_negative(*answer, "id_slot") == id) erased = non_negative(*answer, "n_erased");
    }
  }
  SlotEraseReceipt receipt;
  // Tests for a confirmed count, not for a positive one: 0 erased tokens is a success.
  if (erased) {
    receipt.erased = true;
    receipt.n_erased = *erased;
  } else {
    (void)shutdown_text_server(engine.resources(), std::move(*slot));
    slot->reset();
    receipt.failure = std::string(smart_status_name(SmartStatus::ModelError));
    receipt.server_stopped = true;
  }
  receipt.elapsed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  record_slot_erase_receipt(receipt);
}

// The request, the slot erase and the guards: the accepted reply, or the status that ends the pass.
SmartResult<std::string> smart_reply(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot,
                                     TextServerProcess& server, std::string_view text,
                                     std::span<const VocabularyTerm> terms, const GenerationControl& control,
                                     const StopCheck& stop, CleanupOutcome& out) {
  const std::string_view prompt = cleanup_prompts().smart;
  const auto text_tokens = count_smart_tokens(server, text, control);
  if (!text_tokens) return std::unexpected(text_tokens.error());
  const auto prompt_tokens = count_smart_tokens(server, prompt, control);
  if (!prompt_tokens) return std::unexpected(prompt_tokens.error());
  // With a prompt of 200 tokens and a text of 300, `used` is 1,012 and the budget for the reply
  // 3,084.
  const std::uint64_t used = *text_tokens + *prompt_tokens + kSmartOverheadTokens;
  // The comparison comes first because the numbers are unsigned: subtracting a larger `used` would
  // give a huge budget instead of none.
  const std::uint64_t budget = used >= kSmartContextTokens ? 0 : kSmartContextTokens - used;
  // The reply must have room for at least as many tokens as the text. With a prompt of 200 the
  // longest text is 1,692 tokens, which leaves a budget of exactly 1,692; one token more leaves
  // 1,691 and is refused.
  if (*text_tokens == 0 || *text_tokens > budget) return std::unexpected(SmartStatus::ContextLimit);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["messages"] = nlohmann::ordered_json::array({{{"role", "system"}, {"content", std::string(prompt)}},
                                                    {{"role", "user"}, {"content", std::string(text)}}});
  body["temperature"] = 0;
  // Twice the text plus 64 is ample for a cleaned version and bounds a model that runs on: 300
  // tokens of text allow 664.
  body["max_tokens"] = std::min(budget, 2 * *text_tokens + 64);
  body["stream"] = false;
  // Nothing of a dictation is kept for the next request, and the small model never plans aloud.
  body["cache_prompt"] = false;
  body["chat_template_kwargs"] = {{"enable_thinking", false}};
  const auto answer = send_smart_request(server.fields().base_url, server.fields().api_key,
                                         "/v1/chat/completions", &body, control);
  if (!answer) return std::unexpected(answer.error());
  // Copied now because the erase may shut the server down, after which `server` must not be
  // touched.
  const std::string backend = server.fields().backend;
  // The server answered: whatever it said, its cache is cleared before the reply is judged.
  erase_smart_slot(engine, slot, server, control);

  const nlohmann::ordered_json* choices = json::find_member(&*answer, "choices");
  const nlohmann::ordered_json* choice =
      choices != nullptr && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const std::optional<std::string> content = json::text_member(json::find_member(choice, "message"), "content");
  if (!content) return std::unexpected(SmartStatus::ModelError);
  const std::optional<std::string> finish = json::text_member(choice, "finish_reason");
  if (!finish) return std::unexpected(SmartStatus::IncompleteOutput);
  // Set once the reply has both a text and a finish reason, so a reply rejected below still names
  // the engine that wrote it.
  out.model_backend = backend;

  // Asked before the finish reason is judged, so a pass that ran out of time during the erase is
  // reported as a stop and not as a bad reply.
  if (auto status = check_smart_control(control)) return std::unexpected(*status);
  if (*finish == "length") return std::unexpected(SmartStatus::LengthStop);
  if (*finish != "stop") return std::unexpected(SmartStatus::IncompleteOutput);
  if (auto rejected = check_smart_reply(text, *content, terms, stop)) return std::unexpected(*rejected);
  // Asked once more after the guards, so a reply accepted too late is not used.
  if (auto status = check_smart_control(control)) return std::unexpected(*status);
  return *content;
}

}  // namespace

// Finds edits that turn the comma before a spoken "no" into a sentence end. In "well, no, thanks"
// the comma after "well" is bytes 4 to 5; a proposal replacing just these with "." returns true,
// since it would cut the "no" off from what it answers.
bool detaches_spoken_no(std::string_view text, std::span<const CleanupWord> words,
                        std::span<const CleanupProposal> proposals) {
  // Looks at pairs of neighbours; writing the bound as i + 1 keeps it right for an empty list,
  // where size() - 1 would wrap.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const CleanupWord& before = words[i];
    const CleanupWord& no = words[i + 1];
    if (before.literal || no.literal || !text::equals_ascii_ci(word_core(text, no), "no")) continue;
    // Both commas are needed: "well, no thanks" does not match.
    if (trailing_part(text, before) != "," || trailing_part(text, no) != ",") continue;
    for (const CleanupProposal& p : proposals) {
      if (p.startByte == before.core_end && p.endByte == before.end &&
          p.replacement.find_first_of(".?!") != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Polls so that a deadline or cancel ends the wait. The stop is asked before each try, so a pass
// already stopped does not take the lock even when it is free, and one stopped while waiting
// notices after about 10 ms.
Result<LocalTextEngine::SlotGuard> lock_cleanup_worker(LocalTextEngine& engine, const StopCheck& stop) {
  for (;;) {
    if (auto e = check_stop(stop)) return fail(*e);
    if (auto attempt = engine.try_lock_cleanup_server()) {
      // The engine's own error text is replaced by one fixed sentence; only a busy lock is tried
      // again.
      if (!*attempt) return fail(std::string(kServerLockFailed));
      return std::move(**attempt);
    }
    std::this_thread::sleep_for(kServerLockRetry);
  }
}

Result<HeldPassServer> hold_pass_server(LocalTextEngine& engine, const std::filesystem::path& models_dir,
                                        std::string_view model, const GenerationControl& control,
                                        const StopCheck& stop) {
  VX_ASSIGN_OR_RETURN(LocalTextEngine::SlotGuard slot, lock_cleanup_worker(engine, stop));
  VX_ASSIGN_OR_RETURN(TextServerProcess* server, acquire_server(engine, slot, models_dir, model, control));
  // Starting a server can take long. On a stop the guard is dropped with this return, which frees
  // the lock for the next user.
  if (auto e = check_stop(stop)) return fail(*e);
  return HeldPassServer{std::move(slot), server};
}

// Must run while the pass still holds the lock, and after the last use of the server, which may be
// gone afterwards.
void settle_pass_server(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot,
                        const std::optional<std::string>& error, CleanupOutcome& out) {
  // Only the deadline sentence leads to the shutdown. No error, a cancel or a failed request goes
  // to the slot erase, which stops the server itself when it cannot confirm the erase.
  if (error && *error == kCleanupDeadlineReached) {
    // A server still busy with an abandoned generation would hang the next user too.
    (void)shutdown_text_server(engine.resources(), std::move(*slot));
    slot->reset();
    out.model_status = std::string(kGenerationTimedOutStatus);
    return;
  }
  (void)erase_local_server_slots(engine, slot);
}

// For a pass that ended before it had a server: the text stays as it was and only the code
// changes.
CleanupOutcome end_pass(CleanupOutcome base, std::string_view error) {
  base.outcome_code = std::string(stop_reason_code(error));
  return base;
}

StopCheck stop_check_for(const GenerationControl& control) {
  // The control is captured by value, so the check may outlive the caller's object. The flags it
  // points to are not copied and must live as long as the check.
  return [control]() -> std::optional<std::string> {
    auto checked = check_generation_control(control);
    if (checked) return std::nullopt;
    return std::move(checked.error());
  };
}

std::string copy_edit_user_message(std::string_view text, const CleanupChunk& chunk, CleanupMode mode) {
  const std::string_view owned = text_of(text, chunk.owned);
  // A chunk without context on either side is sent bare, with no mode line or tags. Once there is
  // context, the tags show the model which part it may revise.
  if (chunk.left == ChunkSpan{} && chunk.right == ChunkSpan{}) return std::string(owned);
  return fmt::format(
      "{}\nMode: {}\nOwned span to edit (return only this span revised):\n<owned>\n{}\n</owned>\n"
      "Left context (read-only, do not repeat):\n<left>\n{}\n</left>\n"
      "Right context (read-only, do not repeat):\n<right>\n{}\n</right>",
      mode_instruction(mode), mode_name(mode), owned, text_of(text, chunk.left), text_of(text, chunk.right));
}

CleanupOutcome finish_chunk_pass(CleanupOutcome base, const ChunkTally& tally, const StopCheck& stop) {
  if (!tally.proposals.empty()) {
    // No stop check here: a stop must not throw away what was already validated.
    auto applied = apply_rule_edits(base.cleaned_text, tally.proposals, {});
    // All edits are applied together against the text the chunks were cut from. If that fails, the
    // outcome keeps the unedited text and none of the proposals.
    if (!applied) {
      base.outcome_code = std::string(kValidationFailed);
      return base;
    }
    base.cleaned_text = std::move(*applied);
    base.model_proposals = write_cleanup_proposals_json(tally.proposals);
    // The accepted edits are added to those of earlier stages, while `model_proposals` is
    // replaced.
    base.accepted_edits.insert(base.accepted_edits.end(), tally.proposals.begin(), tally.proposals.end());
  }
  // A stop in force now goes before the error that ended the walk. Either sets only the code;
  // edits applied above stay in the text.
  std::optional<std::string> error = check_stop(stop);
  if (!error) error = tally.error;
  // The order matters. An oversized chunk sets both `chunk_limit` and `failed`, so its code must
  // be tried before the plain failure. One oversized chunk beside two validated ones gives the
  // partial code; an oversized chunk alone gives the chunk limit.
  if (error) {
    base.outcome_code = std::string(stop_reason_code(*error));
  } else if (tally.failed && tally.validated > 0) {
    base.outcome_code = std::string(kPartial);
  } else if (tally.chunk_limit) {
    base.outcome_code = std::string(kChunkLimit);
  } else if (tally.failed) {
    base.outcome_code = std::string(kValidationFailed);
  } else {
    base.outcome_code = std::string(kValidated);
  }
  return base;
}

// The clock in the options is held as a pointer and dereferenced by the smart and targeted passes,
// so it must be set and outlive this object.
LocalModelPasses::LocalModelPasses(LocalTextEngine& engine, ModelPassOptions options)
    : engine_(engine), options_(options) {}

CleanupOutcome LocalModelPasses::run_copy_edit_pass(const std::filesystem::path& models_dir, std::string_view model,
                                                    std::string_view system_prompt, CleanupMode mode,
                                                    CleanupOutcome base, std::span<const VocabularyTerm> terms,
                                                    ModelPassFlags flags, const GenerationControl& control) {
  const StopCheck stop = stop_check_for(control);
  auto held = hold_pass_server(engine_, models_dir, model, control, stop);
  // Without a lock and server there is nothing to settle, so the pass ends here with its text
  // unchanged.
  if (!held) return end_pass(std::move(base), held.error());
  LocalTextEngine::SlotGuard& slot = held->slot;
  TextServerProcess& server = *held->server;
  base.model_backend = server.fields().backend;

  // A copy, since chunks and walk hold views and offsets into it while `base` is moved away
  // further down.
  const std::string text = base.cleaned_text;
  const ChunkBudget budget = copy_edit_budget(&server, system_prompt, text, terms, stop);
  ChunkTally tally;
  // Declared outside the branch so that the chunks outlive the walk that borrows them.
  std::vector<CleanupChunk> chunks;
  auto revision = source_revision(text, stop);
  if (!revision) {
    tally.error = revision.error();
  } else if (auto planned = plan_cleanup_chunks(text, stop, budget.chunk_bytes, budget.context_bytes); !planned) {
    tally.error = planned.error();
  } else {
    chunks = std::move(*planned);
    // The limit is raised to kMinimumChunkBytes when the budget is smaller, so chunks up to that
    // size are still sent instead of being counted as oversized.
    const ChunkWalk walk{
        .text = text,
        .revision = *revision,
        .chunks = chunks,
        .limit = std::max(budget.chunk_bytes, kMinimumChunkBytes),
        .system_prompt = system_prompt,
        .flags = flags,
        .force_rejection = flags.force_rejection,
        .clock = options_.clock,
        .model_input = [&](const CleanupChunk& chunk) -> Result<std::string> {
          return copy_edit_user_message(text, chunk, mode);
        },
        .validate = [&](std::string_view owned, std::string_view owned_revision,
                        std::string_view reply) -> Result<std::vector<CleanupProposal>> {
          // Clean has a validator of its own; the other modes share the copy-edit one, which takes
          // the same terms but no repair mode.
          if (mode == CleanupMode::Clean) {
            return validate_daily_clean_candidate(owned, owned_revision, reply, terms, stop, RepairMode::Plain);
          }
          return validate_copy_edit_candidate(owned, owned_revision, reply, terms, stop);
        },
    };
    tally = walk_chunks(walk, slot, &server, control, stop);
  }
  // Runs before the server is settled because settling may still write a status into the outcome.
  // That step gets the walk's own error, so a stop first seen here, with no generation under way,
  // does not cost the server.
  CleanupOutcome out = finish_chunk_pass(std::move(base), tally, stop);
  // The lock is held here, so the slots are erased directly; trying the lock again would fail.
  settle_pass_server(engine_, slot, tally.error, out);
  return out;
}

CleanupOutcome LocalModelPasses::run_punctuation_model_pass(const std::filesystem::path& models_dir,
                                                            std::string_view model, CleanupOutcome base,
                                                            std::span<const VocabularyTerm> terms,
                                                            ModelPassFlags flags, const GenerationControl& control) {
  // The same frame as the copy-edit pass, with fixed segments in place of a token budget.
  const StopCheck stop = stop_check_for(control);
  auto held = hold_pass_server(engine_, models_dir, model, control, stop);
  if (!held) return end_pass(std::move(base), held.error());
  LocalTextEngine::SlotGuard& slot = held->slot;
  TextServerProcess& server = *held->server;
  base.model_backend = server.fields().backend;

  const std::string text = base.cleaned_text;
  ChunkTally tally;
  std::vector<CleanupChunk> segments;
  auto revision = source_revision(text, stop);
  // Each step runs only when the one before succeeded; otherwise its error is handed on, so
  // `planned` carries the first failure of the three.
  auto words = revision ? split_cleanup_words(text, stop) : Result<std::vector<CleanupWord>>(fail(revision.error()));
  auto planned = words ? punctuation_segments(text, *words, stop)
                       : Result<std::vector<CleanupChunk>>(fail(words.error()));
  if (!planned) {
    tally.error = planned.error();
  } else {
    segments = std::move(*planned);
    // `force_rejection` is fixed to false, so the flag of that name has no effect on this pass.
    const ChunkWalk walk{
        .text = text,
        .revision = *revision,
        .chunks = segments,
        .limit = kPunctuationSegmentBytes,
        .system_prompt = cleanup_prompts().boundary,
        .flags = flags,
        .force_rejection = false,
        .clock = options_.clock,
        .model_input = [&](const CleanupChunk& segment) -> Result<std::string> {
          const std::string_view owned = text_of(text, segment.owned);
          // With the input's punctuation to be preserved, the model sees the periods as they are.
          if (flags.preserve_input_punctuation) return std::string(owned);
          return without_pause_hints(owned, stop);
        },
        // Judged against the segment as it stands, not the model's altered input.
        .validate = [&](std::string_view owned, std::string_view owned_revision,
                        std::string_view reply) -> Result<std::vector<CleanupProposal>> {
          return validate_copy_edit_candidate(owned, owned_revision, reply, terms, stop);
        },
    };
    tally = walk_chunks(walk, slot, &server, control, stop);
  }
  CleanupOutcome out = finish_chunk_pass(std::move(base), tally, stop);
  settle_pass_server(engine_, slot, tally.error, out);
  return out;
}

CleanupOutcome LocalModelPasses::run_smart_model_pass(const std::filesystem::path& models_dir, CleanupOutcome base,
                                                      CleanupMode mode, std::span<const VocabularyTerm> terms,
                                                      const std::atomic<bool>& cancel,
                                                      const std::atomic<bool>& stop_flag) {
  const bool fast_engine = !text_engine_cpu_forced() && regular_file(cuda_server_executable(models_dir));
  // The deadline starts before the lock is asked for, so waiting, starting a server, counting
  // tokens, generating and erasing all share these 1.5 or 3 seconds.
  const GenerationControl control{&cancel, deadline_after(*options_.clock, fast_engine ? kSmartCudaDeadline : kSmartDeadline),
                                  &stop_flag};
  const StopCheck stop = stop_check_for(control);

  // Set before the first exit, so an ended pass also shows the text it was given, the stage it
  // came from and the policy.
  base.pre_model_text = base.cleaned_text;
  if (!base.text_stage) base.text_stage = std::string(kRulesStage);
  base.policy_version = std::string(kSmartPolicy);

  if (auto status = check_smart_control(control)) return smart_ended(std::move(base), *status);
  if (mode != CleanupMode::Clean) return smart_ended(std::move(base), SmartStatus::ModeNotClean);
  if (text::trim(base.cleaned_text).empty()) {
    // A stop goes before the no-op, so a cancelled pass over blank text is still reported as
    // cancelled.
    if (auto status = check_smart_control(control)) return smart_ended(std::move(base), *status);
    base.outcome_code = std::string(kNoop);
    return base;
  }
  // The limit is in bytes and needs no server; the token limits follow once one is there to count.
  if (base.cleaned_text.size() > kSmartInputLimitBytes) return smart_ended(std::move(base), SmartStatus::InputLimit);

  auto slot = lock_cleanup_worker(engine_, stop);
  if (!slot) return smart_ended(std::move(base), smart_status_for_text(slot.error()));
  auto server = acquire_server(engine_, *slot, models_dir, kSmallFormattingModel, control);
  if (!server) return smart_ended(std::move(base), smart_status_for_text(server.error()));

  // The reply is compared with this copy, and the proposal below is built on it before
  // `cleaned_text` is overwritten.
  const std::string text = base.cleaned_text;
  auto reply = smart_reply(engine_, *slot, **server, text, terms, control, stop, base);
  if (!reply) return smart_ended(std::move(base), reply.error());
  // Byte for byte the same text is a no-op: no proposal is written and the stage stays as it was.
  if (*reply == text) {
    base.outcome_code = std::string(kNoop);
    return base;
  }
  auto revision = source_revision(text, stop);
  // A stop here throws the accepted reply away and keeps the original text, unlike the chunk
  // passes, which keep their validated edits.
  if (!revision) return smart_ended(std::move(base), smart_status_for_text(revision.error()));
  // One proposal from byte 0 to the end replaces the whole text. It must be built before the reply
  // is moved into the outcome.
  const CleanupProposal whole = make_rule_proposal(text, 0, text.size(), *reply, kSmartProposalOrigin, *revision);
  base.model_proposals = write_cleanup_proposals_json(std::span(&whole, 1));
  base.cleaned_text = std::move(*reply);
  base.text_stage = std::string(kSmartStage);
  base.outcome_code = std::string(kValidated);
  return base;
}

CleanupOutcome LocalModelPasses::run_targeted_local_pass(CleanupOutcome base, const std::filesystem::path& models_dir,
                                                         std::string_view model, std::span<const VocabularyTerm> terms,
                                                         const GenerationControl& control) {
  // The qualified name is needed: inside the class the plain one would find this member and hide
  // the free function.
  return cleanup::run_targeted_local_pass(engine_, std::move(base), models_dir, model, terms, control, *options_.clock);
}

}  // namespace vx::cleanup
