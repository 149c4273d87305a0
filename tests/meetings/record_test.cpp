/*
 * Checks the JSON form of a meeting record: reading text into a record, writing it back,
 * validating its contents and deriving the status shown for it. Parsing and validation are
 * separate steps, so a text can parse and still be refused by the validator. The format tests
 * compare against fixture files or edit one base text, while the validation tests change one known
 * good record and expect a fixed message. Exact bytes, messages and line and column positions are
 * asserted, so a change in wording or layout on either side shows up here.
 */
#include "meetings/record.hpp"
#include "vx_test_paths.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace vx::meetings {
namespace {

// The folder holds records/, with one JSON file per status, and beside it minimal.json with the
// text expected when that record is written back.
const std::filesystem::path kFixtures = std::filesystem::path(VX_FIXTURES_DIR) / "meetings";

// Swaps only the first occurrence of the searched text, working on its own copy. A search text
// that is missing fails the running test without stopping it, and the input then comes back
// unchanged.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // The check above does not return, so this guard is needed: replacing at npos would throw
  // std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Reads each fixture, validates it and writes it again, expecting the very same bytes. The
// fixtures therefore have to match the writer in key order, spacing, number format and line
// endings, and a change to the writer's layout means changing them too.
TEST(MeetingRecordFormat, EveryStatusRoundTripsByteForByte) {
  // Each entry serves twice, as the fixture's file name without .json and as the status string
  // expected inside it. A new status needs both an entry here and a file.
  const std::vector<std::string> statuses = {"recording",       "finalizing", "importing",   "transcribing",
                                             "processingNotes", "generatingTitle", "cancelled", "failed",
                                             "interrupted",     "processed",  "transcribed", "ready"};
  for (const std::string& name : statuses) {
    const std::string text = test::read_text_file(kFixtures / "records" / (name + ".json"));
    auto record = parse_meeting_record(text);
    // An ASSERT leaves the whole test, so the statuses after the first one that does not parse go
    // unchecked.
    ASSERT_TRUE(record.has_value()) << name << ": " << record.error().describe();
    EXPECT_EQ(record->detail.summary.status, name);
    // GoogleTest evaluates the streamed message only when the check fails, so the second
    // validation call and its error() are not reached for a valid record.
    EXPECT_TRUE(validate_meeting_record(*record).has_value()) << name << ": " << validate_meeting_record(*record).error();
    auto written = write_meeting_record(*record);
    ASSERT_TRUE(written.has_value()) << name;
    EXPECT_EQ(*written, text) << name;
  }
}

TEST(MeetingRecordFormat, FixtureValuesAreRead) {
  auto processed = parse_meeting_record(test::read_text_file(kFixtures / "records" / "processed.json"));
  ASSERT_TRUE(processed.has_value());
  EXPECT_EQ(processed->detail.summary.title, "Café Zürich – Q2 review 🚀");
  // One string covers the tab, quote, newline and backslash escapes; the fixture has to hold them
  // escaped and the reader has to decode them.
  EXPECT_EQ(processed->detail.transcript, "[0:00] You: Hi\tthere \"team\"\n\n[0:03] Other speakers: Hello\\world");
  EXPECT_EQ(processed->raw_transcript, "hi there team hello world");
  EXPECT_EQ(processed->recognition_file, "history-1.json");
  // Comparing doubles with == is sound here: correct parsing of 0.1 yields the same nearest double
  // as the literal 0.1 in the source.
  EXPECT_EQ(processed->detail.summary.duration_seconds, 0.1);

  auto interrupted = parse_meeting_record(test::read_text_file(kFixtures / "records" / "interrupted.json"));
  ASSERT_TRUE(interrupted.has_value());
  EXPECT_EQ(interrupted->detail.recognition_completeness, RecognitionCompleteness::incomplete);
  EXPECT_EQ(interrupted->detail.transcription_stopped_at_seconds, 1800.5);
  ASSERT_EQ(interrupted->detail.audio_outages.size(), 1U);
  EXPECT_EQ(interrupted->detail.audio_outages[0].source, "recognition");

  auto ready = parse_meeting_record(test::read_text_file(kFixtures / "records" / "ready.json"));
  ASSERT_TRUE(ready.has_value());
  // The Windows path is expected as plain text with its backslashes kept, whatever platform the
  // test runs on.
  EXPECT_EQ(ready->legacy_audio, "C:\\Users\\ana\\AppData\\Local\\Brook\\m1.wav");
  EXPECT_FALSE(ready->outages_recorded);
  EXPECT_EQ(ready->detail.summary.duration_seconds, 1234.5678);
}

TEST(MeetingRecordFormat, AbsentKeysTakeTheirDefaultsAndUnknownKeysAreIgnored) {
  auto record = parse_meeting_record(test::read_text_file(kFixtures / "minimal.json"));
  ASSERT_TRUE(record.has_value()) << record.error().describe();
  // The defaults are not all false or zero: this flag and the speaker labels start as true, so
  // zero-initialising the record would give the wrong result.
  EXPECT_TRUE(record->title_user_edited);
  EXPECT_FALSE(record->automatic_title_pending);
  EXPECT_FALSE(record->outages_recorded);
  EXPECT_TRUE(record->detail.speaker_labels);
  EXPECT_EQ(record->detail.speaker_count, 0U);
  EXPECT_EQ(record->detail.recognition_completeness, RecognitionCompleteness::complete);
  EXPECT_FALSE(record->detail.audio_path.has_value());
  // Written back with all eleven record keys and all 22 detail keys, empty ones as null.
  EXPECT_EQ(write_meeting_record(*record).value(), test::read_text_file(kFixtures / "minimal.expected.json"));
}

// Separates a null from a missing key. Optional fields read null as no value, while a plain
// boolean with a default accepts being left out but not being null.
TEST(MeetingRecordFormat, NullReadsAsNoValueOnlyWhereAValueMayBeMissing) {
  const std::string text = R"({"schemaVersion": 1, "rawTranscript": null, "legacyAudio": null, "detail": {
    "id": "a", "title": "t", "createdAt": "c", "durationSeconds": 0, "status": "ready", "hasAudio": false,
    "hasTranscript": false, "transcript": "", "notes": "", "source": "system", "audioPath": null,
    "cleanedTranscript": null, "transcriptionStoppedAtSeconds": null, "error": null}})";
  auto record = parse_meeting_record(text);
  ASSERT_TRUE(record.has_value()) << record.error().describe();
  EXPECT_FALSE(record->detail.transcription_stopped_at_seconds.has_value());
  // Replacing the legacyAudio entry keeps the rest of the text valid, so the null boolean is the
  // one thing left to refuse.
  EXPECT_EQ(parse_meeting_record(replaced(text, R"("legacyAudio": null)", R"("titleUserEdited": null)")).error().message,
            "invalid type for `titleUserEdited`: null, expected a boolean");
}

