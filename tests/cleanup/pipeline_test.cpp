/*
 * Checks which road a text takes through run_cleanup_pipeline: rules alone, one model pass, or an
 * early end by the stop or cancel flag. The CleanupPipeline fixture hands in RecordingPasses,
 * which store each call and send the base outcome back, so a test can read both what a pass was
 * given and what the pipeline returned. The MeetingCleanup tests replace the address scan hook
 * instead, to observe the proposals stage or hold it open. The flags belong to the fixtures and
 * are set before a run or, in the last test, by a second thread during it.
 */
#include "cleanup/pipeline.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/policies.hpp"
#include "support/temp_dir.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bounds both waits of the two-thread cancel test, so a handshake that never completes becomes a
// failed expectation instead of a hang.
constexpr auto kDeadline = 10s;
constexpr std::string_view kLocalModel = "qwen3-4b-instruct-q4_k_m";

// In Clean mode the variant "van tore" becomes "Vantor" and counts as one structured edit; in
// Format mode it stays as spoken.
const DictationVocabularyRecord kVantor{"Vantor", {"van tore"}, "AI model discussion", std::nullopt, false, false};
const std::vector<VocabularyTerm> kTerms = {{"quill", "Quill", {}, true}};

// The strings are copied because a PassCall is read after the pass has returned, when the span it
// was given may no longer point at live terms.
std::vector<std::string> heard_of(std::span<const VocabularyTerm> terms) {
  std::vector<std::string> heard;
  for (const VocabularyTerm& term : terms) heard.push_back(term.heard);
  return heard;
}

// One call of a model pass as the pipeline made it.
struct PassCall {
  std::string pass;
  fs::path models_dir;
  std::string model;
  std::string prompt;
  // Stays nullopt for the targeted and punctuation_model passes, whose signatures take no mode.
  std::optional<CleanupMode> mode;
  std::vector<std::string> terms;
  std::optional<ModelPassFlags> flags;
  CleanupOutcome base;
  // Addresses rather than values, so that a test can prove the pass received the fixture's own
  // flags; a copied flag would miss a later cancel.
  const std::atomic<bool>* cancel = nullptr;
  const std::atomic<bool>* stop = nullptr;
};

// Passes that record their call and answer with their base, coded by the pass that ran.
class RecordingPasses final : public CleanupModelPasses {
 public:
  CleanupOutcome run_smart_model_pass(const fs::path& models_dir, CleanupOutcome base, CleanupMode mode,
                                      std::span<const VocabularyTerm> terms, const std::atomic<bool>& cancel,
                                      const std::atomic<bool>& stop) override {
    return answer({"smart", models_dir, "", "", mode, heard_of(terms), std::nullopt, base, &cancel, &stop});
  }
  CleanupOutcome run_targeted_local_pass(CleanupOutcome base, const fs::path& models_dir, std::string_view model,
                                         std::span<const VocabularyTerm> terms,
                                         const GenerationControl& control) override {
    EXPECT_FALSE(control.deadline.has_value());
    return answer({"targeted", models_dir, std::string(model), "", std::nullopt, heard_of(terms), std::nullopt, base,
                   control.cancel, control.stop});
  }
  CleanupOutcome run_copy_edit_pass(const fs::path& models_dir, std::string_view model, std::string_view prompt,
                                    CleanupMode mode, CleanupOutcome base, std::span<const VocabularyTerm> terms,
                                    ModelPassFlags flags, const GenerationControl& control) override {
    EXPECT_FALSE(control.deadline.has_value());
    return answer({"copy_edit", models_dir, std::string(model), std::string(prompt), mode, heard_of(terms), flags,
                   base, control.cancel, control.stop});
  }
  CleanupOutcome run_punctuation_model_pass(const fs::path& models_dir, std::string_view model, CleanupOutcome base,
                                            std::span<const VocabularyTerm> terms, ModelPassFlags flags,
                                            const GenerationControl& control) override {
    EXPECT_FALSE(control.deadline.has_value());
    return answer({"punctuation_model", models_dir, std::string(model), "", std::nullopt, heard_of(terms), flags,
                   base, control.cancel, control.stop});
  }

