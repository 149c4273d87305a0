/*
 * Runs the history commands on a real store in a temp folder and checks what they leave on disk:
 * records, learned entries, vocabulary and the privacy revision. A fake host stands in for the
 * rest of the application and notes which ids were forgotten or announced and how often state was
 * published. The tests save records first, run a command, then reload the files, so a result that
 * was returned but not stored would be noticed. Destructive commands are tried without
 * confirmation before they are confirmed.
 */
#include "commands/history_commands.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using dictation::DictationRecord;
using dictation::LearnedEntry;
using dictation::LearnedKind;

// The two texts differ in one word, Jon against John, and that pair is what a correction can
// learn.
constexpr std::string_view kPublished = "Please call Jon tomorrow morning.";
constexpr std::string_view kCorrected = "Please call John tomorrow morning.";

class HistoryCommandsTest : public ::testing::Test {
 protected:
  HistoryCommandsTest() : host_(store::StoreContext::create(fs::canonical(temp_.path()))) {
    fs::create_directories(folder());
    host_.delivery = std::make_shared<Guarded<dictation::DictationControl>>(std::string(store::kOperationInterrupted));
    // A missing id is noted as "*" here and as "null" in history_changed, so the two lists show a
    // command aimed at no single record.
    host_.forget_published = [this](const std::optional<std::string>& id) -> Result<> {
      forgotten_.push_back(id.value_or("*"));
      return {};
    };
    host_.publish = [this] { ++published_; };
    host_.history_changed = [this](const std::optional<std::string>& id) { announced_.push_back(id.value_or("null")); };
    host_.snapshot = [] { return Result<Answer>(Answer(json::Value("snapshot"))); };
    // Saves settings with learning switched on. This has to happen before base_ is read, or the
    // later comparisons with base_ + 1 would be off.
    settings([](store::Settings&) {});
    base_ = store().privacy_revision().load();
  }
  const store::StoreContext& store() const { return host_.store; }
  fs::path folder() const { return store().data_dir() / "dictations"; }
  fs::path learning_file() const { return store().data_dir() / "learning.json"; }
  // Starts from the defaults on each call, so a switch set by an earlier call does not linger.
  // Learning is turned on before the change runs, which lets a case turn it off again.
  void settings(const std::function<void(store::Settings&)>& change) {
    store::Settings s = store::default_settings();
    s.learnFromCorrections = true;
    change(s);
    ASSERT_TRUE(store::store_settings(store(), s));
  }
  // Stores a record in its uncorrected state and returns it for further changes. Calling it again
  // with the same id puts the original text back.
  DictationRecord record(const std::string& id, std::string created = "2026-01-01T00:00:00Z") {
    DictationRecord r;
    r.id = id;
    r.createdAt = std::move(created);
    r.raw = "please call jon tomorrow morning";
    r.published = std::string(kPublished);
    r.publicationStage = "clean";
    EXPECT_TRUE(dictation::store_dictation_record(store(), dictation::dictation_record_path(store(), id), r));
    return r;
  }
  // Reads the entries from disk rather than from a command's result. A failed load fails the test
  // and yields an empty list.
  std::vector<LearnedEntry> learned() {
    auto entries = dictation::load_learning(store());
    EXPECT_TRUE(entries) << entries.error();
    return entries ? *entries : std::vector<LearnedEntry>{};
  }

  test::TempDir temp_;
  HistoryCommandHost host_;
  std::vector<std::string> forgotten_;
  std::vector<std::string> announced_;
  int published_ = 0;
  // Saving the settings moves the revision on.
  std::uint64_t base_ = 0;
};