constexpr std::string_view kBase = R"({
  "schemaVersion": 1,
  "detail": {
    "id": "m-1",
    "title": "Standup",
    "createdAt": "2025-01-02T03:04:05Z",
    "durationSeconds": 60.0,
    "status": "ready",
    "hasAudio": true,
    "hasTranscript": false,
    "transcript": "",
    "notes": "",
    "source": "microphone",
    "speakerCount": 2,
    "audioOutages": [],
    "recognitionCompleteness": "complete"
  },
  "outagesRecorded": true
})";

// Makes one edit to the base text per case and checks the message together with the place it
// points to.
TEST(MeetingRecordFormat, MalformedRecordsAreRefusedWithTheirPosition) {
  struct Case {
    std::string_view from, to;
    std::string message;
    // Both count from 1.
    std::size_t line, column;
  };
  const Case cases[] = {
      {"    \"hasAudio\": true,\n", "", "missing field `hasAudio`", 16, 3},
      {"  \"schemaVersion\": 1,\n", "", "missing field `schemaVersion`", 18, 1},
      {"\"speakerCount\": 2", "\"speakerCount\": -1", "invalid value for `speakerCount`: integer `-1`, expected u32",
       14, 21},
      {"\"complete\"", "\"partial\"",
       "unknown variant `partial` for `recognitionCompleteness`, expected `complete` or `incomplete`", 16, 32},
      {"\"title\": \"Standup\",", "\"title\": \"Standup\", \"title\": \"Again\",", "duplicate field `title`", 5, 32},
      // Columns count characters, not bytes.
      {"\"title\": \"Standup\",", "\"title\": \"Réunion ☕\", \"title\": 1,", "duplicate field `title`", 5, 34},
      {"60.0", "null", "invalid type for `durationSeconds`: null, expected f64", 7, 24},
      // An error inside an outage points at the outage list.
      {"[]", "[{\"source\": \"system\"}]", "missing field `startSeconds`", 15, 21},
      {"\"outagesRecorded\": true", "\"outagesRecorded\": \"yes\"",
       "invalid type for `outagesRecorded`: string, expected a boolean", 18, 22},
      {"\"schemaVersion\": 1", "\"schemaVersion\": 1.5",
       "invalid type for `schemaVersion`: floating point, expected u32", 2, 20},
      {"\"notes\": \"\",", "\"notes\": \"\",,", "key must be a string", 12, 17},
      {"\"hasTranscript\": false", "\"hasTranscript\": 0", "invalid type for `hasTranscript`: integer, expected a boolean",
       10, 22},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh copy of the base text, so edits do not add up.
    const std::string text = replaced(std::string(kBase), c.from, c.to);
    auto record = parse_meeting_record(text);
    ASSERT_FALSE(record.has_value()) << c.to;
    EXPECT_EQ(record.error().message, c.message) << c.to;
    EXPECT_EQ(record.error().line, c.line) << c.to;
    EXPECT_EQ(record.error().column, c.column) << c.to;
  }
  // The unedited text has to parse, which shows that the errors above come from the edits and not
  // from the base.
  ASSERT_TRUE(parse_meeting_record(kBase).has_value());
  EXPECT_EQ(parse_meeting_record("\n  \"text\"").error().describe(),
            "invalid type: string, expected struct MeetingRecord at line 2 column 3");
  EXPECT_EQ(parse_meeting_record(R"({"schemaVersion": 1, "detail": [1]})").error().describe(),
            "invalid type: sequence, expected struct MeetingDetail at line 1 column 32");
  // With detail absent, the position is again the closing brace, the 20th character.
  EXPECT_EQ(parse_meeting_record(R"({"schemaVersion": 1})").error().describe(),
            "missing field `detail` at line 1 column 20");
}

