/*
 * Covers the learned vocabulary kept in learning.json, from the rules for one entry and for a
 * whole list up to saving and pruning. The low-level save writes a list as given and serves here
 * to plant a stored state. The checked save compares the incoming list with that state, reads the
 * source records again and raises the privacy revision on success. Pruning loads the list and
 * drops sources whose dictation records are gone, along with automatic entries left without any.
 * Automatic entries live by their sources, while manual ones must have none.
 */
#include "dictation/learning.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dictation/history.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;

// Kind, source type and flags keep their defaults, so this is an enabled correction learned from
// dictations. It passes validation just when sources names at least one record.
LearnedEntry automatic(std::string id, std::string heard, std::string text, std::vector<std::string> sources,
                       std::optional<std::string> scope = std::nullopt) {
  LearnedEntry entry;
  entry.id = std::move(id);
  entry.heard = std::move(heard);
  entry.text = std::move(text);
  entry.scope = std::move(scope);
  entry.sourceIds = std::move(sources);
  return entry;
}

// Sets the manual source type and the pin together and leaves sourceIds empty, because validation
// refuses other combinations. An empty id marks an entry that has not been saved yet.
LearnedEntry manual(std::string id, LearnedKind kind, std::string text, std::optional<std::string> heard = {}) {
  LearnedEntry entry;
  entry.id = std::move(id);
  entry.kind = kind;
  entry.text = std::move(text);
  entry.heard = std::move(heard);
  entry.sourceType = std::string(kSourceTypeManual);
  entry.userPinned = true;
  return entry;
}

class LearnedCorrectionsTest : public ::testing::Test {
 protected:
  LearnedCorrectionsTest() : store_(store::StoreContext::create(fs::canonical(temp_.path()))) {
    fs::create_directories(store_.data_dir() / "dictations");
  }
  fs::path file() const { return store_.data_dir() / "learning.json"; }
  // Writes a complete record that loads again, so its id can serve as a valid source. The ASSERT
  // inside leaves this helper alone; the calling test carries on.
  void record(const std::string& id) {
    DictationRecord record;
    record.id = id;
    record.createdAt = "2026-01-01T00:00:00Z";
    record.raw = "please call jon tomorrow";
    record.published = "Please call Jon tomorrow.";
    ASSERT_TRUE(store_dictation_record(store_, dictation_record_path(store_, id), record));
  }
  // Gives back "saved" on success, so a save that should have been refused shows up as a plain
  // mismatch of strings.
  std::string error_of(std::vector<LearnedEntry> entries) {
    auto saved = save_learning_entries(store_, std::move(entries));
    return saved ? std::string("saved") : saved.error();
  }

  test::TempDir temp_;
  store::StoreContext store_;
};

TEST_F(LearnedCorrectionsTest, FileRoundTripInKeyOrderAndEmptyListRemovesIt) {
  // No file exists yet, and that counts as an empty list, not as an error.
  auto loaded = load_learning(store_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->empty());

  const std::vector<LearnedEntry> entries = {automatic("a1", "Jon", "John", {"r1"}, "call"),
                                             manual("m1", LearnedKind::style, "Short sentences, please.")};
  ASSERT_TRUE(save_learning_file(store_, entries));
  const std::string bytes = test::read_text_file(file());
  EXPECT_TRUE(bytes.starts_with("{\n  \"schemaVersion\": 1,\n  \"entries\": [\n    {\n      \"id\": \"a1\",\n")) << bytes;
  // The ordered variant is needed because the default nlohmann::json sorts object keys, which
  // would hide the order in the file.
  const auto parsed = nlohmann::ordered_json::parse(bytes);
  std::vector<std::string> keys;
  for (auto it = parsed["entries"][1].begin(); it != parsed["entries"][1].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "text", "heard", "scope", "sourceIds", "sourceType",
                                            "enabled", "userPinned"}));
  // The manual style entry has no heard text. The member is still written, as null, so each entry
  // carries all nine keys.
  EXPECT_TRUE(parsed["entries"][1]["heard"].is_null());
  loaded = load_learning(store_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, entries);

  ASSERT_TRUE(save_learning_file(store_, {}));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_TRUE(load_learning(store_).value().empty());
}

