/*
 * Tests the import of a former product's folder into the data folder, both made in temp_ for each
 * fixture test. run_import() hands the import the application's real record writers, and what came
 * over is then read back from the settings, vocabulary, meeting and dictation files. Two rules tie
 * the tests together. A marker in migrations, named after the source folder, is written only when
 * a run completes, and it ends later imports of that folder. Record names are hashes of their
 * origin, so a run repeated without the marker finds what it already wrote.
 */
#include "store/legacy_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/runtime.hpp"
#include "dictation/history.hpp"
#include "dictation/vocabulary.hpp"
#include "platform/scoped_env.hpp"
#include "store/settings_file.hpp"
#include "support/temp_dir.hpp"

namespace vx::store {
namespace {

namespace fs = std::filesystem;

class LegacyImportTest : public ::testing::Test {
 protected:
  LegacyImportTest() {
    // store(), data() and marker() resolve the data folder with fs::canonical, which throws for a
    // path that does not exist, so the folders are made before anything else runs.
    for (const char* folder : {"migrations", "meetings", "dictations"}) fs::create_directories(temp_ / "data" / folder);
    fs::create_directories(former());
  }
  // The import through the real writers of the vocabulary, the meeting library and the history.
  Result<LegacyImportReport> run_import(const fs::path& folder) const {
    const StoreContext context = store();
    // The writer is a temporary that lives until the full expression ends, and so through the
    // whole import.
    return import_legacy_data(context, folder, *app::legacy_record_writer(context));
  }
  fs::path former() const { return temp_ / "BrindlecourtData"; }
  StoreContext store() const { return StoreContext::create(fs::canonical(temp_ / "data")); }
  // The name hashes the canonical source path, so each former folder has its own marker. former()
  // must exist when this is called, or canonical throws.
  fs::path marker() const {
    return fs::canonical(temp_ / "data") / "migrations" /
           ("legacy-v1-" + legacy_hash(fs::canonical(former()).string()) + ".json");
  }
  void config(const std::string& json) { test::write_text_file(former() / "config.json", json); }

  void former_file(const fs::path& relative, const std::string& content) const {
    fs::create_directories((former() / relative).parent_path());
    test::write_text_file(former() / relative, content);
  }
  fs::path data() const { return fs::canonical(temp_ / "data"); }
  json::Value record(const fs::path& file) const {
    auto value = read_json_capped(file);
    EXPECT_TRUE(value) << file << ": " << value.error();
    return value ? *value : json::Value();
  }
  // The name depends only on the former Id, not on the folder or the title, so two runs over the
  // same index meet the same file.
  json::Value meeting(std::string_view former_id) const {
    return record(data() / "meetings" / ("legacy-" + legacy_hash(former_id) + ".json"));
  }
  // The name joins the hash of the source folder and the hash of the session file's full path, not
  // of anything in its content. The same session in a moved folder would therefore get a new name.
  fs::path dictation_file(std::string_view name) const {
    return data() / "dictations" /
           ("legacy-" + legacy_hash(fs::canonical(former()).string()) + "-" +
            legacy_hash((fs::canonical(former()) / "training" / "sessions" / name).string()) + ".json");
  }

