/*
 * Checks the store's file functions against real files in a fresh temporary folder, and its
 * helpers for locks, identifiers, text limits, timestamps, environment settings and word search
 * with plain values. The file tests lay out files, folders or links, call an operation, then
 * compare the error text and often what is left on disk, so that a refusal which still changed
 * something fails too. The atomic writer is also called directly, without the path check in front
 * of it, to show its own refusals.
 */
#include "store/store.hpp"
#include "store/uuids.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <stdexcept>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

// 32 * 1024 * 1024 bytes, counted over the file as stored, so the two quotes of a string literal
// are part of it.
constexpr std::size_t kLimit = 33'554'432;

// A JSON string literal of exactly `bytes` bytes (quotes included).
std::string json_string_of_size(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

// A set makes the comparison independent of directory order, and because hidden names are listed
// too, a forgotten temporary file shows up in it.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class StoreTest : public ::testing::Test {
 protected:
  // root_ has to stay the first member: the other two are built from it, and members are
  // initialized in declaration order.
  test::TempDir root_;
  fs::path data_ = root_ / "data";
  fs::path outside_ = root_ / "outside";
  void SetUp() override {
    fs::create_directory(data_);
    fs::create_directory(outside_);
  }
};

TEST_F(StoreTest, ReadsUpToExactly32MiBAndRefusesOneByteMore) {
  write_text_file(data_ / "exact.json", json_string_of_size(kLimit));
  auto exact = read_data_file(data_, data_ / "exact.json");
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->get<std::string>().size(), kLimit - 2);

  write_text_file(data_ / "over.json", json_string_of_size(kLimit + 1));
  auto over = read_data_file(data_, data_ / "over.json");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "A data file exceeds the 32 MiB limit.");
}

TEST_F(StoreTest, WritesUpToExactly32MiBAndKeepsTheOldFileOneByteMore) {
  const fs::path file = data_ / "big.json";
  // The two quotes bring the text to exactly the limit, which holds only while nothing such as a
  // final newline is added.
  ASSERT_TRUE(write_json_file(data_, file, json::Value(std::string(kLimit - 2, 'b'))));
  EXPECT_EQ(fs::file_size(file), kLimit);

  ASSERT_TRUE(write_json_file(data_, file, json::Value{{"old", true}}));
  auto over = write_json_file(data_, file, json::Value(std::string(kLimit - 1, 'c')));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "The data file exceeds the 32 MiB limit.");
  EXPECT_EQ(read_text_file(file), "{\n  \"old\": true\n}");
  EXPECT_EQ(names_in(data_), std::set<std::string>{"big.json"});
}

TEST_F(StoreTest, PrettyLayoutKeepsDeclarationOrderWithoutFinalNewline) {
  // The keys are not in alphabetical order, so a value type that sorts its keys would fail here.
  json::Value record = json::Value::object();
  record["zeta"] = 1;
  record["alpha"] = json::Value::array({1, "two"});
  record["empty"] = json::Value::object();
  record["none"] = nullptr;
  ASSERT_TRUE(write_json_file(data_, data_ / "r.json", record));
  EXPECT_EQ(read_text_file(data_ / "r.json"),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    \"two\"\n  ],\n  \"empty\": {},\n  \"none\": null\n}");
}

TEST_F(StoreTest, ByteOrderMarkIsSkippedOnceAndOnlyOnce) {
  write_text_file(data_ / "bom.json", "\xEF\xBB\xBF{\"a\": 1}");
  auto one = read_data_file(data_, data_ / "bom.json");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)["a"], 1);

  // Only the first mark is dropped. The second one counts as content, and the position is reckoned
  // from behind the first, hence column 1.
  write_text_file(data_ / "bom2.json", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}");
  auto two = read_data_file(data_, data_ / "bom2.json");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error(), "Invalid data in bom2.json at line 1, column 1. The original file was preserved.");
}