TEST_F(LearnedCorrectionsTest, ReadingDefaultsAndRefusals) {
  struct Case {
    std::string text;
    std::string error;  // empty: loads
  };
  // The second row differs from the first by its missing sourceIds. It parses, but as an automatic
  // entry without sources it breaks the provenance rule, so loading validates too. Unknown members
  // such as "extra" and "x" are ignored, while a repeated "id" is refused.
  const std::vector<Case> cases = {
      // Omitted members take their defaults: enabled, "dictationCorrection", kind correction.
      {R"({"schemaVersion":1,"entries":[{"id":"a","text":"John","heard":"Jon","sourceIds":["r"],"extra":5}],"x":1})", ""},
      {R"({"schemaVersion":1,"entries":[{"id":"a","text":"John","heard":"Jon"}]})",
       std::string(kLearnedProvenance)},
      {R"({"schemaVersion":2,"entries":[]})", std::string(kLearningSchemaUnsupported)},
      {R"({"schemaVersion":1})", "Invalid data in learning.json at line 1, column "},
      {R"({"schemaVersion":1,"entries":[{"id":"a","kind":"rule"}]})", "Invalid data in learning.json at line 1, column "},
      {R"({"schemaVersion":1,"entries":[{"id":"a","id":"b"}]})", "Invalid data in learning.json at line 1, column "},
      {R"({"schemaVersion":1,"entries":[{"id":"a","enabled":1}]})", "Invalid data in learning.json at line 1, column "},
  };
  for (const Case& c : cases) {
    test::write_text_file(file(), c.text);
    auto loaded = load_learning(store_);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.text << ": " << loaded.error();
      ASSERT_EQ(loaded->size(), 1u);
      EXPECT_TRUE(loaded->front().enabled);
      EXPECT_EQ(loaded->front().sourceType, default_learning_source_type());
      EXPECT_EQ(loaded->front().kind, LearnedKind::correction);
    } else {
      ASSERT_FALSE(loaded) << c.text;
      // Searches for a part of the message, since the expected texts for malformed data stop
      // before the column number.
      EXPECT_NE(loaded.error().find(c.error), std::string::npos) << c.text << ": " << loaded.error();
      // A file that does not load is never rewritten by loading.
      EXPECT_EQ(test::read_text_file(file()), c.text);
    }
  }
}

TEST_F(LearnedCorrectionsTest, EntryRulesInTheirOrder) {
  struct Case {
    LearnedEntry entry;
    std::string_view error;  // empty: valid
  };
  // Copies the entry before changing it, so each row starts again from the same valid one.
  const auto with = [](LearnedEntry entry, auto change) {
    change(entry);
    return entry;
  };
  const LearnedEntry jon = automatic("a", "Jon", "John", {"r1"});
  // Most rows break a single rule of a valid entry. Length 121 is refused while the style row
  // shows 120 accepted. A canonical entry's heard text may differ from its text in case and
  // spaces, so "open ai" fits "OpenAI" and "open api" does not. Being manual does not lift the
  // spelling rule for corrections.
  const std::vector<Case> cases = {
      {jon, ""},
      {with(jon, [](LearnedEntry& e) { e.id = std::string(129, 'a'); }), kLearnedIdInvalid},
      {with(jon, [](LearnedEntry& e) { e.id = "a b"; }), kLearnedIdInvalid},
      {with(jon, [](LearnedEntry& e) { e.id = "a.b"; }), kLearnedIdInvalid},
      {with(jon, [](LearnedEntry& e) { e.text = "  "; }), kLearnedTextInvalid},
      {with(jon, [](LearnedEntry& e) { e.text = "Jo\x01hn"; }), kLearnedTextInvalid},
      // 121 characters, far below 4,096 bytes.
      {with(jon, [](LearnedEntry& e) { e.text = std::string(121, 'x'); }), kLearnedTextTooLong},
      {with(jon, [](LearnedEntry& e) { e.heard.reset(); }), kLearnedHeardMissing},
      {with(jon, [](LearnedEntry& e) { e.heard = " "; }), kLearnedHeardInvalid},
      {with(jon, [](LearnedEntry& e) { e.heard = std::string(121, 'x'); }), kLearnedHeardTooLong},
      {with(jon, [](LearnedEntry& e) { e.scope = std::string(1025, 'x'); }), kLearnedScopeInvalid},
      {with(jon, [](LearnedEntry& e) { e.scope = ""; }), ""},
      {with(jon, [](LearnedEntry& e) { e.sourceType = " "; }), kLearnedSourceTypeInvalid},
      {with(jon, [](LearnedEntry& e) { e.sourceIds.assign(33, "r"); }), kLearnedTooManySources},
      {with(jon, [](LearnedEntry& e) { e.sourceIds = {"../r"}; }), kLearnedSourceIdInvalid},
      {with(jon, [](LearnedEntry& e) { e.userPinned = true; }), kLearnedProvenance},
      {with(jon, [](LearnedEntry& e) { e.kind = LearnedKind::canonical; }), kLearnedProvenance},
      {with(jon, [](LearnedEntry& e) { e.sourceType = "imported"; }), kLearnedProvenance},
      {with(jon, [](LearnedEntry& e) { e.text = "Jonathan Smith"; }), kLearnedNotSpelling},
      {manual("m", LearnedKind::canonical, "OpenAI", "open ai"), ""},
      {manual("m", LearnedKind::canonical, "OpenAI", "open api"), kLearnedCanonicalMismatch},
      {manual("m", LearnedKind::canonical, "OpenAI"), ""},
      {manual("m", LearnedKind::style, std::string(120, 'w')), ""},
      {manual("m", LearnedKind::correction, "Keep sentences short and friendly", "keep it short"), kLearnedNotSpelling},
      {with(manual("m", LearnedKind::context, "Talks about Kubernetes"), [](LearnedEntry& e) { e.sourceIds = {"r"}; }),
       kLearnedProvenance},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto valid = validate_learned_entry(cases[i].entry);
    // A valid entry is turned into an empty string, which matches the empty error of the rows that
    // should pass.
    EXPECT_EQ(valid ? std::string() : valid.error(), cases[i].error) << "case " << i;
  }
}