  test::TempDir temp_;
};

// The well-known 64-bit FNV-1a values as 16 lower-case hex digits; the empty string gives the
// offset basis. The results are part of file names in the data folder, so with another hash a
// later run would no longer find earlier markers and records and would import them again.
TEST(LegacyHashTest, IsSixtyFourBitFnv1a) {
  EXPECT_EQ(legacy_hash(""), "cbf29ce484222325");
  EXPECT_EQ(legacy_hash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(legacy_hash("foobar"), "85944171f73967e8");
}

TEST_F(LegacyImportTest, ImportsTheSettingsAndLeavesAMarker) {
  // Member names are matched without regard to case, and an unknown member is ignored. The hotkey
  // mode is given by name here, and HoldToTalk must become Hold.
  config(R"({"hotkey": "Ctrl + Shift + D", "HOTKEY": "ignored", "HotkeyMode": "HoldToTalk",
             "LaunchAtLogin": true, "PlayAudioCues": false, "EnableTextCleanup": false,
             "AutoStopAfterSilence": true, "AutoStopSilenceSeconds": 7, "Unknown": 1})");
  auto report = run_import(former());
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
  // Compared as text, which also fixes the two-space indent, the sorted keys and the missing line
  // feed at the end.
  EXPECT_EQ(test::read_text_file(marker()),
            "{\n  \"report\": {\n    \"meetingsImported\": 0,\n    \"settingsImported\": true,\n"
            "    \"trainingSessionsImported\": 0,\n    \"vocabularyImported\": 0,\n    \"warnings\": []\n  },\n"
            "  \"schemaVersion\": 1,\n  \"sourceRoot\": \"" +
                fs::canonical(former()).string() + "\"\n}");

  // With the marker in place nothing is read again.
  config("not json");
  // A run that parsed this text would fail, so success with an empty report shows that the marker
  // is looked at first.
  auto again = run_import(former());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, LegacyImportReport{});
}

TEST_F(LegacyImportTest, AutoStopSecondsAreClamped) {
  struct Case {
    std::string seconds;
    std::uint32_t expected;
  };
  // Whole numbers from 0 up are clamped to the range 1 to 30, so 0 gives 1 and 45 gives 30. A
  // negative number, a fraction and a number in quotes give 2 instead; -3 is thus not pulled up to
  // 1.
  const Case cases[] = {{"0", 1}, {"7", 7}, {"45", 30}, {"-3", 2}, {"2.5", 2}, {"\"5\"", 2}};
  for (const auto& c : cases) {
    // Both files must go before the next case: the marker would end the run at once, and existing
    // settings would be left as they are. fs::remove of a missing file is no error, so the first
    // round passes too.
    fs::remove(temp_ / "data" / "settings.json");
    fs::remove(marker());
    config(R"({"AutoStopAfterSilence": true, "AutoStopSilenceSeconds": )" + c.seconds + "}");
    ASSERT_TRUE(run_import(former())) << c.seconds;
    EXPECT_EQ(load_settings(store().data_dir())->autoStopSeconds, c.expected) << c.seconds;
  }
}

TEST_F(LegacyImportTest, ExistingSettingsAreNotTouched) {
  Settings mine = default_settings();
  mine.hotkey = "Alt+D";
  ASSERT_TRUE(store_settings(store(), mine));
  config(R"({"Hotkey": "Ctrl+D"})");
  auto report = run_import(former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->settingsImported);
  EXPECT_EQ(load_settings(store().data_dir())->hotkey, "Alt+D");
}

TEST_F(LegacyImportTest, FoldersInsideEachOtherAreRefused) {
  // Both directions are refused: a source within the data folder and a source that contains it. A
  // missing source reports a read error instead, with the system's own text.
  auto inside = run_import(temp_ / "data" / "migrations");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "Legacy and new app data directories must be separate.");
  auto around = run_import(temp_.path());
  ASSERT_FALSE(around);
  EXPECT_EQ(around.error(), "Legacy and new app data directories must be separate.");
  auto missing = run_import(temp_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Cannot read the legacy data directory: No such file or directory");
}

// Sets a file's modification time to whole seconds and nanoseconds since 1970.
void set_modified(const fs::path& file, std::int64_t seconds, long nanoseconds) {
  // Access time comes first, modification time second; both get the same value.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

TEST_F(LegacyImportTest, CarriesOverVocabularyMeetingsAndRecordedDictationsBesideExistingSettings) {
  // An existing settings file holds back only the settings: the hotkey must stay while vocabulary,
  // meetings and dictations are still imported.
  Settings mine = default_settings();
  mine.hotkey = "Alt+D";
  ASSERT_TRUE(store_settings(store(), mine));
  // Pieces are split at semicolons and at the equals sign, then trimmed: this gives kay eight and
  // vox tane, and the last piece gives nothing. Of the five glossary entries below, KAY EIGHT
  // repeats a phrase and the one with a blank meaning is dropped, so 2 + 3 = 5 are imported.
  config(R"({"Hotkey": "Ctrl+D", "CustomVocabulary": "kay eight=K8;  vox tane  =  Voxtane ;no equals"})");
  former_file("glossary.json", R"({"entries": [
      {"heard": "KAY EIGHT", "meant": "K-8", "status": "active"},
      {"heard": " brindle ", "meant": "Brindle ", "status": "Approved", "scope": ""},
      {"heard": "scoped", "meant": "Scoped", "status": "confirmed", "scope": "code"},
      {"heard": "pending", "meant": "Pending", "status": "suggested"},
      {"heard": "no meaning", "meant": "  "}]})");
  // An absolute audio path must come over unchanged, while a relative one is joined to the former
  // meetings folder.
  const std::string absolute_audio = (temp_ / "elsewhere.wav").string();
  test::write_text_file(absolute_audio, "RIFF");
  former_file("meetings/standup.wav", "RIFF");
  // A byte-order mark before the index, as the former product wrote it.
  former_file("meetings/sessions.json", "\xEF\xBB\xBF" + std::string(R"([
      {"Id": "m-processed", "Title": "Standup", "StartedAtUtc": "2026-01-01T10:00:00Z",
       "EndedAtUtc": "2026-01-01T10:30:15.5Z", "RawTranscript": "hello", "ProcessedNotes": "notes",
       "Status": 2, "AudioPath": "standup.wav", "MicrophoneAudioPath": "standup.mic.wav",
       "DesktopAudioPath": "", "SourceMediaPath": ")" + absolute_audio + R"("},
      {"Id": "m-interrupted", "Title": "  ", "StartedAtUtc": "2026-01-01T11:00:00+01:00",
       "EndedAtUtc": "2026-01-01T09:00:00Z", "RawTranscript": "partial", "Status": "Transcribing",
       "AudioPath": ")" + absolute_audio + R"("},
      {"Id": "m-plain", "Title": 7, "StartedAtUtc": "yesterday", "EndedAtUtc": "2026-01-01T09:00:00Z",
       "Status": "transcribing"}])"));
  former_file("training/sessions/one.json",
              R"({"Raw": "raw one", "Refined": "Published one.", "TimestampUtc": "2025-12-31T08:00:00.125Z"})");
  former_file("training/sessions/two.json",
              R"({"Raw": "raw two", "Refined": "Published two.", "TimestampUtc": "yesterday"})");
  former_file("training/sessions/notes.txt", "not a session");
  // 1767225600 is 2026-01-01T00:00:00Z; the extra 250,000,000 nanoseconds must appear as .25 in
  // createdAt, so the fraction of the file time is kept without its trailing zeros.
  set_modified(former() / "training" / "sessions" / "two.json", 1767225600, 250'000'000);