// Builds a record that passes validation, with one outage from 5 to 10 seconds. The cases below
// rely on these values: setting only the end to 5 makes an outage of zero length. The braces fill
// fields by position, so reordering the struct's members would silently change what is set.
MeetingRecord valid_record() {
  MeetingRecord r;
  r.detail.summary = {"m-1", "Standup", "2025-01-02T03:04:05Z", 60.0, "ready", true, false};
  r.detail.source = "microphone";
  r.detail.audio_outages = {{"microphone", 5.0, 10.0, "Microphone did not recover before recording ended"}};
  return r;
}

// Applies one change per case to a valid record and compares the exact error. The case with both a
// bad id and an empty title fixes an order: the id is reported first.
TEST(MeetingRecordValidation, FirstBrokenRuleIsReported) {
  const std::string title_error = "Meeting titles must contain 1–1,024 bytes without control characters.";
  const std::string outage_error = "The meeting outage data is invalid.";
  const std::string history_error =
      "The meeting's saved recognition file name is invalid. It must be a file name without a folder.";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    // Edits the record in place; the NaN and infinity cases capture their value by copy.
    std::function<void(MeetingRecord&)> change;
    std::string error;  // empty: valid
  };
  // Limits are tested on both sides, such as 128 and 129 bytes for an id. Title length is measured
  // before trimming: "Plan" plus 1,021 spaces is 1,025 bytes and is refused. Control characters
  // include DEL and U+0085, but U+00A0 passes. Strings holding a NUL are built with an explicit
  // length, since a bare literal would end at the NUL. For the history file, separators of either
  // kind and a bare ".." are refused, while dots inside a name are fine.
  const std::vector<Case> cases = {
      {"valid", [](MeetingRecord&) {}, ""},
      {"empty id", [](MeetingRecord& r) { r.detail.summary.id = ""; }, "Invalid record identifier."},
      {"id with dot", [](MeetingRecord& r) { r.detail.summary.id = "notes.old"; }, "Invalid record identifier."},
      {"id of 128 bytes", [](MeetingRecord& r) { r.detail.summary.id = std::string(128, 'a'); }, ""},
      {"id of 129 bytes", [](MeetingRecord& r) { r.detail.summary.id = std::string(129, 'a'); },
       "Invalid record identifier."},
      {"id before title", [](MeetingRecord& r) { r.detail.summary.id = "a/b"; r.detail.summary.title = ""; },
       "Invalid record identifier."},
      {"title of 1,024 bytes", [](MeetingRecord& r) { r.detail.summary.title = std::string(1024, 'x'); }, ""},
      {"title of 1,025 bytes", [](MeetingRecord& r) { r.detail.summary.title = std::string(1025, 'x'); }, title_error},
      {"long title short when trimmed",
       [](MeetingRecord& r) { r.detail.summary.title = "Plan" + std::string(1021, ' '); }, title_error},
      {"title of spaces", [](MeetingRecord& r) { r.detail.summary.title = "   "; }, title_error},
      {"title with tab", [](MeetingRecord& r) { r.detail.summary.title = "a\tb"; }, title_error},
      {"title with U+0085", [](MeetingRecord& r) { r.detail.summary.title = "a\u0085b"; }, title_error},
      {"title with DEL", [](MeetingRecord& r) { r.detail.summary.title = "a\x7f"; }, title_error},
      {"title with U+00A0", [](MeetingRecord& r) { r.detail.summary.title = "a\u00a0b"; }, ""},
      {"transcript with NUL", [](MeetingRecord& r) { r.detail.transcript = std::string("a\0b", 3); },
       "Transcript exceeds the 2 MiB text limit or contains a null character."},
      {"notes over 2 MiB", [](MeetingRecord& r) { r.detail.notes = std::string(2 * 1024 * 1024 + 1, 'n'); },
       "Notes exceeds the 2 MiB text limit or contains a null character."},
      {"notes of 2 MiB", [](MeetingRecord& r) { r.detail.notes = std::string(2 * 1024 * 1024, 'n'); }, ""},
      {"cleaned transcript with NUL", [](MeetingRecord& r) { r.detail.cleaned_transcript = std::string(1, '\0'); },
       "Cleaned transcript exceeds the 2 MiB text limit or contains a null character."},
      {"missing seconds negative before a bad outage",
       [](MeetingRecord& r) {
         r.detail.missing_seconds = -1;
         r.detail.audio_outages[0].source = "mixed";
       },
       outage_error},
      {"missing seconds NaN", [nan](MeetingRecord& r) { r.detail.missing_seconds = nan; }, outage_error},
      {"stop time negative", [](MeetingRecord& r) { r.detail.transcription_stopped_at_seconds = -0.5; }, outage_error},
      {"stop time infinite", [inf](MeetingRecord& r) { r.detail.transcription_stopped_at_seconds = inf; }, outage_error},
      {"outage start after end",
       [](MeetingRecord& r) {
         // Sets the start to the value it already has, so the end at 4 is what breaks the rule.
         r.detail.audio_outages[0].start_seconds = 5;
         r.detail.audio_outages[0].end_seconds = 4;
       },
       outage_error},
      {"outage start equals end", [](MeetingRecord& r) { r.detail.audio_outages[0].end_seconds = 5; }, ""},
      {"outage end infinite", [inf](MeetingRecord& r) { r.detail.audio_outages[0].end_seconds = inf; }, outage_error},
      {"outage source mixed", [](MeetingRecord& r) { r.detail.audio_outages[0].source = "mixed"; }, outage_error},
      {"outage reason of 2,048 bytes", [](MeetingRecord& r) { r.detail.audio_outages[0].reason = std::string(2048, 'r'); },
       ""},
      {"outage reason of 2,049 bytes", [](MeetingRecord& r) { r.detail.audio_outages[0].reason = std::string(2049, 'r'); },
       outage_error},
      {"raw transcript with NUL", [](MeetingRecord& r) { r.raw_transcript = std::string("\0", 1); },
       "Raw transcript exceeds the 2 MiB text limit or contains a null character."},
      {"duration of -0.0", [](MeetingRecord& r) { r.detail.summary.duration_seconds = -0.0; }, ""},
      {"duration of -1", [](MeetingRecord& r) { r.detail.summary.duration_seconds = -1; },
       "The meeting duration is invalid."},
      {"duration NaN", [nan](MeetingRecord& r) { r.detail.summary.duration_seconds = nan; },
       "The meeting duration is invalid."},
      {"history file name", [](MeetingRecord& r) { r.recognition_file = "0b8e2f4a-7c1d.json"; }, ""},
      {"history file in a folder", [](MeetingRecord& r) { r.recognition_file = "sub/x.json"; }, history_error},
      {"history file escaping", [](MeetingRecord& r) { r.recognition_file = "../../settings.json"; }, history_error},
      {"history file with backslash", [](MeetingRecord& r) { r.recognition_file = "..\\x.json"; }, history_error},
      {"history file absolute", [](MeetingRecord& r) { r.recognition_file = "/etc/passwd"; }, history_error},
      {"history file parent", [](MeetingRecord& r) { r.recognition_file = ".."; }, history_error},
      {"history file empty", [](MeetingRecord& r) { r.recognition_file = ""; }, history_error},
      {"history file with NUL", [](MeetingRecord& r) { r.recognition_file = std::string("a\0.json", 7); },
       history_error},
      {"history file with dots inside", [](MeetingRecord& r) { r.recognition_file = "a..b.json"; }, ""},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps one change from leaking into the next.
    MeetingRecord record = valid_record();
    c.change(record);
    const Result<> result = validate_meeting_record(record);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      // Stops here if the record was accepted, because the next line reads an error that would not
      // exist.
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }
}

