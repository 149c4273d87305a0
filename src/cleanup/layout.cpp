/*
 * Lets a local text model sort a dictation into a layout class and rewrite it to fit, falling back
 * to the input text when a step fails. The dictation stage does the cheap checks, chooses a model
 * and asks for admission; classify_and_lay_out then takes the server lock, and run_under_lock
 * reuses or starts a server, runs the two model passes and erases the server's cache. The steps
 * share one LayoutResult, whose reason says where the run ended, and record_layout_result writes
 * it into the outcome.
 */
#include "cleanup/layout.hpp"

#include <chrono>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cleanup/local_generation.hpp"
#include "common/json_members.hpp"
#include "common/saturating.hpp"
#include "store/settings.hpp"

namespace vx::cleanup {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Any backend name other than "cpu" gets the GPU deadline.
std::chrono::seconds backend_allowance(std::string_view backend) {
  return backend == "cpu" ? kLayoutCpuDeadline : kLayoutGpuDeadline;
}

// The output allowance of a rewrite of `tokens` input tokens: ceil(8T / 5) + 64.
std::size_t rewrite_allowance(std::size_t tokens) {
  // The product is capped before it can wrap. For 7 tokens, 56 / 5 is 11 with a remainder, so 12 +
  // 64 = 76; for 10 tokens it is 16 + 64 = 80.
  const std::size_t eight = tokens > std::numeric_limits<std::size_t>::max() / 8 ? std::numeric_limits<std::size_t>::max()
                                                                                  : tokens * 8;
  return saturating_add(eight / 5 + (eight % 5 != 0 ? 1 : 0), 64);
}

std::expected<std::size_t, LayoutReason> count_tokens(const TextServerProcess& server,
                                                      const GenerationControl& control, std::string_view text) {
  // With parse_special off, text that looks like a control token is counted as ordinary text.
  const json::Value body{{"content", std::string(text)}, {"parse_special", false}};
  auto answer = post_layout_request(server, control, "/tokenize", &body);
  if (!answer) return std::unexpected(answer.error());
  return token_count_of(*answer);
}

// Steps from the ready server to the outcome of the rewrite; the result holds the reason.
void lay_out_on_server(const TextServerProcess& server, const GenerationControl& control, std::string_view input,
                       std::optional<std::string_view> hint, LayoutResult& result) {
  const auto end = [&result](LayoutReason reason) { result.reason = reason; };
  if (auto stop = layout_stop_reason(control)) return end(*stop);

  // Both counts are taken before anything is generated, so an oversized request ends here. The
  // input count is used again for the rewrite budget below.
  const auto input_tokens = count_tokens(server, control, input);
  if (!input_tokens) return end(input_tokens.error());
  const auto class_tokens = count_tokens(server, control, with_app_hint(layout_class_prompt(), hint));
  if (!class_tokens) return end(class_tokens.error());
  if (saturating_add(*input_tokens, *class_tokens) > kLayoutClassContextLimit) return end(LayoutReason::ContextLimit);

  // Set before the request, so the record names the hint even when classification fails.
  result.app_hint = app_hint_index(hint);
  const json::Value class_request = build_class_request(hint, input);
  const auto class_answer = post_layout_request(server, control, "/v1/chat/completions", &class_request);
  if (!class_answer) return end(class_answer.error());
  const auto parsed = parse_class_response(*class_answer);
  if (!parsed) return end(parsed.error());
  const LayoutClass layout_class = parsed->layout_class;
  // Stored before the tests below, so a run that ends on low confidence still reports its class.
  result.layout_class = layout_class;
  if (layout_class == 'A') return end(LayoutReason::Message);
  // The class letter is the index into the probabilities: 'C' reads entry 2. A probability equal
  // to the threshold passes.
  if (parsed->probabilities[static_cast<std::size_t>(layout_class - 'A')] < kLayoutConfidence) {
    return end(LayoutReason::LowConfidence);
  }

  const std::string rewrite_prompt = with_app_hint(layout_rewrite_prompt(layout_class), hint);
  // The allowance is both the room reserved in the context check and the max_tokens of the
  // request, so the answer cannot outgrow what was checked. Prompt, input and allowance together
  // may equal the limit but not exceed it.
  const std::size_t allowance = rewrite_allowance(*input_tokens);
  const auto prompt_tokens = count_tokens(server, control, rewrite_prompt);
  if (!prompt_tokens) return end(prompt_tokens.error());
  if (saturating_add(saturating_add(*input_tokens, *prompt_tokens), allowance) > kLayoutRewriteContextLimit) {
    return end(LayoutReason::ContextLimit);
  }
  const json::Value rewrite_request =
      build_chat_request(rewrite_prompt, input, static_cast<std::uint32_t>(allowance));
  const auto rewrite_answer = post_layout_request(server, control, "/v1/chat/completions", &rewrite_request);
  if (!rewrite_answer) return end(rewrite_answer.error());
  const json::Value* choices = json::find_member(&*rewrite_answer, "choices");
  // A missing, empty or non-array choices member leaves this null, and the run then ends as
  // incomplete output.
  const json::Value* choice = choices != nullptr && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const json::Value* finish = json::find_member(choice, "finish_reason");
  // An answer cut off at max_tokens has its own reason; any finish other than "stop" counts as
  // incomplete, since part of the dictation could be missing.
  if (finish != nullptr && *finish == "length") return end(LayoutReason::LengthStop);
  if (finish == nullptr || *finish != "stop") return end(LayoutReason::IncompleteOutput);
  const json::Value* content = json::find_member(json::find_member(choice, "message"), "content");
  if (content == nullptr || !content->is_string()) return end(LayoutReason::IncompleteOutput);
  std::string output = content->get<std::string>();

  if (auto failed = validate_layout_output(input, output, control)) return end(*failed);
  // For the two list classes, a lone item made from a text that had no list lines is rejected. An
  // input that already had list lines is not held to this.
  const bool list_class = layout_class == 'C' || layout_class == 'E';
  if (list_class && count_list_item_lines(input) == 0 && count_list_item_lines(output) == 1) {
    return end(LayoutReason::SingleItemList);
  }
  // Class F may not gain list items or colon lines. Going from two colon lines to two passes, from
  // two to three does not.
  if (layout_class == 'F' && (count_list_item_lines(output) > count_list_item_lines(input) ||
                              count_colon_lines(output) > count_colon_lines(input))) {
    return end(LayoutReason::ParagraphsOnly);
  }
  // A flag or deadline reached while the answer was generated or validated must still keep the
  // rewrite from being applied.
  if (auto stop = layout_stop_reason(control)) return end(*stop);
  // The comparison has to come before the move, which empties output.
  result.applied = output != input;
  result.reason = result.applied ? LayoutReason::Applied : LayoutReason::Unchanged;
  result.text = std::move(output);
}

// The one slot's discovery and erase under the run's control; the number erased, or the sentence.
Result<std::uint64_t> erase_the_slot(const TextServerProcess& server, const GenerationControl& control) {
  // Cancel, stop and the deadline apply to the erase as well. If one already holds, no request is
  // sent, and erase_after_run stops the server instead.
  VX_RETURN_IF_ERROR(check_generation_control(control));
  const std::string& base = server.fields().base_url;
  const std::string& key = server.fields().api_key;
  VX_ASSIGN_OR_RETURN(const json::Value slots, send_local_server_request(base, key, nullptr, "/slots", control));
  // Just one slot is erased, so any other number would leave the state of the cache unknown.
  if (!slots.is_array() || slots.size() != 1) return fail("Unexpected local model slot count.");
  const std::optional<std::uint64_t> id = json::non_negative_integer(json::find_member(&slots[0], "id"));
  if (!id) return fail("Missing local model slot id.");
  const json::Value empty = json::Value::object();
  VX_ASSIGN_OR_RETURN(const json::Value receipt,
                      send_local_server_request(base, key, &empty, fmt::format("/slots/{}?action=erase", *id), control));
  // A receipt without id_slot yields an empty optional, which differs from the id and so fails
  // here too.
  if (json::non_negative_integer(json::find_member(&receipt, "id_slot")) != id) {
    return fail("Local model erase receipt has the wrong slot.");
  }
  const std::optional<std::uint64_t> erased = json::non_negative_integer(json::find_member(&receipt, "n_erased"));
  if (!erased) return fail("Missing local model erase receipt.");
  return *erased;
}

// The erase after a run: a server whose cache cannot be confirmed empty is stopped, so that the
// next run starts a fresh one. The receipt is recorded either way.
void erase_after_run(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot, const GenerationControl& control) {
  // The elapsed time is taken from the real steady clock, not from the clock handed in for the
  // deadlines.
  const SteadyClock::time_point start = SteadyClock::now();
  std::unique_ptr<models::LocalTextServer>& held = *slot;
  // An empty slot or a server of another type gives null and takes the failure path below.
  const auto* server = held ? dynamic_cast<const TextServerProcess*>(held.get()) : nullptr;
  Result<std::uint64_t> erased =
      server != nullptr ? erase_the_slot(*server, control) : Result<std::uint64_t>(fail(std::string(kLayoutModelUnavailable)));
  SlotEraseReceipt receipt;
  if (erased) {
    receipt.n_erased = *erased;
    receipt.erased = true;
  } else {
    // The shutdown result is ignored because the server is given up either way. The reset leaves
    // the slot empty, so the next run cannot find this server there.
    if (held) (void)shutdown_text_server(engine.resources(), std::move(held));
    held.reset();
    receipt.failure = erased.error();
    receipt.server_stopped = true;
  }
  receipt.elapsed_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
  record_slot_erase_receipt(receipt);
}

// The run from the held server lock on; the lock is released by the caller.
void run_under_lock(LocalTextEngine& engine, LocalTextEngine::SlotGuard& slot, const GenerationClock& clock,
                    GenerationInstant t0, const std::filesystem::path& models_root, std::string_view input,
                    std::string_view model_id, const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                    std::optional<std::string_view> hint, LayoutResult& result) {
  std::unique_ptr<models::LocalTextServer>& held = *slot;
  // Decides whether the files are verified and a server is started below; a reusable server skips
  // both.
  const bool reusable = held && engine.server_reusable(*held, models_root, model_id);
  // Before a start the backend is only an estimate: the CPU allowance holds unless CPU is not
  // forced, the model has no in-use state and the CUDA executable exists.
  std::chrono::seconds allowance = kLayoutCpuDeadline;
  if (reusable) {
    const auto* running = dynamic_cast<const TextServerProcess*>(held.get());
    allowance = backend_allowance(running != nullptr ? running->fields().backend : "cpu");
  } else if (!text_engine_cpu_forced() && !engine.resources().text_model_in_use_state(model_id) &&
             regular_file(cuda_server_executable(models_root))) {
    allowance = kLayoutGpuDeadline;
  }
  // The deadline counts from t0, not from here, so time spent on the precheck and the lock is
  // already used up.
  const GenerationControl start_control{&cancel, GenerationDeadline{&clock, t0 + allowance}, &stop};
  if (!reusable) {
    if (local_text_engine_files(models_root, model_id, false, engine.pins()) != models::VerifyOutcome::Ready) {
      result.reason = LayoutReason::ModelUnavailable;
      return;
    }
    // Verifying the files takes time, so the flags and the deadline are read again before a server
    // is started.
    if (auto stopped = layout_stop_reason(start_control)) {
      result.reason = *stopped;
      return;
    }
    auto started = engine.ensure_server(slot, models_root, model_id, [&] {
      return engine.start_text_server_for_model(models_root, model_id, start_control);
    });
    if (!started) {
      result.reason = layout_failure_reason(started.error());
      return;
    }
  }

  // The slot is read again because ensure_server may have filled it. The limit now follows the
  // backend that really runs: a start planned for the GPU that ended on "cpu" gets the CPU
  // deadline, still counted from t0.
  const auto* server = held ? dynamic_cast<const TextServerProcess*>(held.get()) : nullptr;
  const std::chrono::seconds limit = backend_allowance(server != nullptr ? server->fields().backend : "cuda");
  const GenerationControl control{&cancel, GenerationDeadline{&clock, t0 + limit}, &stop};
  if (server != nullptr) {
    lay_out_on_server(*server, control, input, hint, result);
  } else {
    result.reason = LayoutReason::ModelError;
  }
  // Whatever the outcome, nothing of the dictation may stay cached in the server.
  erase_after_run(engine, slot, control);
  // A stop seen after the erase overrides even Applied, and classify_and_lay_out then puts the
  // input text back.
  if (auto stopped = layout_stop_reason(control)) result.reason = *stopped;
}

}  // namespace