  auto report = run_import(former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_FALSE(report->settingsImported);
  EXPECT_EQ(report->vocabularyImported, 5u);
  EXPECT_EQ(report->meetingsImported, 3u);
  EXPECT_EQ(report->trainingSessionsImported, 2u);
  EXPECT_EQ(load_settings(store().data_dir())->hotkey, "Alt+D");

  // The two usable pieces trimmed; the glossary's case-insensitive duplicate left out; a scope
  // or an unconfirmed status imports the entry disabled and without its scope.
  const StoreContext context = store();
  auto vocabulary = dictation::load_vocabulary(context);
  ASSERT_TRUE(vocabulary) << vocabulary.error();
  struct Entry {
    std::string heard, written;
    bool enabled;
  };
  const Entry expected[] = {{"kay eight", "K8", true},
                            {"vox tane", "Voxtane", true},
                            {"brindle", "Brindle", true},
                            {"scoped", "Scoped", false},
                            {"pending", "Pending", false}};
  ASSERT_EQ(vocabulary->size(), 5u);
  for (std::size_t i = 0; i < vocabulary->size(); ++i) {
    const auto& entry = (*vocabulary)[i];
    EXPECT_EQ(entry.heard, expected[i].heard) << i;
    EXPECT_EQ(entry.written, expected[i].written) << i;
    EXPECT_EQ(entry.enabled, expected[i].enabled) << i;
    EXPECT_EQ(entry.scope, std::nullopt) << i;
    EXPECT_EQ(entry.id.size(), 32u) << i;
  }

  const fs::path meetings_folder = fs::canonical(former()) / "meetings";
  json::Value processed = meeting("m-processed");
  EXPECT_EQ(processed["detail"]["id"], "legacy-" + legacy_hash("m-processed"));
  EXPECT_EQ(processed["detail"]["title"], "Standup");
  EXPECT_EQ(processed["detail"]["createdAt"], "2026-01-01T10:00:00Z");
  // From 10:00:00 to 10:30:15.5 is 30 × 60 + 15.5 = 1815.5 seconds.
  EXPECT_EQ(processed["detail"]["durationSeconds"], 1815.5);
  EXPECT_EQ(processed["detail"]["status"], "processed");
  EXPECT_EQ(processed["detail"]["error"], nullptr);
  EXPECT_EQ(processed["detail"]["transcript"], "hello");
  EXPECT_EQ(processed["detail"]["notes"], "notes");
  EXPECT_EQ(processed["detail"]["hasTranscript"], true);
  EXPECT_EQ(processed["detail"]["hasAudio"], true);
  EXPECT_EQ(processed["detail"]["source"], "legacy");
  EXPECT_EQ(processed["detail"]["audioPath"], (meetings_folder / "standup.wav").string());
  EXPECT_EQ(processed["rawTranscript"], "hello");
  EXPECT_EQ(processed["legacyAudio"], (meetings_folder / "standup.wav").string());
  // standup.mic.wav was not created, yet its path is kept, as the import records where the audio
  // was said to be; an empty path becomes null.
  EXPECT_EQ(processed["legacyMicrophoneAudio"], (meetings_folder / "standup.mic.wav").string());
  EXPECT_EQ(processed["legacySystemAudio"], nullptr);
  EXPECT_EQ(processed["sourceMedia"], absolute_audio);
  EXPECT_EQ(processed["titleUserEdited"], false);

  // A running state of the former product is an interruption; the end before the start gives 0.
  json::Value interrupted = meeting("m-interrupted");
  EXPECT_EQ(interrupted["detail"]["title"], "Imported meeting");
  EXPECT_EQ(interrupted["detail"]["status"], "interrupted");
  EXPECT_EQ(interrupted["detail"]["error"], "Legacy operation was interrupted. Retry using the original audio.");
  // 11:00 at +01:00 is 10:00 UTC, an hour after the end at 09:00 UTC, so the negative difference
  // is raised to 0.
  EXPECT_EQ(interrupted["detail"]["durationSeconds"], 0.0);
  EXPECT_EQ(interrupted["detail"]["audioPath"], absolute_audio);
  EXPECT_EQ(interrupted["detail"]["hasAudio"], true);

  // Statuses are matched exactly; a title of another type is empty; an unreadable start is kept.
  json::Value plain = meeting("m-plain");
  EXPECT_EQ(plain["detail"]["title"], "Imported meeting");
  // The name Transcribing counts as running, but this lower-case form matches no status and falls
  // back to ready.
  EXPECT_EQ(plain["detail"]["status"], "ready");
  EXPECT_EQ(plain["detail"]["createdAt"], "yesterday");
  EXPECT_EQ(plain["detail"]["durationSeconds"], 0.0);
  EXPECT_EQ(plain["detail"]["audioPath"], nullptr);
  EXPECT_EQ(plain["detail"]["hasAudio"], false);
  EXPECT_EQ(plain["detail"]["hasTranscript"], false);
  EXPECT_EQ(plain["rawTranscript"], nullptr);

  // A time the history cannot read becomes the file's own modification time.
  json::Value one = record(dictation_file("one.json"));
  EXPECT_EQ(one["createdAt"], "2025-12-31T08:00:00.125Z");
  EXPECT_EQ(one["raw"], "raw one");
  EXPECT_EQ(one["published"], "Published one.");
  EXPECT_EQ(one["targetApp"], nullptr);
  EXPECT_EQ(one["cleanupStatus"], nullptr);
  EXPECT_EQ(one["recognitionWarnings"], json::Value::array());
  EXPECT_EQ(record(dictation_file("two.json"))["createdAt"], "2026-01-01T00:00:00.25Z");
  auto history = dictation::list_dictation_history(context, 10);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->problem, std::nullopt);
  EXPECT_EQ(history->records.size(), 2u);

