/*
 * Tests how meeting records are created, saved, loaded and listed, one JSON file per meeting with
 * its WAV files alongside. Many tests write a record file directly and then load it, so the
 * library meets damaged, oversized or older data as it would find it on disk. Loading fills in
 * what such a record lacks, for example its duration, outages or stop time, in the returned copy.
 * The remaining tests cover clock parsing, audio paths and which states count as running.
 */
#include "meetings/library.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "meetings/library_fixture.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;

using MeetingLibraryTest = test::LibraryFixture;

TEST_F(MeetingLibraryTest, CreatedMeetingLoadsBackAndRaisesTheRevision) {
  auto created = create_meeting_record(library(), "  Planning  ", "both", "recording", std::nullopt, true);
  ASSERT_TRUE(created.has_value()) << created.error();
  // One successful save raises the revision by one and wakes the titles; the refused saves in the
  // next test do neither.
  EXPECT_EQ(library().revision.load(), 1U);
  EXPECT_TRUE(library().titles->wake.take());
  EXPECT_EQ(created->summary.title, "Planning");
  EXPECT_EQ(created->summary.id.size(), 32U);
  // The path follows from the id before there is any audio, so has_audio, not a filled path, tells
  // whether the file exists.
  EXPECT_EQ(created->audio_path, (meetings() / (created->summary.id + ".wav")).string());

  auto loaded = load_meeting_locked(library(), created->summary.id);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->summary.status, "recording");
  EXPECT_EQ(loaded->source, "both");
  EXPECT_FALSE(loaded->summary.has_audio);
  EXPECT_EQ(*loaded, *created);

  auto paths = meeting_audio_paths(library().store, created->summary.id);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->microphone.filename(), created->summary.id + ".mic.wav");
  EXPECT_EQ(paths->system.filename(), created->summary.id + ".system.wav");
}

// A blank title is refused both on creation and on a direct save. A refused save must not raise
// the revision, wake the titles or leave a file behind, not even a temporary one.
TEST_F(MeetingLibraryTest, FailedSaveChangesNothing) {
  EXPECT_EQ(create_meeting_record(library(), "   ", "microphone", "recording", std::nullopt, false).error(),
            "Meeting titles must contain 1–1,024 bytes without control characters.");
  MeetingRecord spaces = record("m1");
  spaces.detail.summary.title = "  ";
  EXPECT_FALSE(save_meeting_record(library(), spaces).has_value());
  EXPECT_EQ(library().revision.load(), 0U);
  EXPECT_FALSE(library().titles->wake.take());
  EXPECT_TRUE(fs::is_empty(meetings()));
}

// A record loads only if its schema version is supported and the id inside matches the one asked
// for. An invalid identifier gets its own error, distinct from that of a file that can't be read.
TEST_F(MeetingLibraryTest, LoadRefusesWhatIsNotThisMeetingsRecord) {
  MeetingRecord other = record("other");
  // This file holds the id "other" under the name m1, as a copied or renamed record would.
  test::write_text_file(meetings() / "m1.json", *write_meeting_record(other));
  MeetingRecord v2 = record("m2");
  v2.schema_version = 2;
  write_record(v2);
  test::write_text_file(meetings() / "m3.json", "{\n  \"schemaVersion\": 1,\n  oops\n}");

  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"m1", "The meeting record has an unsupported schema or mismatched identifier."},
      {"m2", "The meeting record has an unsupported schema or mismatched identifier."},
      {"m3", "Invalid data in m3.json at line 3, column 3. The original file was preserved."},
      {"bad/id", "Invalid record identifier."},
      {"gone", "Cannot read " + (meetings() / "gone.json").string() + ": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto loaded = load_meeting(library(), c.id);
    ASSERT_FALSE(loaded.has_value()) << c.id;
    EXPECT_EQ(loaded.error(), c.error) << c.id;
  }
}

