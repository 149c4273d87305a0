/*
 * Exercises the pass that writes spoken addresses out and swaps misheard words for vocabulary
 * terms, together with the check that an address edit is fully explained by its parts. A run
 * returns the new text, both lists of edits, and a revision computed from the source text. Most
 * cases pin what must stay untouched: without clear evidence, or once cancelled, the pass hands
 * the source back unchanged.
 */
#include "cleanup/structured_clean.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vx::cleanup {
namespace {

const punctuation::CancelFlag kNever{false};

// The spoken form "van tore" should become "Vantor" when the words around it fit the scope. Other
// tests copy this record and change one field, so the changed field explains the different
// outcome.
const DictationVocabularyRecord kVantor{"Vantor", {"van tore"}, "AI model discussion", std::nullopt, false, false};

// Uses the Vantor record by default. Passing {} means an empty vocabulary, which leaves address
// edits as the only possible change.
StructuredCleanResult pass(std::string_view text, std::vector<DictationVocabularyRecord> records = {kVantor}) {
  return run_structured_pass(text, records, kNever);
}

// With nothing to edit the result still carries a revision, so callers can tie it to its source in
// this case too.
TEST(StructuredPass, NothingToDoKeepsTheSource) {
  const StructuredCleanResult r = pass("we met at noon", {});
  EXPECT_EQ(r.text, "we met at noon");
  EXPECT_TRUE(r.address_edits.empty());
  EXPECT_TRUE(r.vocabulary_edits.empty());
  ASSERT_TRUE(r.source_revision.has_value());
  // A SHA-256 digest has 32 bytes, and two hex digits for each make 64 characters.
  EXPECT_EQ(r.source_revision->size(), 64u);
  EXPECT_EQ(*r.source_revision, structured_source_revision("we met at noon"));
  EXPECT_FALSE(r.error.has_value());
  EXPECT_FALSE(r.cancelled);
  EXPECT_GE(r.elapsed_ms, 0.0);
}

// Pins the plain digest in lower-case hex, so adding a salt or a prefix, or switching to upper
// case, would break this.
TEST(StructuredPass, Sha256Revision) {
  EXPECT_EQ(structured_source_revision(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// A match needs a cue right beside it: "model" after it, or "LLM" before it with the sentence
// ending there. In "van tore said the model works" the cue stands too far away. Words of doubt or
// choice, talk about the name or its spelling, quotation marks and a following "dot" each block
// the edit even when a cue is present.
TEST(StructuredPass, VocabularyEditsNeedScopeEvidenceAndNoDoubt) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  const Case cases[] = {
      {"use van tore model today", "use Vantor model today"},
      {"use van tore today", "use van tore today"},
      {"use van tore or quill model", "use van tore or quill model"},
      {"van tore said the model works", "van tore said the model works"},
      {"my LLM van tore.", "my LLM Vantor."},
      {"my LLM van tore and more", "my LLM van tore and more"},
      {"maybe van tore model", "maybe van tore model"},
      {"maybe it's van tore model", "maybe it's van tore model"},
      {"either van tore model", "either van tore model"},
      {"the name is van tore model", "the name is van tore model"},
      {"it is spelled van tore model", "it is spelled van tore model"},
      {"use \"van tore\" model", "use \"van tore\" model"},
      {"use Van Tore language model", "use Vantor language model"},
      {"use van tore dot model", "use van tore dot model"},
  };
  for (const Case& c : cases) EXPECT_EQ(pass(c.text).text, c.result) << c.text;

  const StructuredCleanResult r = pass("use van tore model today");
  ASSERT_EQ(r.vocabulary_edits.size(), 1u);
  const VocabularyEdit& e = r.vocabulary_edits[0];
  EXPECT_EQ(e.source, "van tore");
  EXPECT_EQ(e.replacement, "Vantor");
  // The evidence reaches past the replaced words to take in the cue "model" that justified the
  // edit.
  EXPECT_EQ(e.evidence.text, "van tore model");
  EXPECT_FALSE(e.evidence.note.has_value());
  EXPECT_EQ(e.record, kVantor);
  // The edit carries the revision of the text it was computed from, which lets it be matched to
  // that text later.
  EXPECT_EQ(e.source_revision, *r.source_revision);
}

TEST(StructuredPass, RecordsOutOfScopeOrExcludedNeverEdit) {
  DictationVocabularyRecord other_scope = kVantor;
  other_scope.scope = "cooking";
  DictationVocabularyRecord disabled = kVantor;
  disabled.disabled = true;
  DictationVocabularyRecord excluded = kVantor;
  excluded.excluded = true;
  DictationVocabularyRecord blank_scope = kVantor;
  // A scope of nothing but blanks is not a wildcard: the record makes no edit.
  blank_scope.scope = "  ";
  for (const auto& record : {other_scope, disabled, excluded, blank_scope}) {
    EXPECT_EQ(pass("use van tore model", {record}).text, "use van tore model");
  }
  // Two records over the same words with different texts cancel out; the same text twice is one edit.
  DictationVocabularyRecord rival = kVantor;
  // Both records now claim the same words with different results. Neither wins, so the outcome
  // does not depend on their order.
  rival.text = "Vantora";
  EXPECT_EQ(pass("use van tore model", {kVantor, rival}).text, "use van tore model");
  const StructuredCleanResult twice = pass("use van tore model", {kVantor, kVantor});
  EXPECT_EQ(twice.text, "use Vantor model");
  EXPECT_EQ(twice.vocabulary_edits.size(), 1u);
}

// The edit covers just the address words. The lead-in and the final full stop lie outside its
// source and are carried over as they were.
TEST(StructuredPass, AddressesAreWrittenOut) {
  const StructuredCleanResult r = pass("email me at john dot smith at example dot com.", {});
  EXPECT_EQ(r.text, "email me at john.smith@example.com.");
  ASSERT_EQ(r.address_edits.size(), 1u);
  const AddressEdit& e = r.address_edits[0];
  EXPECT_EQ(e.rule_id, "host.spoken_email.v1");
  EXPECT_EQ(e.source, "john dot smith at example dot com");
  std::vector<std::string> labels;
  for (const EditComponent& c : e.components) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"local_part", "whitespace", "local_part", "whitespace", "local_part",
                                              "whitespace", "email_separator", "whitespace", "domain_label",
                                              "whitespace", "domain_separator", "whitespace", "domain_label"}));