  const json::Value marker_record = record(marker());
  EXPECT_EQ(marker_record["report"]["meetingsImported"], 3);
  EXPECT_EQ(marker_record["report"]["settingsImported"], false);
  EXPECT_EQ(marker_record["report"]["trainingSessionsImported"], 2);
  EXPECT_EQ(marker_record["report"]["vocabularyImported"], 5);
  EXPECT_EQ(marker_record["report"]["warnings"], json::Value::array());
}

TEST_F(LegacyImportTest, ImportingTheSameFolderAgainWritesEachRecordOnce) {
  former_file("meetings/sessions.json", R"([{"Id": "m1", "Title": "One"}, {"Id": "m2", "Title": "Two"}])");
  former_file("training/sessions/one.json", R"({"Raw": "a", "Refined": "A", "TimestampUtc": "2026-01-01T00:00:00Z"})");
  auto first = run_import(former());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->meetingsImported, 2u);
  EXPECT_EQ(first->trainingSessionsImported, 1u);
  const fs::path m1 = data() / "meetings" / ("legacy-" + legacy_hash("m1") + ".json");
  const std::string saved = test::read_text_file(m1);
  // The content alone could not tell an untouched file from one rewritten with the same bytes; the
  // modification time can.
  const auto saved_time = fs::last_write_time(m1);

  // Without the marker the run starts over: the same ids, so nothing is written twice, and a
  // vocabulary file that exists now is left alone.
  ASSERT_TRUE(fs::remove(marker()));
  config(R"({"CustomVocabulary": "a=b"})");
  // An existing vocabulary file, even one without entries, keeps the former vocabulary out, so a=b
  // is not added.
  test::write_text_file(data() / "vocabulary.json", R"({"schemaVersion": 1, "entries": []})");
  auto second = run_import(former());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->meetingsImported, 0u);
  EXPECT_EQ(second->trainingSessionsImported, 0u);
  EXPECT_EQ(second->vocabularyImported, 0u);
  EXPECT_EQ(test::read_text_file(m1), saved);
  EXPECT_EQ(fs::last_write_time(m1), saved_time);
  EXPECT_EQ(test::read_text_file(data() / "vocabulary.json"), R"({"schemaVersion": 1, "entries": []})");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(data() / "meetings")) ++files;
  EXPECT_EQ(files, 2u);
}