TEST_F(StoreTest, InvalidJsonNamesFileLineAndColumnAndLeavesTheFile) {
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"{\n  \"a\": tru\n}", "Invalid data in bad.json at line 2, column 11. The original file was preserved."},
      {"{\"a\": 1, \"a\": 2}", "Invalid data in bad.json at line 1, column 13. The original file was preserved."},
      {"{\"a\": 1} x", "Invalid data in bad.json at line 1, column 10. The original file was preserved."},
      {"", "Invalid data in bad.json at line 1, column 1. The original file was preserved."},
  };
  for (const Case& c : cases) {
    write_text_file(data_ / "bad.json", c.content);
    auto read = read_data_file(data_, data_ / "bad.json");
    ASSERT_FALSE(read) << c.content;
    EXPECT_EQ(read.error(), c.error) << c.content;
    EXPECT_EQ(read_text_file(data_ / "bad.json"), c.content);
  }
  write_text_file(data_ / "ok.json", "{\"a\": 1}\n\t ");
  EXPECT_TRUE(read_data_file(data_, data_ / "ok.json"));
}

TEST_F(StoreTest, ReadOfAMissingFileNamesThePath) {
  auto read = read_json_capped(data_ / "missing.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "Cannot read " + (data_ / "missing.json").string() + ": No such file or directory");
}

TEST_F(StoreTest, ResolveDataPathRefusals) {
  write_text_file(outside_ / "secret.json", "{}");
  write_text_file(data_ / "plain.json", "{}");
  fs::create_directory(data_ / "sub");
  fs::create_directory_symlink(outside_, data_ / "escape");       // a folder link leading outside
  fs::create_symlink(data_ / "plain.json", data_ / "link.json");  // a link that stays inside
  // The target does not exist. A check that follows links would take this for a new file, so the
  // link itself has to be examined.
  fs::create_symlink(data_ / "nowhere.json", data_ / "dangling.json");
  // The name starts with the text of the data folder's name. Comparing paths as plain strings
  // would accept it, comparing them part by part does not.
  fs::create_directory(root_ / "data-old");

  struct Case {
    fs::path path;
    std::string error;  // empty: accepted
  };
  // Two refusals are told apart. A path that does not begin with the data folder as written is
  // outside; one that begins with it but leads elsewhere through ".." or a link points outside.
  // The link escape therefore gets the second message, while links that stay inside get the one
  // about linked files. The last part of a path may be missing, but its parent folder must exist.
  const Case cases[] = {
      {data_ / "plain.json", ""},
      {data_ / "new.json", ""},
      {data_ / "sub" / "new.json", ""},
      {data_, ""},
      {outside_ / "secret.json", "The requested path is outside the app data directory."},
      {root_ / "data-old" / "x.json", "The requested path is outside the app data directory."},
      {"data/plain.json", "The requested path is outside the app data directory."},
      {data_ / ".." / "outside" / "secret.json", "The app data path points outside its owned directory."},
      {data_ / "sub" / ".." / ".." / "outside" / "new.json", "The app data path points outside its owned directory."},
      {data_ / "escape" / "secret.json", "The app data path points outside its owned directory."},
      {data_ / "escape" / "new.json", "The app data path points outside its owned directory."},
      {data_ / "link.json", "Linked files cannot be modified through the app data store."},
      {data_ / "dangling.json", "Linked files cannot be modified through the app data store."},
      {data_ / "escape", "The app data path points outside its owned directory."},
      {data_ / "missing" / "x.json", "Cannot resolve the app data path: No such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = resolve_data_path(data_, c.path);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not asked of
      // a successful result.
      EXPECT_TRUE(r) << c.path << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error(), c.error) << c.path;
    }
  }
  // A data directory given with a trailing separator compares the same.
  EXPECT_TRUE(resolve_data_path(data_.string() + "/", data_ / "plain.json"));
}