  std::vector<PassCall> calls;

 private:
  CleanupOutcome answer(PassCall call) {
    // The copy is taken and the code built before call is moved into the list; after the move its
    // base and pass could no longer be relied on.
    CleanupOutcome out = call.base;
    out.outcome_code = "pass_" + call.pass;
    calls.push_back(std::move(call));
    return out;
  }
};

// An empty models folder: no punctuation model is installed, so the proposals take the rule road.
class CleanupPipeline : public ::testing::Test {
 protected:
  CleanupPipeline() { fs::create_directories(models()); }
  fs::path models() const { return tmp_ / "models"; }

  // The caller's terms are always kTerms, and the flags go in as the fixture's members, so a test
  // sets cancel and stop before calling. Only the passes are replaced; the other services keep
  // their defaults.
  CleanupOutcome run(std::string_view text, CleanupMode mode, std::string_view model, const CleanupPolicy& policy,
                     std::span<const DictationVocabularyRecord> records = {}, std::uint8_t written_form = 2) {
    CleanupPipelineServices services;
    services.passes = &passes;
    return run_cleanup_pipeline(models(), text, mode, kTerms, records, model, policy, cancel, stop, written_form,
                                services);
  }

  test::TempDir tmp_;
  RecordingPasses passes;
  std::atomic<bool> cancel{false};
  std::atomic<bool> stop{false};
};