// The result starts out holding the input, so each early return hands the dictation back
// unchanged.
LayoutResult new_layout_result(std::string_view input) {
  LayoutResult result;
  result.text = std::string(input);
  return result;
}

// False means the result already holds its final reason and no model is needed. The cheap tests
// come first, and the size limit guards the word split. An input of exactly the byte limit passes;
// a text with fewer words than the short-text bound is class 'A' without asking a model.
bool layout_precheck(std::string_view input, CleanupMode mode, const GenerationControl& control,
                     LayoutResult& result) {
  if (mode == CleanupMode::Original) {
    result.reason = LayoutReason::AsHeard;
    return false;
  }
  if (auto stopped = layout_stop_reason(control)) {
    result.reason = *stopped;
    return false;
  }
  if (input.size() > kLayoutInputLimitBytes) {
    result.reason = LayoutReason::InputLimit;
    return false;
  }
  const auto words = layout_words(input);
  if (!words) {
    result.reason = words.error();
    return false;
  }
  if (words->size() < kLayoutShortTextWords) {
    result.layout_class = 'A';
    result.reason = LayoutReason::ShortText;
    return false;
  }
  return true;
}

// The smart clean-up model is refused even if it is otherwise a local text model.
bool is_layout_generation_model(std::string_view model_id) {
  return model_id != store::kSmartCleanupModel && is_local_text_model(model_id);
}

