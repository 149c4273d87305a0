/*
 * Feeds recognised text through run_text_stages and checks the published text, the status strings,
 * the events and who holds local text inference afterwards. TextStagesRig supplies what a run
 * needs: config builds the session settings, run assembles the job from the rig's flags, hooks and
 * resource manager, and drain collects the events that were sent. No engine is installed, so an
 * admitted model ends in an error status while the text from the local rules is still published.
 * The later tests check how learned corrections are ranked, limited and filtered, and that they
 * reach the published text.
 */
#include "dictation/text_stages.hpp"

#include <gtest/gtest.h>

#include "cleanup/policies.hpp"
#include "dictation/history.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

using engines::RecognitionCompleteness;
using engines::RecognitionResult;
using store::CleanupMode;

constexpr char kGenerationModel[] = "qwen3-4b-instruct-q4_k_m";
// Ends in a space because the status of the rules that ran is appended directly, giving "... was
// busy. punctuation_rules".
constexpr char kBusyPrefix[] = "model_busy_fallback; local rules used while text inference was busy. ";

// A resource manager that never refuses for memory: no memory reading is known.
models::ResourceManagerOptions no_memory_limits() {
  models::ResourceManagerOptions options;
  options.probes.system_memory = [] { return models::SystemMemory{}; };
  options.probes.gpu_memory = [] { return std::optional<models::GpuMemory>(); };
  options.advisory_sink = [](const std::string&) {};
  return options;
}

// Each rig has its own folder, store and resource manager, so a text job or a stored setting from
// one case cannot leak into the next. The flags, hooks and resources are public because tests set
// them before calling run.
class TextStagesRig {
 public:
  TextStagesRig() : store_(store::StoreContext::create(std::filesystem::canonical(dir_.path()))) {
    // Both ends of the channel come from one call, so the two optionals start empty and are filled
    // here.
    auto [sender, receiver] = EventChannel::create();
    events.emplace(std::move(sender));
    received.emplace(std::move(receiver));
  }

  // Starts from the default settings and changes only the model, the mode and the written form, so
  // results also depend on the defaults of the other settings.
  DictationSessionConfig config(std::string model, CleanupMode mode) {
    store::Settings settings = store::default_settings();
    settings.cleanupModel = std::move(model);
    settings.cleanupMode = mode;
    settings.writtenForm = true;
    return build_session_config(settings, {}, {}, store_, resources);
  }

  // Copies held into text_job_held and passes that member on, so a test can read afterwards
  // whether the stages gave up a prewarmed job. The 7 is the session number that the Cleaning
  // events must carry.
  Result<DictationOutcome> run(const DictationSessionConfig& config, const RecognitionResult& result, bool held = false) {
    text_job_held = held;
    const TextStageJob job{dir_.path(), config, cancel, stop_cleanup, *events, 7, resources, hooks};
    return run_text_stages(job, result, text_job_held);
  }

  // Waits zero milliseconds for each event, so it returns only what is already queued and empties
  // the channel. A second call shows only events sent since the first.
  std::vector<EngineEvent> drain() {
    std::vector<EngineEvent> out;
    while (auto event = received->receive_for(std::chrono::milliseconds(0))) out.push_back(std::move(*event));
    return out;
  }
  // True for a job of any owner, so tests that admit another job expect it to remain true after
  // the run.
  bool text_job_registered() { return (*resources.resource_state())->text_job.has_value(); }
  const store::StoreContext& store() const { return store_; }

 private:
  test::TempDir dir_;
  // Declared after dir_ because its initialiser uses dir_.path(); members are also destroyed in
  // reverse order, so the store goes before its folder.
  store::StoreContext store_;

 public:
  models::ResourceManager resources{no_memory_limits()};
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop_cleanup{false};
  TextStageHooks hooks;
  bool text_job_held = false;
  std::optional<EventChannel::Sender> events;
  std::optional<EventChannel::Receiver> received;
};