TEST_F(HistoryCommandsTest, CorrectionLearnsAShortSpellingFixOncePerRecord) {
  record("r1");
  // The scope is trimmed before it is stored: " call " becomes "call" in the entry checked below.
  auto saved = save_dictation_correction(host_, "r1", kCorrected, std::string(" call "));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->learnedCount, 1u);
  EXPECT_EQ(saved->record.published, kCorrected);
  EXPECT_EQ(saved->record.publicationStage, "edited");
  EXPECT_EQ(dictation::load_dictation_record(store(), "r1").value(), saved->record);
  std::vector<LearnedEntry> entries = learned();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].heard, "Jon");
  EXPECT_EQ(entries[0].text, "John");
  EXPECT_EQ(entries[0].scope, "call");
  EXPECT_EQ(entries[0].sourceIds, (std::vector<std::string>{"r1"}));
  EXPECT_EQ(published_, 1);
  EXPECT_EQ(announced_, (std::vector<std::string>{"r1"}));

  // The record now holds the corrected text: the same edit from its published text teaches nothing new.
  ASSERT_TRUE(dictation::store_dictation_record(store(), dictation::dictation_record_path(store(), "r1"),
                                                [&] {
                                                  DictationRecord again = saved->record;
                                                  again.published = std::string(kPublished);
                                                  return again;
                                                }()));
  saved = save_dictation_correction(host_, "r1", kCorrected, std::string("call"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->learnedCount, 0u);
  // The id r1 is not added twice, so repeating an edit cannot make one record look like two
  // sources.
  EXPECT_EQ(learned()[0].sourceIds, (std::vector<std::string>{"r1"}));

  // Another record with the same fix adds itself as a source.
  record("r2");
  saved = save_dictation_correction(host_, "r2", kCorrected, std::string("CALL"));
  ASSERT_TRUE(saved) << saved.error();
  // learnedCount counts new entries. The scope "CALL" matches the stored "call", so r2 joins the
  // existing entry and the count stays 0.
  EXPECT_EQ(saved->learnedCount, 0u);
  EXPECT_EQ(learned()[0].sourceIds, (std::vector<std::string>{"r1", "r2"}));
}

// Each case blocks learning for a different reason, yet the corrected text must still be saved.
TEST_F(HistoryCommandsTest, CorrectionSavedWithoutLearning) {
  struct Case {
    std::string name;
    // No value means that no scope was given; a scope of blanks has the same effect.
    std::optional<std::string> scope;
    std::function<void(store::Settings&)> settings;
    bool incomplete = false;
  };
  const auto none = [](store::Settings&) {};
  const std::vector<Case> cases = {
      {"no scope", std::nullopt, none},
      {"blank scope", std::string("   "), none},
      {"learning off", std::string("call"), [](store::Settings& s) { s.learnFromCorrections = false; }},
      {"not saving dictations", std::string("call"), [](store::Settings& s) { s.doNotSaveDictations = true; }},
      {"incomplete", std::string("call"), none, true},
  };
  for (const Case& c : cases) {
    settings(c.settings);
    // Resets r1 to the uncorrected text, since the previous round left it corrected and there
    // would be no edit to learn from.
    DictationRecord r = record("r1");
    r.incomplete = c.incomplete;
    ASSERT_TRUE(dictation::store_dictation_record(store(), dictation::dictation_record_path(store(), "r1"), r));
    auto saved = save_dictation_correction(host_, "r1", kCorrected, c.scope);
    ASSERT_TRUE(saved) << c.name << ": " << saved.error();
    EXPECT_EQ(saved->learnedCount, 0u) << c.name;
    EXPECT_EQ(dictation::load_dictation_record(store(), "r1").value().published, kCorrected) << c.name;
    // The file must not exist at all, which holds only as long as no earlier round has written it.
    EXPECT_FALSE(fs::exists(learning_file())) << c.name;
  }

  // With 256 learned entries present nothing more is learned.
  settings([](store::Settings&) {});
  record("r1");
  std::vector<LearnedEntry> full;
  // Fills the list to exactly 256 with entries that differ in their ids. The correction below then
  // succeeds, but its fix is not added and the count stays 256.
  for (int i = 0; i < 256; ++i) {
    LearnedEntry e;
    e.id = fmt::format("m{}", i);
    e.kind = LearnedKind::context;
    e.text = "note";
    e.sourceType = "manual";
    e.userPinned = true;
    full.push_back(e);
  }
  ASSERT_TRUE(dictation::save_learning_file(store(), full));
  auto saved = save_dictation_correction(host_, "r1", kCorrected, std::string("call"));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->learnedCount, 0u);
  EXPECT_EQ(learned().size(), 256u);
}