// No row may reach a model pass, for one of four reasons: blank text, Original mode, a model
// choice that means rules only, or a flag already set. Stop and cancel differ in Clean mode: a
// stop keeps the 2 structured edits (address and vocabulary), while a cancel returns the input
// text with 0.
TEST_F(CleanupPipeline, RuleRoadOutcomesAsATable) {
  struct Case {
    std::string label;
    std::string text;
    CleanupMode mode;
    std::string model;
    bool cancel_before, stop_before;
    std::vector<DictationVocabularyRecord> records;
    std::string cleaned;
    std::string code;
    std::optional<std::string> stage;  // also the punctuation source; with it the stage's time
    std::uint64_t structured;
  };
  // Holds a filler, a spoken e-mail address and a vocabulary variant. Clean changes all three;
  // Format only adds capitals and a final full stop, so "um" and "john dot smith at example dot
  // com" survive there.
  const std::string email = "um email me at john dot smith at example dot com. we use the van tore model";
  const std::vector<Case> cases = {
      {"blank in clean", "  \n ", CleanupMode::Clean, "local-rules", false, false, {}, "  \n ", "safe_formatting",
       std::nullopt, 0},
      {"blank in format with a local model", " ", CleanupMode::Format, std::string(kLocalModel), false, false, {}, " ",
       "safe_formatting", std::nullopt, 0},
      {"original with a local model", "um so hello world", CleanupMode::Original, std::string(kLocalModel), false,
       false, {}, "um so hello world", "original", std::nullopt, 0},
      {"off in clean", email, CleanupMode::Clean, "off", false, false, {kVantor},
       "Email me at john.smith@example.com. We use the Vantor model.", "punctuation_rules", "punctuation_rules", 2},
      {"local rules in clean", email, CleanupMode::Clean, "local-rules", false, false, {kVantor},
       "Email me at john.smith@example.com. We use the Vantor model.", "punctuation_rules", "punctuation_rules", 2},
      {"local rules in format keep the spoken address", email, CleanupMode::Format, "local-rules", false, false,
       {kVantor}, "Um email me at john dot smith at example dot com. We use the van tore model.", "punctuation_rules",
       "punctuation_rules", 0},
      {"the small model in format", "so we met at noon", CleanupMode::Format, std::string(kSmallFormattingModel),
       false, false, {}, "So we met at noon.", "punctuation_rules", "punctuation_rules", 0},
      {"stopped before the call in clean", email, CleanupMode::Clean, "local-rules", false, true, {kVantor},
       "um email me at john.smith@example.com. we use the Vantor model", "cleanup_stopped", std::nullopt, 2},
      {"stopped before the call in original", email, CleanupMode::Original, std::string(kLocalModel), false, true,
       {kVantor}, email, "cleanup_stopped", std::nullopt, 0},
      {"cancelled before the call in clean", email, CleanupMode::Clean, std::string(kLocalModel), true, false,
       {kVantor}, email, "cancelled", std::nullopt, 0},
      {"cancelled before the call in format", email, CleanupMode::Format, std::string(kLocalModel), true, false,
       {kVantor}, email, "cancelled", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both flags are written for each row, because the rows share one fixture and a true left by
    // an earlier row would end the next run early.
    cancel = c.cancel_before;
    stop = c.stop_before;
    const CleanupOutcome o = run(c.text, c.mode, c.model, conservative_policy(), c.records);
    EXPECT_EQ(o.cleaned_text, c.cleaned);
    EXPECT_EQ(o.outcome_code, c.code);
    EXPECT_EQ(o.policy_version, "conservative-v1");
    EXPECT_EQ(o.structured_edits, c.structured);
    EXPECT_EQ(o.text_stage, c.stage);
    EXPECT_EQ(o.punctuation_source, c.stage);
    EXPECT_EQ(o.punctuation_ms.has_value(), c.stage.has_value());
    if (o.punctuation_ms) {
      EXPECT_GE(*o.punctuation_ms, 0.0);
    }
    EXPECT_FALSE(o.pre_model_text.has_value());
    EXPECT_FALSE(o.model_proposals.has_value());
    EXPECT_FALSE(o.model_status.has_value());
    // The list is not cleared between rows, so one stray call would fail its own row and the rows
    // after it.
    EXPECT_TRUE(passes.calls.empty());
  }
}

// Each row must make exactly one pass call. The small model in Clean mode takes "smart" even under
// "house-v2". With the local model the version decides: the two daily versions go to "copy_edit",
// "targeted-v1" goes to "targeted" in Clean but to "copy_edit" in Format, and the remaining
// versions in the table go to "punctuation_model".
TEST_F(CleanupPipeline, OneModelPassByModelPolicyAndMode) {
  const CleanupPrompts& prompts = cleanup_prompts();
  struct Case {
    std::string model;
    std::string version;
    CleanupMode mode;
    std::string pass;
    std::string_view prompt;  // the copy-edit pass's only
  };
  const std::string local(kLocalModel);
  const std::string small(kSmallFormattingModel);
  const std::vector<Case> cases = {
      {small, "house-v2", CleanupMode::Clean, "smart", {}},
      {local, "conservative-v1", CleanupMode::Clean, "copy_edit", prompts.clean},
      {local, "conservative-v1", CleanupMode::Format, "copy_edit", prompts.format},
      {local, "daily-v8", CleanupMode::Clean, "copy_edit", prompts.clean},
      {local, "daily-v8", CleanupMode::Format, "copy_edit", prompts.format},
      {local, "targeted-v1", CleanupMode::Clean, "targeted", {}},
      {local, "targeted-v1", CleanupMode::Format, "copy_edit", prompts.format},
      {local, "house-v2", CleanupMode::Clean, "punctuation_model", {}},
      {local, "smart-v1", CleanupMode::Format, "punctuation_model", {}},
  };
  // "van tore" is the record's variant and "quill" the heard form of the caller's term, so the
  // base has 1 structured edit in Clean mode, yet the pass sees only "quill" as a term.
  const std::string text = "so the van tore model and quill ship today";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + " " + c.version + " " + std::to_string(static_cast<int>(c.mode)));
    passes.calls.clear();
    // Flags unlike the conservative ones, so that the passes are seen to get the caller's.
    const CleanupPolicy policy{c.version, true, false, true, true};
    const CleanupOutcome o = run(text, c.mode, c.model, policy, std::vector{kVantor});
    // Has to end the test on failure, since calls[0] does not exist when no pass ran.
    ASSERT_EQ(passes.calls.size(), 1u);
    const PassCall& call = passes.calls[0];
    EXPECT_EQ(call.pass, c.pass);
    EXPECT_EQ(o.outcome_code, "pass_" + c.pass);
    EXPECT_EQ(call.models_dir, models());
    EXPECT_EQ(call.prompt, c.prompt);
    // The caller's terms, not the proposals' (which add the record's text and variants).
    EXPECT_EQ(call.terms, std::vector<std::string>{"quill"});
    // The base: the proposals' text, kept as the text before the model, under the rule phase's code.
    const CleanupOutcome& base = call.base;
    EXPECT_EQ(base.outcome_code, "safe_formatting_model_off");
    ASSERT_TRUE(base.pre_model_text.has_value());
    EXPECT_EQ(*base.pre_model_text, base.cleaned_text);
    EXPECT_EQ(base.text_stage, "punctuation_rules");
    EXPECT_EQ(base.punctuation_source, "punctuation_rules");
    EXPECT_TRUE(base.punctuation_ms.has_value());
    EXPECT_FALSE(base.accepted_edits.empty());
    const bool smart = c.pass == "smart";
    // The smart pass gets its base under the conservative version although the caller asked for
    // "house-v2"; the other passes get the caller's version.
    EXPECT_EQ(base.policy_version, smart ? "conservative-v1" : c.version);
    EXPECT_EQ(base.structured_edits, c.mode == CleanupMode::Clean ? 1u : 0u);
    EXPECT_EQ(call.cancel, &cancel);
    EXPECT_EQ(call.stop, &stop);
    if (smart) {
      EXPECT_EQ(call.mode, c.mode);
    } else if (c.pass == "targeted") {
      EXPECT_EQ(call.model, c.model);
    } else {
      EXPECT_EQ(call.model, c.model);
      EXPECT_EQ(call.flags, (ModelPassFlags{true, false, true}));
      EXPECT_EQ(call.mode, c.pass == "copy_edit" ? std::optional(c.mode) : std::nullopt);
    }
  }
}