// The one warning is there so that tests can check that recognition warnings arrive in the outcome
// unchanged.
RecognitionResult heard(std::string text, RecognitionCompleteness completeness = RecognitionCompleteness::complete) {
  RecognitionResult result;
  result.text = std::move(text);
  result.completeness = completeness;
  result.warnings = {"a warning"};
  return result;
}

// Each row follows the same words through one choice of model and mode. "um so hello world" stays
// as heard in Original, becomes "Um so hello world." in Format, which keeps the filler, and "So
// hello world." in Clean, which drops it.
TEST(TextStages, ModelAndModeChoicesAsATable) {
  struct Case {
    std::string label;
    std::string model;
    CleanupMode mode;
    RecognitionCompleteness completeness;
    bool other_text_job;  // another job holds local text inference
    std::string status;
    std::string published;
    std::optional<std::string> stage, guard;
    // True when the model was admitted, which is when exactly one Cleaning event is expected.
    bool cleaning;
    // True only for the small model admitted in Clean; it selects the "smart-v1" detail and the
    // other policy fingerprint. A refused small model keeps "conservative-v1".
    bool small_fingerprint;
  };
  const std::string policy = cleanup::cleanup_policy_fingerprint(cleanup::conservative_policy());
  const std::vector<Case> cases = {
      {"original keeps the text, no model", kGenerationModel, CleanupMode::Original, RecognitionCompleteness::complete,
       false, "original", "um so hello world", {}, {}, false, false},
      {"an incomplete result runs the rules as heard", kGenerationModel, CleanupMode::Clean,
       RecognitionCompleteness::incomplete, false, "original", "um so hello world", {}, {}, false, false},
      {"the small model in format runs as local rules", "lumenquill-mini-q4_k_m", CleanupMode::Format,
       RecognitionCompleteness::complete, false, "punctuation_rules", "Um so hello world.", "punctuation_rules", {},
       false, false},
      {"the small model refused in clean falls back to the rules", "lumenquill-mini-q4_k_m", CleanupMode::Clean,
       RecognitionCompleteness::complete, true, std::string(kBusyPrefix) + "punctuation_rules",
       "So hello world.", "punctuation_rules", "model_busy", false, false},
      {"an admitted generation model announces the clean-up", kGenerationModel, CleanupMode::Clean,
       RecognitionCompleteness::complete, false, "safe_formatting_model_error", "So hello world.", "punctuation_rules",
       {}, true, false},
      // No engine is installed: the smart pass keeps the rules' text and names the engine's failure.
      {"the small model admitted in clean", "lumenquill-mini-q4_k_m", CleanupMode::Clean,
       RecognitionCompleteness::complete, false, "safe_formatting_validation_failed", "So hello world.",
       "punctuation_rules", "model_error", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TextStagesRig rig;
    // The other job must be in place before the run, so that the dictation's own request for the
    // model is refused.
    if (c.other_text_job) {
      ASSERT_TRUE(rig.resources.admit_local_text_inference("notes", "other", "notes"));
    }
    auto outcome = rig.run(rig.config(c.model, c.mode), heard("um so hello world", c.completeness));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->cleanup_status, c.status);
    EXPECT_EQ(outcome->published, c.published);
    EXPECT_EQ(outcome->raw, "um so hello world");
    EXPECT_EQ(outcome->publication_stage, c.stage);
    EXPECT_EQ(outcome->guard_reason, c.guard);
    // A model's text, or the small model's fallback, keeps what stood before the model.
    EXPECT_EQ(outcome->pre_model_text, c.cleaning || c.guard ? std::optional<std::string>(c.published) : std::nullopt);
    EXPECT_EQ(outcome->recognition_warnings, std::vector<std::string>{"a warning"});
    // The detail names the policy that was applied, so a fallback to the rules reports the
    // conservative one even if the small model was chosen.
    EXPECT_EQ(outcome->cleanup_detail, c.small_fingerprint ? "smart-v1" : "conservative-v1");
    EXPECT_EQ(outcome->incomplete, c.completeness == RecognitionCompleteness::incomplete);
    EXPECT_EQ(outcome->policy_fingerprint, c.small_fingerprint ? cleanup::conservative_policy_fingerprint() : policy);
    const auto events = rig.drain();
    if (c.cleaning) {
      ASSERT_EQ(events.size(), 1u);
      const auto* cleaning = std::get_if<engine_event::Cleaning>(&events[0]);
      ASSERT_NE(cleaning, nullptr);
      // The event carries the text as heard, with "um" still in it, and not the text the rules
      // made from it.
      EXPECT_EQ(cleaning->text, "um so hello world");
      EXPECT_EQ(cleaning->session, 7u);
    } else {
      EXPECT_TRUE(events.empty());
    }
    // The dictation's own text job never outlives its stages.
    EXPECT_EQ(rig.text_job_registered(), c.other_text_job);
  }
}