TEST_F(StoreTest, EscapesThroughLinksNeverReachTheOutsideFile) {
  write_text_file(outside_ / "secret.json", "{\"keep\": 1}");
  fs::create_directory_symlink(outside_, data_ / "escape");
  fs::create_symlink(outside_ / "secret.json", data_ / "linked.json");

  auto through_folder = write_json_file(data_, data_ / "escape" / "secret.json", json::Value{{"x", 1}});
  ASSERT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error(), "The app data path points outside its owned directory.");
  auto through_file = write_json_file(data_, data_ / "linked.json", json::Value{{"x", 1}});
  ASSERT_FALSE(through_file);
  EXPECT_EQ(through_file.error(), "The app data path points outside its owned directory.");
  EXPECT_FALSE(read_data_file(data_, data_ / "escape" / "secret.json"));
  EXPECT_FALSE(remove_data_file(data_, data_ / "escape" / "secret.json"));
  EXPECT_EQ(read_text_file(outside_ / "secret.json"), "{\"keep\": 1}");
  // A temporary file left beside the outside target would appear here even if the secret kept its
  // text.
  EXPECT_EQ(names_in(outside_), std::set<std::string>{"secret.json"});
}

TEST_F(StoreTest, WriteFileAtomicRefusals) {
  // The writer does not create the parent folder, and a parent that is a regular file gets the
  // same answer as an absent one.
  auto missing = write_file_atomic(data_ / "missing" / "x.json", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The destination directory does not exist.");
  EXPECT_FALSE(fs::exists(data_ / "missing"));

  write_text_file(data_ / "file", "x");
  auto under_file = write_file_atomic(data_ / "file" / "x.json", "{}");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error(), "The destination directory does not exist.");

  auto root = write_file_atomic("/", "{}");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "The destination has no parent directory.");

  write_text_file(data_ / "target.json", "old");
  fs::create_symlink(data_ / "target.json", data_ / "link.json");
  auto linked = write_file_atomic(data_ / "link.json", "new");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Cannot overwrite a linked destination file.");
  EXPECT_EQ(read_text_file(data_ / "target.json"), "old");
  // Neither side of the link may change: a write through it would alter the target, a replacing
  // move would turn the link into a regular file.
  EXPECT_TRUE(fs::is_symlink(data_ / "link.json"));

  // Through the checked writer the same link is refused by the path rule first.
  auto checked = write_json_file(data_, data_ / "link.json", json::Value::object());
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "Linked files cannot be modified through the app data store.");
  EXPECT_EQ(names_in(data_), (std::set<std::string>{"file", "link.json", "target.json"}));
}

