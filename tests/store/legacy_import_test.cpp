#include "store/legacy_import.hpp"

#include <gtest/gtest.h>

#include "platform/scoped_env.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

class LegacyImportTest : public ::testing::Test {
 protected:
  LegacyImportTest() {
    fs::create_directories(temp_ / "data" / "migrations");
    fs::create_directories(former());
  }
  fs::path former() const { return temp_ / "BrindlecourtData"; }
  StoreContext store() const { return StoreContext::create(fs::canonical(temp_ / "data")); }
  fs::path marker() const {
    return fs::canonical(temp_ / "data") / "migrations" /
           ("legacy-v1-" + legacy_hash(fs::canonical(former()).string()) + ".json");
  }
  void config(const std::string& json) { test::write_text_file(former() / "config.json", json); }

  test::TempDir temp_;
};

TEST(LegacyHashTest, IsSixtyFourBitFnv1a) {
  EXPECT_EQ(legacy_hash(""), "cbf29ce484222325");
  EXPECT_EQ(legacy_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(legacy_hash("foobar"), "85944171f73967e8");
}

TEST_F(LegacyImportTest, ImportsTheSettingsAndLeavesAMarker) {
  config(R"({"hotkey": "Ctrl + Shift + D", "HOTKEY": "ignored", "HotkeyMode": "HoldToTalk",
             "LaunchAtLogin": true, "PlayAudioCues": false, "EnableTextCleanup": false,
             "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 7, "Unknown": 1})");
  auto report = import_legacy_data(store(), former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(report->settingsImported);
  auto settings = load_settings(store().data_dir());
  ASSERT_TRUE(settings);
  Settings expected = default_settings();
  // "HOTKEY" sorts before "hotkey", so it is the member that counts.
  expected.hotkey = "ignored";
  expected.hotkeyMode = HotkeyMode::Hold;
  expected.launchAtLogin = true;
  expected.audioCues = false;
  expected.cleanupMode = CleanupMode::Original;
  expected.autoStopSeconds = 7;
  EXPECT_EQ(*settings, expected);
  EXPECT_EQ(test::read_text_file(marker()),
            "{\n  \"report\": {\n    \"meetingsImported\": 0,\n    \"settingsImported\": true,\n"
            "    \"trainingSessionsImported\": 0,\n    \"vocabularyImported\": 0,\n    \"warnings\": []\n  },\n"
            "  \"schemaVersion\": 1,\n  \"sourceRoot\": \"" +
                fs::canonical(former()).string() + "\"\n}");

  // With the marker in place nothing is read again.
  config("not json");
  auto again = import_legacy_data(store(), former());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, LegacyImportReport{});
}

TEST_F(LegacyImportTest, AutoStopSecondsAreClamped) {
  struct Case {
    std::string seconds;
    std::uint32_t expected;
  };
  const Case cases[] = {{"0", 1}, {"7", 7}, {"45", 30}, {"-3", 2}, {"2.5", 2}, {"\"5\"", 2}};
  for (const auto& c : cases) {
    fs::remove(temp_ / "data" / "settings.json");
    fs::remove(marker());
    config(R"({"AutoStopAfterSilence": true, "AutoStopSilenceSeconds": )" + c.seconds + "}");
    ASSERT_TRUE(import_legacy_data(store(), former())) << c.seconds;
    EXPECT_EQ(load_settings(store().data_dir())->autoStopSeconds, c.expected) << c.seconds;
  }
}

TEST_F(LegacyImportTest, ExistingSettingsAreNotTouched) {
  Settings mine = default_settings();
  mine.hotkey = "Alt+D";
  ASSERT_TRUE(store_settings(store(), mine));
  config(R"({"Hotkey": "Ctrl+D"})");
  auto report = import_legacy_data(store(), former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->settingsImported);
  EXPECT_EQ(load_settings(store().data_dir())->hotkey, "Alt+D");
}

TEST_F(LegacyImportTest, FoldersInsideEachOtherAreRefused) {
  auto inside = import_legacy_data(store(), temp_ / "data" / "migrations");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "Legacy and new app data directories must be separate.");
  auto around = import_legacy_data(store(), temp_.path());
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error(), "Legacy and new app data directories must be separate.");
  auto missing = import_legacy_data(store(), temp_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the legacy data directory: No such file or directory");
}

TEST_F(LegacyImportTest, DataThatCannotBeCarriedOverYetStaysAndNoMarkerIsWritten) {
  const std::string folder = fs::canonical(former()).string();
  struct Case {
    std::string file;
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"config.json", R"({"CustomVocabulary": "kay eight = K8"})",
       "Voxtane cannot import the vocabulary of the former app from " + folder +
           " yet. The original data was preserved."},
      {"glossary.json", R"({"entries": [{"heard": "vox", "meant": "Voxtane"}]})",
       "Voxtane cannot import the vocabulary of the former app from " + folder +
           " yet. The original data was preserved."},
      {"meetings/sessions.json", R"([{"Id": "m1"}])",
       "Voxtane cannot import the meetings of the former app from " + folder + " yet. The original data was preserved."},
      {"training/sessions/one.json", R"({"Raw": "a"})",
       "Voxtane cannot import the recorded dictations of the former app from " + folder +
           " yet. The original data was preserved."},
  };
  for (const auto& c : cases) {
    fs::remove_all(former());
    fs::create_directories((former() / c.file).parent_path());
    test::write_text_file(former() / c.file, c.content);
    auto report = import_legacy_data(store(), former());
    ASSERT_FALSE(report) << c.file;
    EXPECT_EQ(report.error(), c.error);
    EXPECT_FALSE(fs::exists(marker())) << c.file;
  }
}

TEST_F(LegacyImportTest, NothingToCarryOverCompletesTheImport) {
  // Pieces without "=" or with an empty side, blank glossary entries and an empty meeting index
  // hold nothing to import.
  config(R"({"CustomVocabulary": "no equals; = empty ;heard = "})");
  test::write_text_file(former() / "glossary.json", R"({"entries": [{"heard": " ", "meant": "x"}]})");
  fs::create_directories(former() / "meetings");
  test::write_text_file(former() / "meetings" / "sessions.json", "[]");
  fs::create_directories(former() / "training" / "sessions");
  test::write_text_file(former() / "training" / "sessions" / "notes.txt", "x");
  auto report = import_legacy_data(store(), former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(LegacyImportTest, CandidatesAreTheFormerFoldersThatExist) {
  test::ScopedEnv share("XDG_DATA_HOME", (temp_ / "share").string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (temp_ / "config").string());
  EXPECT_TRUE(legacy_import_candidates().empty());
  fs::create_directories(temp_ / "config" / "Brindlecourt");
  fs::create_directories(temp_ / "share" / "BrindlecourtData");
  EXPECT_EQ(legacy_import_candidates(),
            (std::vector<fs::path>{temp_ / "share" / "BrindlecourtData", temp_ / "config" / "Brindlecourt"}));
  // The first failure is the start-up's error text.
  test::write_text_file(temp_ / "share" / "BrindlecourtData" / "config.json", "{");
  auto error = import_former_product_data(store());
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Invalid data in config.json at line 1, column 2. The original file was preserved.");
}

}  // namespace
}  // namespace vx::store