TEST_F(LearnedCorrectionsTest, ListRulesLimitUniqueIdsAndConflicts) {
  std::vector<LearnedEntry> many;
  // One entry more than the 256 allowed.
  for (int i = 0; i < 257; ++i) many.push_back(manual("m" + std::to_string(i), LearnedKind::context, "x"));
  many.front().id = "";  // the limit is checked before any entry
  EXPECT_EQ(validate_learning(many).error(), "Learned memory is limited to 256 entries.");

  const LearnedEntry marta = automatic("a", "Marta", "Martha", {"r"});
  // Differs from the first entry by case in the heard word and has the same replacement. It still
  // counts as a conflict, so the heard text and scope decide, not the outcome.
  LearnedEntry lower = automatic("b", "marta", "Martha", {"r"});
  EXPECT_EQ(validate_learning(std::vector{marta, lower}).error(), "Resolve conflicting corrections within the same scope before enabling them.");
  // An exact copy has both the same id and the same heard word. The identifier error is the one
  // reported, so that check comes before the conflict check.
  LearnedEntry twice = marta;
  EXPECT_EQ(validate_learning(std::vector{marta, twice}).error(), "Learned entry identifiers must be unique.");
  LearnedEntry code = marta;
  // With two different scopes the same heard word may appear twice. Scopes are compared without
  // regard to case, so "CODE" brings the conflict back, and disabling one of the two entries
  // removes it.
  code.scope = "code";
  lower.scope = "games";
  EXPECT_TRUE(validate_learning(std::vector{code, lower}));
  lower.scope = "CODE";
  EXPECT_EQ(validate_learning(std::vector{code, lower}).error(), "Resolve conflicting corrections within the same scope before enabling them.");
  lower.enabled = false;
  EXPECT_TRUE(validate_learning(std::vector{code, lower}));
}