TEST_F(StoreTest, WriteReplacesWholeAndLeavesNoTemporaryFile) {
  const fs::path file = data_ / "r.json";
  ASSERT_TRUE(write_file_atomic(file, "first"));
  ASSERT_TRUE(write_file_atomic(file, "second, longer"));
  // The last text is the shortest, so bytes left from a longer one would show if the file were
  // overwritten in place.
  ASSERT_TRUE(write_file_atomic(file, "3"));
  EXPECT_EQ(read_text_file(file), "3");
  EXPECT_EQ(names_in(data_), std::set<std::string>{"r.json"});
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(StoreTest, FailedCreateInAReadOnlyFolderLeavesNothing) {
  fs::create_directory(data_ / "ro");
  write_text_file(data_ / "ro" / "r.json", "old");
  // Readable and passable for everyone, writable by nobody: the write runs as an unprivileged user.
  fs::permissions(data_ / "ro", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  // The unprivileged user has to pass both parent folders to reach ro; otherwise the error would
  // come from the path and not from creating the temporary file.
  test::let_others_through(root_.path());
  test::let_others_through(data_);
  const std::string error = test::run_unprivileged([&]() -> std::string {
    auto r = write_file_atomic(data_ / "ro" / "r.json", "new");
    return r ? "written" : r.error();
  });
  // Write permission comes back because an ordinary user cannot delete the entries of a folder
  // without it.
  fs::permissions(data_ / "ro", fs::perms::owner_all);
  EXPECT_EQ(error, "Cannot create a temporary data file: Permission denied");
  EXPECT_EQ(read_text_file(data_ / "ro" / "r.json"), "old");
  EXPECT_EQ(names_in(data_ / "ro"), std::set<std::string>{"r.json"});
}

TEST_F(StoreTest, FailedReplaceRemovesTheTemporaryFile) {
  // A non-empty folder in the destination's place makes the replacing move fail.
  fs::create_directories(data_ / "r.json" / "inner");
  // The failure comes at the last step, the move, so this covers the removal of a temporary file
  // that already exists.
  auto r = write_file_atomic(data_ / "r.json", "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Cannot replace the saved file: Is a directory");
  EXPECT_EQ(names_in(data_), std::set<std::string>{"r.json"});
  EXPECT_TRUE(fs::is_directory(data_ / "r.json" / "inner"));
}

TEST_F(StoreTest, RemoveDataFile) {
  write_text_file(data_ / "gone.json", "{}");
  EXPECT_TRUE(remove_data_file(data_, data_ / "gone.json"));
  EXPECT_FALSE(fs::exists(data_ / "gone.json"));
  EXPECT_TRUE(remove_data_file(data_, data_ / "gone.json"));  // already absent

  fs::create_directory(data_ / "folder");
  auto folder = remove_data_file(data_, data_ / "folder");
  ASSERT_FALSE(folder);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(folder.error().rfind("Cannot remove app-owned dictation data: ", 0), 0u) << folder.error();

  write_text_file(outside_ / "x.json", "{}");
  auto outside = remove_data_file(data_, outside_ / "x.json");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error(), "The requested path is outside the app data directory.");
  EXPECT_TRUE(fs::exists(outside_ / "x.json"));
}

TEST(StoreLock, APanickedHolderPoisonsTheDataStoreLock) {
  StoreContext context = StoreContext::create("/nonexistent");
  StoreContext copy = context;  // shared, not duplicated
  ASSERT_EQ(&copy.data_store_lock(), &context.data_store_lock());
  {
    auto guard = lock_data_store(context.data_store_lock());
    ASSERT_TRUE(guard);
  }
  try {
    // The guard is destroyed while the exception unwinds, and that is what marks the lock. It is
    // taken through the copy and tested through the original, which works because both share one
    // lock.
    auto guard = lock_data_store(copy.data_store_lock());
    ASSERT_TRUE(guard);
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // The second pass shows that a refused attempt does not clear the state.
  for (int i = 0; i < 2; ++i) {
    auto again = lock_data_store(context.data_store_lock());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "The data store lock was interrupted. Restart the app before saving.");
  }
}

TEST(StoreIds, NewIdsAreRandomVersion4UuidsThatPassAsRecordIds) {
  struct Case {
    const char* maker;
    std::string (*make)();
    const char* form;
  };
  // 12 + 1 + 3 + 1 + 15 makes 32 hex digits, with the version digit in place 13 and the variant in
  // place 17. The hyphens bring the other form to 36 characters.
  const Case cases[] = {
      {"new_record_id", &new_record_id, "[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"},
      {"new_hyphenated_uuid", &new_hyphenated_uuid, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.maker);
    const std::regex form(c.form);
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
      const std::string id = c.make();
      ASSERT_TRUE(std::regex_match(id, form)) << id;
      EXPECT_TRUE(check_record_id(id));
      seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 2000u);
  }
}

TEST(StoreIds, CheckRecordId) {
  const std::string ok[] = {"a", std::string(128, 'Z'), "Ab-09_zZ", "0", "-", "_"};
  for (const std::string& id : ok) EXPECT_TRUE(check_record_id(id)) << id;
  // The limit is 128 bytes. The explicit length 3 keeps the null inside the last string; without
  // it the string would be just "a", which is valid.
  const std::string bad[] = {"", std::string(129, 'a'), "a b", "a.b", "a/b", "a\\b", "caf\xC3\xA9", std::string("a\0b", 3)};
  for (const std::string& id : bad) {
    auto r = check_record_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "Invalid record identifier.");
  }
}

