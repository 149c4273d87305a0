/*
 * Feeds source text and a model's rewritten candidate to the two validators, and checks which
 * edits come back as proposals and which are refused. In the table tests a pair goes through
 * copy_edit or daily, and outcome then applies the accepted proposals to the source, so a row
 * compares either the final text or the exact refusal sentence. Other tests look at the proposals
 * themselves: their origins, order, covered text and JSON form. Each validator call carries a
 * revision of the source, which has to match the text under validation.
 */
#include "cleanup/proposals.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

// Computed from the text being validated, so the stale-revision check passes unless a test hands
// over another revision on purpose.
std::string revision_of(std::string_view text) { return *source_revision(text, StopCheck{}); }

Result<std::vector<CleanupProposal>> copy_edit(std::string_view source, std::string_view candidate,
                                               std::vector<VocabularyTerm> terms = {}) {
  return validate_copy_edit_candidate(source, revision_of(source), candidate, terms, StopCheck{});
}

// Passes no vocabulary terms, so the refusals seen through this helper come from the text and the
// mode alone.
Result<std::vector<CleanupProposal>> daily(std::string_view source, std::string_view candidate,
                                           RepairMode mode = RepairMode::Plain) {
  return validate_daily_clean_candidate(source, revision_of(source), candidate, {}, StopCheck{}, mode);
}

// Applies accepted proposals to the source; the error text of a refusal otherwise.
std::string outcome(std::string_view source, const Result<std::vector<CleanupProposal>>& proposals) {
  // Both steps can refuse, and either error comes back as plain text. Proposals that pass
  // validation but can't be applied therefore fail a row that expects the edited text.
  if (!proposals) return proposals.error();
  auto applied = apply_rule_edits(source, *proposals, StopCheck{});
  return applied ? *applied : applied.error();
}

// The views point at string literals, which outlive the table.
struct Case {
  std::string_view source;
  std::string_view candidate;
  std::string_view result;  // the accepted text, or the refusal sentence
};

TEST(CopyEditValidation, AcceptsCasingAndSimplePunctuationOnly) {
  // Rows mostly come in near pairs that mark a boundary. "Send" may become "send", but "NASA" may
  // not become "Nasa", nor may "iphone" gain an inner capital. A comma may turn into a period, yet
  // "..." may not be added and the period of "Dr." may not go. Swapping a bracket counts as
  // changing the word it touches, and a new digit in "5 pm" is a word change, while "3,50" is
  // guarded as a literal.
  const Case cases[] = {
      {"Send it to Bob", "Send it to Bob", "Send it to Bob"},
      {"Send it to Bob", "send it to bob", "send it to bob"},
      {"hello there friend", "Hello there, friend.", "Hello there, friend."},
      {"NASA called", "Nasa called", "Cleanup changed protected casing."},
      {"my iphone", "my iPhone", "Cleanup changed protected casing."},
      {"wait, what", "wait. what", "wait. what"},
      {"wait what", "wait... what", "Cleanup changed protected punctuation."},
      {"ask Dr. Lee", "ask Dr Lee", "Cleanup changed protected punctuation."},
      {"one two three", "one two", "Cleanup changed the source word count."},
      {"one two three", "one too three", "Cleanup changed a source word."},
      {"one (two) three", "one [two) three", "Cleanup changed a source word."},
      {"costs 3,50 now", "costs 3.50 now", "Cleanup changed a protected literal."},
      {"say \"one  two\" now", "say \"one two\" now", "Cleanup changed spacing inside a protected literal."},
      {"say \"one two\" now", "say \"One two\" now", "Cleanup changed a protected literal."},
      // the number of a price is a word it must not change
      {"it costs five dollars", "it costs six dollars", "Cleanup changed a source word."},
      {"meet at 5 pm", "meet at 6 pm", "Cleanup changed a source word."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.source, copy_edit(c.source, c.candidate)), c.result) << c.source;
}

TEST(CopyEditValidation, ProposalsCarryOriginsInWordOrder) {
  const std::string source = "send it to bob";
  auto proposals = copy_edit(source, "Send it to bob.");
  ASSERT_TRUE(proposals.has_value());
  // Only "send" and the end of the text differ, so the untouched words between them yield no
  // proposal. The assertion is fatal because the indexing below needs both entries.
  ASSERT_EQ(proposals->size(), 2u);
  EXPECT_EQ((*proposals)[0].origin, "local_model_case");
  EXPECT_EQ((*proposals)[0].replacement, "Send");
  EXPECT_EQ((*proposals)[1].origin, "local_model_punctuation");
  EXPECT_EQ((*proposals)[1].replacement, ".");
  // The added period is an insertion just past the last byte: the source has 14 bytes, so it
  // starts at 14.
  EXPECT_EQ((*proposals)[1].startByte, source.size());
  EXPECT_EQ((*proposals)[1].sourceRevision, revision_of(source));
}