// No services argument is given, so the installed passes run, against a models folder that holds
// nothing. The run ends with the model error code but must still deliver the rule text, the same
// in cleaned_text and pre_model_text.
TEST_F(CleanupPipeline, InstalledPassesKeepTheBaseAsAModelError) {
  const CleanupOutcome o = run_cleanup_pipeline(models(), "so we met at noon", CleanupMode::Clean, kTerms, {},
                                                kLocalModel, conservative_policy(), cancel, stop, 2);
  EXPECT_EQ(o.outcome_code, "safe_formatting_model_error");
  EXPECT_EQ(o.cleaned_text, "So we met at noon.");
  EXPECT_EQ(o.pre_model_text, "So we met at noon.");
  EXPECT_EQ(o.text_stage, "punctuation_rules");
}

// The small model generates only in Clean mode, the local model in Clean and Format. Names are
// compared exactly: "Off" with a capital is not the "off" choice and so counts as a generation
// model.
TEST(CleanupPipelineChoices, GenerationModelAndStopCodes) {
  struct Case {
    std::string_view model;
    CleanupMode mode;
    bool uses;
  };
  const Case cases[] = {
      {"off", CleanupMode::Clean, false},
      {"local-rules", CleanupMode::Format, false},
      {kSmallFormattingModel, CleanupMode::Clean, true},
      {kSmallFormattingModel, CleanupMode::Format, false},
      {kSmallFormattingModel, CleanupMode::Original, false},
      {kLocalModel, CleanupMode::Clean, true},
      {kLocalModel, CleanupMode::Format, true},
      {kLocalModel, CleanupMode::Original, false},
      {"Off", CleanupMode::Clean, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_uses_generation_model(c.model, c.mode), c.uses) << c.model << " " << static_cast<int>(c.mode);
  }
  EXPECT_EQ(stop_reason_code("Local cleanup stopped."), "cleanup_stopped");
  EXPECT_EQ(stop_reason_code("Local generation cancelled."), "cancelled");
  // A deadline has no code of its own and falls back to the model error code. So does "Scan
  // cancelled.", though it contains the word: the message as a whole is what counts.
  EXPECT_EQ(stop_reason_code("Local cleanup reached its deadline."), "safe_formatting_model_error");
  EXPECT_EQ(stop_reason_code("Scan cancelled."), "safe_formatting_model_error");
}

