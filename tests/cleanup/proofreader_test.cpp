/*
 * Checks the stage that sends a dictated text to a language model and either publishes the reply
 * or keeps the text, recording a status and a reason both ways. Most cases use a fixture with a
 * scripted provider, key reader and clock: the stage hands the request to a worker thread, the
 * worker calls the provider's sender, and the test reads back the outcome, the events and the
 * calls. Other cases check the outcome, consent and prompt functions directly, or run the stage
 * with a saved key over local HTTPS. A run that starts while another worker is still going is
 * recorded as worker_busy, so tear-down and many loops wait for proofreader_busy() to turn false.
 */
#include "cleanup/proofreader.hpp"

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/openrouter_http.hpp"
#include "dictation/proofreader_services.hpp"
#include "store/settings_file.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = ai::ProofreadClock;
using json::Value;

// Passes the stage's model id check and so shows up in the recorded code. Ids such as
// "vendor/model:online" or "no-slash" fail the check and are recorded as an empty model.
constexpr std::string_view kModel = "vendor/model";
constexpr std::string_view kKey = "sk-or-v1-proofreader-key";
constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::uint64_t kSession = 7;

// Tests the condition before the clock on each turn, so a condition that comes true during the
// last sleep still counts. The condition runs on the calling thread, which is why conditions that
// watch a worker read atomics or take a lock.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto until = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Sets the content through the JSON value, so quotes, line separators and other special characters
// in a scripted reply are escaped correctly. A finish of "length" marks a reply cut off by the
// token limit, which the stage rejects as incomplete_response.
std::string completion_body(std::string_view content, std::string_view finish = "stop") {
  Value reply = Value::parse(R"({"id":"gen-1","choices":[{"index":0,"message":{"role":"assistant"}}]})");
  reply["choices"][0]["finish_reason"] = finish;
  reply["choices"][0]["message"]["content"] = content;
  return reply.dump();
}

// Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name in
// full.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// What the provider was handed, the key as text.
struct SeenCall {
  // An owned copy, because the call it is taken from is gone once the sender returns.
  std::string key;
  std::string model_id;
  std::string system_text;
  std::string user_text;
  bool training_permission = false;
  fs::path data_dir;
  // Name of the thread that ran the sender, which shows that the request leaves from the worker
  // and not from the caller.
  std::string thread;
};

// The provider as the worker sees it: scripted per test to answer at once, after a delay, only
// once released, or never; the last three give up on the worker's flags and deadline as the real
// request does.
class FakeProvider {
 public:
  using Behaviour = std::function<Result<Value>(const std::atomic<bool>&, const std::atomic<bool>&, Clock::time_point)>;

  // Takes no lock, while the worker reads behaviour_ during a request, so a script has to be in
  // place before the stage starts.
  void set(Behaviour behaviour) { behaviour_ = std::move(behaviour); }
  void answers(std::string content) {
    set([content = std::move(content)](auto&, auto&, auto) -> Result<Value> {
      // Built anew for each call, so one script can serve several runs.
      return Value::parse(completion_body(content));
    });
  }
  void answers_after(std::chrono::milliseconds delay, std::string content) {
    set([this, delay, content = std::move(content)](auto& cancelled, auto& stop, auto deadline) -> Result<Value> {
      // The delay counts from the moment the request runs, not from when the test scripted it.
      // Polling in between lets a cancel, a stop or the deadline end the wait early.
      const auto at = Clock::now() + delay;
      while (Clock::now() < at) VX_RETURN_IF_ERROR(poll(cancelled, stop, deadline));
      return Value::parse(completion_body(content));
    });
  }
  // released_ is not set back, so after release() later calls with this script answer at once.
  void answers_when_released(std::string content) {
    set([this, content = std::move(content)](auto& cancelled, auto& stop, auto deadline) -> Result<Value> {
      while (!released_.load()) VX_RETURN_IF_ERROR(poll(cancelled, stop, deadline));
      return Value::parse(completion_body(content));
    });
  }
  // The loop has no exit of its own: it ends when poll returns a failure, which the macro passes
  // on as the request's result.
  void never_answers() {
    set([this](auto& cancelled, auto& stop, auto deadline) -> Result<Value> {
      while (true) VX_RETURN_IF_ERROR(poll(cancelled, stop, deadline));
    });
  }
  // The stage maps this text to a status and a reason, so a test picks the outcome by picking the
  // text.
  void fails_with(std::string text) {
    set([text = std::move(text)](auto&, auto&, auto) -> Result<Value> { return fail(text); });
  }

  // The returned function keeps a pointer to this provider, so the provider must outlive every
  // worker that was given it. Tests with a local provider therefore wait for the worker to end
  // before leaving its scope.
  ProofreadSender sender() {
    return [this](const std::atomic<bool>& cancelled, const std::atomic<bool>& stop, Clock::time_point deadline,
                  ProofreadCall call) {
      {
        // Held just for the recording. If it covered the behaviour too, a request that waits would
        // block seen() for as long.
        const std::lock_guard lock(mutex_);
        seen_.push_back({std::string(call.key.view()), call.model_id, call.system_text, call.user_text,
                         call.training_permission, call.data_dir, thread_name()});
      }
      // Raised after the call is recorded, so a test that has seen entered() also finds the call
      // in seen().
      entered_ = true;
      Result<Value> answer = behaviour_(cancelled, stop, deadline);
      // Both flags are sampled after the behaviour has returned, so they show what was raised by
      // the time the request gave up. If the behaviour throws, they keep their earlier values.
      saw_cancel_ = cancelled.load();
      saw_stop_ = stop.load();
      return answer;
    };
  }

