/*
 * Checks the user's vocabulary from its validation rules, through saving and loading its JSON
 * file, to the rules a dictation session gets from it. Saving trims, validates and then writes,
 * while loading validates the stored text untrimmed and reports errors without touching the file.
 * The fixture gives each file test its own store and raw access to the bytes, so tests can also
 * store content that saving would refuse. Lookup and session rules work on plain lists and need no
 * file.
 */
#include "dictation/vocabulary.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;

// The values are filled in by position, so their order must follow the fields of VocabularyEntry.
// Swapping heard and written would still compile, as both are strings.
VocabularyEntry entry(std::string id, std::string heard, std::string written = "Written", bool enabled = true,
                      std::optional<std::string> scope = std::nullopt) {
  return {std::move(id), std::move(heard), std::move(written), enabled, std::move(scope)};
}

// Ids and heard phrases all differ, so a list from here can break only the rule on the number of
// entries.
std::vector<VocabularyEntry> many(std::size_t count) {
  std::vector<VocabularyEntry> entries;
  for (std::size_t i = 0; i < count; ++i) entries.push_back(entry("e" + std::to_string(i), "heard " + std::to_string(i)));
  return entries;
}

// Returns the first broken rule's text, so a table row with two faults also fixes which rule is
// checked first.
std::string validation_text(const std::vector<VocabularyEntry>& entries) {
  auto valid = validate_vocabulary(entries);
  return valid ? std::string("valid") : valid.error();
}

TEST(UserVocabularyRules, AreCheckedInTheirOrder) {
  const std::string phrase(kVocabularyPhraseInvalid);
  const std::string scope(kVocabularyScopeInvalid);
  const std::string heard(kVocabularyHeardNotUnique);
  const std::string ids(kVocabularyIdsNotUnique);
  std::vector<VocabularyEntry> too_many = many(2001);
  too_many.front().id = "not an id";  // the count is checked before any entry
  struct Case {
    std::string label;
    std::vector<VocabularyEntry> entries;
    std::string expected;
  };
  // Ids must be unique even among disabled entries, but heard phrases only among enabled ones, and
  // different scopes do not excuse a repeat. Length is measured before trimming, so "h" and 4,096
  // spaces make 4,097 bytes and fail, while a phrase of spaces alone counts as empty. An empty
  // scope is allowed, unlike an empty phrase.
  const std::vector<Case> cases = {
      {"2,000 entries", many(2000), "valid"},
      {"2,001 entries", too_many, std::string(kVocabularyTooLarge)},
      {"an id with a space", {entry("bad id", "")}, "Invalid record identifier."},
      {"an id of 129 bytes", {entry(std::string(129, 'a'), "x")}, "Invalid record identifier."},
      {"a repeated id, one disabled", {entry("a", "one"), entry("a", "two", "Two", false)}, ids},
      {"a heard phrase of spaces", {entry("a", "   ")}, phrase},
      {"a heard phrase of 4,096 bytes", {entry("a", std::string(4096, 'h'))}, "valid"},
      {"4,097 bytes ending in spaces", {entry("a", "h" + std::string(4096, ' '))}, phrase},
      {"a line feed in the written form", {entry("a", "one", "two\nthree")}, phrase},
      {"a tab in the written form", {entry("a", "one", "two\tthree")}, phrase},
      {"a C1 control character", {entry("a", "one\u0085two")}, phrase},
      {"an empty written form", {entry("a", "one", "")}, phrase},
      {"a scope of 1,024 bytes", {entry("a", "one", "One", true, std::string(1024, 's'))}, "valid"},
      {"a scope of 1,025 bytes", {entry("a", "one", "One", true, std::string(1025, 's'))}, scope},
      {"an empty scope", {entry("a", "one", "One", true, "")}, "valid"},
      {"a scope with a tab", {entry("a", "one", "One", true, "work\tmail")}, scope},
      {"heard phrases differing in case, other scopes",
       {entry("a", "Teams", "Teams", true, "work"), entry("b", "teams", "TEAMS", true, "home")},
       heard},
      {"the same with one disabled", {entry("a", "Teams"), entry("b", "teams", "TEAMS", false)}, "valid"},
      {"two disabled ones", {entry("a", "Teams", "x", false), entry("b", "teams", "y", false)}, "valid"},
      {"full Unicode case", {entry("a", "ÉCOLE"), entry("b", "école")}, heard},
      {"an id checked before the phrase", {entry("bad id", "   ")}, "Invalid record identifier."},
  };
  for (const Case& c : cases) EXPECT_EQ(validation_text(c.entries), c.expected) << c.label;
}

