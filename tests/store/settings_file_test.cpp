/*
 * Checks loading and saving of settings.json in a real temporary directory, with a new folder and
 * store context for each test. A load goes from file text through the envelope, which holds the
 * schema version and the settings object, to a Settings value, and the tests then compare what is
 * on disk. Saves go through the store context, whose lock and privacy revision counter carry over
 * from one call to the next, so the order of calls within a test matters. A refused load or save
 * must leave the folder as it was.
 */
#include "store/settings_file.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;
using test::read_text_file;
using test::write_text_file;

// Lists the names directly inside the folder, including subfolders but not their contents. A set
// makes the comparison independent of directory order, and comparing the whole set also catches
// stray files left by a save.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Must stay the first member: members are initialised in declaration order, and both store_ and
  // file_ are built from this directory.
  test::TempDir dir_;
  StoreContext store_ = StoreContext::create(dir_.path());
  fs::path file_ = dir_ / "settings.json";

  // Builds the envelope by joining text, so a test can pass content such as duplicate keys, which
  // a JSON value could not hold.
  void write_settings(std::string_view settings_object, std::string_view version = "1") {
    write_text_file(file_, std::string("{\"schemaVersion\": ") + std::string(version) +
                               ", \"settings\": " + std::string(settings_object) + "}");
  }
  // The load fails with `error` and leaves the file byte for byte as it was.
  void expect_refused(const std::string& error) {
    const std::string before = read_text_file(file_);
    auto loaded = load_settings(dir_.path());
    // A failed ASSERT returns from this helper alone, so the calling test still goes on to its
    // next case.
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), error);
    EXPECT_EQ(read_text_file(file_), before);
  }
};

TEST_F(SettingsFileTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_settings());
  EXPECT_EQ(loaded->setupProfile, std::nullopt);
  EXPECT_TRUE(names_in(dir_.path()).empty());

  // The marker file changes the answer: with no settings file but with setup-seen.json present,
  // the profile reads as Custom instead of none.
  write_text_file(dir_ / "setup-seen.json", "{}");
  loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->setupProfile, SetupProfile::Custom);
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"setup-seen.json"});
}

TEST_F(SettingsFileTest, UnreadableMetadataIsAnErrorAndTheSaveKeepsTheFile) {
  // A link loop makes the metadata query fail with something other than "not found".
  fs::create_symlink(file_, file_);
  auto loaded = load_settings(dir_.path());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "Cannot inspect the settings file: Too many levels of symbolic links");
  Settings changed = default_settings();
  changed.theme = Theme::Slate;
  // The save has to stop on the same inspection error instead of replacing the link with a new
  // file.
  auto stored = store_settings(store_, changed);
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), loaded.error());
  // Both checks look at the link itself. A query that follows links would run into the loop again.
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(fs::read_symlink(file_), file_);
}

TEST_F(SettingsFileTest, RefusedFilesStayUntouched) {
  write_settings("{}", "2");
  expect_refused("This settings file uses an unsupported schema version.");
  // The envelope puts 33 characters before the settings object, so the second "theme" key ends at
  // column 57 and the error points at the colon in column 58.
  write_settings(R"({"theme": "fog", "theme": "slate"})");
  expect_refused("Invalid data in settings.json at line 1, column 58. The original file was preserved.");
  write_settings(R"({"theme": "Fog"})");
  expect_refused("Cannot read settings: unknown variant `Fog` for `theme`, expected `fog` or `slate`");
  write_text_file(file_, R"({"settings": {}})");
  expect_refused("Cannot read settings: missing field `schemaVersion`");
  write_text_file(file_, R"({"schemaVersion": 1})");
  expect_refused("Cannot read settings: missing field `settings`");
  // An array is an accepted envelope form with the schema version in first place, so an empty one
  // is reported as lacking that field, not as a wrong type.
  write_text_file(file_, R"([])");
  expect_refused("Cannot read settings: missing field `schemaVersion`");
  // This file is also due for the meeting source migration. Its unchanged bytes show that a value
  // refused by validation stops the load before the migration writes.
  write_settings(R"({"autoStopSeconds": 301, "meetingSourceMigrated": false})");
  expect_refused("Auto-stop must be between 0 and 300 seconds.");
  // The padding alone is exactly 32 MiB (32 * 1024 * 1024 bytes), so the text around it pushes the
  // file over the limit. The JSON is well formed, which leaves size as the reason for the refusal.
  write_text_file(file_, "{\"schemaVersion\": 1, \"settings\": " + std::string(33'554'432, ' ') + "{}}");
  expect_refused("A data file exceeds the 32 MiB limit.");
}

// An absent key becomes Custom while an explicit null stays none. Deserializing a bare settings
// object gives none in both cases, so the difference comes from loading the file.
TEST_F(SettingsFileTest, SetupProfileMissingMeansCustomAndNullMeansNone) {
  write_settings(R"({"theme": "slate"})");
  auto missing = load_settings(dir_.path());
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_EQ(missing->setupProfile, SetupProfile::Custom);
  EXPECT_EQ(missing->theme, Theme::Slate);

  write_settings(R"({"setupProfile": null})");
  auto null_profile = load_settings(dir_.path());
  ASSERT_TRUE(null_profile) << null_profile.error();
  EXPECT_EQ(null_profile->setupProfile, std::nullopt);
}