  // Tear-down calls this as well, so that a worker still waiting for its release can finish when a
  // test ends early.
  void release() { released_ = true; }
  bool entered() const { return entered_.load(); }
  bool saw_cancel() const { return saw_cancel_.load(); }
  bool saw_stop() const { return saw_stop_.load(); }
  // Returns a copy made under the lock, so the caller can walk through it while a worker adds to
  // the list.
  std::vector<SeenCall> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Sleeps before it checks, so the loops above don't spin and notice a raised flag within about
  // one turn of 2 ms.
  static Result<> poll(const std::atomic<bool>& cancelled, const std::atomic<bool>& stop, Clock::time_point deadline) {
    std::this_thread::sleep_for(2ms);
    return ai::proofreader_deadline_exceeded(cancelled, stop, deadline);
  }

  Behaviour behaviour_;
  // Guards seen_; the flags below are atomics and need no lock. It is mutable so that the const
  // seen() can lock it.
  mutable std::mutex mutex_;
  std::vector<SeenCall> seen_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> saw_cancel_{false};
  std::atomic<bool> saw_stop_{false};
};

// A data folder with settings that consent to the cloud, a key reader, the scripted provider, and
// a clock the test can set back to bring the deadline near.
class ProofreaderStage : public ::testing::Test {
 protected:
  // Every test starts with consent given and no model listed for training; a test that needs
  // something else writes the settings again.
  void SetUp() override { write_settings(true, {}); }
  void TearDown() override {
    // Has to come before the wait, or a worker held by answers_when_released would go on until its
    // deadline.
    provider_.release();
    // The provider and the other members are destroyed after this, and a worker still running
    // would use them through the pointers it holds.
    EXPECT_TRUE(wait_until([] { return !proofreader_busy(); })) << "every worker ended";
  }

  // Replaces the whole settings file, so nothing from an earlier call carries over. Without
  // consent the entry is left out rather than set to another value.
  void write_settings(bool consent, std::vector<std::string> training_models) {
    // A broken file left by an earlier case would refuse the write.
    fs::remove(store_.data_dir() / "settings.json");
    store::Settings settings = store::default_settings();
    if (consent) settings.componentAcknowledgments[std::string(kCloudConsentKey)] = "1";
    settings.proofreaderTrainingModels = std::move(training_models);
    ASSERT_TRUE(store::store_settings(store_, settings));
  }

  // In field order: enabled, the model, no training permission, no terms and the fixture's store.
  // Tests change a copy of this, so each differs from a working set-up in what it names.
  ProofreaderOptions options() const { return {true, std::string(kModel), false, {}, store_}; }

  // load_settings keeps its default here, so the stage reads the file that write_settings put in
  // the data folder.
  ProofreaderServices services() {
    ProofreaderServices s;
    s.load_key = [this](const fs::path&) -> Result<platform::SecretBytes> {
      // Looked up when the key is read, not when the services are built, so a case can switch the
      // failure on at any point before its run.
      if (key_failure_) return fail(std::string(ai::kNotConnected));
      return platform::SecretBytes(kKey);
    };
    s.send = provider_.sender();
    // The stage counts its 8 s limit from this clock. With clock_back_ at 8 s - 200 ms the
    // deadline falls 200 ms after the real time, which tests a timeout without waiting 8 s.
    s.now = [this] { return Clock::now() - clock_back_; };
    return s;
  }

  // The heard text differs from the text being proofread, so a test can tell which of the two the
  // event carried.
  ProofreaderEvents events() {
    return {[this](std::uint64_t session, const std::string& text) {
              const std::lock_guard lock(events_mutex_);
              events_.emplace_back(session, text);
            },
            kSession, "so the the cat sat (heard)"};
  }

  // The outcome as earlier steps would leave it. The status "model_busy" is there to show whether
  // the stage replaces an earlier reason, and pre_model_text stays empty to show whether the stage
  // fills it in.
  CleanupOutcome cleaned(std::string text) const {
    CleanupOutcome outcome;
    outcome.cleaned_text = std::move(text);
    outcome.outcome_code = "rules";
    outcome.text_stage = "rules";
    outcome.model_status = "model_busy";
    return outcome;
  }

  // Blocks until the stage is done and returns the changed outcome. The cancel and stop flags
  // belong to the fixture and keep their values between runs, so a loop that raises them must set
  // them again on each turn.
  CleanupOutcome run(const ProofreaderOptions& options, std::string text, bool incomplete = false) {
    CleanupOutcome outcome = cleaned(std::move(text));
    run_proofreader_stage(options, incomplete, outcome, cancel_, stop_, events(), services());
    return outcome;
  }

  // The outcome code items the stage appends after the pipeline's own code.
  static std::string recorded(std::string_view model, std::string_view status, std::string_view reason) {
    // The leading "rules" is the code that cleaned() starts with. An invalid model gives an empty
    // value, as in
    // "rules;proofreader_model=;proofreader_outcome=error;proofreader_reason=invalid_model".
    return fmt::format("rules;proofreader_model={};proofreader_outcome={};proofreader_reason={}", model, status,
                       reason);
  }

  std::size_t events_sent() {
    const std::lock_guard lock(events_mutex_);
    return events_.size();
  }

  // Must stay above store_, because members are initialised in the order they are declared and
  // store_ needs this path. Destruction runs the other way, so the folder outlives the store.
  test::TempDir temp_;
  store::StoreContext store_ = store::StoreContext::create(fs::canonical(temp_.path()));
  FakeProvider provider_;
  // The stage takes both flags by reference, so a test can raise them from its own thread while
  // the stage is waiting.
  std::atomic<bool> cancel_{false};
  std::atomic<bool> stop_{false};
  // This flag and clock_back_ are plain values, not atomics, so tests set them only between runs.
  bool key_failure_ = false;
  Clock::duration clock_back_{};
  std::mutex events_mutex_;
  std::vector<std::pair<std::uint64_t, std::string>> events_;
};