std::optional<std::string> choose_layout_model(const std::filesystem::path& models_root, const LayoutOptions& options,
                                               const models::PinTable& pins) {
  // The clean-up model is preferred; the notes model is taken only when the first is unsuitable or
  // its files are not ready.
  for (const std::string* candidate : {&options.cleanupModel, &options.notesModel}) {
    if (is_layout_generation_model(*candidate) &&
        local_text_engine_files(models_root, *candidate, false, pins) == models::VerifyOutcome::Ready) {
      return *candidate;
    }
  }
  return std::nullopt;
}

// The category callback is called last, only when the settings allow a hint. An index beyond the
// table gives no hint instead of reading past its end.
std::optional<std::string_view> layout_app_hint(const LayoutOptions& options) {
  if (!options.smartLayout || !options.smartLayoutAppHint || options.cleanupMode == CleanupMode::Original ||
      !options.app_category) {
    return std::nullopt;
  }
  const std::optional<std::size_t> category = options.app_category();
  if (!category || *category >= kLayoutAppHints.size()) return std::nullopt;
  return kLayoutAppHints[*category].text;
}

// The lock is only tried, so a busy server gives no id rather than a wait. The id is copied out
// before the guard is released on return.
std::optional<std::string> running_text_model_id(LocalTextEngine& engine) {
  auto attempt = engine.try_lock_cleanup_server();
  if (!attempt || !*attempt) return std::nullopt;
  std::unique_ptr<models::LocalTextServer>& held = ***attempt;
  auto* server = held ? dynamic_cast<TextServerProcess*>(held.get()) : nullptr;
  if (server == nullptr || !server->running()) return std::nullopt;
  return server->fields().model_id;
}