// The wait for the model is replaced by a hook that fails with a given text, and the status must
// reflect that text. Only the memory refusal is quoted in the status; its own full stop stays
// inside the brackets, hence "model.). punctuation_rules".
TEST(TextStages, RefusalTextsDecideTheFallback) {
  struct Case {
    std::string label;
    std::string refusal;
    bool stop_cleanup;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"a refusal for memory names its reason", "Not enough memory for the clean-up model.", false,
       "model_busy_fallback; local rules used (Not enough memory for the clean-up model.). punctuation_rules"},
      {"any other refusal only says it was busy", "Local text inference is busy.", false,
       std::string(kBusyPrefix) + "punctuation_rules"},
      {"a stopped wait is no busy model", "Local text job stopped while waiting for the model.", true,
       "cleanup_stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TextStagesRig rig;
    // A start value other than the expected wait, so the check below also proves that the hook was
    // called.
    std::uint64_t waited_seconds = 99;
    // Stands in for the admission wait and registers no job, so the run goes on as if local text
    // inference had been refused.
    rig.hooks.wait_for_model = [&](std::string_view, std::uint64_t seconds, const std::atomic<bool>*,
                                   const std::atomic<bool>*) -> Result<> {
      waited_seconds = seconds;
      return fail(c.refusal);
    };
    rig.stop_cleanup = c.stop_cleanup;
    auto outcome = rig.run(rig.config(kGenerationModel, CleanupMode::Clean), heard("um so hello world"));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->cleanup_status, c.status);
    EXPECT_EQ(waited_seconds, kCleanupModelWaitSeconds);
    EXPECT_EQ(outcome->guard_reason, std::nullopt) << "only the small model marks its fallback";
    // The clean-up is announced only once the model is admitted, so a refusal sends no event.
    EXPECT_TRUE(rig.drain().empty());
  }
}

// Uses no hook, so the wait inside the resource manager itself must notice the flags. The two
// flags end differently: stop still gives an outcome, with the status "cleanup_stopped", while
// cancel fails the whole run.
TEST(TextStages, TheRealWaitEndsOnTheStopAndCancelFlags) {
  // Another job holds local text inference, so the clean-up's wait would last its 30 seconds.
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancel" : "stop");
    TextStagesRig rig;
    ASSERT_TRUE(rig.resources.admit_local_text_inference("notes", "other", "notes"));
    (cancel ? rig.cancel : rig.stop_cleanup) = true;
    const auto began = std::chrono::steady_clock::now();
    auto outcome = rig.run(rig.config(kGenerationModel, CleanupMode::Clean), heard("hello"));
    // Five seconds leaves room for a slow machine and is still far below the full wait, so a wait
    // that ignored the flag would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    if (cancel) {
      EXPECT_EQ(outcome.error(), "Dictation cancelled.");
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(outcome->cleanup_status, "cleanup_stopped");
    }
  }
}