TEST_F(MeetingLibraryTest, RecordSizeLimitAndByteOrderMark) {
  // The prefix is the UTF-8 byte order mark, which loading must accept ahead of the JSON.
  write_record(record("bom"), "\xEF\xBB\xBF");
  EXPECT_TRUE(load_meeting(library(), "bom").has_value());

  std::string bytes = *write_meeting_record(record("full"));
  // Spaces after the closing brace keep the JSON valid, so size alone decides: a file of exactly
  // the limit loads, and one more byte makes it fail.
  bytes.append(store::kMaxDataFileBytes - bytes.size(), ' ');
  test::write_text_file(meetings() / "full.json", bytes);
  EXPECT_TRUE(load_meeting(library(), "full").has_value());
  bytes.push_back(' ');
  test::write_text_file(meetings() / "full.json", bytes);
  EXPECT_EQ(load_meeting(library(), "full").error(), "A data file exceeds the 32 MiB limit.");
}

// Only names ending in lower-case ".json" are taken for records, so the text file, "Notes.JSON"
// and the folder are passed over without a report. A bad record is reported by name and doesn't
// keep the good ones from being listed, newest first.
TEST_F(MeetingLibraryTest, ListingSkipsBadRecordFilesAndNamesThem) {
  write_record(record("b", "2026-01-02T03:04:05Z"));
  write_record(record("a", "2026-03-01T00:00:00Z"));
  // Cut off after 20 characters, so the error points just past the end, at column 21.
  test::write_text_file(meetings() / "broken.json", "{\"schemaVersion\": 1,");
  test::write_text_file(meetings() / "notes.old.json", "{}");
  test::write_text_file(meetings() / "readme.txt", "hello");
  test::write_text_file(meetings() / "Notes.JSON", "{}");
  fs::create_directories(meetings() / "a.asr");

  auto listed = list_meetings(library());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> ids;
  for (const MeetingSummary& s : listed->meetings) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> skipped;
  for (const SkippedMeetingFile& f : listed->skipped) skipped.push_back(f.name + ": " + f.error);
  EXPECT_EQ(skipped, (std::vector<std::string>{
                         "broken.json: Invalid data in broken.json at line 1, column 21. The original file was preserved.",
                         "notes.old.json: Invalid record identifier.",
                     }));
  // Listing must leave the files it can't use exactly as they are.
  EXPECT_EQ(test::read_text_file(meetings() / "broken.json"), "{\"schemaVersion\": 1,");
  EXPECT_EQ(test::read_text_file(meetings() / "notes.old.json"), "{}");

  // What stops the listing as a whole: the folder itself.
  fs::remove_all(meetings());
  EXPECT_EQ(list_meetings(library()).error(), "Cannot list meetings: No such file or directory");
}

// Order goes by the instant, not by the text: as text "05Z" would rank above "05.5Z", because 'Z'
// sorts after '.'. "06Z" and "06.000Z" are the same instant, and that tie is settled by id, with
// tie-a ahead of tie-b although it was written later.
TEST_F(MeetingLibraryTest, MeetingsMadeWithinOneSecondComeOutNewestFirst) {
  const struct {
    std::string id;
    std::string created_at;
  } made[] = {
      {"whole", "2026-01-02T03:04:05Z"},         {"half", "2026-01-02T03:04:05.5Z"},
      {"quarter", "2026-01-02T03:04:05.25Z"},    {"nanos", "2026-01-02T03:04:05.000000001Z"},
      {"tie-b", "2026-01-02T03:04:06Z"},         {"tie-a", "2026-01-02T03:04:06.000Z"},
      {"next", "2026-01-02T03:04:06.1Z"},
  };
  for (const auto& m : made) write_record(record(m.id, m.created_at));
  auto listed = list_meetings(library());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  std::vector<std::string> ids;
  for (const MeetingSummary& s : listed->meetings) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"next", "tie-a", "tie-b", "half", "quarter", "nanos", "whole"}));
  EXPECT_TRUE(listed->skipped.empty());
}