  // The address has to end before "and", or the rest of the sentence would be pulled into the
  // path.
  EXPECT_EQ(pass("go to https colon slash slash Docs dot Example dot com slash Guide and then deploy", {}).text,
            "go to https://docs.example.com/Guide and then deploy");
  EXPECT_EQ(pass("visit example dot org slash", {}).text, "visit example.org/");
  // An address and a vocabulary edit in one text.
  const StructuredCleanResult both = pass("visit example dot com. Then use van tore model");
  // Writing the address out shortens it from 15 to 11 characters, so the later vocabulary edit
  // lands in the right place only if that shift is allowed for.
  EXPECT_EQ(both.text, "visit example.com. Then use Vantor model");
  EXPECT_EQ(both.address_edits.size() + both.vocabulary_edits.size(), 2u);
  // A preserved (hedged) address is not written out, and its words take no vocabulary edit.
  EXPECT_EQ(pass("email me at john at example dot com maybe", {}).text, "email me at john at example dot com maybe");
}

// Cancelling is reported through its own field and not as an error. The text comes back whole and
// the revision is still filled in, while both edit lists stay empty.
TEST(StructuredPass, CancelledBeforeItStarts) {
  const punctuation::CancelFlag cancel{true};
  const StructuredCleanResult r = run_structured_pass("use van tore model", std::vector{kVantor}, cancel);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(r.text, "use van tore model");
  EXPECT_TRUE(r.address_edits.empty() && r.vocabulary_edits.empty());
  EXPECT_TRUE(r.source_revision.has_value());
  EXPECT_FALSE(r.error.has_value());
}

// Starts from an edit that passes and damages one thing in each copy. One message covers pieces
// that do not line up with the source; the other covers pieces that line up but do not add up to
// the whole edit.
TEST(ComponentAccounting, RefusesAnEditItsComponentsDoNotExplain) {
  const std::string source = "visit example dot com";
  auto edits = propose_address_edits(source, "rev", kNever);
  ASSERT_TRUE(edits.has_value());
  ASSERT_EQ(edits->size(), 1u);
  const AddressEdit good = (*edits)[0];
  EXPECT_EQ(good.replacement, "example.com");
  EXPECT_TRUE(check_component_accounting(source, good).has_value());

  AddressEdit gap = good;
  gap.components.erase(gap.components.begin() + 1);  // a whitespace component missing
  EXPECT_EQ(check_component_accounting(source, gap).error(),
            "Component accounting does not partition the exact source span.");
  AddressEdit wrong_source = good;
  // The misspelling has the same length as "example", so the offsets still fit and comparing the
  // text itself is what catches it.
  wrong_source.components[0].source = "exampel";
  EXPECT_EQ(check_component_accounting(source, wrong_source).error(),
            "Component accounting does not partition the exact source span.");
  AddressEdit wrong_written = good;
  // The components are untouched and still join to "example.com", which no longer equals the
  // replacement.
  wrong_written.replacement = "example.org";
  EXPECT_EQ(check_component_accounting(source, wrong_written).error(),
            "Component accounting does not reproduce the entire edit.");
  AddressEdit short_edit = good;
  // Dropping the last piece leaves no gap between the others, so the failure shows only when the
  // whole edit is compared.
  short_edit.components.pop_back();
  EXPECT_EQ(check_component_accounting(source, short_edit).error(),
            "Component accounting does not reproduce the entire edit.");
  AddressEdit empty = good;
  // An empty list has no gap to find and must still be refused, or an edit without any explanation
  // would pass.
  empty.components.clear();
  EXPECT_EQ(check_component_accounting(source, empty).error(),
            "Component accounting does not reproduce the entire edit.");
}

TEST(VocabularyTerms, Validity) {
  for (std::string_view t : {"Vantor", "van tore", "gpt-4", "a_b", "Ünïcode 2"})
    EXPECT_TRUE(is_valid_vocabulary_term(t)) << t;
  // Blanks, hyphens and underscores may join parts of a term, but a blank or hyphen at either end,
  // two blanks in a row, or a full stop makes it invalid.
  for (std::string_view t : {"", " lead", "trail ", "double  space", "-dash", "dash-", "a.b"}) {
    EXPECT_FALSE(is_valid_vocabulary_term(t)) << t;
  }
  // The limit is inclusive: 128 letters pass and 129 do not.
  EXPECT_FALSE(is_valid_vocabulary_term(std::string(129, 'a')));
  EXPECT_TRUE(is_valid_vocabulary_term(std::string(128, 'a')));
}

}  // namespace
}  // namespace vx::cleanup