// A prewarm registers the text job before there is any text. The run that follows must either use
// that job or release it, since a job left registered would block later text inference.
TEST(TextStages, HeldPrewarmJobIsTakenOverOrReleased) {
  TextStagesRig rig;
  DictationSessionConfig config = rig.config(kGenerationModel, CleanupMode::Clean);
  ASSERT_TRUE(start_cleanup_prewarm(config, rig.resources));
  EXPECT_TRUE(rig.text_job_registered());
  // The prewarm's job counts as the admission: no second admission is asked for.
  rig.hooks.wait_for_model = [](std::string_view, std::uint64_t, const std::atomic<bool>*,
                                const std::atomic<bool>*) -> Result<> { return fail("asked again"); };
  auto outcome = rig.run(config, heard("hello"), true);
  ASSERT_TRUE(outcome);
  // This status shows that the model was tried; a second request for admission would have met the
  // failing hook and given a busy fallback.
  EXPECT_EQ(outcome->cleanup_status, "safe_formatting_model_error");
  // The flag passed in as true is cleared by the run, so the caller does not release the same job
  // again.
  EXPECT_FALSE(rig.text_job_held);
  EXPECT_FALSE(rig.text_job_registered());
  EXPECT_EQ(rig.drain().size(), 1u) << "Cleaning";

  // An incomplete result needs no model: the held job goes at once.
  ASSERT_TRUE(start_cleanup_prewarm(config, rig.resources));
  outcome = rig.run(config, heard("hello", RecognitionCompleteness::incomplete), true);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(rig.text_job_registered());

  // No prewarm where no model will run.
  for (const auto& [model, mode] : std::vector<std::pair<std::string, CleanupMode>>{
           {kGenerationModel, CleanupMode::Original},
           {"local-rules", CleanupMode::Clean},
           {"off", CleanupMode::Clean},
           {"lumenquill-mini-q4_k_m", CleanupMode::Format}}) {
    // A refused prewarm must leave nothing registered, which the check after the loop confirms for
    // all four choices together.
    EXPECT_FALSE(start_cleanup_prewarm(rig.config(model, mode), rig.resources)) << model;
  }
  EXPECT_FALSE(rig.text_job_registered());
}

// Uses "local-rules", which waits for no model, so cancelling must be noticed outside the model
// wait too.
TEST(TextStages, CancellationDropsTheOutcome) {
  TextStagesRig rig;
  rig.cancel = true;
  auto outcome = rig.run(rig.config("local-rules", CleanupMode::Clean), heard("hello"));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Dictation cancelled.");
}