TEST_F(HistoryCommandsTest, CorrectionRefusals) {
  record("r1");
  const std::string before = test::read_text_file(dictation::dictation_record_path(store(), "r1"));
  // One byte over the limit of 160.
  const std::string scope161(161, 's');
  EXPECT_EQ(save_dictation_correction(host_, "r1", kCorrected, scope161).error(), "Learning scopes must be at most 160 bytes without control characters.");
  // The hex escape ends at the letter l, which is no hex digit, so the scope holds the single
  // control character 0x7F between "ca" and "ll".
  EXPECT_EQ(save_dictation_correction(host_, "r1", kCorrected, std::string("ca\x7Fll")).error(), "Learning scopes must be at most 160 bytes without control characters.");
  EXPECT_EQ(save_dictation_correction(host_, "../r1", kCorrected, std::nullopt).error(), "Invalid record identifier.");
  // The explicit length of 3 keeps the null character; built from the bare literal, the string
  // would end after "a".
  EXPECT_EQ(save_dictation_correction(host_, "r1", std::string("a\0b", 3), std::nullopt).error(),
            "Corrected dictation exceeds the 2 MiB text limit or contains a null character.");
  // The lock is a temporary and is released at the end of this statement, so the commands below
  // can take it. The flag stays set for both of them.
  host_.delivery->lock().value()->delivering = true;
  EXPECT_EQ(save_dictation_correction(host_, "r1", kCorrected, std::nullopt).error(), "Wait for the current copy or delivery to finish before editing.");
  EXPECT_EQ(delete_dictation(host_, "r1", true).error(), "Wait for the current copy or delivery to finish before deleting.");
  // The record must be the same byte for byte. The five refused corrections have not published
  // either, which is why the count below is 1.
  EXPECT_EQ(test::read_text_file(dictation::dictation_record_path(store(), "r1")), before);
  EXPECT_FALSE(fs::exists(learning_file()));
  EXPECT_EQ(published_, 1);  // the refused deletion still publishes
}

TEST_F(HistoryCommandsTest, DeleteDictationPrunesItsLearning) {
  record("r1");
  record("r2");
  // Gives r1 one learned entry with r1 as its only source; r2 teaches nothing.
  ASSERT_EQ(save_dictation_correction(host_, "r1", kCorrected, std::string("call")).value().learnedCount, 1u);
  test::write_text_file(store().data_dir() / "last-published.json", "{}");

  EXPECT_EQ(delete_dictation(host_, "r1", false).error(), "Confirm deletion of this dictation first.");
  EXPECT_TRUE(fs::exists(dictation::dictation_record_path(store(), "r1")));
  EXPECT_TRUE(forgotten_.empty());
  // An unconfirmed deletion still announces a change without an id, although no file, published
  // text or revision was touched.
  EXPECT_EQ(announced_.back(), "null");
  EXPECT_EQ(store().privacy_revision().load(), base_);

  // The message goes on after these 12 characters, so only its start is compared.
  EXPECT_EQ(delete_dictation(host_, "none", true).error().substr(0, 12), "Cannot read ");
  auto deleted = delete_dictation(host_, "r1", true);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->value(), "snapshot");
  EXPECT_FALSE(fs::exists(dictation::dictation_record_path(store(), "r1")));
  EXPECT_TRUE(fs::exists(dictation::dictation_record_path(store(), "r2")));
  // The entry had no source besides r1, so it goes with the record, and with no entries left the
  // file goes too.
  EXPECT_FALSE(fs::exists(learning_file()));
  EXPECT_FALSE(fs::exists(store().data_dir() / "last-published.json"));
  EXPECT_EQ(forgotten_, (std::vector<std::string>{"r1"}));
  // One step for one successful deletion: the unconfirmed attempt and the one for an unknown id
  // did not move the revision.
  EXPECT_EQ(store().privacy_revision().load(), base_ + 1);
}

TEST_F(HistoryCommandsTest, DeleteAllStopsAtTheFirstFailedRemoval) {
  for (int i = 0; i < 5; ++i) record(fmt::format("r{}", i));
  // A pinned manual entry without sources, which must survive the deletion of the dictations; the
  // automatic one below rests on r1 and must not.
  LearnedEntry kept;
  kept.id = "m1";
  kept.kind = LearnedKind::style;
  kept.text = "Friendly";
  kept.sourceType = "manual";
  kept.userPinned = true;
  LearnedEntry automatic;
  automatic.id = "a1";
  automatic.heard = "Jon";
  automatic.text = "John";
  automatic.sourceIds = {"r1"};
  ASSERT_TRUE(dictation::save_learning_file(store(), std::vector{kept, automatic}));

  EXPECT_EQ(delete_all_dictations(host_, false).error(), "Confirm deletion of all saved dictations first.");
  // A begin iterator equal to the end iterator would mean an empty folder, so this checks that
  // records are still there.
  EXPECT_EQ(fs::directory_iterator(folder()) == fs::directory_iterator(), false);

  int calls = 0;
  host_.remove_file = [&](const fs::path& data_dir, const fs::path& path) -> Result<> {
    // Lets two removals through and fails the third. The run stops there, so 5 - 2 = 3 records
    // remain and the error reports 2 of 5.
    if (++calls == 3) return fail("Cannot remove app-owned dictation data: Operation not permitted");
    return store::remove_data_file(data_dir, path);
  };
  auto deleted = delete_all_dictations(host_, true);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(), "Deleted 2 of 5 dictations. Cannot remove app-owned dictation data: Operation not permitted");
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& file : fs::directory_iterator(folder())) ++left;
  EXPECT_EQ(left, 3u);
  // The automatic entry is dropped even though the run broke off, whichever two records were
  // removed first.
  EXPECT_EQ(learned(), std::vector{kept});
  EXPECT_EQ(forgotten_, (std::vector<std::string>{"*"}));

  // With the hook emptied the real removal is used again, and the second run deletes the 3 records
  // that were left.
  host_.remove_file = {};
  deleted = delete_all_dictations(host_, true);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->deletedCount, 3u);
  // Moves the result into the answer, so deletedCount has to be checked before this line.
  const Answer answer = deleted_dictations_answer(std::move(*deleted));
  EXPECT_EQ(answer.page_json(), R"({"deletedCount":3,"snapshot":"snapshot"})");
  EXPECT_EQ(count_dictations(host_).value(), 0u);
}