// A meeting folder: the models folder is the data folder's "models/rewrite", left empty.
class MeetingCleanup : public ::testing::Test {
 protected:
  MeetingCleanup() { fs::create_directories(tmp_ / "models/rewrite"); }
  // An atomic cannot be copied, so the context refers to the fixture's flags, and a cancel raised
  // after it was built is still seen.
  MeetingCleanupContext context() const { return {cancel, tmp_.path(), kTerms, records, stop, true}; }

  test::TempDir tmp_;
  std::vector<DictationVocabularyRecord> records = {kVantor};
  std::atomic<bool> cancel{false};
  const std::atomic<bool> stop{false};
};

// Traced through the first call: "um" is dropped, "van tore" becomes "Vantor", "twenty" becomes
// "20", and a capital and a full stop are added. With cancel already set, the second call must
// return its error before it reaches the address scan.
TEST_F(MeetingCleanup, CleansTheSegmentOrRefusesACancelledOperation) {
  auto cleaned = clean_meeting_transcript(context(), "um we chose the van tore model for twenty users");
  ASSERT_TRUE(cleaned) << cleaned.error();
  EXPECT_EQ(*cleaned, "We chose the Vantor model for 20 users.");

  cancel = true;
  bool scanned = false;
  CleanupPipelineServices services;
  services.proposals.find_address_spans = [&](std::string_view text, std::span<const SourceToken> tokens,
                                              const punctuation::CancelFlag& flag) {
    scanned = true;
    return spoken_address_protected_spans(text, tokens, flag);
  };
  EXPECT_EQ(clean_meeting_transcript(context(), "we met at noon", services).error(), "AI operation cancelled.");
  EXPECT_FALSE(scanned);
}

// The threads meet through in_stage and cancel under one mutex: the hook announces the stage and
// waits, which releases the mutex; the canceller sees the announcement, sets cancel and wakes the
// hook. The scan then goes on with cancel set, and the result must be the error, with no partly
// cleaned text.
TEST_F(MeetingCleanup, ACancelDuringTheProposalsKeepsNoText) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_stage = false;
  CleanupPipelineServices services;
  // The proposals stage's address scan waits, inside the stage, until the other thread has cancelled.
  services.proposals.find_address_spans = [&](std::string_view text, std::span<const SourceToken> tokens,
                                              const punctuation::CancelFlag& flag) {
    {
      std::unique_lock lock(mutex);
      in_stage = true;
      changed.notify_all();
      EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return cancel.load(); }));
    }
    return spoken_address_protected_spans(text, tokens, flag);
  };
  // Declared after the mutex, the condition variable and in_stage, so it is destroyed, and thereby
  // joined, before they are, also when the ASSERT below returns early.
  std::jthread canceller([&] {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, kDeadline, [&] { return in_stage; }));
    // Set under the mutex although cancel is atomic; otherwise the change and its notification
    // could fall between the hook's check and its sleep, and the wake-up would be lost.
    cancel = true;
    changed.notify_all();
  });
  const auto cleaned = clean_meeting_transcript(context(), "um we met at noon and chose the plan", services);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error(), "AI operation cancelled.");
  EXPECT_TRUE(in_stage);
}

}  // namespace
}  // namespace vx::cleanup