// 48,000 samples at 16 kHz are 3 s. The failed meeting's record is written without a duration, and
// loading takes it from the WAV file.
TEST_F(MeetingLibraryTest, SavedAudioGivesDurationAndLostDurationIsRecovered) {
  write_wav(meetings() / "m1.wav", 48'000);
  EXPECT_EQ(*saved_audio_duration(meetings() / "m1.wav"), 3.0);
  EXPECT_FALSE(saved_audio_duration(meetings() / "missing.wav").has_value());

  MeetingRecord failed = record("m1");
  failed.detail.summary.status = "failed";
  write_record(failed);
  auto loaded = load_meeting(library(), "m1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->detail.summary.duration_seconds, 3.0);
  EXPECT_TRUE(loaded->detail.summary.has_audio);
  EXPECT_EQ(loaded->detail.audio_path, (meetings() / "m1.wav").string());
}

// Without recorded outages, loading derives them from the warnings. 2:05 is 125 s and the
// microphone never returns, so its outage runs to the end at 600 s and 475 s are missing. The old
// microphone entry is replaced and the recognition one kept, while the system warning, which tells
// of a reconnection, adds nothing.
TEST_F(MeetingLibraryTest, OlderRecordsGetOutagesFromTheirWarnings) {
  MeetingRecord older = record("m1");
  older.outages_recorded = false;
  older.detail.summary.duration_seconds = 600;
  older.detail.recording_warnings = {"Microphone disconnected at 2:05 and never reconnected.",
                                     "System audio disconnected at 3:00 and reconnected at 3:10."};
  older.detail.audio_outages = {{"recognition", 10, 20, "Omitted"}, {"microphone", 1, 2, "old"}};
  write_record(older);

  auto loaded = load_meeting(library(), "m1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  const std::vector<AudioOutage> expected = {{"recognition", 10, 20, "Omitted"},
                                             {"microphone", 125, 600, "Microphone did not recover before recording ended"}};
  EXPECT_EQ(loaded->detail.audio_outages, expected);
  EXPECT_EQ(loaded->detail.missing_seconds, 475);
  // The flag stays false after loading, so derived outages don't pass for recorded ones.
  EXPECT_FALSE(loaded->outages_recorded);

  // This text gives no clock time, so the outage sits at the end of the recording with no length.
  EXPECT_EQ(legacy_outage_from_warning("Recording was interrupted", 42),
            (AudioOutage{"recording", 42, 42, "Recording ended early"}));
  // Runs from 0:30 to the given duration of 60 s.
  EXPECT_EQ(legacy_outage_from_warning("Earlier system audio stopped at 0:30.", 60),
            (AudioOutage{"system", 30, 60, "System audio did not recover before recording ended"}));
  EXPECT_EQ(legacy_outage_from_warning("Microphone resumed.", 60), std::nullopt);
  EXPECT_EQ(legacy_outage_from_warning("Levels were low.", 60), std::nullopt);
}

// A clock needs two or three parts, and those after the first have two digits and stay below 60.
// 12:05 is 12 x 60 + 5 = 725, and 1:02:03 is 3,600 + 120 + 3 = 3,723. "0:00" gives a real zero,
// which differs from no value. The 20-digit number doesn't fit in 64 bits and must be refused, not
// wrapped.
TEST(MeetingClockSeconds, ReadsMinutesAndHours) {
  const struct {
    std::string_view text;
    std::optional<std::uint64_t> seconds;
  } cases[] = {{"12:05", 725},    {"1:02:03", 3723}, {"0:00", 0},          {"7", std::nullopt},
               {"1:5", std::nullopt}, {"1:60", std::nullopt}, {"1:2:3:4", std::nullopt}, {":05", std::nullopt},
               {"1:0a", std::nullopt}, {"99999999999999999999:00", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_clock_seconds(c.text), c.seconds) << c.text;
}

// An incomplete transcript stored without a stop time gets one on load, here 0, and an error that
// names it. The stored status stays "transcribed"; only the name worked out from the whole detail
// becomes "interrupted".
TEST_F(MeetingLibraryTest, OlderStopDataIsRepairedInMemory) {
  MeetingRecord stopped = record("m1");
  stopped.detail.summary.status = "transcribed";
  stopped.detail.transcript = "Hello there";
  stopped.detail.recognition_completeness = RecognitionCompleteness::incomplete;
  write_record(stopped);
  // Kept to show that the repair changes the loaded copy and not the file.
  const std::string on_disk = test::read_text_file(meetings() / "m1.json");

  auto loaded = load_meeting(library(), "m1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->detail.transcription_stopped_at_seconds, 0.0);
  EXPECT_EQ(loaded->detail.error, "Transcription stopped at 0:00. Saved audio is available to transcribe again.");
  EXPECT_EQ(loaded->detail.summary.status, "transcribed");
  EXPECT_EQ(meeting_status_name(loaded->detail), "interrupted");
  EXPECT_EQ(test::read_text_file(meetings() / "m1.json"), on_disk);

  // With this warning the same incomplete record loads as complete, and its old error is cleared.
  stopped.detail.recognition_warnings = {"Repeated text was reduced to its first occurrence."};
  stopped.detail.error = "old";
  write_record(stopped);
  loaded = load_meeting(library(), "m1");
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(loaded->detail.recognition_completeness, RecognitionCompleteness::complete);
  EXPECT_EQ(loaded->detail.error, std::nullopt);
  EXPECT_EQ(loaded->detail.summary.status, "transcribed");
}

// The limit counts characters, not bytes. After 1,000 one-byte letters there is room for 1,048
// two-byte ones, so 1,000 + 2 x 1,048 = 3,096 bytes are kept and no character is split.
TEST_F(MeetingLibraryTest, MarkFailedKeepsTheFirst2048Characters) {
  write_record(record("m1"));
  std::string message(1000, 'a');
  for (int i = 0; i < 2000; ++i) message += "é";
  auto failed = mark_meeting_failed(library(), "m1", message);
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->summary.status, "failed");
  EXPECT_EQ(failed->error, message.substr(0, 1000 + 2 * 1048));
  // The last character allowed is itself two bytes long: 2,047 + 1 characters make 2,049 bytes.
  EXPECT_EQ(stored_error_text(std::string(2047, 'x') + "éé"), std::string(2047, 'x') + "é");
  EXPECT_EQ(load_meeting_locked(library(), "m1")->error, failed->error);
  EXPECT_EQ(mark_meeting_failed(library(), "m9", "x").error(),
            "Cannot read " + (meetings() / "m9.json").string() + ": No such file or directory");
}

// A track in the library's own folder wins over the path stored in an older record. Until
// m1.mic.wav exists the stored path is returned; the system track has no stored path, so it gets
// the library path although no file is there yet.
TEST_F(MeetingLibraryTest, AudioTrackFallsBackToTheLegacyPath) {
  MeetingRecord legacy = record("m1");
  legacy.legacy_microphone_audio = "/old/place/m1.mic.wav";
  EXPECT_EQ(*resolve_meeting_audio(library().store, legacy, "microphone"), fs::path("/old/place/m1.mic.wav"));
  EXPECT_EQ(*resolve_meeting_audio(library().store, legacy, "system"), meetings() / "m1.system.wav");
  write_wav(meetings() / "m1.mic.wav", 16);
  EXPECT_EQ(*resolve_meeting_audio(library().store, legacy, "microphone"), meetings() / "m1.mic.wav");
  // "both" is valid as a meeting's source but names no single track.
  EXPECT_EQ(resolve_meeting_audio(library().store, legacy, "both").error(), "Unknown meeting audio source.");
  EXPECT_EQ(meeting_audio_paths(library().store, "../m1").error(), "Invalid record identifier.");
}

// Names must match exactly, case included, so "Recording" and the empty string don't count as
// running.
TEST(MeetingActiveState, RunningStatesOnly) {
  for (std::string_view s : {"recording", "importing", "finalizing", "transcribing", "processingNotes", "generatingTitle"}) {
    EXPECT_TRUE(is_active_meeting_state(s)) << s;
  }
  for (std::string_view s : {"ready", "failed", "cancelled", "interrupted", "Recording", ""}) {
    EXPECT_FALSE(is_active_meeting_state(s)) << s;
  }
}

}  // namespace
}  // namespace vx::meetings