TEST_F(HistoryCommandsTest, LearnCorrectionIntoTheVocabulary) {
  record("r1");
  EXPECT_EQ(learn_correction(host_, "r1", "  ", "John").error(), "The heard phrase must occur in the original dictation.");
  // "Jo" occurs inside "Jon" but not as a word of its own, so part of a word is refused.
  EXPECT_EQ(learn_correction(host_, "r1", "Jo", "John").error(), "The heard phrase must occur in the original dictation.");
  auto vocabulary = learn_correction(host_, "r1", " Jon ", " John ");
  ASSERT_TRUE(vocabulary) << vocabulary.error();
  ASSERT_EQ(vocabulary->size(), 1u);
  EXPECT_EQ((*vocabulary)[0].heard, "Jon");
  EXPECT_EQ((*vocabulary)[0].written, "John");

  // Learning the same pair again must switch the disabled entry back on rather than add a second
  // one. The heard phrase matches whatever its case, as "JON" shows.
  auto disabled = *vocabulary;
  disabled[0].enabled = false;
  ASSERT_TRUE(save_vocabulary(host_, disabled));
  vocabulary = learn_correction(host_, "r1", "JON", "John");
  ASSERT_TRUE(vocabulary) << vocabulary.error();
  ASSERT_EQ(vocabulary->size(), 1u);
  EXPECT_TRUE((*vocabulary)[0].enabled);
  // The written form is compared with its case, so "JOHN" conflicts with the stored "John". The
  // refusal leaves the vocabulary as it was.
  EXPECT_EQ(learn_correction(host_, "r1", "jon", "JOHN").error(), "This heard phrase already has a different spelling. Edit it in Vocabulary to change it.");
  EXPECT_EQ(get_vocabulary(host_).value(), *vocabulary);
}

TEST_F(HistoryCommandsTest, ResetLearningAndListing) {
  EXPECT_EQ(reset_learning(host_, false).error(), "Confirm removal of learned entries first.");
  EXPECT_EQ(store().privacy_revision().load(), base_);
  // Succeeds with nothing learned yet, and the revision still moves on by one.
  EXPECT_TRUE(reset_learning(host_, true));
  EXPECT_EQ(store().privacy_revision().load(), base_ + 1);

  record("r1", "2026-01-01T00:00:00Z");
  record("r2", "2026-01-02T00:00:00Z");
  // A limit of 0 gives an empty list, and 500 gives both records, the newer one first. The
  // differing creation times make that order certain.
  EXPECT_TRUE(list_dictations(host_, 0).value().empty());
  auto listed = list_dictations(host_, 500);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, "r2");
  EXPECT_EQ(count_dictations(host_).value(), 2u);

  // The pages get the record's key order, the console its keys sorted.
  const Answer answer = correction_answer({(*listed)[0], 1});
  EXPECT_TRUE(answer.page_json().starts_with(R"({"record":{"id":"r2","createdAt":)")) << answer.page_json();
  EXPECT_EQ(answer.value().begin().key(), "learnedCount");
  EXPECT_EQ(answer.value()["record"].begin().key(), "cleanupStatus");
  const Answer list = dictation_list_answer(*listed);
  EXPECT_TRUE(list.page_json().starts_with(R"([{"id":"r2")")) << list.page_json();
}

}  // namespace
}  // namespace vx::commands