class UserVocabularyFile : public ::testing::Test {
 protected:
  UserVocabularyFile() : store_(store::StoreContext::create(fs::canonical(dir_.path()))) {}

  fs::path path() const { return store_.data_dir() / "vocabulary.json"; }
  void write(std::string_view bytes) const { test::write_text_file(path(), bytes); }
  std::string read() const { return test::read_text_file(path()); }
  // Reduces a load to one string, the number of entries or the error, so that tables can compare
  // both kinds of result.
  std::string load_text() const {
    auto loaded = load_vocabulary(store_);
    return loaded ? "loaded " + std::to_string(loaded->size()) : loaded.error();
  }

  test::TempDir dir_;
  store::StoreContext store_;
};

TEST_F(UserVocabularyFile, SavingTrimsValidatesAndWritesTheExactForm) {
  // Saving an empty list still writes a file, with an empty array and no line end after the last
  // brace.
  auto empty = save_vocabulary_file(store_, {});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(read(), "{\n  \"schemaVersion\": 1,\n  \"entries\": []\n}");

  // The first entry shows that a scope of spaces becomes null, the second that an empty id is
  // replaced by a new one and that a disabled entry is kept.
  auto saved = save_vocabulary_file(store_, {entry("a1", "  teems  ", " Teams ", true, "   "),
                                             entry("", "cooper netties", "Kubernetes", false, " work ")});
  ASSERT_TRUE(saved) << saved.error();
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0], entry("a1", "teems", "Teams", true, std::nullopt));
  // The new id is not known beforehand, so it is taken from the returned list and put into the
  // expected file text.
  const std::string new_id = (*saved)[1].id;
  EXPECT_TRUE(store::check_record_id(new_id)) << new_id;
  // Compares the whole file, so a change in key order, indentation or the written null scope fails
  // here.
  EXPECT_EQ(read(),
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"entries\": [\n"
            "    {\n"
            "      \"id\": \"a1\",\n"
            "      \"heard\": \"teems\",\n"
            "      \"written\": \"Teams\",\n"
            "      \"enabled\": true,\n"
            "      \"scope\": null\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"" +
                new_id +
                "\",\n"
                "      \"heard\": \"cooper netties\",\n"
                "      \"written\": \"Kubernetes\",\n"
                "      \"enabled\": false,\n"
                "      \"scope\": \"work\"\n"
                "    }\n"
                "  ]\n"
                "}");
  auto loaded = load_vocabulary(store_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, *saved);

  // Trimming comes before the rules: 4,096 bytes inside spaces are saved, and a refused list
  // leaves the file as it was.
  const std::string before = read();
  // One bad entry refuses the whole list; the valid "b" is not saved either.
  auto refused = save_vocabulary_file(store_, {entry("a", " "), entry("b", "x")});
  EXPECT_EQ(refused.error(), "Vocabulary phrases must contain between 1 and 4,096 bytes without control characters.");
  EXPECT_EQ(read(), before);
  // The phrase is 2 + 4,096 + 2 = 4,100 bytes as given and would be refused untrimmed.
  auto long_phrase = save_vocabulary_file(store_, {entry("a", "  " + std::string(4096, 'h') + "  ")});
  ASSERT_TRUE(long_phrase) << long_phrase.error();
  EXPECT_EQ((*long_phrase)[0].heard.size(), 4096u);
}