// The same text is run first without the proofreader, and that result is the expected value for
// the second run. A skipped proofreader must leave the published text alone and only add its
// outcome to the status and the guard reason.
TEST(TextStages, TheProofreaderRunsOnTheCleanedTextAndAddsItsOutcome) {
  TextStagesRig rig;
  auto base = rig.run(rig.config("local-rules", CleanupMode::Clean), heard("um so hello world"));
  ASSERT_TRUE(base) << base.error();
  // The rules alone send no event, so the single event found after the second run belongs to the
  // proofreader.
  ASSERT_TRUE(rig.drain().empty());

  DictationSessionConfig config = rig.config("local-rules", CleanupMode::Clean);
  config.proofreader = true;
  config.proofreaderModel = "vendor/model";
  // No settings file: the defaults hold no cloud consent, so nothing is sent.
  auto outcome = rig.run(config, heard("um so hello world"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->published, base->published);
  // The proofreader's fields are appended to the clean-up status as key=value parts separated by
  // semicolons, so the earlier status stays readable at the front.
  EXPECT_EQ(outcome->cleanup_status,
            base->cleanup_status +
                ";proofreader_model=vendor/model;proofreader_outcome=skipped;proofreader_reason=cloud_consent_required");
  EXPECT_EQ(outcome->guard_reason, "proofreader:cloud_consent_required");
  // Nothing was sent, so the text before the model and the published text are the same.
  EXPECT_EQ(outcome->pre_model_text, base->published);
  const auto events = rig.drain();
  ASSERT_EQ(events.size(), 1u);
  const auto* processing = std::get_if<engine_event::Cleaning>(&events[0]);
  ASSERT_NE(processing, nullptr);
  EXPECT_EQ(processing->session, 7u);
  EXPECT_EQ(processing->text, "um so hello world");
}

// The sources count only affects ranking. The same id is repeated that many times, and the
// selection counts the repeats, as the order tested below depends on them.
LearnedEntry learned(std::string heard, std::string text, std::size_t sources = 1, bool pinned = false,
                     std::optional<std::string> scope = std::nullopt) {
  LearnedEntry entry;
  entry.kind = LearnedKind::correction;
  entry.heard = std::move(heard);
  entry.text = std::move(text);
  entry.scope = std::move(scope);
  entry.sourceIds.assign(sources, "source");
  entry.userPinned = pinned;
  return entry;
}

std::vector<std::string> heard_phrases(const std::vector<cleanup::VocabularyTerm>& rules) {
  std::vector<std::string> out;
  for (const auto& rule : rules) out.push_back(rule.heard);
  return out;
}

TEST(TextStagesLearnedRules, SelectionOrderLimitBudgetAndConflicts) {
  // The thirteen entries have different phrases and very short texts, so neither a conflict nor
  // the byte budget removes one and only the limit on the number of rules cuts the list.
  std::vector<LearnedEntry> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(learned("w" + std::to_string(i), "W" + std::to_string(i)));
  EXPECT_EQ(select_learned_rules(thirteen).size(), kLearnedRuleLimit);

  // Pinned first, then more sources, then the shorter text, each costing 16 bytes and its texts:
  // the bulky one and, by 5 bytes, "second" no longer fit the budget; a later short entry still does.
  const std::string long_text(1'400, 'x');
  // "long" costs 16 + 4 + 1,400 = 1,420 bytes and "bulky" 16 + 5 + 1,500 = 1,521. With 4 sources
  // "bulky" is tried before "many" with 3, is passed over, and the selection goes on. "few" and
  // "second" have one source each, so the shorter "Few" goes first.
  auto rules = select_learned_rules({
      learned("few", "Few"),
      learned("long", long_text, 5),
      learned("many", "Many", 3),
      learned("pinned", "Pinned text", 1, true, std::string(" client  work ")),
      learned("second", "Second"),
      learned("bulky", std::string(1'500, 'y'), 4),
  });
  EXPECT_EQ(heard_phrases(rules), (std::vector<std::string>{"pinned", "long", "many", "few"}));
  // An entry that does not fit is skipped and does not end the selection: "short" costs only 16 +
  // 5 + 1 = 22 bytes and is taken after "bulky" fails.
  rules = select_learned_rules({learned("long", long_text, 5), learned("bulky", std::string(1'500, 'y'), 4),
                                learned("short", "S")});
  EXPECT_EQ(heard_phrases(rules), (std::vector<std::string>{"long", "short"}));

  rules = select_learned_rules({learned("pinned", " Pinned text ", 1, true, std::string(" client  work "))});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].written, "Pinned text");
  // The scope is split at runs of spaces, so the double space and the outer ones give no empty
  // word.
  EXPECT_EQ(rules[0].context_words, (std::vector<std::string>{"client", "work"}));
  EXPECT_TRUE(rules[0].confirmed);

  // Two entries for one heard phrase that differ only in case and write it differently remove
  // each other; the same writing twice is no conflict.
  rules = select_learned_rules({learned("Open AI", "OpenAI"), learned("open ai", "Open-AI"), learned("gpt", "GPT"),
                                learned("Gpt", "GPT")});
  // Both spellings of the OpenAI phrase are gone, not just the later one. The two "GPT" entries
  // are not merged and keep their given order.
  EXPECT_EQ(heard_phrases(rules), (std::vector<std::string>{"gpt", "Gpt"}));
  // Without a heard text the entry's text is its phrase.
  LearnedEntry bare = learned("", " Voxtane ");
  // An empty string is not the same as no heard text, so the field is reset to take the fallback.
  bare.heard.reset();
  rules = select_learned_rules({bare});
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].heard, "Voxtane");
}

// The source returns a matching entry on every call, so an empty result below comes from the
// learning setting, the mode or the text, except in the last check, where no source is passed.
TEST(TextStagesLearnedRules, OnlyInCleanModeWithLearningOn) {
  TextStagesRig rig;
  const LearnedEntrySource source = [](const store::StoreContext&, std::string_view) {
    return std::vector<LearnedEntry>{learned("voxtain", "Voxtane", 1, false, std::string("use"))};
  };
  store::Settings settings = store::default_settings();
  settings.learnFromCorrections = false;
  // collect_learned_rules gets only the store, not the session settings, so the switch has to be
  // saved there to take effect.
  ASSERT_TRUE(store::store_settings(rig.store(), settings));
  EXPECT_TRUE(collect_learned_rules(rig.store(), "voxtain", CleanupMode::Clean, source).empty());

  settings.learnFromCorrections = true;
  ASSERT_TRUE(store::store_settings(rig.store(), settings));
  EXPECT_EQ(collect_learned_rules(rig.store(), "voxtain", CleanupMode::Clean, source).size(), 1u);
  EXPECT_TRUE(collect_learned_rules(rig.store(), "voxtain", CleanupMode::Format, source).empty());
  EXPECT_TRUE(collect_learned_rules(rig.store(), "  ", CleanupMode::Clean, source).empty());
  // Without a source the store's own learned entries are read, and this store has none.
  EXPECT_TRUE(collect_learned_rules(rig.store(), "voxtain", CleanupMode::Clean, {}).empty());

  // The learned rule reaches the clean-up after the session's own rules.
  rig.hooks.learned_entries = source;
  // The entry's scope word "use" occurs in the sentence, so "voxtain" is replaced; the first
  // letter and the full stop come from the clean-up.
  auto outcome = rig.run(rig.config("local-rules", CleanupMode::Clean), heard("i use voxtain daily"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->published, "I use Voxtane daily.");
}

TEST(TextStagesLearnedRules, TheStoredEntriesThatApplyToTheText) {
  TextStagesRig rig;
  store::Settings settings = store::default_settings();
  settings.learnFromCorrections = true;
  ASSERT_TRUE(store::store_settings(rig.store(), settings));
  DictationRecord record;
  record.id = "r1";
  record.createdAt = "2026-01-01T00:00:00Z";
  // create_directories returns true only if it made a folder, so this also asserts that the
  // dictation folder was not there before.
  ASSERT_TRUE(std::filesystem::create_directories(dictation_folder(rig.store())));
  ASSERT_TRUE(store_dictation_record(rig.store(), dictation_record_path(rig.store(), "r1"), record));
  // Made with no sources, because the id of the record stored above is filled in by hand.
  LearnedEntry entry = learned("voxtain", "Voxtane", 0, false, std::string("use"));
  entry.id = "e1";
  entry.sourceIds = {"r1"};
  ASSERT_TRUE(save_learning_file(rig.store(), std::vector{entry}));

  EXPECT_EQ(collect_learned_rules(rig.store(), "i use voxtain daily", CleanupMode::Clean, {}).size(), 1u);
  // The scope word "use" is in the text but in the sentence after the phrase, so the rule is not
  // collected.
  EXPECT_TRUE(collect_learned_rules(rig.store(), "voxtain arrived. i use it", CleanupMode::Clean, {}).empty());
  // No learned_entries hook is set, so the replacement can only come from the file saved above.
  auto outcome = rig.run(rig.config("local-rules", CleanupMode::Clean), heard("i use voxtain daily"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->published, "I use Voxtane daily.");
}

}  // namespace
}  // namespace vx::dictation