void report_layout_model_status(const LayoutStatusCallback& status, std::string_view model_id) {
  if (status) status(model_id);
}

// Turns the transport's error sentence into a layout reason, so callers above can end on it
// directly.
std::expected<json::Value, LayoutReason> post_layout_request(const TextServerProcess& server,
                                                              const GenerationControl& control, std::string_view path,
                                                              const json::Value* body) {
  auto answer = send_local_server_request(server.fields().base_url, server.fields().api_key, body, path, control);
  if (!answer) return std::unexpected(layout_failure_reason(answer.error()));
  return std::move(*answer);
}

LayoutResult classify_and_lay_out(LocalTextEngine& engine, const GenerationClock& clock,
                                  const std::filesystem::path& models_root, std::string_view input, CleanupMode mode,
                                  std::string_view model_id, const std::atomic<bool>& cancel,
                                  const std::atomic<bool>& stop, std::optional<std::string_view> hint) {
  // Taken before any work; each deadline of the run is measured from this instant.
  const GenerationInstant t0 = clock.now();
  LayoutResult result = new_layout_result(input);
  // The backend is not known yet, so the precheck runs under the CPU deadline.
  const GenerationControl precheck{&cancel, GenerationDeadline{&clock, t0 + kLayoutCpuDeadline}, &stop};
  if (!layout_precheck(input, mode, precheck, result)) return result;
  if (!is_layout_generation_model(model_id)) {
    result.reason = LayoutReason::NoGenerationModel;
    return result;
  }
  {
    // The block bounds the lock: the guard is released at its end, after the erase. A lock that is
    // taken reads as Busy, while an attempt without a guard inside reads as a model error.
    auto attempt = engine.try_lock_cleanup_server();
    if (!attempt) {
      result.reason = LayoutReason::Busy;
      return result;
    }
    if (!*attempt) {
      result.reason = LayoutReason::ModelError;
      return result;
    }
    run_under_lock(engine, **attempt, clock, t0, models_root, input, model_id, cancel, stop, hint, result);
  }
  // Only these two reasons keep the text of the run. A rewrite that was finished but then
  // overtaken by a cancel is dropped here, while its class and hint stay for the record.
  if (result.reason != LayoutReason::Unchanged && result.reason != LayoutReason::Applied) {
    result.text = std::string(input);
    result.applied = false;
  }
  return result;
}