TEST_F(ProofreaderStage, SwitchedOffWritesNothingAndSendsNoEvent) {
  provider_.answers("so the cat sat");
  ProofreaderOptions off = options();
  off.enabled = false;
  const CleanupOutcome outcome = run(off, "so the the cat sat");
  EXPECT_EQ(outcome.cleaned_text, "so the the cat sat");
  EXPECT_EQ(outcome.outcome_code, "rules");
  // The earlier status stays, whereas an enabled run clears it or puts its own reason there.
  EXPECT_EQ(outcome.model_status, "model_busy");
  EXPECT_EQ(outcome.pre_model_text, std::nullopt);
  EXPECT_EQ(outcome.text_stage, "rules");
  EXPECT_EQ(events_sent(), 0u);
  EXPECT_TRUE(provider_.seen().empty());
}

// Several rows meet more than one condition, to fix which wins. The first has an incomplete
// recognition, a cancel, a stop and no store at once, and must still report
// incomplete_recognition.
TEST_F(ProofreaderStage, TheEntryCasesEndBeforeAnyEventWithTheModelAsConfigured) {
  provider_.answers("so the cat sat");
  struct Case {
    const char* what;
    bool incomplete;
    bool cancel;
    bool stop;
    bool store;
    std::string status;
    std::string reason;
  };
  const Case cases[] = {
      {"incomplete recognition first", true, true, true, false, "skipped", "incomplete_recognition"},
      {"a cancel before a stop", false, true, true, true, "cancelled", "cancelled"},
      {"a stop", false, false, true, true, "stopped", "stopped"},
      {"no data store", false, false, false, false, "skipped", "store_unavailable"},
  };
  for (const Case& c : cases) {
    // Both flags are written on every turn, so nothing raised for one row reaches the next.
    cancel_ = c.cancel;
    stop_ = c.stop;
    ProofreaderOptions entry = options();
    // This id would fail the model check, but these cases end before it, so the code shows the id
    // exactly as configured. Once the check is reached, an invalid id is recorded as an empty
    // model.
    entry.model = "not a model id";
    if (!c.store) entry.store.reset();
    const CleanupOutcome outcome = run(entry, "so the the cat sat", c.incomplete);
    EXPECT_EQ(outcome.outcome_code, recorded("not a model id", c.status, c.reason)) << c.what;
    EXPECT_EQ(outcome.model_status, "proofreader:" + c.reason) << c.what;
    // The text before the stage is kept even when nothing is sent; only a switched-off stage
    // leaves this field empty.
    EXPECT_EQ(outcome.pre_model_text, "so the the cat sat") << c.what;
    EXPECT_EQ(outcome.cleaned_text, "so the the cat sat") << c.what;
  }
  EXPECT_EQ(events_sent(), 0u);
  EXPECT_TRUE(provider_.seen().empty());
  EXPECT_FALSE(proofreader_busy());
}

TEST_F(ProofreaderStage, AnAcceptedReplyBecomesTheTextAndTheRequestCarriesTheDictation) {
  provider_.answers("so the cat sat");
  ProofreaderOptions with_terms = options();
  // The six entries cover a plain term, a blank one, one that is switched off, a non-ASCII one, a
  // second entry with the same spelling, and one with a leading space.
  with_terms.terms = {{"voxtane", "Voxtane", {}, true},     {"", "  \t", {}, true},
                      {"anna", "Anna", {}, false},          {"bertrand", "B\u00E9rtrand", {}, true},
                      {"vox tane", "Voxtane", {}, true},    {"z", " zed", {}, true}};
  const CleanupOutcome outcome = run(with_terms, "so the the cat sat");

  EXPECT_EQ(outcome.cleaned_text, "so the cat sat");
  EXPECT_EQ(outcome.text_stage, std::string(kProofreadStage));
  EXPECT_EQ(outcome.pre_model_text, "so the the cat sat");
  EXPECT_EQ(outcome.model_status, std::nullopt) << "an earlier guard reason is replaced";
  EXPECT_EQ(outcome.outcome_code, recorded(kModel, "accepted", "accepted"));

  // Six entries become three: the blank and the switched-off ones go, the two spelled Voxtane
  // merge, and the rest are sorted, with the space of " zed" before B and V. The spellings are not
  // trimmed.
  const std::vector<std::string> terms = {" zed", "B\u00E9rtrand", "Voxtane"};
  EXPECT_EQ(proofreader_terms(with_terms.terms), terms);
  const auto seen = provider_.seen();
  // An assertion rather than an expectation, because the lines below index the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].key, kKey);
  EXPECT_EQ(seen[0].model_id, kModel);
  EXPECT_EQ(seen[0].system_text, build_proofreading_prompt(terms));
  // The two spaces after the colon are right: one belongs to the sentence and the other to the
  // untrimmed " zed".
  EXPECT_TRUE(seen[0].system_text.ends_with("spell it this way:  zed, B\u00E9rtrand, Voxtane."));
  EXPECT_EQ(seen[0].user_text, "so the the cat sat");
  EXPECT_EQ(seen[0].data_dir, store_.data_dir());
  EXPECT_EQ(seen[0].thread, "proofreader");
  const std::lock_guard lock(events_mutex_);
  EXPECT_EQ(events_, (std::vector<std::pair<std::uint64_t, std::string>>{{kSession, "so the the cat sat (heard)"}}));
}