TEST_F(LegacyImportTest, AMeetingWithoutIdentifierStopsTheRunAndTheNextRunAddsWhatIsMissing) {
  // Meetings are written one by one in index order: m1 is saved before the entry without an
  // identifier ends the run, and m3 is not reached. What was saved stays, and the absent marker
  // lets the next run start over, where m1 is found and only m2 and m3 count.
  former_file("meetings/sessions.json", R"([{"Id": "m1"}, {"Id": "", "Title": "lost"}, {"Id": "m3"}])");
  auto failed = run_import(former());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "A legacy meeting is missing its identifier. Original data was preserved.");
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_TRUE(fs::exists(data() / "meetings" / ("legacy-" + legacy_hash("m1") + ".json")));
  EXPECT_FALSE(fs::exists(data() / "meetings" / ("legacy-" + legacy_hash("m3") + ".json")));

  former_file("meetings/sessions.json", R"([{"Id": "m1"}, {"Id": "m2"}, {"Id": "m3"}])");
  auto next = run_import(former());
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->meetingsImported, 2u);
  EXPECT_TRUE(fs::exists(marker()));
}

// The former product kept vocabulary ours refuses: heard phrases equal but for case (beyond ASCII
// too), one with a control character, more than 2,000 entries. The list still comes over as far as it
// can be kept, and the meetings after it come over too.
TEST_F(LegacyImportTest, VocabularyOursWouldRefuseDoesNotHoldBackTheRest) {
  // Four of these five pieces are kept, as the tab rules one out. The limit of 2,000 then leaves
  // room for 1,996 of the 2,100 phrases added below, w0 to w1995.
  std::string custom = "a=b;A=c;tab\there=x;\u00c9cole=Ecole;\u00e9cole=\u00e9cole";
  for (int i = 0; i < 2'100; ++i) custom += ";w" + std::to_string(i) + "=W";
  config(nlohmann::json{{"CustomVocabulary", custom}}.dump());
  former_file("meetings/sessions.json", R"([{"Id": "m1", "Title": "Kept"}])");

  auto report = run_import(former());
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->vocabularyImported, 2'000u);
  EXPECT_EQ(report->meetingsImported, 1u);
  EXPECT_TRUE(fs::exists(marker()));
  auto vocabulary = dictation::load_vocabulary(store());
  ASSERT_TRUE(vocabulary) << vocabulary.error();
  ASSERT_EQ(vocabulary->size(), 2'000u);
  // The first of a repeated heard phrase stays on, the repeat comes over turned off; the phrase
  // with a tab is left out.
  EXPECT_EQ((*vocabulary)[0].heard, "a");
  EXPECT_TRUE((*vocabulary)[0].enabled);
  EXPECT_EQ((*vocabulary)[1].heard, "A");
  EXPECT_EQ((*vocabulary)[1].written, "c");
  EXPECT_FALSE((*vocabulary)[1].enabled);
  EXPECT_EQ((*vocabulary)[2].heard, "\u00c9cole");
  EXPECT_TRUE((*vocabulary)[2].enabled);
  EXPECT_EQ((*vocabulary)[3].heard, "\u00e9cole");
  EXPECT_FALSE((*vocabulary)[3].enabled);
  EXPECT_EQ((*vocabulary)[4].heard, "w0");
  EXPECT_EQ(meeting("m1")["detail"]["title"], "Kept");
}

TEST_F(LegacyImportTest, UnreadableMeetingsAndDictationsStopTheRunWithoutAMarker) {
  std::string many = "[";
  // 20,001 empty objects are one more than allowed. They have no Id either, so the expected
  // message also shows that the count is checked before the identifiers are.
  for (int i = 0; i < 20'001; ++i) many += (i == 0 ? "" : ",") + std::string("{}");
  many += "]";
  struct Case {
    std::string file;
    std::string content;
    std::string error;
  };
  // Positions count from 1: in the second line of the broken index, column 9 is the quote that
  // opens "m2", where a colon was due, and a lone brace fails at column 2, just past it. That
  // index begins with a valid entry, which must not be written either; the emptiness checks after
  // the loop cover it.
  const Case cases[] = {
      {"meetings/sessions.json", many, "The legacy meeting index exceeds 20,000 entries."},
      {"meetings/sessions.json", R"({"Id": "m1"})",
       "Invalid data in sessions.json at line 1, column 1. The original file was preserved."},
      {"meetings/sessions.json", "[{\"Id\": \"m1\"},\n  {\"Id\" \"m2\"}]",
       "Invalid data in sessions.json at line 2, column 9. The original file was preserved."},
      {"meetings/sessions.json", R"([{"Id": "m1", "Title": "a\nb"}])",
       "Meeting titles must contain 1\u20131,024 bytes without control characters."},
      {"training/sessions/bad.json", R"({"Raw": "a\u0000b"})",
       "Legacy raw dictation exceeds the 2 MiB text limit or contains a null character."},
      {"training/sessions/bad.json", R"({"Raw": "a", "Refined": "a\u0000b"})",
       "Legacy published dictation exceeds the 2 MiB text limit or contains a null character."},
      {"training/sessions/bad.json", "{",
       "Invalid data in bad.json at line 1, column 2. The original file was preserved."},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, which could otherwise stop the run with its own message.
    // former_file() then makes the folder again, which marker() needs.
    fs::remove_all(former());
    former_file(c.file, c.content);
    auto report = run_import(former());
    ASSERT_FALSE(report) << c.content.substr(0, 40);
    EXPECT_EQ(report.error(), c.error);
    EXPECT_FALSE(fs::exists(marker())) << c.content.substr(0, 40);
  }
  EXPECT_TRUE(fs::is_empty(data() / "meetings"));
  EXPECT_TRUE(fs::is_empty(data() / "dictations"));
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
  auto report = run_import(former());
  ASSERT_TRUE(report) << report.error();
  // An import that carries nothing over still completes, so the marker is written and the next run
  // does not read this folder again.
  EXPECT_TRUE(fs::exists(marker()));
}

TEST_F(LegacyImportTest, CandidatesAreTheFormerFoldersThatExist) {
  test::ScopedEnv share("XDG_DATA_HOME", (temp_ / "share").string());
  test::ScopedEnv config_home("XDG_CONFIG_HOME", (temp_ / "config").string());
  EXPECT_TRUE(legacy_import_candidates().empty());
  fs::create_directories(temp_ / "config" / "Brindlecourt");
  fs::create_directories(temp_ / "share" / "BrindlecourtData");
  // The folder under the data home comes first although it was made second, so the order is fixed
  // by the search and not by creation. The two places also use different folder names.
  EXPECT_EQ(legacy_import_candidates(),
            (std::vector<fs::path>{temp_ / "share" / "BrindlecourtData", temp_ / "config" / "Brindlecourt"}));
  // The first failure is the start-up's error text.
  test::write_text_file(temp_ / "share" / "BrindlecourtData" / "config.json", "{");
  // The result is the error text itself, so having a value means failure. The lone brace in the
  // first candidate's config.json ends the import at column 2.
  auto error = import_former_product_data(store(), *app::legacy_record_writer(store()));
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "Invalid data in config.json at line 1, column 2. The original file was preserved.");
}

}  // namespace
}  // namespace vx::store