TEST(StoreText, CheckTextField) {
  EXPECT_TRUE(check_text_field("Transcript", std::string(2'097'152, 'x')));
  EXPECT_TRUE(check_text_field("Transcript", ""));
  // 2 * 1024 * 1024 = 2097152 bytes pass, one more does not. The explicit length keeps the null
  // inside the second text.
  const std::pair<std::string, std::string> bad[] = {
      {"Notes", std::string(2'097'153, 'x')},
      {"Raw dictation", std::string("ab\0c", 4)},
      {"Published dictation", std::string(1, '\0')},
  };
  for (const auto& [label, text] : bad) {
    auto r = check_text_field(label, text);
    ASSERT_FALSE(r) << label;
    EXPECT_EQ(r.error(), label + " exceeds the 2 MiB text limit or contains a null character.");
  }
}

TEST(StoreTime, TimestampsAreRfc3339Utc) {
  // The fraction may be absent, but its last digit cannot be zero: .25 matches and .250 does not.
  // At most nine digits fit.
  const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{0,8}[1-9])?Z)");
  for (int i = 0; i < 100; ++i) {
    const std::string stamp = format_utc_timestamp();
    ASSERT_TRUE(std::regex_match(stamp, form)) << stamp;
  }
}

TEST(StoreEnv, ReadAppEnvPrefersTheProductPrefixEvenWhenEmpty) {
  ::unsetenv("VOXTANE_STORE_TEST");
  ::unsetenv("BRINDLECOURT_STORE_TEST");
  EXPECT_EQ(read_app_env("STORE_TEST"), std::nullopt);
  ::setenv("BRINDLECOURT_STORE_TEST", "legacy", 1);
  EXPECT_EQ(read_app_env("STORE_TEST"), "legacy");
  ::setenv("VOXTANE_STORE_TEST", "", 1);
  // Being set is what counts, not having a value: an empty variable with the first prefix still
  // hides the other one.
  EXPECT_EQ(read_app_env("STORE_TEST"), "");
  ::setenv("VOXTANE_STORE_TEST", "\xFF raw", 1);
  EXPECT_EQ(read_app_env("STORE_TEST"), "\xFF raw");
  ::unsetenv("VOXTANE_STORE_TEST");
  ::unsetenv("BRINDLECOURT_STORE_TEST");
}

TEST(StoreWords, ContainsWordCi) {
  struct Case {
    std::string text, phrase;
    bool expected;
  };
  // Letters and digits continue a word, hyphens and commas end it. In "ba a a" the match at index
  // 1 fails because b stands before it, and the one that counts starts at index 3, inside the
  // rejected match. The search therefore cannot resume behind the end of a rejected match. An
  // empty phrase matches nothing.
  const Case cases[] = {
      {"hello Anna there", "anna", true},
      {"ANNA", "anna", true},
      {"anna-marie", "ANNA", true},
      {"marie-anna", "anna", true},
      {"joanna", "anna", false},
      {"annabel", "anna", false},
      {"joanna anna", "anna", true},
      {"anna2", "anna", false},
      {"ba a a", "a a", true},  // the counting occurrence overlaps a rejected one
      {"xa a", "a a", false},
      {"a", "", false},
      {"", "", false},
      {"", "a", false},
      {"Über alles", "über", true},
      {"grÜbel", "über", false},
      {"说话 ok", "ok", true},
      {"说ok", "ok", false},  // a CJK letter is alphabetic
      {"x,ok.", "ok", true},
      {"İstanbul", "i̇stanbul", true},  // full lower-casing of the dotted capital I
  };
  for (const Case& c : cases) EXPECT_EQ(contains_word_ci(c.text, c.phrase), c.expected) << c.text << " / " << c.phrase;
}

}  // namespace
}  // namespace vx::store
