/*
 * Runs the rule cleanup from end to end and checks the cleaned text, the list of edits and the
 * outcome code. Most tests are tables of input and expected text that pass through two small
 * helpers, with Clean mode, no vocabulary and the targeted rules on as defaults. Edits hold byte
 * offsets into the source text, and replaying them on that source has to give the cleaned text
 * again. The stop test calls the cleanup directly, because the helper treats an error result as a
 * test failure.
 */
#include "cleanup/rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cleanup/words.hpp"

namespace vx::cleanup {
namespace {

CleanupOutcome run(std::string_view text, CleanupMode mode = CleanupMode::Clean,
                   std::span<const VocabularyTerm> terms = {}, bool targeted = true) {
  auto outcome = apply_rule_cleanup(text, mode, terms, StopCheck{}, targeted);
  EXPECT_TRUE(outcome.has_value()) << text << ": " << (outcome ? "" : outcome.error());
  // After a failure an empty outcome is returned, so the remaining rows of a table still run and
  // the failed result is never dereferenced.
  return outcome ? *outcome : CleanupOutcome{};
}

struct Case {
  std::string_view text;
  std::string_view cleaned;
};

void expect_cleaned(std::span<const Case> cases, CleanupMode mode, bool targeted = true) {
  for (const Case& c : cases) EXPECT_EQ(run(c.text, mode, {}, targeted).cleaned_text, c.cleaned) << c.text;
}

TEST(RuleCleanup, CleanModeExamples) {
  // Rows that expect no change matter as much as the others. "um set 5" loses its filler but gains
  // no period, while in "set 5 um" the filler after the number stays. A period after a digit does
  // not start a new sentence, so "5. Then" becomes "5. then"; compare "eleven. Then" in the
  // targeted table, which keeps its capital.
  const Case cases[] = {
      {"", ""},
      {"um, I think so", "I think so."},
      {"so... we left", "So we left."},
      {"we waited ... then left", "We waited then left."},
      {"I mean I mean it works", "I mean it works."},
      {"you know, you know it works", "You know it works."},
      {"set 5 um", "Set 5 um."},
      {"um set 5", "Set 5"},
      {"set 5 um, I think", "Set 5 I think."},
      {"Dr. smith arrived", "Dr. smith arrived."},
      {"J. The plan", "J. The plan."},
      {"we have 5. Then we left", "We have 5. then we left."},
      {"she said \"we are done.\" the end", "She said \"we are done.\" the end."},
      {"i recieve teh mail", "I receive the mail."},
      {"the. the. dog ran", "The. Dog ran."},
      {"it ended with a comma,", "It ended with a comma,"},
      {"we went to NASA", "We went to NASA"},
      {"the plan is The plan", "The plan is the plan."},
      {"the plan is THE plan", "The plan is THE plan."},
      {"i'm sure i'll go", "I'm sure I'll go."},
      {"um uh", ""},
      {"well um", "Well."},
      {"wait for it...", "Wait for it."},
      {"it is \"quoted um text\" here", "It is \"quoted um text\" here."},
      {"thier seperate rooms", "Their separate rooms."},
      // an umlaut-initial word is a plain word and takes the sentence capital
      {"über alles", "Über alles."},
      {"line one\nand um two", "Line one\nand two."},
      // fillers are whole words only
      {"the umbrella and the drum uh-huh", "The umbrella and the drum uh-huh"},
      // "UH" in capitals is casing-protected, so not a plain filler
      {"Um, UH, okay", "UH, okay."},
  };
  expect_cleaned(cases, CleanupMode::Clean);
}

TEST(RuleCleanup, FormatModeKeepsWordsButFixesCasingAndPauses) {
  // The first three inputs also appear with their Clean results above, which shows what this mode
  // leaves out: typo and filler edits. The last row keeps both copies of "the" although the
  // targeted flag is on.
  const Case cases[] = {
      {"i recieve teh mail", "I recieve teh mail."},
      {"um, I think so", "Um, I think so."},
      {"so... we left", "So we left."},
      {"we waited ... then left", "We waited then left."},
      {"the the cat", "The the cat."},
  };
  expect_cleaned(cases, CleanupMode::Format);
}

TEST(RuleCleanup, OriginalModeReturnsTheTextUnchanged) {
  // The input holds a filler, a typo and a repeated word, so an edit slipping through in this mode
  // would show up in the text.
  const CleanupOutcome outcome = run("um, teh the the", CleanupMode::Original);
  EXPECT_EQ(outcome.cleaned_text, "um, teh the the");
  EXPECT_EQ(outcome.outcome_code, "original");
  EXPECT_TRUE(outcome.accepted_edits.empty());
}

TEST(RuleCleanup, EveryEditCarriesItsRuleIdAndSourceOccurrence) {
  // The repetition rule sees the source words, not the corrected ones. "teh the the" loses one
  // "the" as a repetition, and "teh" becomes "the" separately, so the result still reads "the
  // the". A rule that ran on corrected text would remove one more.
  const std::string text = "um, i recieve teh the the mail twenty, no, thirty times";
  const CleanupOutcome outcome = run(text);
  EXPECT_EQ(outcome.cleaned_text, "I receive the the mail thirty times.");
  EXPECT_EQ(outcome.outcome_code, "safe_formatting");
  const std::string revision = *source_revision(text, StopCheck{});
  struct Expected {
    std::string_view source;
    std::string_view replacement;
    std::string_view origin;
  };
  // Deletions first (in text order), then word rules, then the final period.
  const Expected expected[] = {
      {"um, ", "", "obvious_spoken_filler"},
      {"the ", "", "targeted_function_word_repetition"},
      {"twenty, no, ", "", "host_explicit_numeric_correction"},
      {"i", "I", "sentence_capitalization"},
      {"recieve", "receive", "obvious_nonword_typo"},
      {"teh", "the", "obvious_nonword_typo"},
      {"", ".", "terminal_period"},
  };
  // The sizes have to match before the loop, which indexes both lists with the same counter.
  ASSERT_EQ(outcome.accepted_edits.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const CleanupProposal& p = outcome.accepted_edits[i];
    EXPECT_EQ(p.source, expected[i].source) << i;
    EXPECT_EQ(p.replacement, expected[i].replacement) << i;
    EXPECT_EQ(p.origin, expected[i].origin) << i;
    // Each edit names the revision of the text its offsets belong to; offsets mean nothing against
    // another text.
    EXPECT_EQ(p.sourceRevision, revision);
    // The offsets must cut out exactly the quoted source. For the final period that source is
    // empty: it is a pure insertion, and substr accepts a start equal to the text's length.
    EXPECT_EQ(text.substr(p.startByte, p.endByte - p.startByte), p.source);
  }
  // The proposals alone reproduce the cleaned text.
  EXPECT_EQ(*apply_rule_edits(text, outcome.accepted_edits, StopCheck{}), outcome.cleaned_text);
}

TEST(RuleCleanup, TypoCorrectionKeepsItsOriginWhenCasingAlsoApplies) {
  // Two rules meet on one word here: the typo rule gives "the" and the sentence start gives "The".
  // They end up as one edit with the typo rule's origin, not as two edits on the same bytes.
  const CleanupOutcome outcome = run("teh end");
  ASSERT_FALSE(outcome.accepted_edits.empty());
  EXPECT_EQ(outcome.accepted_edits[0].replacement, "The");
  EXPECT_EQ(outcome.accepted_edits[0].origin, "obvious_nonword_typo");
}

TEST(RuleCleanup, TargetedRules) {
  // A repeated word goes only if something follows the pair, so "see the the" keeps both, and a
  // sentence end between the copies also blocks the rule. For corrections the old value and the
  // marker go: "5, or rather, 6" leaves "6". Rows where the rule does not apply still get the
  // sentence capital and the final period.
  const Case cases[] = {
      {"the the cat", "The cat."},
      {"The the cat", "The cat."},
      // the rule leaves it; the casing rule then lowers the second copy
      {"The The cat", "The the cat."},
      {"we met in the in the morning", "We met in the morning."},
      {"we met in the. in the morning", "We met in the. In the morning."},
      {"see the the", "See the the."},
      {"it costs twenty, no, thirty dollars", "It costs thirty dollars."},
      {"it costs twenty no thirty dollars", "It costs twenty no thirty dollars."},
      {"twenty one, sorry, twenty two", "Twenty two."},
      {"five hundred twenty, no, thirty", "Five hundred twenty, no, thirty."},
      {"ten, actually, eleven. Then we left", "Eleven. Then we left."},
      {"ten. No, eleven", "Ten. No, eleven."},
      {"meet at 5, or rather, 6 tonight", "Meet at 6 tonight."},
      // inside a spoken address context the rules stay away
      {"visit the the shop dot com", "Visit the the shop dot com."},
  };
  expect_cleaned(cases, CleanupMode::Clean);
  // Without the targeted flag neither rule runs.
  EXPECT_EQ(run("the the cat twenty, no, thirty", CleanupMode::Clean, {}, false).cleaned_text,
            "The the cat twenty, no, thirty.");
}

TEST(RuleCleanup, FillersInsideSpokenAddressesStay) {
  // In the first row the leading "um" goes and the one inside the address stays. "email" then
  // opens the sentence but keeps its small letter, as it belongs to the protected words. In the
  // last row "teh" stays uncorrected for the same reason, while "so" before the address gets its
  // capital.
  const Case cases[] = {
      // preserved (hedged) address: its words get no rule, the rest of the text does
      {"um email me at um at example dot com maybe", "email me at um at example dot com maybe."},
      {"email me at john at example dot com, maybe um", "email me at john at example dot com, maybe."},
      // a broken-off e-mail after "at" is preserved from its first address token
      {"so email me at uh at teh", "So email me at uh at teh."},
  };
  expect_cleaned(cases, CleanupMode::Clean);
}

TEST(RuleCleanup, Vocabulary) {
  // A term lists, in order, the heard form, the written form, the context words and whether it is
  // confirmed.
  const auto clean_with = [](std::string_view text, std::vector<VocabularyTerm> terms) {
    return run(text, CleanupMode::Clean, terms).cleaned_text;
  };
  // confirmed, heard equals written ignoring case: applied anywhere
  EXPECT_EQ(clean_with("we use kubernetes daily", {{"kubernetes", "Kubernetes", {}, true}}),
            "We use Kubernetes daily.");
  // not confirmed: never applied
  EXPECT_EQ(clean_with("we use kubernetes daily", {{"kubernetes", "Kubernetes", {}, false}}),
            "We use kubernetes daily.");
  // a different written form needs a context word nearby
  EXPECT_EQ(clean_with("send it to jon today", {{"jon", "John", {"send"}, true}}), "Send it to John today.");
  // Only the context word differs from the call above: "mail" is not in the sentence, so the
  // confirmed term is left alone.
  EXPECT_EQ(clean_with("send it to jon today", {{"jon", "John", {"mail"}, true}}), "Send it to jon today.");
  // model-name repairs apply near a model word
  EXPECT_EQ(clean_with("the moonshien model", {{"moonshien", "Moonshine", {}, true}}), "The Moonshine model.");
  // The term is the same as above and has no context words; without "model" in the sentence
  // nothing permits the change.
  EXPECT_EQ(clean_with("the moonshien tastes", {{"moonshien", "Moonshine", {}, true}}), "The moonshien tastes.");
  // meaning-sensitive words are never replaced by another word
  EXPECT_EQ(clean_with("we need five", {{"five", "Fife", {"need"}, true}}), "We need five.");
  // two confirmed terms with different written forms cancel each other
  EXPECT_EQ(clean_with("call jon now", {{"jon", "John", {"call"}, true}, {"jon", "Jonn", {"call"}, true}}),
            "Call jon now.");
  // a written form with anything but letters is refused
  EXPECT_EQ(clean_with("use gpt now", {{"gpt", "GPT-4", {"use"}, true}}), "Use gpt now.");
  // the vocabulary form keeps its casing mid-sentence, even for a function word
  EXPECT_EQ(clean_with("we like the band", {{"the", "THE", {}, true}}), "We like THE band.");
  // and replaces a misspelling's correction
  const CleanupOutcome outcome =
      run("teh end", CleanupMode::Clean, std::vector<VocabularyTerm>{{"teh", "Tea", {"end"}, true}});
  // "teh" is both a known typo and a vocabulary entry. The vocabulary form wins over "the" and the
  // edit takes the vocabulary's origin, whereas a casing change leaves the typo's origin in place.
  EXPECT_EQ(outcome.cleaned_text, "Tea end.");
  EXPECT_EQ(outcome.accepted_edits[0].origin, "confirmed_vocabulary_occurrence");
  // format mode applies no vocabulary
  EXPECT_EQ(run("we use kubernetes daily", CleanupMode::Format,
                std::vector<VocabularyTerm>{{"kubernetes", "Kubernetes", {}, true}})
                .cleaned_text,
            "We use kubernetes daily.");
}

TEST(RuleCleanup, StopsWithTheStopChecksSentence) {
  int calls = 0;
  const StopCheck stop_later = [&]() -> std::optional<std::string> {
    // The first three calls pass and the fourth stops, so the stop arrives after the work has
    // begun. The text must be long enough to cause a fourth call.
    if (++calls > 3) return std::string("Local cleanup stopped.");
    return std::nullopt;
  };
  auto r = apply_rule_cleanup("um we talked about a long thing for a while", CleanupMode::Clean, {}, stop_later, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Local cleanup stopped.");

  // A stop during the address scan reads "Scan cancelled.".
  int scan_calls = 0;
  const std::string text = "hello there";
  // Counts how often splitting and hashing this text consult the check. The cleanup does these two
  // steps before the address scan, so the next call after that many falls inside the scan. Another
  // check placed before the scan would shift this point and break the test.
  auto words_and_revision_calls = [&] {
    int n = 0;
    const StopCheck count = [&]() -> std::optional<std::string> {
      ++n;
      return std::nullopt;
    };
    (void)split_cleanup_words(text, count);
    (void)source_revision(text, count);
    return n;
  }();
  const StopCheck stop_in_scan = [&]() -> std::optional<std::string> {
    if (++scan_calls > words_and_revision_calls) return std::string("Local cleanup stopped.");
    return std::nullopt;
  };
  r = apply_rule_cleanup(text, CleanupMode::Clean, {}, stop_in_scan, true);
  ASSERT_FALSE(r.has_value());
  // The check itself returned "Local cleanup stopped."; the scan reports its own sentence instead
  // of passing that one on.
  EXPECT_EQ(r.error(), "Scan cancelled.");

  const StopCheck always = [] { return std::optional<std::string>("Local generation cancelled."); };
  // Even empty text consults the check first, so a stop gives an error here and not the empty
  // result the Clean table expects.
  EXPECT_EQ(apply_rule_cleanup("", CleanupMode::Clean, {}, always, true).error(), "Local generation cancelled.");
}

TEST(RuleCleanup, UnchangedResultCarriesOnlyTextAndCode) {
  const CleanupOutcome o = unchanged_cleanup_result("text", "cleanup_stopped");
  EXPECT_EQ(o.cleaned_text, "text");
  EXPECT_EQ(o.outcome_code, "cleanup_stopped");
  EXPECT_TRUE(o.accepted_edits.empty());
  EXPECT_TRUE(o.policy_version.empty());
  // One set field is enough to make the chain true and fail the test, but the failure does not
  // tell which field it was.
  EXPECT_FALSE(o.punctuation_ms || o.model_proposals || o.model_backend || o.pre_model_text || o.text_stage ||
               o.punctuation_source || o.model_status);
  EXPECT_EQ(o.structured_edits, 0u);
}

}  // namespace
}  // namespace vx::cleanup
