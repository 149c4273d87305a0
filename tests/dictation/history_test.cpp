/*
 * Runs the dictation history functions against real JSON files in a temporary store, one file per
 * record under the data folder. Two readers of that folder are set against each other: the listing
 * sorts by creation time, caps its result and reports unusable files beside the good ones, while
 * the scan returns an error for a file it cannot take. Other tests send a record through store and
 * load, checking the exact bytes on disk and the refusals on the way back. The folder has to exist
 * before a listing, so the fixture creates it and one test removes it again.
 */
#include "dictation/history.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/uuids.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;

class DictationHistoryTest : public ::testing::Test {
 protected:
  DictationHistoryTest() : store_(store::StoreContext::create(fs::canonical(temp_.path()))) {
    fs::create_directories(folder());
  }
  fs::path folder() const { return store_.data_dir() / "dictations"; }
  // Builds the JSON by plain concatenation with no escaping, so the id and date passed in must
  // hold no quotes or backslashes. Just the four members id, createdAt, raw and published are
  // written; the optional ones stay absent.
  void record(const std::string& file, const std::string& id, const std::string& created) {
    test::write_text_file(folder() / file, "{\"id\": \"" + id + "\", \"createdAt\": \"" + created +
                                               "\", \"raw\": \"r\", \"published\": \"p\"}");
  }
  // Returns a value, so the fatal ASSERT macros cannot be used here. A failed listing is recorded
  // as a test failure and comes back as an empty list. A listing that carries a problem also
  // fails, which means tests using this helper expect each candidate file to be usable.
  std::vector<std::string> ids(std::size_t limit) {
    auto listed = list_dictation_history(store_, limit);
    EXPECT_TRUE(listed) << listed.error();
    std::vector<std::string> out;
    if (listed) {
      EXPECT_FALSE(listed->problem) << *listed->problem;
      for (const auto& record : listed->records) out.push_back(record.id);
    }
    return out;
  }

  // Must stay declared before store_: members are initialised in declaration order, and the
  // constructor passes temp_.path() to the store.
  test::TempDir temp_;
  store::StoreContext store_;
};

TEST_F(DictationHistoryTest, NewestFirstWithinTheLimit) {
  // b and a share one creation time, so the expected order below also fixes how a tie comes out,
  // with b ahead of a.
  record("b.json", "b", "2026-01-02T00:00:00Z");
  record("a.json", "a", "2026-01-02T00:00:00Z");
  // An offset counts: this one is the newest.
  record("c.json", "c", "2026-01-01T23:30:00-01:00");
  record("d.json", "d", "2025-12-31T00:00:00.5Z");
  test::write_text_file(folder() / "notes.txt", "skipped");
  // The extension match is case-sensitive. The text is not JSON, so had this file been read, the
  // listing would have reported a problem and ids() would have failed.
  test::write_text_file(folder() / "e.JSON", "skipped");
  // c was created at 23:30 with offset -01:00, which is 00:30 UTC on 2 January, thirty minutes
  // after b and a. Comparing the date strings as text would have put it third.
  EXPECT_EQ(ids(10), (std::vector<std::string>{"c", "b", "a", "d"}));
  EXPECT_EQ(ids(2), (std::vector<std::string>{"c", "b"}));
  EXPECT_TRUE(ids(0).empty());
}

TEST_F(DictationHistoryTest, NeverMoreThanOneHundred) {
  // Records lie one second apart, from r000 at 00:00:00 to r104 at 00:01:44, so the order is fully
  // determined.
  for (int i = 0; i < 105; ++i) {
    const std::string id = fmt::format("r{:03}", i);
    record(id + ".json", id, fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60));
  }
  // Asking for 1000 still gives 100. Counting back from r104, the hundredth record is r005, and
  // the five oldest fall out.
  const auto newest = ids(1000);
  ASSERT_EQ(newest.size(), 100u);
  EXPECT_EQ(newest.front(), "r104");
  EXPECT_EQ(newest.back(), "r005");
}