TEST(MeetingRecordValidation, UnsafeHistoryFileNameIsRefusedWhenRead) {
  // The reader takes the record as it stands; the check that every loaded record passes refuses it.
  const std::string text = replaced(std::string(kBase), "\"outagesRecorded\": true",
                                    "\"outagesRecorded\": true, \"recognitionFile\": \"../../../.ssh/id_ed25519\"");
  auto record = parse_meeting_record(text);
  // Parsing has to succeed for the validator to be reached at all, so moving the file name check
  // into the reader would fail here.
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(validate_meeting_record(*record).error(),
            "The meeting's saved recognition file name is invalid. It must be a file name without a folder.");
}

// Pins the precedence: a stop time wins over notes, notes over a transcript, and a transcript over
// audio alone. With none of these the status is failed.
TEST(MeetingRecordStatus, DisplayStatusFollowsTheContent) {
  struct Case {
    std::string name;
    // Presence decides, not size: a stop time of 0.0 still gives interrupted.
    std::optional<double> stopped;
    std::string notes, transcript;
    std::optional<std::string> cleaned;
    bool has_audio;
    std::string_view status;
  };
  // Blank text counts as absent, including the ideographic space U+3000, so such notes fall
  // through to the transcript. A cleaned transcript alone does not count as a transcript: the
  // result then depends on whether there is audio.
  const Case cases[] = {
      {"stop time and notes", 12.0, "Notes", "Words", std::nullopt, true, "interrupted"},
      {"stop time of zero", 0.0, "", "", std::nullopt, false, "interrupted"},
      {"notes", std::nullopt, "Notes", "", std::nullopt, false, "processed"},
      {"blank notes and a transcript", std::nullopt, " \n\u3000", "Words", std::nullopt, true, "transcribed"},
      {"cleaned only with audio", std::nullopt, "", "  ", "Cleaned", true, "ready"},
      {"cleaned only without audio", std::nullopt, "", "", "Cleaned", false, "failed"},
  };
  for (const Case& c : cases) {
    MeetingDetail d;
    d.transcription_stopped_at_seconds = c.stopped;
    d.notes = c.notes;
    d.transcript = c.transcript;
    d.cleaned_transcript = c.cleaned;
    d.summary.has_audio = c.has_audio;
    // The stored status is the same in every case and is expected in none, so a function that
    // simply returned it would fail.
    d.summary.status = "recording";
    EXPECT_EQ(meeting_status_name(d), c.status) << c.name;
  }
}