TEST_F(UserVocabularyFile, LoadingReadsTheStoredFileAsItIs) {
  EXPECT_EQ(load_text(), "loaded 0") << "no file is an empty list";

  // Unknown keys are accepted at both levels, and a missing scope reads as none.
  const std::string one_entry =
      R"({"schemaVersion": 1, "extra": [1], "entries": [{"id": "a", "heard": " x ", "written": "X", "enabled": true, "note": {}}]})";
  // The three bytes are the UTF-8 byte order mark, which loading must skip before it parses.
  write("\xEF\xBB\xBF" + one_entry);
  auto loaded = load_vocabulary(store_);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0], entry("a", " x ", "X", true, std::nullopt)) << "entries are not trimmed on loading";

  struct Case {
    std::string label;
    std::string bytes;
    std::string expected;
  };
  const std::string invalid = "Invalid data in vocabulary.json at line ";
  const std::vector<Case> cases = {
      {"schema 2", R"({"schemaVersion": 2, "entries": []})", std::string(kVocabularySchemaUnsupported)},
      {"no entries", "{\n  \"schemaVersion\": 1\n}", invalid + "3, column 1. The original file was preserved."},
      {"an entry without enabled", "{\"schemaVersion\": 1, \"entries\": [\n{\"id\": \"a\", \"heard\": \"h\", \"written\": \"w\"}]}",
       invalid + "2, column 41. The original file was preserved."},
      {"a key twice", R"({"schemaVersion": 1, "schemaVersion": 1, "entries": []})",
       invalid + "1, column 37. The original file was preserved."},
      {"a text for a flag",
       R"({"schemaVersion": 1, "entries": [{"id": "a", "heard": "h", "written": "w", "enabled": "yes"}]})",
       invalid + "1, column 87. The original file was preserved."},
      {"a broken rule",
       R"({"schemaVersion": 1, "entries": [{"id": "a", "heard": "h", "written": "w", "enabled": true}, {"id": "a", "heard": "i", "written": "w", "enabled": true}]})",
       std::string(kVocabularyIdsNotUnique)},
      {"a phrase of 4,097 bytes ending in spaces",
       R"({"schemaVersion": 1, "entries": [{"id": "a", "heard": "h)" + std::string(4096, ' ') +
           R"(", "written": "w", "enabled": true}]})",
       std::string(kVocabularyPhraseInvalid)},
  };
  for (const Case& c : cases) {
    write(c.bytes);
    EXPECT_EQ(load_text(), c.expected) << c.label;
    EXPECT_EQ(read(), c.bytes) << c.label << ": the file is never repaired on loading";
  }
}

// "b" and "c" differ only in case, which validation would refuse for enabled entries; the lookup
// does not validate and returns the earlier one.
TEST(UserVocabularyLookup, FindsTheHeardPhraseIgnoringAsciiCase) {
  const std::vector<VocabularyEntry> entries = {entry("a", "Téams"), entry("b", "cooper netties"),
                                                entry("c", "COOPER NETTIES")};
  // The spaces and the line feed around the searched phrase are trimmed before comparing.
  const VocabularyEntry* found = find_vocabulary_entry_by_heard(entries, "  Cooper Netties \n");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->id, "b") << "the first match wins";
  // Validation folds full Unicode case, so it would treat "É" and "é" as equal, but this lookup
  // folds only A to Z.
  EXPECT_EQ(find_vocabulary_entry_by_heard(entries, "TÉAMS"), nullptr) << "other characters must match exactly";
  ASSERT_NE(find_vocabulary_entry_by_heard(entries, "téams"), nullptr);
  EXPECT_EQ(find_vocabulary_entry_by_heard(entries, "cooper"), nullptr);
}

// Every enabled entry gives a phrase, and one with a real scope gives a scoped rule as well. "b"
// is disabled and appears in neither list; the scope of "c" is only white space and counts as
// none, so "c" gives just a phrase.
TEST(UserVocabularySessionRules, EnabledEntriesGivePhrasesAndScopedRulesInFileOrder) {
  const std::vector<VocabularyEntry> entries = {
      entry("a", "van tore", "Vantor", true, "  acme deals "),
      entry("b", "off one", "Off", false, "acme"),
      entry("c", "jay son", "JSON", true, " \t "),
      entry("d", "kay eight", "K8", true, std::nullopt),
      entry("e", "zed", "Zed", true, "code"),
  };
  const SessionRules rules = session_rules(entries);
  std::vector<std::string> phrases;
  for (const cleanup::VocabularyTerm& term : rules.phrases) {
    EXPECT_TRUE(term.confirmed);
    // The scope is not turned into context words here; it travels only in the scoped rule.
    EXPECT_TRUE(term.context_words.empty());
    phrases.push_back(term.heard + "=" + term.written);
  }
  EXPECT_EQ(phrases, (std::vector<std::string>{"van tore=Vantor", "jay son=JSON", "kay eight=K8", "zed=Zed"}));
  // The scope arrives trimmed, "acme deals" without its outer spaces, and each rule keeps the id
  // of the entry it came from.
  const std::vector<cleanup::DictationVocabularyRecord> scoped = {
      {"Vantor", {"van tore"}, "acme deals", std::string("a"), false, false},
      {"Zed", {"zed"}, "code", std::string("e"), false, false},
  };
  EXPECT_EQ(rules.scoped, scoped);
}

}  // namespace
}  // namespace vx::dictation