TEST_F(LearnedCorrectionsTest, SavingChecksProvenanceAgainstTheStoredList) {
  record("r1");
  // Planted with the low-level save, because the checked one refuses an automatic entry that is
  // not already in the file.
  ASSERT_TRUE(save_learning_file(store_, std::vector{automatic("a1", "Jon", "John", {"r1"}, "call")}));
  const std::string before = test::read_text_file(file());

  // Defaults of an entry that omits everything: a new entry that is not manual.
  EXPECT_EQ(error_of({LearnedEntry{}}), "New manual learning must be explicitly saved without source references.");
  // An id that is set but absent from the stored list is taken as deleted in the meantime. An
  // empty id would mean a new entry.
  EXPECT_EQ(error_of({automatic("gone", "Jon", "John", {"r1"})}), "This learned entry was deleted. Reload Vocabulary before saving.");
  // Naming the same record twice already counts as a change: the stored list is {"r1"}, the
  // incoming one {"r1", "r1"}.
  EXPECT_EQ(error_of({automatic("a1", "Jon", "John", {"r1", "r1"}, "call")}), "Learning provenance cannot be changed. Save an independent vocabulary entry explicitly.");
  // Neither new entry has an id, so they cannot clash by identifier. What stops them is the shared
  // heard word, both without a scope.
  EXPECT_EQ(error_of({automatic("a1", "Jon", "John", {"r1"}, "call"), manual("", LearnedKind::correction, "Kubernetes", "kubernetis"),
                      manual("", LearnedKind::correction, "Kubernetes", "kubernetis")}),
            "Resolve conflicting corrections within the same scope before enabling them.");
  // Four refused saves in a row have left the file's bytes and the revision as they were.
  EXPECT_EQ(test::read_text_file(file()), before);
  EXPECT_EQ(store_.privacy_revision().load(), 0u);

  // A stored entry may change its words and flags; a new manual one gets an id; both are trimmed.
  LearnedEntry edited = automatic("a1", " Jon ", "Jonh", {"r1"}, "  ");
  edited.enabled = false;
  // The edit passes because its sources are still exactly {"r1"}. Its scope of two spaces trims
  // down to nothing, which clears the stored "call".
  auto saved = save_learning_entries(store_, {edited, manual("", LearnedKind::canonical, " OpenAI ", " open ai ")});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0].heard, "Jon");
  EXPECT_FALSE((*saved)[0].scope);
  EXPECT_EQ((*saved)[1].text, "OpenAI");
  // The length of a UUID without hyphens, given to the entry that arrived with an empty id.
  EXPECT_EQ((*saved)[1].id.size(), 32u);
  EXPECT_EQ(load_learning(store_).value(), *saved);
  // One step for the whole save, although two entries changed.
  EXPECT_EQ(store_.privacy_revision().load(), 1u);

  // A source that no longer reads is refused with the record's own error, and nothing changes.
  fs::remove(dictation_record_path(store_, "r1"));
  const std::string after = test::read_text_file(file());
  // Sends back the very list that was just accepted. Sources are read again at each save, even for
  // an entry that is switched off, so the missing r1 now stops it.
  auto refused = save_learning_entries(store_, *saved);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Cannot read "), std::string::npos) << refused.error();
  EXPECT_EQ(test::read_text_file(file()), after);
  EXPECT_EQ(store_.privacy_revision().load(), 1u);
}

TEST_F(LearnedCorrectionsTest, FailedSaveLeavesThePrivacyRevision) {
  // A folder where the file should be: the save fails, and a dictation in progress keeps its record.
  fs::create_directories(file());
  auto saved = save_learning_entries(store_, {manual("", LearnedKind::style, "Friendly")});
  EXPECT_FALSE(saved);
  // The revision moves with a completed save, as the step from 0 to 1 in the test above shows, and
  // not with an attempt.
  EXPECT_EQ(store_.privacy_revision().load(), 0u);
}