TEST_F(SettingsFileTest, MeetingSourceMigrationRewritesOnlyTwoKeysOnce) {
  // Unknown keys sit at both levels and the known keys are not in writing order. Rebuilding the
  // file from a Settings value would lose both, and the comparison below would fail.
  const std::string original =
      R"({"schemaVersion": 1, "futureTop": [1, 2], "settings": {"zNewKey": {"a": 1}, "setupProfile": "light",)"
      R"( "meetingSource": "microphone", "meetingSourceMigrated": false, "theme": "slate"}})";
  write_text_file(file_, original);
  auto loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->meetingSource, "both");
  EXPECT_TRUE(loaded->meetingSourceMigrated);
  EXPECT_EQ(loaded->setupProfile, SetupProfile::Light);

  json::Value expected = *json::parse_strict(original);
  expected["settings"]["meetingSource"] = "both";
  expected["settings"]["meetingSourceMigrated"] = true;
  EXPECT_EQ(read_text_file(file_), json::write_pretty(expected));

  // The flag is now true, so a second load must not write again.
  const std::string once = read_text_file(file_);
  ASSERT_TRUE(load_settings(dir_.path()));
  EXPECT_EQ(read_text_file(file_), once);

  // Without the flag key its default of true applies, so "microphone" is kept as a choice already
  // made and the compact text is not even reformatted.
  const std::string migrated = R"({"schemaVersion": 1, "settings": {"meetingSource": "microphone"}})";
  write_text_file(file_, migrated);
  auto kept = load_settings(dir_.path());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->meetingSource, "microphone");
  EXPECT_EQ(read_text_file(file_), migrated);
}

TEST_F(SettingsFileTest, MigrationOfAnArrayFormFileWritesTheRecord) {
  // Position gives the meaning here: first the schema version, then the settings object. The
  // rewritten file must read back as an equal value.
  write_text_file(file_, R"([1, {"meetingSource": "system", "meetingSourceMigrated": false}])");
  auto loaded = load_settings(dir_.path());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->meetingSource, "both");
  auto reread = load_settings(dir_.path());
  ASSERT_TRUE(reread) << reread.error();
  EXPECT_EQ(*reread, *loaded);
}

TEST_F(SettingsFileTest, StoreWritesTheEnvelopeAndClearsLeftovers) {
  fs::create_directory(dir_ / "logs");
  write_text_file(dir_ / "last-published.json", "{}");
  write_text_file(dir_ / "logs" / "delivery.jsonl", "{}\n");
  Settings s = default_settings();
  // Set to false on purpose: the save writes true, so a later load does not run the migration over
  // the saved meeting source.
  s.meetingSourceMigrated = false;
  s.setupProfile = SetupProfile::Balanced;
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_FALSE(fs::exists(dir_ / "last-published.json"));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "delivery.jsonl"));

  Settings expected = s;
  expected.meetingSourceMigrated = true;
  json::Value file = json::Value::object();
  file["schemaVersion"] = 1;
  file["settings"] = settings_to_json(expected);
  EXPECT_EQ(read_text_file(file_), json::write_pretty(file));
  EXPECT_EQ(load_settings(dir_.path()), expected);
  // The logs folder itself stays and only the file in it goes. No temporary file may remain beside
  // settings.json.
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"logs", "settings.json"}));

  // Without a "logs" folder there is nothing to clear, and the save still succeeds.
  fs::remove_all(dir_ / "logs");
  EXPECT_TRUE(store_settings(store_, s));
}

TEST_F(SettingsFileTest, PrivacyRevisionCountsOnlyPrivacyChanges) {
  Settings s = default_settings();
  ASSERT_TRUE(store_settings(store_, s));
  // A first save of the defaults, with no earlier file, does not count as a privacy change.
  EXPECT_EQ(store_.privacy_revision().load(), 0u);
  s.theme = Theme::Slate;
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_EQ(store_.privacy_revision().load(), 0u);
  s.doNotSaveDictations = true;
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_EQ(store_.privacy_revision().load(), 1u);
  // Saving the same values again leaves the counter at 1: a change from the stored settings
  // counts, not the option being on.
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_EQ(store_.privacy_revision().load(), 1u);
  s.learnFromCorrections = true;
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_EQ(store_.privacy_revision().load(), 2u);
}

TEST_F(SettingsFileTest, InvalidSettingsAreRefusedBeforeTheLock) {
  write_text_file(dir_ / "last-published.json", "{}");
  // A poisoned lock shows the validation ran first and the lock was never asked.
  try {
    // The guard must still be held when the exception leaves this block, because unwinding through
    // it is what poisons the lock.
    auto guard = lock_data_store(store_.data_store_lock());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  Settings bad = default_settings();
  bad.autoStopSeconds = 301;
  auto refused = store_settings(store_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Auto-stop must be between 0 and 300 seconds.");
  // The surviving last-published.json shows that the refused save did not reach the step that
  // clears leftovers.
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"last-published.json"});

  // Valid settings pass validation, so this save gets as far as the poisoned lock.
  auto locked = store_settings(store_, default_settings());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), "The data store lock was interrupted. Restart the app before saving.");
  auto load_locked = load_settings_locked(dir_.path(), store_.data_store_lock());
  ASSERT_FALSE(load_locked);
  EXPECT_EQ(load_locked.error(), "The data store lock was interrupted. Restart the app before saving.");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"last-published.json"});
}

TEST_F(SettingsFileTest, LoadLockedReadsUnderTheLock) {
  Settings s = default_settings();
  // Differs from the default "Ctrl+Space", so falling back to defaults could not pass the
  // comparison.
  s.hotkey = "Alt+D";
  ASSERT_TRUE(store_settings(store_, s));
  EXPECT_EQ(load_settings_locked(dir_.path(), store_.data_store_lock()), s);
}

}  // namespace
}  // namespace vx::store