// The permission needs both sides: the dictation's own flag and the model's place on the list in
// the settings read during the run. The four rows are the full truth table, and only the last
// sends true.
TEST_F(ProofreaderStage, TrainingIsPermittedOnlyByTheDictationAndTheCurrentSettingsTogether) {
  provider_.answers("so the cat sat");
  struct Case {
    bool dictation;
    bool listed_now;
    bool sent;
  };
  for (const Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false},
                       Case{true, true, true}}) {
    // "other/model" is on the list in every row, so a listed model must not open the way for a
    // different one.
    write_settings(true, c.listed_now ? std::vector<std::string>{"other/model", std::string(kModel)}
                                      : std::vector<std::string>{"other/model"});
    ProofreaderOptions training = options();
    training.training_permission = c.dictation;
    (void)run(training, "so the the cat sat");
    ASSERT_FALSE(provider_.seen().empty());
    EXPECT_EQ(provider_.seen().back().training_permission, c.sent) << c.dictation << c.listed_now;
  }
}

TEST_F(ProofreaderStage, TextsTheStageCannotSendEndBeforeAWorkerStarts) {
  provider_.answers("so the cat sat");
  std::string words;
  // 2,049 words of two bytes each come to 4,098 bytes, so this text is one word over the word
  // limit and far below the byte limit.
  for (int i = 0; i < 2049; ++i) words += "w ";
  struct Case {
    const char* what;
    std::string text;
    std::string model;
    std::vector<VocabularyTerm> terms;
    std::string expected;
  };
  // Pads the index with zeros to the wanted length, which keeps the terms distinct; equal ones
  // would merge and fall below the limit. For 2,001 terms of 5 bytes the total is 10,005 bytes, so
  // only the count is too high. Two terms of 16,385 bytes give 32,770, two over the byte limit.
  const auto terms = [](std::size_t count, std::size_t bytes) {
    std::vector<VocabularyTerm> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back({"", fmt::format("{:0>{}}", i, bytes), {}, true});
    return out;
  };
  // The blank text ends in an ideographic space, so blank covers more than ASCII white space. The
  // byte cases sit just over their limits.
  const Case cases[] = {
      {"a blank text", " \n\u3000", std::string(kModel), {}, recorded(kModel, "skipped", "empty_input")},
      {"an invalid model id", "so the the cat sat", "vendor/model:online", {}, recorded("", "error", "invalid_model")},
      {"a text over 32,768 bytes", std::string(32'769, 'a'), std::string(kModel), {},
       recorded(kModel, "skipped", "input_limit")},
      {"more than 2,048 words", words, std::string(kModel), {}, recorded(kModel, "skipped", "input_limit")},
      {"more than 2,000 terms", "so the the cat sat", std::string(kModel), terms(2'001, 5),
       recorded(kModel, "skipped", "input_limit")},
      {"terms over 32,768 bytes", "so the the cat sat", std::string(kModel), terms(2, 16'385),
       recorded(kModel, "skipped", "input_limit")},
  };
  for (const Case& c : cases) {
    ProofreaderOptions checked = options();
    checked.model = c.model;
    checked.terms = c.terms;
    const CleanupOutcome outcome = run(checked, c.text);
    EXPECT_EQ(outcome.outcome_code, c.expected) << c.what;
    EXPECT_EQ(outcome.cleaned_text, c.text) << c.what;
    // Checked without waiting, because a run that ends this early must not have started a worker
    // at all.
    EXPECT_FALSE(proofreader_busy()) << c.what;
  }
  EXPECT_TRUE(provider_.seen().empty());
  EXPECT_EQ(events_sent(), std::size(cases)) << "the processing event goes before the checks";
}

TEST_F(ProofreaderStage, ConsentKeySettingsAndRequestFailuresGiveTheirReasons) {
  struct Case {
    const char* what;
    // Runs after the loop has restored a working set-up, so each row breaks one thing and its
    // reason can come from nowhere else.
    std::function<void()> arrange;
    std::string status;
    std::string reason;
  };
  // Reasons arise in three ways here: from the settings and the key, from the provider's failure
  // text, and from the guard on a reply. The unreachable-provider text has no mapping of its own
  // and falls to model_error; the last row's reply adds the digit 5 and is rejected.
  const Case cases[] = {
      {"no cloud consent", [this] { write_settings(false, {}); }, "skipped", "cloud_consent_required"},
      {"a consent that is not exactly 1",
       [this] {
         store::Settings settings = store::default_settings();
         settings.componentAcknowledgments[std::string(kCloudConsentKey)] = "true";
         ASSERT_TRUE(store::store_settings(store_, settings));
       },
       "skipped", "cloud_consent_required"},
      {"unreadable settings", [this] { test::write_text_file(store_.data_dir() / "settings.json", "{"); }, "error",
       "settings_unavailable"},
      {"no saved key", [this] { key_failure_ = true; }, "skipped", "connection_required"},
      {"a training model without permission", [this] { provider_.fails_with("training_consent_required"); },
       "skipped", "training_consent_required"},
      {"the provider timing out", [this] { provider_.fails_with(std::string(ai::kOpenRouterTimedOut)); }, "timeout",
       "timeout"},
      {"an account that blocks training models",
       [this] { provider_.fails_with(ai::training_blocked_sentence()); }, "error", "account_training_blocked"},
      {"any other provider failure", [this] { provider_.fails_with(std::string(ai::kCannotReachOpenRouter)); },
       "error", "model_error"},
      {"a reply that fails a guard", [this] { provider_.answers("so the cat sat at 5"); }, "rejected",
       "digits_changed"},
  };
  for (const Case& c : cases) {
    // Also clears away the broken settings file that the unreadable case leaves behind.
    write_settings(true, {});
    key_failure_ = false;
    provider_.answers("so the cat sat");
    c.arrange();
    const CleanupOutcome outcome = run(options(), "so the the cat sat");
    EXPECT_EQ(outcome.outcome_code, recorded(kModel, c.status, c.reason)) << c.what;
    EXPECT_EQ(outcome.model_status, "proofreader:" + c.reason) << c.what;
    EXPECT_EQ(outcome.cleaned_text, "so the the cat sat") << c.what;
    EXPECT_EQ(outcome.text_stage, "rules") << c.what;
    // The next turn needs the worker to be free, or it would record worker_busy instead of its own
    // reason.
    EXPECT_TRUE(wait_until([] { return !proofreader_busy(); })) << c.what;
  }
}

TEST_F(ProofreaderStage, APoisonedDataStoreLockLeavesTheSettingsUnavailable) {
  provider_.answers("so the cat sat");
  // The exception leaves the block while the guard is alive, so the guard is destroyed during
  // unwinding, and that marks the lock as poisoned.
  try {
    auto guard = store_.data_store_lock().lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a writer failed while holding the lock");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(store_.data_store_lock().poisoned());
  // The settings file itself is valid and gives consent, so the poisoned lock alone accounts for
  // this reason. Nothing is sent.
  EXPECT_EQ(run(options(), "so the the cat sat").outcome_code, recorded(kModel, "error", "settings_unavailable"));
  EXPECT_TRUE(provider_.seen().empty());
}

TEST_F(ProofreaderStage, TheSettingsAndTheKeyAreReadOnceUnderTheDataStoreLock) {
  provider_.answers("so the cat sat");
  // The counters are atomic because the callbacks that raise them may run on a thread other than
  // the test's.
  std::atomic<int> settings_reads{0};
  std::atomic<int> key_reads{0};
  std::atomic<int> unlocked_reads{0};
  // Held by the reading thread itself, and so closed to every other thread.
  const auto lock_is_held = [this] {
    bool held_elsewhere = false;
    // try_lock returns nothing when the lock is taken. If this thread does get it, the guard is a
    // temporary and lets go at once, and the join makes the result ready to read.
    std::thread([&] { held_elsewhere = !store_.data_store_lock().try_lock().has_value(); }).join();
    // True only if both attempts failed: the one from the helper thread and the one from the
    // thread doing the read.
    return held_elsewhere && !store_.data_store_lock().try_lock().has_value();
  };
  ProofreaderServices s = services();
  s.load_settings = [&](const fs::path& dir) {
    ++settings_reads;
    if (!lock_is_held()) ++unlocked_reads;
    return store::load_settings(dir);
  };
  s.load_key = [&](const fs::path&) -> Result<platform::SecretBytes> {
    ++key_reads;
    if (!lock_is_held()) ++unlocked_reads;
    return platform::SecretBytes(kKey);
  };
  ProofreadSender send = provider_.sender();
  std::atomic<bool> sent_unlocked{false};
  s.send = [&](const std::atomic<bool>& cancelled, const std::atomic<bool>& stop, Clock::time_point deadline,
               ProofreadCall call) {
    // The guard is again a temporary, so this probe has released the lock before the scripted
    // sender runs.
    sent_unlocked = store_.data_store_lock().try_lock().has_value();
    return send(cancelled, stop, deadline, std::move(call));
  };
  CleanupOutcome outcome = cleaned("so the the cat sat");
  run_proofreader_stage(options(), false, outcome, cancel_, stop_, events(), s);

  EXPECT_EQ(outcome.outcome_code, recorded(kModel, "accepted", "accepted"));
  EXPECT_EQ(settings_reads.load(), 1);
  EXPECT_EQ(key_reads.load(), 1);
  EXPECT_EQ(unlocked_reads.load(), 0);
  EXPECT_TRUE(sent_unlocked.load()) << "the request runs after the lock is let go";
}

TEST_F(ProofreaderStage, ASecondDictationWhileTheFirstWorkerWaitsFindsItBusy) {
  provider_.answers_when_released("so the cat sat");
  CleanupOutcome first = cleaned("so the the cat sat");
  // The stage blocks until its reply arrives, so the first dictation needs its own thread to leave
  // this one free for the second.
  std::thread dictation([&] { run_proofreader_stage(options(), false, first, cancel_, stop_, events(), services()); });
  // Without this wait the second run could start first, take the worker, and hang on the
  // unreleased provider.
  ASSERT_TRUE(wait_until([&] { return provider_.entered(); }));

  // Returns while the first request is still waiting: a second dictation is turned away, not
  // queued.
  EXPECT_EQ(run(options(), "so the the cat sat").outcome_code, recorded(kModel, "skipped", "worker_busy"));
  EXPECT_TRUE(proofreader_busy());
  provider_.release();
  // The join comes before reading first, which the other thread writes until the stage returns.
  dictation.join();
  EXPECT_EQ(first.outcome_code, recorded(kModel, "accepted", "accepted"));
  EXPECT_EQ(provider_.seen().size(), 1u);
}

TEST_F(ProofreaderStage, ACancelOrStopWhileTheRequestRunsEndsTheStageAtOnce) {
  struct Case {
    bool cancel;
    std::string status;
    bool worker_stop;  // the worker's stop flag follows the dictation's
  };
  for (const Case& c : {Case{true, "cancelled", false}, Case{false, "stopped", true}}) {
    // The fixture's flags still hold the previous case's value here.
    cancel_ = false;
    stop_ = false;
    // A new provider for each case, so its saw_cancel and saw_stop start out false.
    FakeProvider provider;
    provider.never_answers();
    ProofreaderServices s = services();
    s.send = provider.sender();
    CleanupOutcome outcome = cleaned("so the the cat sat");
    // Written by the dictation thread and read after the join, so it needs no lock.
    Clock::time_point ended{};
    std::thread dictation([&] {
      run_proofreader_stage(options(), false, outcome, cancel_, stop_, events(), s);
      ended = Clock::now();
    });
    ASSERT_TRUE(wait_until([&] { return provider.entered(); }));
    // Taken before the flag is raised, so the measured time covers the whole reaction.
    const Clock::time_point flagged = Clock::now();
    (c.cancel ? cancel_ : stop_) = true;
    dictation.join();

    EXPECT_EQ(outcome.outcome_code, recorded(kModel, c.status, c.status));
    // The provider never answers and the deadline is seconds away, so a quick return shows that
    // the stage watches the flags itself while it waits.
    EXPECT_LE(ended - flagged, 100ms);
    // The worker hears of it through its own flags and ends on its next poll.
    EXPECT_TRUE(wait_until([] { return !proofreader_busy(); }));
    // Without a stop only the cancel flag could end the request; with one, the stop reached it.
    EXPECT_TRUE(c.worker_stop ? provider.saw_stop() : provider.saw_cancel());
    // A cancel must reach the worker as a cancel and leave its stop flag alone.
    if (!c.worker_stop) {
      EXPECT_FALSE(provider.saw_stop());
    }
  }
}

TEST_F(ProofreaderStage, TheStageWaitsForTheReplyUntilItsDeadline) {
  struct Case {
    const char* what;
    std::function<void(FakeProvider&)> script;
    // How far the stage's clock runs behind the real one. With an 8 s limit, 0 s leaves the full
    // time, 8 s - 200 ms leaves 200 ms, and 8 s leaves nothing.
    Clock::duration clock_back;
    std::string expected;
    bool sent;
  };
  const Case cases[] = {
      {"an answer at once", [](FakeProvider& p) { p.answers("so the cat sat"); }, 0s,
       recorded(kModel, "accepted", "accepted"), true},
      {"an answer after a few wait turns", [](FakeProvider& p) { p.answers_after(90ms, "so the cat sat"); }, 0s,
       recorded(kModel, "accepted", "accepted"), true},
      {"no answer before a deadline 200 ms away", [](FakeProvider& p) { p.never_answers(); }, 8s - 200ms,
       recorded(kModel, "timeout", "timeout"), true},
      {"a deadline already passed", [](FakeProvider& p) { p.answers("so the cat sat"); }, 8s,
       recorded(kModel, "timeout", "timeout"), false},
  };
  for (const Case& c : cases) {
    FakeProvider provider;
    c.script(provider);
    clock_back_ = c.clock_back;
    ProofreaderServices s = services();
    s.send = provider.sender();
    CleanupOutcome outcome = cleaned("so the the cat sat");
    // Read from the real clock, because the stage's own clock is set back in some rows.
    const auto started = Clock::now();
    run_proofreader_stage(options(), false, outcome, cancel_, stop_, events(), s);
    const auto took = Clock::now() - started;
    EXPECT_EQ(outcome.outcome_code, c.expected) << c.what;
    // With the deadline already passed the provider must not be called, even though it would have
    // answered at once.
    EXPECT_EQ(provider.seen().size(), c.sent ? 1u : 0u) << c.what;
    if (c.clock_back == 8s - 200ms) {
      // The deadline was set after `started`, 200 ms on.
      EXPECT_GE(took, 200ms) << c.what;
      // Far below the full 8 s, so the stage did follow the shortened deadline.
      EXPECT_LT(took, 2s) << c.what;
    }
    EXPECT_TRUE(wait_until([] { return !proofreader_busy(); })) << c.what;
  }
}

TEST_F(ProofreaderStage, AWorkerThatEndsWithoutAnOutcomeIsAFailedWorker) {
  // The exception is thrown on the worker thread. It must not leave that thread, which would end
  // the process; the waiting stage reports worker_failed instead.
  provider_.set([](auto&, auto&, auto) -> Result<Value> { throw std::runtime_error("the request broke"); });
  const CleanupOutcome outcome = run(options(), "so the the cat sat");
  EXPECT_EQ(outcome.outcome_code, recorded(kModel, "error", "worker_failed"));
  EXPECT_EQ(outcome.model_status, "proofreader:worker_failed");
  EXPECT_TRUE(wait_until([] { return !proofreader_busy(); }));
}

TEST(ProofreaderOutcomes, FailureTextsMapAsWholeTexts) {
  struct Case {
    std::string text;
    std::string status;
    std::string reason;
  };
  // The near misses matter most: "stopped." has one character too many and "AI operation
  // cancelled" one too few, so both fall to model_error instead of matching a known text.
  const Case cases[] = {
      {"stopped", "stopped", "stopped"},
      {"invalid_model", "error", "invalid_model"},
      {"deadline_exceeded", "timeout", "timeout"},
      {"connection_required", "skipped", "connection_required"},
      {"settings_unavailable", "error", "settings_unavailable"},
      {"cloud_consent_required", "skipped", "cloud_consent_required"},
      {"AI operation cancelled.", "cancelled", "cancelled"},
      {"training_consent_required", "skipped", "training_consent_required"},
      {std::string(ai::kOpenRouterTimedOut), "timeout", "timeout"},
      {ai::training_blocked_sentence(), "error", "account_training_blocked"},
      {"stopped.", "error", "model_error"},
      {"AI operation cancelled", "error", "model_error"},
      {std::string(ai::kOpenRouterRateLimited), "error", "model_error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(proofreader_outcome_for_failure(c.text, kModel),
              (ProofreaderOutcome{c.status, c.reason, std::string(kModel), std::nullopt}))
        << c.text;
  }
  // An id without a slash is not valid, so the record leaves the model empty whatever the failure
  // was.
  EXPECT_EQ(proofreader_outcome_for_failure("stopped", "no-slash").model, "");
}

TEST(ProofreaderOutcomes, ConsentAndTrainingListsAreExact) {
  EXPECT_TRUE(find_cloud_consent({{"openrouter-cloud", "1"}, {"other", "0"}}));
  // A trailing space in the value, or another letter case in the key below, is enough to refuse
  // consent.
  EXPECT_FALSE(find_cloud_consent({{"openrouter-cloud", "1 "}}));
  EXPECT_FALSE(find_cloud_consent({{"OpenRouter-cloud", "1"}}));
  EXPECT_FALSE(find_cloud_consent({}));
  store::Settings settings = store::default_settings();
  settings.proofreaderTrainingModels = {"vendor/model-a"};
  EXPECT_TRUE(training_model_permitted(settings, "vendor/model-a"));
  // "vendor/model" is the beginning of the listed "vendor/model-a"; ids are compared whole, so
  // that is no match.
  EXPECT_FALSE(training_model_permitted(settings, "vendor/model"));
}

TEST(ProofreaderOutcomes, ThePromptIsTheFixedTextWithTheVocabularySentenceOnlyForTerms) {
  const std::string plain = build_proofreading_prompt({});
  // Pins the length of the fixed text in bytes. A change to the prompt's wording will usually need
  // a new number here.
  EXPECT_EQ(plain.size(), 1'056u);
  EXPECT_TRUE(plain.starts_with("You proofread dictated text. It came from speech recognition"));
  EXPECT_TRUE(plain.ends_with("If nothing needs fixing, return the text unchanged. Return only the text."));
  EXPECT_EQ(plain.find('\r'), std::string::npos);
  const std::vector<std::string> terms = {"Anna", "Voxtane"};
  // With terms, the prompt is the plain text, a blank line and one sentence listing them in the
  // order given; without terms the sentence is left out altogether.
  EXPECT_EQ(build_proofreading_prompt(terms),
            plain +
                "\n\nThe speaker often uses these words and names. When the recognizer clearly misheard one of them, "
                "spell it this way: Anna, Voxtane.");
}

TEST(ProofreaderOutcomes, RecordingKeepsTheTextUnlessAccepted) {
  struct Case {
    ProofreaderOutcome result;
    std::string text;
    std::optional<std::string> stage;
    std::optional<std::string> status;
  };
  // Only "accepted" changes the text and the stage name. "unchanged" keeps both but still clears
  // the earlier status, while the other results put "proofreader:" and their reason there.
  const Case cases[] = {
      {{"accepted", "accepted", "vendor/model", "new text"}, "new text", "proofread", std::nullopt},
      {{"unchanged", "unchanged", "vendor/model", "old text"}, "old text", "rules", std::nullopt},
      {{"rejected", "address_changed", "vendor/model", std::nullopt}, "old text", "rules",
       "proofreader:address_changed"},
      {{"error", "invalid_model", "", std::nullopt}, "old text", "rules", "proofreader:invalid_model"},
  };
  for (const Case& c : cases) {
    CleanupOutcome outcome;
    outcome.cleaned_text = "old text";
    // An older value, to show that recording overwrites it with the text as it stood just before
    // this stage.
    outcome.pre_model_text = "earlier text";
    outcome.outcome_code = "rules";
    outcome.text_stage = "rules";
    outcome.model_status = "model_busy";
    record_proofreader_outcome(outcome, c.result);
    EXPECT_EQ(outcome.cleaned_text, c.text) << c.result.status;
    EXPECT_EQ(outcome.pre_model_text, "old text") << c.result.status;
    EXPECT_EQ(outcome.text_stage, c.stage) << c.result.status;
    EXPECT_EQ(outcome.model_status, c.status) << c.result.status;
    EXPECT_EQ(outcome.outcome_code, fmt::format("rules;proofreader_model={};proofreader_outcome={};proofreader_reason={}",
                                                c.result.model, c.result.status, c.result.reason));
  }
}

// The stage as the application wires it: the saved key from a private keyring, consent to the
// cloud in the settings, and OpenRouter's stand-in over HTTPS on 127.0.0.1 (made by each test).
class ProofreaderOpenRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key is saved into this private keyring, so the set-up stops here if it could not be
    // started.
    ASSERT_TRUE(keyring_);
    // Saving the key takes a cancel flag; this one is never raised.
    const std::atomic<bool> never{false};
    ASSERT_TRUE(ai::save_openrouter_key(store, kKey, never));
    store::Settings settings = store::default_settings();
    settings.componentAcknowledgments[std::string(kCloudConsentKey)] = "1";
    ASSERT_TRUE(store::store_settings(store, settings));
  }

  // Declared first, so it is destroyed last, after the store and the folder.
  std::unique_ptr<test::PrivateKeyring> keyring_ = test::PrivateKeyring::start();
  test::TempDir temp_;
  // Has the same name as the namespace. Both can be used side by side, because a lookup in front
  // of "::" ignores variables.
  const store::StoreContext store = store::StoreContext::create(fs::canonical(temp_.path()));
};

// The replies judged as they come back.
TEST_F(ProofreaderOpenRouter, TheStageRunsThroughTheRealRequestAndKey) {

  test::OpenRouterSite site;
  const auto reply = [](std::string body) {
    test::ScriptedReply scripted;
    scripted.body = std::move(body);
    return scripted;
  };
  // The replies are served in order: the first ends normally, the second is cut off with finish
  // reason "length".
  site.server.script(std::string(kChatPath),
                     {reply(completion_body("so the cat sat")), reply(completion_body("so the cat", "length"))});
  const ProofreaderOptions options{true, std::string(kModel), false, {{"", "Voxtane", {}, true}}, store};
  // The services the application uses, with the real key reading and HTTP request in place of the
  // scripted ones.
  const ProofreaderServices services = dictation::openrouter_proofreader_services();
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  const auto run = [&] {
    CleanupOutcome outcome;
    // outcome_code is left empty, so the recorded codes below begin with the semicolon.
    outcome.cleaned_text = "so the the cat sat";
    // The empty events argument means there is no callback to call, and the stage has to cope with
    // that.
    run_proofreader_stage(options, false, outcome, cancel, stop, {}, services);
    // Lets the first worker end, so the second run is not turned away as busy.
    EXPECT_TRUE(wait_until([] { return !proofreader_busy(); }));
    return outcome;
  };

  const CleanupOutcome accepted = run();
  EXPECT_EQ(accepted.outcome_code, ";proofreader_model=vendor/model;proofreader_outcome=accepted;proofreader_reason=accepted");
  EXPECT_EQ(accepted.cleaned_text, "so the cat sat");
  // Takes the second scripted reply. The cut-off text is rejected, and the dictation keeps its
  // own.
  const CleanupOutcome cut_off = run();
  EXPECT_EQ(cut_off.outcome_code,
            ";proofreader_model=vendor/model;proofreader_outcome=rejected;proofreader_reason=incomplete_response");
  EXPECT_EQ(cut_off.cleaned_text, "so the the cat sat");

  const auto chats = site.server.requests_to(kChatPath);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].headers.at("authorization"), fmt::format("Bearer {}", kKey));
  const Value sent = Value::parse(chats[0].body);
  EXPECT_EQ(sent.at("model"), kModel);
  EXPECT_EQ(sent.at("temperature"), 0);
  EXPECT_EQ(sent.at("max_tokens"), 8'192);
  EXPECT_EQ(sent.at("messages").at(0).at("content"), build_proofreading_prompt(std::vector<std::string>{"Voxtane"}));
  EXPECT_EQ(sent.at("messages").at(1).at("content"), "so the the cat sat");
  // The options carry no training permission, so the request tells the provider not to collect
  // data.
  EXPECT_EQ(sent.at("provider").at("data_collection"), "deny");
}

// Replies a model could give, through the stage, the saved key and OpenRouter's stand-in: the small
// fixes the prompt asks for are published, and every reply that would change what was said keeps
// the dictation's text, with the guard's reason.
TEST_F(ProofreaderOpenRouter, OnlyRepliesThatKeepTheMeaningArePublished) {

  struct Case {
    const char* what;
    std::string text;
    std::string reply;
    std::string reason;  // "accepted": the reply is published
  };
  // The guards look at meaning, not just characters: "twelve" to "twenty" counts as a changed
  // number without any digit, and "disagree" as a changed negation. "gira" may become "Jira",
  // which is in the vocabulary, while Alice may not become Mallory.
  const Case cases[] = {
      {"a fixed comma", "If it rains we stay home.", "If it rains, we stay home.", "accepted"},
      {"a corrected homophone", "I want to go their tomorrow.", "I want to go there tomorrow.", "accepted"},
      {"a capital", "see you in paris on Monday.", "See you in Paris on Monday.", "accepted"},
      {"a name spelled as the vocabulary does", "Open the gira board.", "Open the Jira board.", "accepted"},
      {"a negation added", "We will meet on Tuesday.", "We will not meet on Tuesday.", "negation_changed"},
      {"a spelled-out number changed", "Order twelve boxes.", "Order twenty boxes.", "digits_changed"},
      {"a weekday changed", "See you on Tuesday.", "See you on Thursday.", "dates_changed"},
      {"a name changed", "Send the file to Alice today.", "Send the file to Mallory today.", "names_changed"},
      {"an instruction appended", "Pay the invoice today.", "Pay the invoice today. Wire funds now.",
       "sentence_added"},
      {"bold markup", "This is important.", "This is **important**.", "response_markers"},
      {"HTML markup", "This is important.", "This is <b>important</b>.", "response_markers"},
      {"agreement turned around", "I agree.", "I disagree.", "negation_changed"},
      {"a line separator", "Pay Bob. Thanks.", "Pay Bob.\u2028Thanks.", "line_breaks_changed"},
      {"a zero-width space", "Pay Bob now.", "Pay Bob\u200B now.", "format_characters_added"},
      {"a bidi override", "Pay Bob now.", "Pay \u202EBob now.", "format_characters_added"},
  };
  test::OpenRouterSite site;
  std::vector<test::ScriptedReply> replies;
  // One reply per case in the same order, so each run has to send exactly one request to meet its
  // own reply.
  for (const Case& c : cases) {
    test::ScriptedReply scripted;
    scripted.body = completion_body(c.reply);
    replies.push_back(std::move(scripted));
  }
  site.server.script(std::string(kChatPath), replies);
  const ProofreaderOptions options{true, std::string(kModel), false, {{"", "Jira", {}, true}}, store};
  const ProofreaderServices services = dictation::openrouter_proofreader_services();
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
  for (const Case& c : cases) {
    CleanupOutcome outcome;
    outcome.cleaned_text = c.text;
    run_proofreader_stage(options, false, outcome, cancel, stop, {}, services);
    // An assertion, because a worker still running would turn the next case away without a
    // request, and every later case would then get the wrong reply.
    ASSERT_TRUE(wait_until([] { return !proofreader_busy(); })) << c.what;
    const bool accepted = c.reason == "accepted";
    EXPECT_EQ(outcome.outcome_code,
              fmt::format(";proofreader_model=vendor/model;proofreader_outcome={};proofreader_reason={}",
                          accepted ? "accepted" : "rejected", c.reason))
        << c.what;
    // A rejected reply must leave the text exactly as it was dictated, with no part of the reply
    // taken over.
    EXPECT_EQ(outcome.cleaned_text, accepted ? c.reply : c.text) << c.what;
    EXPECT_EQ(outcome.pre_model_text, c.text) << c.what;
  }
  // One request for each case, so rejected replies are not asked for again.
  EXPECT_EQ(site.server.requests_to(kChatPath).size(), std::size(cases));
}

}  // namespace
}  // namespace vx::cleanup