TEST_F(DictationHistoryTest, OneBadFileIsSkippedNamedAndKept) {
  struct Case {
    std::string file;
    std::string content;
    std::string error;
    // The scan reads headers only and checks no date.
    bool scan_refuses = true;
  };
  // The first two rows hold an empty object yet expect an error about the name, so the name is
  // judged before the content. In the rows with a column, 11 and 48 are the closing brace, where a
  // required member is found missing; 8 is one past the seven characters of the cut-off text.
  const Case cases[] = {
      {"a b.json", "{}", "Invalid record identifier."},
      {"\xff.json", "{}", "A dictation filename is invalid."},
      {"x.json", R"({"id": "y", "createdAt": "2026-01-01T00:00:00Z"})",
       "A dictation record has a mismatched identifier."},
      {"x.json", R"({"id": "x", "createdAt": "yesterday"})", "A dictation record has an invalid creation date.",
       false},
      {"x.json", "{\"id\": \"x\"}",
       "Invalid data in x.json at line 1, column 11. The original file was preserved."},
      {"x.json", "{\"id\": ", "Invalid data in x.json at line 1, column 8. The original file was preserved."},
      // The header reads, the whole record does not.
      {"x.json", R"({"id": "x", "createdAt": "2026-01-01T00:00:00Z"})",
       "Invalid data in x.json at line 1, column 48. The original file was preserved.", false},
  };
  record("good.json", "good", "2026-01-01T00:00:00Z");
  for (const auto& c : cases) {
    // good.json stays in place for the whole loop, so each pass has one usable and one unusable
    // file.
    test::write_text_file(folder() / c.file, c.content);
    auto listed = list_dictation_history(store_, 5);
    ASSERT_TRUE(listed) << c.file << ": " << listed.error();
    ASSERT_EQ(listed->records.size(), 1u) << c.file;
    EXPECT_EQ(listed->records.front().id, "good");
    // A bad file does not fail the call. It is named in problem, next to the records that could be
    // read.
    EXPECT_EQ(listed->problem, "The dictation file " + c.file + " could not be listed and was left untouched: " +
                                   c.error);
    EXPECT_EQ(test::read_text_file(folder() / c.file), c.content);
    // The scan, which counts and deletes, still refuses the folder.
    auto scanned = scan_dictation_history(store_);
    // The two rows marked false have a readable header with a matching id, so the scan accepts
    // them even though the listing cannot use them.
    ASSERT_EQ(!scanned, c.scan_refuses) << c.file;
    if (!scanned) {
      EXPECT_EQ(scanned.error(), c.error);
    }
    // Without this, files under other names would pile up and the message would change to the
    // counted form tested below.
    fs::remove(folder() / c.file);
  }
  test::write_text_file(folder() / "x.json", "{");
  test::write_text_file(folder() / "y.json", "{");
  auto listed = list_dictation_history(store_, 5);
  ASSERT_TRUE(listed);
  // The comparison stops before the file name, so the test does not depend on which of the two
  // files is met first.
  EXPECT_TRUE(listed->problem->starts_with("2 dictation files could not be listed and were left untouched; the first, "))
      << *listed->problem;
}

// Positional initialisation, so the values must follow the member order of DictationRecord. It
// mixes set and empty optionals, escaped characters and a non-ASCII letter to exercise each way of
// writing a value.
DictationRecord full_record() {
  return {"r-1",        "2026-01-02T03:04:05.5Z", "hello \"there\"\n", "Hello, thére.",
          "gedit",      std::nullopt,             "rules",             std::nullopt,
          "model_busy", true,                     {"late", "short"}};
}

TEST_F(DictationHistoryTest, RecordFileIsTheExactPrettyLayoutAndLoadsBack) {
  const auto record = full_record();
  ASSERT_TRUE(store_dictation_record(store_, dictation_record_path(store_, record.id), record));
  // Empty optionals are written as null, not left out, é stays unescaped, and the incomplete flag
  // becomes a word under recognitionCompleteness. No newline follows the last brace.
  EXPECT_EQ(test::read_text_file(folder() / "r-1.json"), R"({
  "id": "r-1",
  "createdAt": "2026-01-02T03:04:05.5Z",
  "raw": "hello \"there\"\n",
  "published": "Hello, thére.",
  "targetApp": "gedit",
  "preModelText": null,
  "publicationStage": "rules",
  "guardReason": null,
  "cleanupStatus": "model_busy",
  "recognitionCompleteness": "incomplete",
  "recognitionWarnings": [
    "late",
    "short"
  ]
})");
  auto loaded = load_dictation_record(store_, "r-1");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, record);
  auto value = write_dictation_record_value(record);
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write_compact(*value).substr(0, 20), R"({"id":"r-1","created)");
  EXPECT_EQ(value->size(), 11u);
}