TEST(CopyEditValidation, ConfirmedVocabularyProtectsCasing) {
  // The last field of the term decides. With true the lower-case form is refused, and with false
  // the very same change passes.
  EXPECT_EQ(copy_edit("use Kubernetes", "use kubernetes", {{"kubernetes", "Kubernetes", {}, true}}).error(),
            "Cleanup changed protected casing.");
  EXPECT_TRUE(copy_edit("use Kubernetes", "use kubernetes", {{"kubernetes", "Kubernetes", {}, false}}).has_value());
}

TEST(CopyEditValidation, PunctuationBudget) {
  // 12 words: budget 3; 40 words: budget 10.
  const auto words = [](std::size_t n, std::size_t marked) {
    // Puts a comma after each of the first `marked` words: words(3, 1) gives "word, word word".
    // The source is built with no commas, so every comma in the candidate is one punctuation
    // change.
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += "word";
      if (i < marked) s += ',';
    }
    return s;
  };
  // Each length is tried at its budget and one above it, so an off-by-one in either direction
  // fails. Both budgets come to a quarter of the word count.
  EXPECT_TRUE(copy_edit(words(12, 0), words(12, 3)).has_value());
  EXPECT_EQ(copy_edit(words(12, 0), words(12, 4)).error(), "Cleanup selected excessive punctuation changes.");
  EXPECT_TRUE(copy_edit(words(40, 0), words(40, 10)).has_value());
  EXPECT_EQ(copy_edit(words(40, 0), words(40, 11)).error(), "Cleanup selected excessive punctuation changes.");
}

TEST(CandidateValidation, PreludeRefusals) {
  const std::string source = "ten words";
  // The source has 9 bytes, so the limit is 2 * 9 + 512 = 530 bytes.
  const std::string at_limit(2 * source.size() + 512, 'a');
  // At exactly 530 bytes the candidate is still refused, being one long word in place of two, but
  // for a reason other than its size. That refusal is also what makes reading error() valid here.
  EXPECT_NE(copy_edit(source, at_limit).error(), "Cleanup proposal exceeds its size limit.");
  EXPECT_EQ(copy_edit(source, at_limit + "a").error(), "Cleanup proposal exceeds its size limit.");
  EXPECT_EQ(daily(source, at_limit + "a").error(), "Cleanup proposal exceeds its size limit.");
  // The candidate equals the source here and in the next two checks, so nothing but the revision
  // or the stop can cause the refusal.
  EXPECT_EQ(validate_copy_edit_candidate(source, revision_of("other"), source, {}, StopCheck{}).error(),
            "Cleanup returned a stale source revision.");
  EXPECT_EQ(
      validate_daily_clean_candidate(source, "r0000000000000000", source, {}, StopCheck{}, RepairMode::Plain).error(),
      "Cleanup returned a stale source revision.");
  // A stop check that returns a sentence ends the validation, and that sentence becomes the error
  // unchanged.
  const StopCheck stop = [] { return std::optional<std::string>("Local cleanup stopped."); };
  EXPECT_EQ(validate_copy_edit_candidate(source, revision_of(source), source, {}, stop).error(),
            "Local cleanup stopped.");
}

TEST(CandidateValidation, PreservedAddressesComeBackByteIdentical) {
  // Hedged, so preserved as spoken: the words and the spaces between them must stay.
  const std::string source = "email me at john at example dot com maybe";
  // The capital E is what gets refused: the last copy-edit check below adds the same final period
  // with a lower-case "email" and passes. The protected span thus reaches back over the words that
  // lead into the address.
  EXPECT_EQ(copy_edit(source, "Email me at john at example dot com maybe.").error(),
            "Cleanup changed a preserved address-like span.");
  EXPECT_EQ(copy_edit(source, "email me at john at example  dot com maybe").error(),
            "Cleanup changed a preserved address-like span.");
  EXPECT_EQ(copy_edit(source, "email me at john at example dot com, maybe").error(),
            "Cleanup changed a preserved address-like span.");
  EXPECT_TRUE(copy_edit(source, "email me at john at example dot com maybe.").has_value());
  // Daily clean may not write the spoken address in its symbol form either, and losing some of its
  // words has a refusal sentence of its own.
  EXPECT_EQ(daily(source, "email me at john@example.com maybe").error(),
            "Cleanup changed a preserved address-like span.");
  EXPECT_EQ(daily(source, "email me at john at example dot").error(), "Cleanup drops a preserved address-like span.");
}