TEST_F(LearnedCorrectionsTest, PrunedLoadDropsOnlySourcesThatAreGone) {
  record("r1");
  record("r2");
  // Exists but does not parse, in contrast to "gone", for which no file is ever made. Pruning
  // treats both as lost.
  test::write_text_file(dictation_record_path(store_, "bad"), "{ not json");
  const std::vector<LearnedEntry> entries = {
      automatic("a1", "Jon", "John", {"r1", "gone", "bad", "r2"}, "call"),
      automatic("a2", "Marta", "Martha", {"gone"}),
      manual("m1", LearnedKind::style, "Friendly"),
  };
  // This save does not look at the source records, which is what lets the test store references to
  // missing ones.
  ASSERT_TRUE(save_learning_file(store_, entries));

  // One record fails to read with an I/O error this time: everything stays, the file untouched.
  const std::string before = test::read_text_file(file());
  // Stands in for the normal check and reports r2 as unreadable, passing other ids on to the real
  // one. That gives a read error without having to provoke one on disk.
  const SourceCheck flaky = [](const store::StoreContext& store, std::string_view id) {
    return id == "r2" ? SourceState::unreadable : check_learning_source(store, id);
  };
  auto pruned = load_learning_pruned(store_, flaky);
  ASSERT_TRUE(pruned) << pruned.error();
  ASSERT_EQ(pruned->size(), 2u);
  // The returned list is already pruned: "gone" and "bad" have left a1, and a2 has disappeared
  // with its one source. r2 stays, because an unreadable record is not known to be lost.
  EXPECT_EQ((*pruned)[0].sourceIds, (std::vector<std::string>{"r1", "r2"}));
  // A single unreadable source holds back the rewrite altogether, even for the sources known to be
  // gone.
  EXPECT_EQ(test::read_text_file(file()), before);

  // Read normally: the missing and the damaged record are dropped, the file rewritten.
  pruned = load_learning_pruned(store_);
  ASSERT_TRUE(pruned) << pruned.error();
  EXPECT_EQ(pruned->size(), 2u);
  // Loading plainly from disk gives the pruned list, which proves that this time the file was
  // rewritten.
  EXPECT_EQ(load_learning(store_).value(), *pruned);

  // The last source of the automatic entry goes: it goes too; the manual one stays.
  fs::remove(dictation_record_path(store_, "r1"));
  // With r1 gone as well, a1 has no source left. An automatic entry without sources would fail
  // validation, so it is removed and m1 remains.
  fs::remove(dictation_record_path(store_, "r2"));
  pruned = load_learning_pruned(store_);
  ASSERT_TRUE(pruned) << pruned.error();
  ASSERT_EQ(pruned->size(), 1u);
  EXPECT_EQ(pruned->front().id, "m1");
  ASSERT_TRUE(save_learning_file(store_, {}));
  // Pruning with no file present gives an empty list and does not create the file.
  EXPECT_TRUE(load_learning_pruned(store_).value().empty());
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(LearnedCorrectionsTest, SourceStates) {
  record("r1");
  // Valid JSON this time, but without the required members, so the record cannot be loaded.
  test::write_text_file(dictation_record_path(store_, "bad"), "{}");
  // One byte over the size limit for data files. Missing, damaged and oversized records all count
  // as gone, so pruning may drop them for good.
  test::write_text_file(dictation_record_path(store_, "big"), std::string(store::kMaxDataFileBytes + 1, ' '));
  EXPECT_EQ(check_learning_source(store_, "r1"), SourceState::present);
  EXPECT_EQ(check_learning_source(store_, "none"), SourceState::gone);
  EXPECT_EQ(check_learning_source(store_, "bad"), SourceState::gone);
  EXPECT_EQ(check_learning_source(store_, "big"), SourceState::gone);
}

TEST(LearnedCorrections, FindEntryByHeardScope) {
  // Sets just the three fields the lookup depends on. Id and text stay empty, so these entries
  // would not pass validation, and the search does not ask for that.
  const auto entry = [](LearnedKind kind, std::optional<std::string> heard, std::optional<std::string> scope) {
    LearnedEntry e;
    e.kind = kind;
    e.heard = std::move(heard);
    e.scope = std::move(scope);
    return e;
  };
  // The first three entries are near misses for "kube" in "code": the first has the wrong kind,
  // the second no heard text and the third no scope.
  std::vector<LearnedEntry> entries = {
      entry(LearnedKind::canonical, "kube", "Code"),
      entry(LearnedKind::correction, std::nullopt, "code"),
      entry(LearnedKind::correction, "kube", std::nullopt),
      entry(LearnedKind::correction, "Kube", "CODE"),
      entry(LearnedKind::correction, "kube", "code"),
      entry(LearnedKind::correction, "\xC3\x9C" "ber", "code"),
  };
  EXPECT_EQ(find_entry_by_heard_scope(entries, "KUBE", "code"), &entries[3]);
  // Entry 4 has the heard word in exactly this case, yet entry 3 is returned, so list position
  // counts and a closer match in case does not.
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kube", "Code"), &entries[3]);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kube", "other"), nullptr);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kubes", "code"), nullptr);
  // The two bytes of the capital umlaut are the same on both sides, and just the ASCII letters
  // after it differ in case.
  EXPECT_EQ(find_entry_by_heard_scope(entries, "\xC3\x9C" "BER", "code"), &entries[5]);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "\xC3\xBC" "ber", "code"), nullptr);  // ASCII case only
  EXPECT_EQ(find_entry_by_heard_scope({}, "kube", "code"), nullptr);
}

}  // namespace
}  // namespace vx::dictation