TEST_F(DictationHistoryTest, MissingOptionalMembersAndAByteOrderMarkAreReadAndWrittenBackAsEleven) {
  test::write_text_file(folder() / "m.json",
                        "\xEF\xBB\xBF{\"id\": \"m\", \"createdAt\": \"2026-01-01T00:00:00Z\", \"raw\": \"r\", "
                        "\"published\": \"p\", \"extra\": 1}");
  auto loaded = load_dictation_record(store_, "m");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(loaded->targetApp);
  EXPECT_FALSE(loaded->incomplete);
  EXPECT_TRUE(loaded->recognitionWarnings.empty());
  ASSERT_TRUE(store_dictation_record(store_, folder() / "m.json", *loaded));
  const auto text = test::read_text_file(folder() / "m.json");
  // One newline after the opening brace and one after each of eleven members make 12. The unknown
  // member "extra" is therefore not written back, and an empty warnings list stays on one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12);
  EXPECT_NE(text.find("\"recognitionWarnings\": []\n}"), std::string::npos);
}

TEST_F(DictationHistoryTest, LoadRefusesAMismatchedIdAndOversizedTexts) {
  test::write_text_file(folder() / "a.json",
                        R"({"id": "b", "createdAt": "2026-01-01T00:00:00Z", "raw": "r", "published": "p"})");
  auto mismatched = load_dictation_record(store_, "a");
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), "The dictation record has a mismatched identifier.");

  auto big = full_record();
  // One byte over 2 MiB. Storing does not check this limit, so the record reaches the disk and the
  // refusal comes from loading.
  big.raw = std::string(2 * 1024 * 1024 + 1, 'a');
  ASSERT_TRUE(store_dictation_record(store_, dictation_record_path(store_, big.id), big));
  auto refused = load_dictation_record(store_, big.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Raw dictation exceeds the 2 MiB text limit or contains a null character.");
}

TEST_F(DictationHistoryTest, RecordsOfEitherUuidFormLoadUnderTheLockAndABadIdIsRefused) {
  const std::string forms[] = {"0f8e2b9c4d1a4e7f9b3c5d6e7f8091a2", "0f8e2b9c-4d1a-4e7f-9b3c-5d6e7f8091a2",
                               store::new_record_id(), store::new_hyphenated_uuid()};
  for (const std::string& id : forms) {
    record(id + ".json", id, "2026-01-01T00:00:00Z");
    auto loaded = load_dictation_record_locked(store_, id);
    ASSERT_TRUE(loaded) << id << ": " << loaded.error();
    EXPECT_EQ(loaded->id, id);
  }
  // All four files, in both identifier forms, are accepted by the listing as well.
  EXPECT_EQ(ids(10).size(), 4u);
  // An id becomes a file name, so "../a" would point outside the dictations folder. The error
  // concerns the identifier itself, not a file that could not be found.
  for (const std::string_view id : {"../a", "a b", ""}) {
    auto refused = load_dictation_record_locked(store_, id);
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error(), "Invalid record identifier.");
  }
}

TEST_F(DictationHistoryTest, PastTheScanLimitTheListingKeepsWhatItReadAndTheScanCountsAll) {
  const std::string body = R"(", "createdAt": "2026-01-01T00:00:00Z", "raw": "r", "published": "p"})";
  // The loop includes 20,000 itself, which makes 20,001 files, one more than the listing reads.
  for (int i = 0; i <= 20'000; ++i) {
    const std::string id = fmt::format("r{:05}", i);
    test::write_text_file(folder() / (id + ".json"), "{\"id\": \"" + id + body);
  }
  auto listed = list_dictation_history(store_, 3);
  ASSERT_TRUE(listed) << listed.error();
  // Passing the limit is reported in problem while the call still succeeds. The records share one
  // date, and just their number is checked, not which ones were picked.
  EXPECT_EQ(listed->records.size(), 3u);
  EXPECT_EQ(listed->problem,
            "Dictation history exceeds the 20,000-record scan limit; the newest of the first 20,000 are listed.");
  auto scanned = scan_dictation_history(store_);
  ASSERT_TRUE(scanned) << scanned.error();
  EXPECT_EQ(scanned->size(), 20'001u);
}

TEST_F(DictationHistoryTest, AMissingFolderIsReported) {
  // Undoes what the constructor set up. A missing folder fails the whole call, unlike a bad file,
  // which ends up in problem.
  fs::remove_all(folder());
  auto listed = list_dictation_history(store_, 5);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Cannot list dictation history: No such file or directory");
}

}  // namespace
}  // namespace vx::dictation