TEST(DailyCleanValidation, RetiresOnlyRepairsAndDisfluencies) {
  // Words may vanish only as a whole retirable run. "Tuesday, sorry," can go, but leaving
  // "Tuesday" behind is a partial retirement, and dropping "early" is a plain word change. Casing
  // and punctuation edits may accompany a deletion, as in "So we left.". A filler inside quotes
  // stays, since the quoted text is a literal.
  const Case cases[] = {
      {"I'll come Tuesday, sorry, Wednesday", "I'll come Wednesday", "I'll come Wednesday"},
      {"I'll come Tuesday, sorry, Wednesday", "I'll come Tuesday Wednesday",
       "Cleanup partially retired a self-correction."},
      {"the, um, the blue one", "the blue one", "the blue one"},
      {"um, so we left", "so we left", "so we left"},
      {"so we left um", "So we left.", "So we left."},
      {"so we left um", "So we left", "So we left"},
      {"we left early", "we left", "Cleanup changed a source word."},
      {"we left early", "we left early today", "Cleanup invented words."},
      {"we left early", "we left early", "we left early"},
      {"at five, no, at six", "at six", "at six"},
      {"at five, no, at six", "at five at six", "Cleanup partially retired a self-correction."},
      // the strict walk keeps the first "I mean"; no repetition range allows the retry
      {"I mean I mean it works", "I mean it works", "Cleanup changed a source word."},
      {"we waited ... then left", "We waited then left.", "We waited then left."},
      {"say \"um\" now", "say now", "Cleanup changed a protected literal."},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.source, daily(c.source, c.candidate)), c.result) << c.source;
}

TEST(DailyCleanValidation, DeletionProposalsCoverTheRetiredRun) {
  const std::string source = "I'll come Tuesday, sorry, Wednesday";
  auto proposals = daily(source, "I'll come Wednesday");
  ASSERT_TRUE(proposals.has_value());
  ASSERT_EQ(proposals->size(), 1u);
  EXPECT_EQ((*proposals)[0].source, "Tuesday, sorry, ");
  EXPECT_EQ((*proposals)[0].origin, "daily_clean_retired");

  const std::string repeated = "the, um, the blue one";
  proposals = daily(repeated, "the blue one");
  ASSERT_TRUE(proposals.has_value());
  ASSERT_EQ(proposals->size(), 1u);
  // The candidate's "the" is matched to the second one in the source. Keeping the first would
  // leave its comma behind.
  EXPECT_EQ((*proposals)[0].source, "the, um, ");

  // A run at the end takes the white space before it.
  proposals = daily("so we left um", "so we left");
  ASSERT_TRUE(proposals.has_value());
  ASSERT_EQ(proposals->size(), 1u);
  EXPECT_EQ((*proposals)[0].source, " um");
}

TEST(DailyCleanValidation, TargetedModeRetiresSpokenNumberCorrections) {
  const std::string source = "it costs twenty, no, thirty dollars";
  // "twenty, no," goes as one unit. The next check drops only the "no" and keeps both numbers,
  // which is refused as in plain mode.
  EXPECT_EQ(outcome(source, daily(source, "it costs thirty dollars", RepairMode::Targeted)), "it costs thirty dollars");
  EXPECT_EQ(outcome(source, daily(source, "it costs twenty thirty dollars", RepairMode::Targeted)),
            "Cleanup partially retired a self-correction.");
  // A cue-word self-correction is not a numeric one: targeted mode keeps it.
  EXPECT_EQ(outcome("I'll come Tuesday, sorry, Wednesday",
                    daily("I'll come Tuesday, sorry, Wednesday", "I'll come Wednesday", RepairMode::Targeted)),
            "Cleanup changed a source word.");
}

TEST(CleanupProposalsJson, CompactInDeclaredKeyOrder) {
  EXPECT_EQ(write_cleanup_proposals_json({}), "[]");
  // The source holds a quote and the replacement a real line break, so both must come out escaped.
  // The expected text is a raw string, where the backslashes stand for themselves.
  const std::vector<CleanupProposal> proposals = {{3, 5, "a\"b", "\n", "x", "r0123456789abcdef"}};
  EXPECT_EQ(write_cleanup_proposals_json(proposals),
            R"([{"startByte":3,"endByte":5,"source":"a\"b","replacement":"\n","origin":"x",)"
            R"("sourceRevision":"r0123456789abcdef"}])");
}

}  // namespace
}  // namespace vx::cleanup