void record_layout_result(CleanupOutcome& outcome, const LayoutResult& result) {
  // Appends to a code already there: "safe_formatting_model_off" becomes
  // "safe_formatting_model_off;layout_class=A;layout_applied=false;" and so on, with "none" when
  // no class was reached.
  if (!outcome.outcome_code.empty()) outcome.outcome_code += ';';
  outcome.outcome_code += fmt::format(
      "layout_class={};layout_applied={};layout_reason={};layout_app_hint={}",
      result.layout_class ? std::string(1, *result.layout_class) : std::string("none"),
      result.applied ? "true" : "false", layout_reason_name(result.reason), app_hint_name(result.app_hint));
  const bool replaces = result.applied && result.text != outcome.cleaned_text;
  // A stage set earlier is kept when the text stays; only a real replacement overwrites it.
  if (!replaces && !outcome.text_stage) {
    outcome.text_stage = result.reason == LayoutReason::AsHeard ? "as_heard" : "layout_skipped";
  }
  if (replaces) {
    // Must run before the text is overwritten. An earlier pre-model text is kept, since it is
    // closer to what was first cleaned.
    if (!outcome.pre_model_text) outcome.pre_model_text = outcome.cleaned_text;
    outcome.cleaned_text = result.text;
    outcome.text_stage = "smart_layout";
  }
  // An existing model status is not replaced, so the first one reported stays.
  if (!result.applied && !outcome.model_status) {
    outcome.model_status = fmt::format("layout:{}", layout_reason_name(result.reason));
  }
}

void run_dictation_layout_stage(LocalTextEngine& engine, const GenerationClock& clock,
                                const std::filesystem::path& models_root, const LayoutOptions& options,
                                bool recognition_incomplete, CleanupOutcome& outcome, const std::atomic<bool>& cancel,
                                const std::atomic<bool>& stop, const LayoutStatusCallback& status) {
  // With the setting off the outcome is left untouched, without even a layout code.
  if (!options.smartLayout) return;
  const std::string input = outcome.cleaned_text;
  LayoutResult result = new_layout_result(input);
  // Ends the stage early: sets the reason and records the result, whose text is still the input.
  const auto end = [&](LayoutReason reason) {
    result.reason = reason;
    record_layout_result(outcome, result);
  };
  if (options.cleanupMode == CleanupMode::Original) return end(LayoutReason::AsHeard);
  if (recognition_incomplete) return end(LayoutReason::IncompleteRecognition);
  if (cancel.load()) return end(LayoutReason::Cancelled);
  if (stop.load()) return end(LayoutReason::CleanupStopped);
  // Run here without a deadline, so that short or oversized texts never reach model choice or
  // admission. classify_and_lay_out repeats it under its own deadline.
  if (!layout_precheck(input, options.cleanupMode, GenerationControl{&cancel, std::nullopt, &stop}, result)) {
    return record_layout_result(outcome, result);
  }
  const std::optional<std::string> model = choose_layout_model(models_root, options, engine.pins());
  if (!model) return end(LayoutReason::ModelUnavailable);
  report_layout_model_status(status, *model);

  models::TextServerResources& resources = engine.resources();
  resources.mark_model_busy(true);
  if (!resources.admit_local_text_inference("cleanup", *model, kLayoutAdmissionLabel)) {
    return end(LayoutReason::ModelBusy);
  }
  // An exception must not leave this function, because the admitted inference is released further
  // down.
  try {
    result = classify_and_lay_out(engine, clock, models_root, input, options.cleanupMode, *model, cancel, stop,
                                  layout_app_hint(options));
  } catch (...) {
    // The dictation goes on with its text whatever failed inside the run.
    result = new_layout_result(input);
  }
  // Asked afresh because the erase may have stopped the server, and only possible now that the run
  // has let go of the lock. When no running server can be seen, the recorded use is dropped.
  if (const std::optional<std::string> running = running_text_model_id(engine)) {
    resources.note_local_model_use(*running);
  } else {
    resources.forget_local_model_use();
  }
  record_layout_result(outcome, result);
  resources.release_local_inference();
}

// Supplies the engine and the system clock; the overload above takes both as arguments, so a
// caller can hand in others.
void run_dictation_layout_stage(const std::filesystem::path& models_root, const LayoutOptions& options,
                                bool recognition_incomplete, CleanupOutcome& outcome, const std::atomic<bool>& cancel,
                                const std::atomic<bool>& stop, const LayoutStatusCallback& status) {
  run_dictation_layout_stage(local_text_engine(), system_generation_clock(), models_root, options,
                             recognition_incomplete, outcome, cancel, stop, status);
}

}  // namespace vx::cleanup