TEST(MeetingRecordFormat, WritingRefusesTextThatIsNotUtf8AndWritesNonFiniteAsNull) {
  MeetingRecord record = valid_record();
  // The byte 0xFF cannot occur in UTF-8, so the write has to return an error instead of text.
  record.legacy_audio = std::string("/old/\xff.wav");
  EXPECT_EQ(write_meeting_record(record).error(), "Could not serialize app data.");

  // Starting over drops the bad path, which would otherwise make this write fail too.
  record = valid_record();
  record.detail.summary.duration_seconds = std::numeric_limits<double>::infinity();
  record.detail.transcription_stopped_at_seconds = std::numeric_limits<double>::quiet_NaN();
  // Read as plain JSON because parse_meeting_record refuses a null durationSeconds. An infinite
  // duration can therefore be written but not read back as a record.
  const json::Value v = json::parse_strict(write_meeting_record(record).value()).value();
  EXPECT_TRUE(v["detail"]["durationSeconds"].is_null());
  EXPECT_TRUE(v["detail"]["transcriptionStoppedAtSeconds"].is_null());
}

TEST(MeetingRecordFormat, DetailAndSummaryValuesKeepDeclarationOrder) {
  const MeetingRecord record = valid_record();
  std::vector<std::string> keys;
  const json::Value summary = meeting_summary_to_value(record.detail.summary);
  // Collects keys in iteration order. A container that sorts its keys would put createdAt first
  // and fail the comparison.
  for (auto it = summary.begin(); it != summary.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "createdAt", "durationSeconds", "status", "hasAudio",
                                            "hasTranscript"}));
  const json::Value detail = meeting_detail_to_value(record.detail);
  // The count changes whenever a detail key is added or removed, and the expected text for the
  // minimal record has to change with it.
  EXPECT_EQ(detail.size(), 22U);
  EXPECT_EQ(detail.begin().key(), "recognitionCompleteness");
  // Round trip through the JSON value alone, without going through text.
  EXPECT_EQ(meeting_record_from_value(meeting_record_to_value(record)).value(), record);
}

}  // namespace
}  // namespace vx::meetings
