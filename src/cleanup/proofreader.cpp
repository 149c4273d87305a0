/*
 * Sends a cleaned text to a remote model for a last correction and folds whatever happens into the
 * dictation's outcome. The stage turns away runs that cannot start, claims the busy flag, checks
 * the input and gives a detached worker its own copy of what it needs. The worker checks consent
 * and reads the key under the store lock, sends the request and judges the reply, while the stage
 * waits in short turns for one message. Slot and flags are held by shared_ptr, so either side may
 * end first. Failures travel as texts that are mapped to a status and reason at the end.
 */
#include "cleanup/proofreader.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "cleanup/proofreader_guards.hpp"
#include "common/embedded.hpp"
#include "common/threads.hpp"
#include "common/unicode.hpp"
#include "store/settings_file.hpp"

namespace vx::cleanup {
namespace {

using Clock = ai::ProofreadClock;

// The provider's own texts for a time-out and for an account that refuses training-tier models;
// the request hands them back as they are.
constexpr std::string_view kProviderTimedOut = "OpenRouter timed out. Try again.";
// Compared as a whole, so one changed character here would turn this failure into the general
// model_error.
constexpr std::string_view kAccountTrainingBlocked =
    "OpenRouter account privacy settings block this training-tier model. Choose another model or review "
    "https://openrouter.ai/settings/privacy.";
constexpr std::string_view kVocabularySentence =
    "The speaker often uses these words and names. When the recognizer clearly misheard one of them, spell it this "
    "way: ";

// One flag for the whole process: a second stage is turned away with worker_busy at once and does
// not queue.
std::atomic<bool> busy_flag{false};

// Holds `proofreader_busy` while it lives: taken by the stage, handed to the worker, and let go
// with whichever of them ends up owning it.
class BusyClaim {
 public:
  static std::optional<BusyClaim> take() {
    bool expected = false;
    // Test and set are one atomic step, so of two stages arriving together just one gets the
    // claim.
    if (!busy_flag.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return std::nullopt;
    return BusyClaim();
  }
  // The source stops holding, so its destructor leaves the flag alone. Without the exchange,
  // moving the claim into the worker's context would free the flag while the worker still runs.
  BusyClaim(BusyClaim&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  BusyClaim& operator=(BusyClaim&&) = delete;
  ~BusyClaim() {
    if (held_) busy_flag.store(false, std::memory_order_release);
  }

 private:
  BusyClaim() = default;
  bool held_ = true;
};

// The one-message channel from the worker to the stage. The worker's end closes it when dropped,
// so a worker that ends without an outcome is seen at once.
struct OutcomeSlot {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<ProofreaderOutcome> message;
  // Written together with the message under the mutex. Closed with no message means that the
  // worker ended without an outcome.
  bool closed = false;
};

class OutcomeSender {
 public:
  explicit OutcomeSender(std::shared_ptr<OutcomeSlot> slot) : slot_(std::move(slot)) {}
  // The move leaves the source's slot_ null, so the destructor of a moved-from sender does not
  // close the channel.
  OutcomeSender(OutcomeSender&&) noexcept = default;
  OutcomeSender& operator=(OutcomeSender&&) = delete;
  ~OutcomeSender() { finish(std::nullopt); }

  // A stage that has gone away leaves the message unread, which is all a failed send means here.
  void send(ProofreaderOutcome outcome) { finish(std::move(outcome)); }

 private:
  void finish(std::optional<ProofreaderOutcome> outcome) {
    if (!slot_) return;
    {
      const std::lock_guard lock(slot_->mutex);
      slot_->message = std::move(outcome);
      slot_->closed = true;
    }
    slot_->changed.notify_all();
    // Makes the first finish the last: after a send, the destructor's call finds no slot and
    // cannot replace the message with nothing.
    slot_.reset();
  }
  std::shared_ptr<OutcomeSlot> slot_;
};

// The worker's own pair of flags. The caller's atomics are held by reference and may be gone once
// the stage returns, while a detached worker may still be polling.
struct WorkerFlags {
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
};

struct WorkerContext {
  // Declared first and so destroyed last: the busy flag is freed after the sender has gone. A
  // stage can therefore have its answer while proofreader_busy is still true for a moment.
  BusyClaim claim;
  std::string model;
  bool training_permission = false;
  std::string prompt;
  std::string text;
  // The speaker's vocabulary, which a reply may spell a misheard name as.
  std::vector<std::string> terms;
  Clock::time_point deadline;
  store::StoreContext store;
  ProofreaderServices services;
  std::shared_ptr<WorkerFlags> flags;
  OutcomeSender sender;
};

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string_view prompt_text() {
  static const std::string_view prompt = embedded_document("cleanup/proofread.txt").value_or(std::string_view());
  return prompt;
}

ProofreaderOutcome outcome_of(std::string_view status, std::string_view reason, std::string_view model) {
  return {std::string(status), std::string(reason), store::is_valid_model_id(model) ? std::string(model) : "",
          std::nullopt};
}

// The four ways in, before anything is sent; they carry the id as configured.
std::optional<ProofreaderOutcome> entry_outcome(const ProofreaderOptions& options, bool recognition_incomplete,
                                                const std::atomic<bool>& cancel, const std::atomic<bool>& stop) {
  const auto ends = [&](std::string_view status, std::string_view reason) {
    return ProofreaderOutcome{std::string(status), std::string(reason), options.model, std::nullopt};
  };
  // The first match wins: a cancelled run with incomplete recognition is recorded as skipped, and
  // a cancel hides a stop.
  if (recognition_incomplete) return ends("skipped", "incomplete_recognition");
  if (cancel.load(std::memory_order_acquire)) return ends("cancelled", "cancelled");
  if (stop.load(std::memory_order_acquire)) return ends("stopped", "stopped");
  if (!options.store) return ends("skipped", "store_unavailable");
  return std::nullopt;
}

bool over_limits(std::string_view text, std::span<const std::string> terms) {
  // Reaching a limit exactly is allowed: 32,768 bytes pass this size test and 32,769 do not. Text
  // that is too long in bytes is refused before its words are counted.
  if (text.size() > kProofreaderMaxInputBytes || proofreader_words(text).size() > kProofreaderMaxWords) return true;
  std::size_t term_bytes = 0;
  for (const std::string& term : terms) term_bytes += term.size();
  // Counts the terms alone, without the separators that build_proofreading_prompt puts between
  // them.
  return terms.size() > kProofreaderMaxTerms || term_bytes > kProofreaderMaxTermBytes;
}

ProofreaderOutcome worker_outcome(WorkerContext& context) {
  const auto failed = [&](std::string_view text) { return proofreader_outcome_for_failure(text, context.model); };
  const auto ended = [&] {
    return ai::proofreader_deadline_exceeded(context.flags->cancel, context.flags->stop, context.deadline);
  };
  if (auto check = ended(); !check) return failed(check.error());
  if (!store::is_valid_model_id(context.model)) return failed("invalid_model");

  const std::filesystem::path& data_dir = context.store.data_dir();
  // Declared outside the locked block so that the lock is released before the request, and other
  // users of the store need not wait for the reply.
  platform::SecretBytes key;
  bool training = false;
  {
    // The readers below take no lock of their own: the consent, the training list and the key are
    // read as one state that no writer can split.
    auto lock = store::lock_data_store(context.store.data_store_lock());
    if (!lock) return failed("settings_unavailable");
    // Waiting for the lock may have used up the time, so flags and deadline are tested again
    // before anything is read.
    if (auto check = ended(); !check) return failed(check.error());
    auto settings = context.services.load_settings ? context.services.load_settings(data_dir)
                                                   : store::load_settings(data_dir);
    if (!settings) return failed("settings_unavailable");
    // Consent comes from the settings as they are now, not from the options copied for the
    // dictation. Withdrawn in between, it ends the run before the key is read.
    if (!find_cloud_consent(settings->componentAcknowledgments)) return failed("cloud_consent_required");
    // Both must hold, the permission from the start of the dictation and the current list. Taking
    // the model off the list meanwhile removes the permission, while adding it grants none.
    training = context.training_permission && training_model_permitted(*settings, context.model);
    auto loaded = context.services.load_key(data_dir);
    if (!loaded) return failed("connection_required");
    key = std::move(*loaded);
  }
  if (auto check = ended(); !check) return failed(check.error());

  auto reply = context.services.send(context.flags->cancel, context.flags->stop, context.deadline,
                                     ProofreadCall{std::move(key), context.model, context.prompt, context.text,
                                                   training, data_dir});
  if (!reply) return failed(reply.error());
  // The reply is judged against the same text that was sent, with the terms that were named in the
  // prompt.
  ProofreaderVerdict verdict = judge_proofreader_reply(*reply, context.text, context.terms);
  return {std::move(verdict.status), std::move(verdict.reason), context.model, std::move(verdict.output)};
}

// The body of "proofreader". An escaped failure ends the worker without an outcome, which the
// stage reports as a failed worker; either way the context goes last, and with it the claim.
void run_proofreader_worker(std::unique_ptr<WorkerContext> context) noexcept {
  // The function is noexcept, so an exception that got past this block would end the whole
  // process.
  try {
    ProofreaderOutcome result = worker_outcome(*context);
    context->sender.send(std::move(result));
  } catch (...) {
  }
}

enum class Received { message, closed, nothing };

Received wait_for_outcome(OutcomeSlot& slot, Clock::duration limit, ProofreaderOutcome& out) {
  std::unique_lock lock(slot.mutex);
  // The predicate is tested under the lock before the first wait, so a message sent before the
  // stage began to wait is not missed. A limit of zero or less just reports the present state.
  slot.changed.wait_for(lock, limit, [&] { return slot.closed; });
  if (!slot.closed) return Received::nothing;
  if (!slot.message) return Received::closed;
  out = std::move(*slot.message);
  return Received::message;
}

// Steps from the busy flag on; every return lets the claim go unless a worker has taken it.
ProofreaderOutcome proofread(const ProofreaderOptions& options, std::string text, std::vector<std::string> terms,
                             const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                             const ProofreaderServices& services) {
  const std::string& model = options.model;
  std::optional<BusyClaim> claim = BusyClaim::take();
  if (!claim) return outcome_of("skipped", "worker_busy", model);
  // One time point bounds the whole run, worker start, store lock and request together. If the
  // worker spends 3 of the 8 seconds waiting for the lock, at most 5 are left for the request.
  const Clock::time_point deadline = (services.now ? services.now() : Clock::now()) + kProofreaderDeadline;

  if (auto check = ai::proofreader_deadline_exceeded(cancel, stop, deadline); !check) {
    return proofreader_outcome_for_failure(check.error(), model);
  }
  if (is_blank(text)) return outcome_of("skipped", "empty_input", model);
  if (!store::is_valid_model_id(model)) return proofreader_outcome_for_failure("invalid_model", model);
  if (over_limits(text, terms)) return outcome_of("skipped", "input_limit", model);

  auto slot = std::make_shared<OutcomeSlot>();
  auto flags = std::make_shared<WorkerFlags>();
  // The store can be dereferenced because entry_outcome has already ended a run without one. Text,
  // terms and services are copied, since the worker may outlive this call and its arguments.
  auto context = std::make_unique<WorkerContext>(WorkerContext{
      std::move(*claim), model, options.training_permission, build_proofreading_prompt(terms), text, terms, deadline,
      *options.store, services, flags, OutcomeSender(slot)});
  // Destroys a claim that has been moved from, which leaves the flag set; the context owns it now.
  claim.reset();
  // The lambda is mutable because it moves the context on when it runs; a unique_ptr could not be
  // handed over from a const capture.
  auto worker = start_named_thread<std::thread>(thread_names::kProofreader,
                                                [context = std::move(context)]() mutable noexcept {
                                                  run_proofreader_worker(std::move(context));
                                                });
  if (!worker) return outcome_of("error", "worker_unavailable", model);
  // Never joined: a worker that outlives the stage holds the busy flag until its request returns.
  worker->detach();

  while (true) {
    if (auto check = ai::proofreader_deadline_exceeded(cancel, stop, deadline); !check) {
      // Stop is written before cancel, so a reader that sees cancel through an acquire load also
      // sees whether a stop was asked for. Cancel is raised for a passed deadline too, which tells
      // the worker to give up.
      flags->stop.store(stop.load(std::memory_order_acquire), std::memory_order_release);
      flags->cancel.store(true, std::memory_order_release);
      return proofreader_outcome_for_failure(check.error(), model);
    }
    const Clock::duration left = deadline - Clock::now();
    ProofreaderOutcome received;
    // A cancel or stop does not notify the condition variable, so a turn lasts at most 20 ms
    // before the flags are looked at again. With 5 ms left to the deadline, the turn is 5 ms.
    switch (wait_for_outcome(*slot, std::min<Clock::duration>(left, kProofreaderWaitTurn), received)) {
      case Received::message:
        // An answer that arrives beside a cancel, a stop or the deadline is not used.
        if (auto check = ai::proofreader_deadline_exceeded(cancel, stop, deadline); !check) {
          return proofreader_outcome_for_failure(check.error(), model);
        }
        return received;
      case Received::closed: return outcome_of("error", "worker_failed", model);
      // Leaves the switch and not the loop, so the next turn starts with the flags and the
      // deadline.
      case Received::nothing: break;
    }
  }
}

}  // namespace

bool proofreader_busy() { return busy_flag.load(std::memory_order_acquire); }

std::vector<std::string> proofreader_terms(std::span<const VocabularyTerm> terms) {
  std::vector<std::string> out;
  for (const VocabularyTerm& term : terms) {
    // Trimming serves the blank test alone; the term is kept with its spaces, so two spellings
    // that differ in them stay two terms.
    if (term.confirmed && !is_blank(term.written)) out.push_back(term.written);
  }
  // The sort brings equal terms together, which unique needs: "beta, alpha, beta" becomes "alpha,
  // beta". It also makes the prompt independent of the order in which the vocabulary arrives.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string build_proofreading_prompt(std::span<const std::string> terms) {
  std::string prompt(prompt_text());
  if (terms.empty()) return prompt;
  prompt += "\n\n";
  prompt += kVocabularySentence;
  // For the terms alpha and beta the prompt ends in "spell it this way: alpha, beta."
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (i > 0) prompt += ", ";
    prompt += terms[i];
  }
  prompt += '.';
  return prompt;
}

ProofreaderOutcome proofreader_outcome_for_failure(std::string_view failure, std::string_view model) {
  struct Mapping {
    std::string_view text;
    std::string_view status;
    std::string_view reason;
  };
  static constexpr Mapping kMappings[] = {
      {ai::kProofreadStopped, "stopped", "stopped"},
      {"invalid_model", "error", "invalid_model"},
      {ai::kProofreadDeadlineExceeded, "timeout", "timeout"},
      {"connection_required", "skipped", "connection_required"},
      {"settings_unavailable", "error", "settings_unavailable"},
      {"cloud_consent_required", "skipped", "cloud_consent_required"},
      {ai::kAiCancelled, "cancelled", "cancelled"},
      {"training_consent_required", "skipped", "training_consent_required"},
      {kProviderTimedOut, "timeout", "timeout"},
      {kAccountTrainingBlocked, "error", "account_training_blocked"},
  };
  for (const Mapping& mapping : kMappings) {
    if (failure == mapping.text) return outcome_of(mapping.status, mapping.reason, model);
  }
  // The unlisted text itself is dropped, so an unknown provider message leaves just this code in
  // the outcome.
  return outcome_of("error", "model_error", model);
}

bool find_cloud_consent(const std::map<std::string, std::string>& acknowledgments) {
  // The map compares std::string keys only, so the view has to be turned into a string for the
  // lookup.
  const auto it = acknowledgments.find(std::string(kCloudConsentKey));
  return it != acknowledgments.end() && it->second == "1";
}

bool training_model_permitted(const store::Settings& settings, std::string_view model) {
  const auto& models = settings.proofreaderTrainingModels;
  return std::find(models.begin(), models.end(), model) != models.end();
}

void record_proofreader_outcome(CleanupOutcome& outcome, const ProofreaderOutcome& result) {
  // Saved before cleaned_text can be replaced, and for skipped and failed runs as well. It
  // overwrites what an earlier pass may have stored here.
  outcome.pre_model_text = outcome.cleaned_text;
  const bool kept = result.status == "accepted" || result.status == "unchanged";
  // "unchanged" leaves text and stage as they were even when it carries an output.
  if (result.status == "accepted" && result.output) {
    outcome.cleaned_text = *result.output;
    outcome.text_stage = std::string(kProofreadStage);
  }
  if (kept) {
    // Clears any status set before this stage.
    outcome.model_status.reset();
  } else {
    outcome.model_status = "proofreader:" + result.reason;
  }
  // Appended, so earlier items stay in front. An invalid id, blanked by outcome_of, adds
  // ";proofreader_model=;proofreader_outcome=error;proofreader_reason=invalid_model".
  outcome.outcome_code += ";proofreader_model=" + result.model + ";proofreader_outcome=" + result.status +
                          ";proofreader_reason=" + result.reason;
}

void run_proofreader_stage(const ProofreaderOptions& options, bool recognition_incomplete, CleanupOutcome& outcome,
                           const std::atomic<bool>& cancel, const std::atomic<bool>& stop,
                           const ProofreaderEvents& events, const ProofreaderServices& services) {
  if (!options.enabled) return;
  if (auto entry = entry_outcome(options, recognition_incomplete, cancel, stop)) {
    record_proofreader_outcome(outcome, *entry);
    return;
  }
  std::vector<std::string> terms = proofreader_terms(options.terms);
  // Goes out before the busy flag and the input are checked, so a run that ends as worker_busy or
  // empty_input has sent it too, while one ended by entry_outcome has not.
  if (events.send_processing) events.send_processing(events.session_id, events.recognized_text);
  record_proofreader_outcome(outcome, proofread(options, outcome.cleaned_text, std::move(terms), cancel, stop, services));
}

}  // namespace vx::cleanup
