/*
 * Runs the meeting library commands as plain functions against real record files and checks what
 * they answer, save and announce. The fixture builds a host around its library and replaces the
 * host's hooks with counters and lists. A typical test writes a record, calls a command, then
 * compares the answer, the bytes on disk, the library's revision and the number of publishes. The
 * last two are checked apart because a command may publish without saving anything. The last test
 * swaps the fixture for a full runtime with a live recording.
 */
#include "commands/meeting_library.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "app/meeting_host.hpp"
#include "app/runtime.hpp"
#include "app/snapshot.hpp"
#include "app/test_runtime.hpp"
#include "engines/recognition_types.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/operations.hpp"
#include "meetings/recording.hpp"
#include "support/pulse_daemon.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using meetings::MeetingDetail;
using meetings::MeetingRecord;
using meetings::Segment;
using vx::test::read_text_file;
using vx::test::write_text_file;

// Saving and renaming answer with this longer sentence, while the speaker label switch has the
// shorter one below.
constexpr std::string_view kBusyEditing = "Finish or cancel the current meeting operation before editing.";
constexpr std::string_view kBusyLabels = "Finish or cancel the current meeting operation first.";
constexpr std::string_view kNameRefused =
    "Speaker names must be 1–48 bytes without colons, brackets or control characters.";
constexpr std::string_view kReplacesEdits = "Changing speaker labels rebuilds the transcript and replaces your edits.";

// Reduces a result of any type to one text, so a single comparison covers success and the exact
// refusal. The value itself is dropped, so tests that need it keep the result.
template <typename T>
std::string outcome(const Result<T>& result) {
  return result ? "ok" : result.error();
}

// The hooks record what the commands announce, so a test can tell a saved change from a mere
// notification.
class MeetingLibraryCommands : public meetings::test::LibraryFixture {
 protected:
  MeetingLibraryCommands() {
    // The fixture owns the library, so the pointer gets a deleter that does nothing. With the
    // default one the library would be destroyed twice.
    host_.library = std::shared_ptr<meetings::MeetingLibrary>(&library(), [](meetings::MeetingLibrary*) {});
    // Reads the member at the time of the call, so a test can set active_ later and the host sees
    // it at once.
    host_.active_meeting_id = [this]() -> Result<std::optional<std::string>> { return active_; };
    host_.publish = [this] { ++published_; };
    host_.publish_error = [this](std::string error) { errors_.push_back(std::move(error)); };
  }

  // Writes the record to disk and also returns it, so a test can change further fields and write
  // it again. The status is stored as given, even where it does not fit the transcript.
  MeetingRecord stored(std::string id, std::string transcript = "", std::string_view status = "transcribed") {
    MeetingRecord r = record(std::move(id));
    r.detail.transcript = std::move(transcript);
    r.detail.summary.has_transcript = !r.detail.transcript.empty();
    r.detail.summary.status = std::string(status);
    write_record(r);
    return r;
  }
  fs::path file(std::string_view id) const { return meetings() / (std::string(id) + ".json"); }
  std::string bytes(std::string_view id) const { return read_text_file(file(id)); }
  // Loads under the data store lock, which the guard holds until the function returns. A failed
  // load is reported and gives an empty record, so the comparisons that follow fail too instead of
  // crashing.
  MeetingRecord on_disk(std::string_view id) {
    auto guard = store::lock_data_store(library().store.data_store_lock());
    auto loaded = meetings::load_meeting(library(), id);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : MeetingRecord{};
  }
  std::uint64_t revision() { return library().revision.load(); }

  // A history file in the meeting's ".asr" folder, named by the record.
  void write_history(MeetingRecord& r, const nlohmann::json& document, std::string name = "20260102T030405Z.json") {
    // The history file is written before the record that names it. The caller's record is changed
    // as well, so a later write of it keeps the file name.
    fs::create_directories(meetings() / (r.detail.summary.id + ".asr"));
    write_text_file(meetings() / (r.detail.summary.id + ".asr") / name, document.dump());
    r.recognition_file = name;
    write_record(r);
  }
  // Segments are written with the product's own conversion and then parsed again, so the history
  // in these tests has the form the commands read.
  static nlohmann::json segments(const std::vector<Segment>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const Segment& s : list) out.push_back(nlohmann::json::parse(json::write_compact(engines::segment_to_value(s))));
    return out;
  }
  static Segment segment(float start, float end, std::string speaker, std::string text) {
    Segment s;
    s.start_seconds = start;
    s.end_seconds = end;
    s.speaker = std::move(speaker);
    s.text = std::move(text);
    s.complete = true;
    return s;
  }

  MeetingLibraryHost host_;
  std::optional<std::string> active_;
  int published_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(MeetingLibraryCommands, SpeakerNamesAreTrimmedAndChecked) {
  // Exactly at the limit of 48 bytes. The second case adds blanks around it and must still pass,
  // so the length is measured after trimming.
  const std::string b48(48, 'b');
  // The limit counts bytes, not characters: "é" takes two in UTF-8, so with 46 more it makes 48
  // and passes, with 47 more it makes 49 and fails. Blanks outside ASCII, U+3000 and U+00A0, are
  // trimmed at the ends, while the control character U+0085 is refused. The last literal is split
  // because the A of "Ana" would otherwise be read as part of the hex escape.
  const struct {
    std::string name;
    std::string expected;  // the stored name, or the refusal
  } cases[] = {
      {b48, b48},
      {" \t" + b48 + "\t  ", b48},
      {std::string(49, 'b'), std::string(kNameRefused)},
      {"é" + std::string(46, 'x'), "é" + std::string(46, 'x')},
      {"é" + std::string(47, 'x'), std::string(kNameRefused)},
      {"", std::string(kNameRefused)},
      {" \t  ", std::string(kNameRefused)},
      {"Ana:Lee", std::string(kNameRefused)},
      {"Ana [2]", std::string(kNameRefused)},
      {"Ana]", std::string(kNameRefused)},
      {"Ana\tLee", std::string(kNameRefused)},
      {"Ana\xC2\x85" "Lee", std::string(kNameRefused)},
      {"Ana\x7F", std::string(kNameRefused)},
      {"\xE3\x80\x80" "Ana Lee\xC2\xA0", "Ana Lee"},
  };
  for (const auto& c : cases) {
    auto checked = checked_speaker_name(c.name);
    EXPECT_EQ(checked ? *checked : checked.error(), c.expected) << c.name;
  }

  // A refused name saves nothing, even when the label exists.
  stored("m1", "[0:01] Speaker 1: Hi\n\n[0:03] Speaker 2: Hello");
  // Speaker 1 does occur in this transcript, so the refusal can only come from the new name.
  const std::string before = bytes("m1");
  const std::uint64_t rev = revision();
  EXPECT_EQ(outcome(rename_meeting_speaker(host_, "m1", "Speaker 1", "Ana: the host")), kNameRefused);
  EXPECT_EQ(bytes("m1"), before);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(published_, 0);
}

TEST_F(MeetingLibraryCommands, RenameRelabelsBothTranscriptsOrListsTheLabels) {
  // The third passage has an extra blank after the time and one before the colon, yet it must
  // still count as Speaker 1. The second ends in a carriage return, which has to survive because
  // its line is not relabeled.
  MeetingRecord r = stored("m1", "[0:01] Speaker 1: Hi\n\n[0:03] Speaker 2: Hello\r\n\n[0:09]  Speaker 1 :again");
  r.detail.cleaned_transcript = "[0:01] Speaker 1: Hi.\n\n[0:03] Speaker 2: Hello.";
  write_record(r);
  const std::uint64_t rev = revision();

  auto renamed = rename_meeting_speaker(host_, "m1", "Speaker 1", "  Ana  ");
  ASSERT_TRUE(renamed) << renamed.error();
  // Relabeled lines get one blank after the time and none before the colon, so "[0:09]  Speaker 1
  // :again" becomes "[0:09] Ana:again". The text after the colon is not touched.
  EXPECT_EQ(renamed->transcript, "[0:01] Ana: Hi\n\n[0:03] Speaker 2: Hello\r\n\n[0:09] Ana:again");
  EXPECT_EQ(renamed->cleaned_transcript, "[0:01] Ana: Hi.\n\n[0:03] Speaker 2: Hello.");
  // The answer must equal what was stored, not just what was asked for.
  EXPECT_EQ(on_disk("m1").detail, *renamed);
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(published_, 1);

  // A label no line carries: the labels once each, in order of first appearance; nothing saved.
  const std::string before = bytes("m1");
  // Speaker 1 is gone since the rename above. Ana labels two passages but is named once.
  EXPECT_EQ(outcome(rename_meeting_speaker(host_, "m1", "Speaker 1", "Eva")),
            "No passages are labeled “Speaker 1”. Labels: Ana, Speaker 2.");
  // The second line looks like a label, but its brackets hold no time, so it does not count as
  // one.
  stored("plain", "Hello there.\n[x] B: c");
  EXPECT_EQ(outcome(rename_meeting_speaker(host_, "plain", "Speaker 1", "Eva")),
            "This transcript has no speaker labels.");
  EXPECT_EQ(bytes("m1"), before);
  EXPECT_EQ(revision(), rev + 1);
  EXPECT_EQ(published_, 1);

  auto speakers = meeting_speakers(host_, "m1");
  ASSERT_TRUE(speakers) << speakers.error();
  ASSERT_EQ(speakers->size(), 2u);
  EXPECT_EQ((*speakers)[0].label, "Ana");
  // The passages at 0:01 and 0:09 both carry the new name.
  EXPECT_EQ((*speakers)[0].passages, 2u);
  EXPECT_EQ((*speakers)[1].label, "Speaker 2");
  EXPECT_EQ((*speakers)[1].passages, 1u);
  // A transcript without labels gives an empty list here, while a rename on the same meeting is
  // refused.
  EXPECT_TRUE(meeting_speakers(host_, "plain")->empty());
}

TEST_F(MeetingLibraryCommands, EditingCommandsRefuseABusyMeeting) {
  // No operation is registered for these meetings. The stored status alone is enough to make them
  // busy.
  for (std::string_view status :
       {"recording", "importing", "finalizing", "transcribing", "processingNotes", "generatingTitle"}) {
    const std::string id = "busy-" + std::string(status);
    stored(id, "[0:01] Speaker 1: Hi\n\n[0:03] Speaker 2: Hello", status);
    const std::string before = bytes(id);
    // The title and the label would be acceptable on an idle meeting, so only the status can be
    // the cause. For the label switch the refusal also comes before the missing recognition
    // history is noticed.
    EXPECT_EQ(outcome(save_meeting(host_, id, "New", "text", "notes", std::nullopt)), kBusyEditing) << status;
    EXPECT_EQ(outcome(rename_meeting_speaker(host_, id, "Speaker 1", "Ana")), kBusyEditing) << status;
    EXPECT_EQ(outcome(set_meeting_speaker_labels(host_, id, false, true)), kBusyLabels) << status;
    EXPECT_EQ(bytes(id), before) << status;
  }
  // Checked once after the loop, so it covers all 18 calls: six statuses with three commands each.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(published_, 0);
}

TEST_F(MeetingLibraryCommands, SaveChecksFirstAndChangesTheTitleFlagsOnlyForARealChange) {
  MeetingRecord r = stored("m1", "Old text");
  // Starts with an automatic title still pending, the state that a real title change has to end.
  r.title_user_edited = false;
  r.automatic_title_pending = true;
  r.detail.cleaned_transcript = "Old cleaned.";
  write_record(r);

  // The checks come before the store, in order.
  const std::string big(store::kMaxTextFieldBytes + 1, 'a');
  // Several fields are wrong at once in the first two size cases, which fixes the order: title,
  // transcript, notes, cleaned text. The string with a null character is given its length of 3,
  // since it would otherwise end after the "a".
  const struct {
    std::string title, transcript, notes;
    std::optional<std::string> cleaned;
    std::string_view expected;
  } refusals[] = {
      {"", big, big, big, "Meeting titles must contain 1–1,024 bytes without control characters."},
      {"A\tB", "", "", std::nullopt, "Meeting titles must contain 1–1,024 bytes without control characters."},
      {"T", big, big, std::nullopt, "Transcript exceeds the 2 MiB text limit or contains a null character."},
      {"T", "", std::string("a\0b", 3), std::nullopt,
       "Notes exceeds the 2 MiB text limit or contains a null character."},
      {"T", "", "", big, "Cleaned transcript exceeds the 2 MiB text limit or contains a null character."},
  };
  const std::string before = bytes("m1");
  for (const auto& c : refusals) {
    // The id matches no record, yet the answer is about the text. This shows that the fields are
    // checked before the meeting is loaded.
    EXPECT_EQ(outcome(save_meeting(host_, "unknown id!", c.title, c.transcript, c.notes, c.cleaned)), c.expected);
  }
  EXPECT_EQ(bytes("m1"), before);

  // Only surrounding blanks differ: the flags stay; texts are stored as given; cleaned text kept.
  auto same = save_meeting(host_, "m1", "  Weekly sync  ", "  New text \n", " notes ", std::nullopt);
  ASSERT_TRUE(same) << same.error();
  MeetingRecord saved = on_disk("m1");
  EXPECT_EQ(saved.detail.summary.title, "Weekly sync");
  EXPECT_FALSE(saved.title_user_edited);
  EXPECT_TRUE(saved.automatic_title_pending);
  // Only the title is trimmed. The transcript and the notes keep their blanks and line ends.
  EXPECT_EQ(saved.detail.transcript, "  New text \n");
  EXPECT_EQ(saved.detail.notes, " notes ");
  // No cleaned text in the call means leave it alone, whereas the later save passes one and
  // replaces it.
  EXPECT_EQ(saved.detail.cleaned_transcript, "Old cleaned.");
  EXPECT_EQ(*same, saved.detail);
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(published_, 1);

  // A real change: trimmed, marked as the user's, no automatic title pending; a blank transcript
  // recomputes the status.
  auto changed = save_meeting(host_, "m1", " Planning ", "   ", "", std::string("New cleaned."));
  ASSERT_TRUE(changed) << changed.error();
  saved = on_disk("m1");
  EXPECT_EQ(saved.detail.summary.title, "Planning");
  EXPECT_TRUE(saved.title_user_edited);
  EXPECT_FALSE(saved.automatic_title_pending);
  // The transcript now holds three blanks, which count as no text.
  EXPECT_FALSE(saved.detail.summary.has_transcript);
  // The first check ties the stored status to the shared function, and the next one pins the
  // actual word, so a change in that function would not pass unseen.
  EXPECT_EQ(saved.detail.summary.status, std::string(meetings::meeting_status_name(saved.detail)));
  EXPECT_EQ(saved.detail.summary.status, "failed");
  EXPECT_EQ(saved.detail.cleaned_transcript, "New cleaned.");
  EXPECT_EQ(revision(), 2u);
}

TEST_F(MeetingLibraryCommands, SpeakerLabelsRebuildFromTheSavedRecognition) {
  // The double blank in the first segment is deliberate: the rebuilt passage must have a single
  // one.
  const std::vector<Segment> two = {segment(0, 2, "Speaker 1", "Hello  there"), segment(3, 5, "Speaker 2", "Hi")};
  // Each passage begins with its segment's start time, so 0 and 3 seconds become 0:00 and 0:03.
  const std::string labelled = "[0:00] Speaker 1: Hello there\n\n[0:03] Speaker 2: Hi";
  const std::string plain = "Hello there. Hi.";

  // Unedited: the change needs no confirmation, and back again.
  MeetingRecord r = stored("m1", labelled);
  // The double blanks in `raw` set it apart from `guarded`, and the text without labels has to
  // match the latter. The histories below have no `guarded` and get the same text from `raw`.
  write_history(r, {{"raw", "Hello  there.  Hi."}, {"guarded", plain}, {"segments", segments(two)}});
  // The first flag is the wanted setting, the second the user's confirmation. Here the switch has
  // to work without one.
  auto off = set_meeting_speaker_labels(host_, "m1", false, false);
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(off->transcript, plain);
  EXPECT_FALSE(off->speaker_labels);
  EXPECT_EQ(off->summary.status, "transcribed");
  EXPECT_EQ(on_disk("m1").detail, *off);
  auto on = set_meeting_speaker_labels(host_, "m1", true, false);
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->transcript, labelled);
  EXPECT_EQ(revision(), 2u);

  // The current value: returned unsaved, still published.
  const std::string before = bytes("m1");
  const int published = published_;
  auto same = set_meeting_speaker_labels(host_, "m1", true, false);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(bytes("m1"), before);
  // Still 2, one for each real switch above.
  EXPECT_EQ(revision(), 2u);
  EXPECT_EQ(published_, published + 1);

  // Edited beyond white space, or cleaned: only with confirmation, which drops the cleaned text.
  MeetingRecord edited = stored("m2", "[0:00] Speaker 1:   Hello there  \n\n[0:03] Speaker 2: Hi!");
  // The extra blanks in this transcript would be ignored, but "Hi!" differs from the recognized
  // "Hi" and so counts as an edit.
  write_history(edited, {{"raw", plain}, {"segments", segments(two)}});
  const std::string edited_bytes = bytes("m2");
  EXPECT_EQ(outcome(set_meeting_speaker_labels(host_, "m2", false, false)), kReplacesEdits);
  EXPECT_EQ(bytes("m2"), edited_bytes);
  MeetingRecord cleaned = stored("m3", labelled);
  // The transcript itself is as recognized. The cleaned text alone makes confirmation necessary,
  // because a rebuild would discard it.
  cleaned.detail.cleaned_transcript = "Cleaned.";
  write_history(cleaned, {{"raw", plain}, {"segments", segments(two)}});
  EXPECT_EQ(outcome(set_meeting_speaker_labels(host_, "m3", false, false)), kReplacesEdits);
  auto confirmed = set_meeting_speaker_labels(host_, "m3", false, true);
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_EQ(confirmed->transcript, plain);
  EXPECT_EQ(confirmed->cleaned_transcript, std::nullopt);
  // White space alone is no edit.
  MeetingRecord spaced = stored("m4", "  [0:00]   Speaker 1: Hello  there\n\n[0:03] Speaker 2:   Hi  \n");
  write_history(spaced, {{"raw", plain}, {"segments", segments(two)}});
  EXPECT_EQ(outcome(set_meeting_speaker_labels(host_, "m4", false, false)), "ok");
}

TEST_F(MeetingLibraryCommands, SpeakerLabelsNeedAReadableHistoryWithTwoVoices) {
  // Two segments but a single speaker, so this must be refused: distinct voices are counted, not
  // segments.
  const std::vector<Segment> one = {segment(0, 2, "Speaker 1", "Hello"), segment(3, 5, "Speaker 1", "again")};
  const std::vector<Segment> two = {segment(0, 2, "Speaker 1", "Hello"), segment(3, 5, "Speaker 2", "Hi")};
  // The text is checked before the segments, so a history with good segments but no `raw` fails on
  // the text. A `guarded` of the wrong type is an error and does not fall back to `raw`, even when
  // that is usable.
  const struct {
    std::optional<nlohmann::json> history;  // none: the record names no history file
    std::string expected;
  } cases[] = {
      {std::nullopt, "This meeting has no saved speaker labels. Transcribe it again first."},
      {nlohmann::json::array(), "Cannot read saved recognition text."},
      {nlohmann::json{{"segments", segments(two)}}, "Cannot read saved recognition text."},
      {nlohmann::json{{"guarded", 3}, {"raw", "x"}, {"segments", segments(two)}}, "Cannot read saved recognition text."},
      {nlohmann::json{{"raw", "x"}}, "Cannot read saved speaker labels: missing field `segments`"},
      {nlohmann::json{{"raw", "x"}, {"segments", 7}},
       "Cannot read saved speaker labels: invalid type: expected a sequence of segments"},
      {nlohmann::json{{"raw", "x"}, {"segments", segments(one)}}, "Speaker labels need at least two detected voices."},
      {nlohmann::json{{"raw", "x"}, {"segments", nlohmann::json::array()}},
       "Speaker labels need at least two detected voices."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "m" + std::to_string(n++);
    MeetingRecord r = stored(id, "Hello.");
    // Without a history the record stays as stored and names no file, which is the first case.
    if (c.history) write_history(r, *c.history);
    const std::string before = bytes(id);
    // Confirmation is given in each call, so the guard for edited transcripts cannot be what
    // refuses.
    EXPECT_EQ(outcome(set_meeting_speaker_labels(host_, id, false, true)), c.expected) << id;
    EXPECT_EQ(bytes(id), before) << id;
  }
  // A history file that the record names but that is gone.
  MeetingRecord gone = stored("gone", "Hello.");
  gone.recognition_file = "missing.json";
  write_record(gone);
  const std::string before = bytes("gone");
  // Only the refusal is checked, not its wording.
  EXPECT_NE(outcome(set_meeting_speaker_labels(host_, "gone", false, true)), "ok");
  EXPECT_EQ(bytes("gone"), before);
  EXPECT_EQ(revision(), 0u);
}

// Covers the files that can belong to one meeting: the recordings, the import and join files, the
// history folder and the record.
TEST_F(MeetingLibraryCommands, DeleteRemovesEveryOwnedFileAndTheRecordLast) {
  stored("m1", "Hello.");
  const std::vector<std::string> owned = {"m1.wav",          "m1.mic.wav",     "m1.system.wav",
                                          "m1.import.wav",   "m1.mixed.join.wav", "m1.mic.join.wav",
                                          "m1.system.join.wav"};
  for (const std::string& name : owned) write_wav(meetings() / name, 160);
  fs::create_directories(meetings() / "m1.asr");
  write_text_file(meetings() / "m1.asr" / "20260102T030405Z.json", "{}");
  write_text_file(meetings() / "m1.asr" / "20260102T040405Z.json", "{}");
  // The temporary file of a history write that a crash cut short.
  write_text_file(meetings() / "m1.asr" / ".voxtane-0123456789abcdef0123456789abcdef.tmp", "{\"ra");
  // Another meeting's files stay.
  stored("m10", "Other.");
  // The id m10 begins with m1, so a deletion that matched file names by prefix alone would take
  // this meeting's files too.
  write_wav(meetings() / "m10.wav", 160);

  ASSERT_EQ(outcome(delete_meeting(host_, "m1")), "ok");
  for (const std::string& name : owned) EXPECT_FALSE(fs::exists(meetings() / name)) << name;
  // The folder can go because everything in it was recognized as the meeting's own, the leftover
  // temporary file included.
  EXPECT_FALSE(fs::exists(meetings() / "m1.asr"));
  EXPECT_FALSE(fs::exists(file("m1")));
  EXPECT_TRUE(fs::exists(file("m10")) && fs::exists(meetings() / "m10.wav"));
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(published_, 1);
  // The first 12 characters are "Cannot read " with its final blank. The rest of the message is
  // left open.
  EXPECT_EQ(outcome(get_meeting(host_, "m1")).substr(0, 12), "Cannot read ");
}

// Shows the order of a deletion through one that fails midway: recordings first, then known
// history files, then the folder, and the record last.
TEST_F(MeetingLibraryCommands, AForeignHistoryFileStopsTheDeletionAfterTheAudio) {
  stored("m1", "Hello.");
  write_wav(meetings() / "m1.wav", 160);
  write_wav(meetings() / "m1.import.wav", 160);
  fs::create_directories(meetings() / "m1.asr");
  write_text_file(meetings() / "m1.asr" / "20260102T030405Z.json", "{}");
  write_text_file(meetings() / "m1.asr" / "notes.txt", "mine");
  write_text_file(meetings() / "m1.asr" / ".voxtane-0123.tmp", "not ours");

  const std::string refused = outcome(delete_meeting(host_, "m1"));
  // The folder is removed only when empty, so the two files left in it stop the deletion here,
  // before the record.
  EXPECT_EQ(refused, "Cannot remove transcript history directory: Directory not empty");
  EXPECT_FALSE(fs::exists(meetings() / "m1.wav"));
  EXPECT_FALSE(fs::exists(meetings() / "m1.import.wav"));
  EXPECT_FALSE(fs::exists(meetings() / "m1.asr" / "20260102T030405Z.json"));
  EXPECT_TRUE(fs::exists(meetings() / "m1.asr" / "notes.txt"));
  // Four digits follow the prefix here, while the temporary file deleted in the previous test has
  // 32. The prefix alone does not make a file the meeting's own.
  EXPECT_TRUE(fs::exists(meetings() / "m1.asr" / ".voxtane-0123.tmp"));
  // As the record survives, the meeting stays in the list and can be deleted again once the folder
  // is cleared.
  EXPECT_TRUE(fs::exists(file("m1")));
  auto listed = list_meetings(host_);
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, "m1");
  EXPECT_FALSE((*listed)[0].has_audio);
  // Files are already gone, but the meeting was not deleted, so neither the revision nor the
  // publish count moves.
  EXPECT_EQ(revision(), 0u);
  EXPECT_EQ(published_, 0);
}

TEST_F(MeetingLibraryCommands, ADeleteWaitsForTheRegisteredOperationToFinish) {
  stored("m1", "Hello.");
  write_wav(meetings() / "m1.wav", 160);
  // Registers a running job for the meeting and keeps its token, so the test can play the part of
  // the job and decide when it ends.
  auto begun = meetings::begin_meeting_operation(library(), "m1", "transcribing");
  ASSERT_TRUE(begun) << begun.error();

  // The first attempt cancels the job but does not delete, because the job is still registered and
  // could be using the files.
  EXPECT_EQ(outcome(delete_meeting(host_, "m1")),
            "The meeting is still stopping. Delete it again after the operation finishes.");
  // The cancel went ahead: the job's token is set and the meeting reads cancelled, nothing removed.
  EXPECT_TRUE(begun->token.cancelled());
  EXPECT_EQ(on_disk("m1").detail.summary.status, "cancelled");
  EXPECT_TRUE(fs::exists(meetings() / "m1.wav"));
  EXPECT_EQ(published_, 1);

  // The job ends late with a result. It is turned away as cancelled, yet the job counts as
  // finished from then on and the next deletion goes through.
  auto finished = meetings::finish_meeting_operation(library(), "m1", begun->token, std::string("late"),
                                                     meetings::OperationKind::transcript);
  EXPECT_EQ(outcome(finished), "Meeting operation cancelled.");
  // Read after the job has ended, so the increase checked below belongs to the deletion alone.
  const std::uint64_t rev = revision();
  EXPECT_EQ(outcome(delete_meeting(host_, "m1")), "ok");
  EXPECT_FALSE(fs::exists(file("m1")));
  EXPECT_FALSE(fs::exists(meetings() / "m1.wav"));
  EXPECT_EQ(revision(), rev + 1);
}

TEST_F(MeetingLibraryCommands, CancelStoresCancelledOnlyForRunningWork) {
  // No job is registered for this meeting, for example after a restart, yet its stored status is
  // enough for the cancel to apply.
  stored("busy", "Partial.", "transcribing");
  stored("done", "Hello.");
  stored("rec", "", "finalizing");
  ASSERT_EQ(outcome(cancel_meeting(host_, "busy")), "ok");
  MeetingRecord busy = on_disk("busy");
  EXPECT_EQ(busy.detail.summary.status, "cancelled");
  EXPECT_EQ(busy.detail.error, "Operation cancelled. Saved audio and completed text were preserved.");
  EXPECT_EQ(busy.detail.transcript, "Partial.");
  const std::string done = bytes("done");
  ASSERT_EQ(outcome(cancel_meeting(host_, "done")), "ok");
  // Cancelling a finished meeting succeeds and leaves its file as it was.
  EXPECT_EQ(bytes("done"), done);
  EXPECT_EQ(outcome(cancel_meeting(host_, "rec")),
            "Wait for the recording to finish saving before cancelling or deleting it.");
  EXPECT_EQ(outcome(delete_meeting(host_, "rec")),
            "Wait for the recording to finish saving before cancelling or deleting it.");
  EXPECT_TRUE(fs::exists(file("rec")));
  // One save, for the meeting that was running, but two publishes: the cancel that had nothing to
  // change still announces itself. The refusals count in neither.
  EXPECT_EQ(revision(), 1u);
  EXPECT_EQ(published_, 2);

  // The meeting being recorded is refused before anything else; a failed snapshot is the answer.
  active_ = "rec";
  // The stored status is still "finalizing", but the answer has changed from waiting to stopping,
  // so the live recording is checked before the record.
  EXPECT_EQ(outcome(cancel_meeting(host_, "rec")), "Stop the recording before cancelling its processing.");
  EXPECT_EQ(outcome(delete_meeting(host_, "rec")), "Stop this recording before deleting it.");
  // When the host cannot tell which meeting is being recorded, the deletion does not go ahead, and
  // the host's own error is passed on word for word.
  host_.active_meeting_id = []() -> Result<std::optional<std::string>> {
    return fail("An operation was interrupted. Restart Voxtane before continuing.");
  };
  EXPECT_EQ(outcome(delete_meeting(host_, "done")), "An operation was interrupted. Restart Voxtane before continuing.");
  EXPECT_TRUE(fs::exists(file("done")));
}

TEST_F(MeetingLibraryCommands, APoisonedRegistryStopsCancelAndDelete) {
  stored("m1", "Hello.", "transcribing");
  write_wav(meetings() / "m1.wav", 160);
  // Leaves the registry's lock in its failed state, so a command that needs it can only report the
  // failure.
  app::test::poison(library().operations);
  EXPECT_EQ(outcome(cancel_meeting(host_, "m1")), "Meeting operation lock failed.");
  EXPECT_EQ(outcome(delete_meeting(host_, "m1")), "Meeting operation lock failed.");
  // Neither command has touched the record or the recording, so the registry is consulted before
  // anything is changed or removed.
  EXPECT_EQ(on_disk("m1").detail.summary.status, "transcribing");
  EXPECT_TRUE(fs::exists(meetings() / "m1.wav"));
  EXPECT_EQ(published_, 0);
  // The editing commands never take the registry.
  EXPECT_EQ(outcome(get_meeting(host_, "m1")), "ok");
}

TEST_F(MeetingLibraryCommands, TheListingShowsEachNewSetOfUnreadableRecordsOnce) {
  // The default creation time is older than the March date of the next two, which puts this
  // meeting last.
  stored("b", "Hello.");
  MeetingRecord newer = record("a", "2026-03-01T00:00:00Z");
  write_record(newer);
  MeetingRecord tie = record("c", "2026-03-01T00:00:00Z");
  write_record(tie);
  // JSON cut off in the middle, so the file cannot be parsed. The listing must go on without it.
  write_text_file(meetings() / "broken.json", "{\"schemaVersion\": 1, \"id\": ");

  testing::internal::CaptureStderr();
  auto listed = list_meetings(host_);
  const std::string first_err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed) << listed.error();
  std::vector<std::string> ids;
  for (const auto& summary : *listed) ids.push_back(summary.id);
  // Newest first. The two meetings with equal times are ordered by id, a before c.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_NE(first_err.find("The meeting file broken.json could not be listed and was left untouched: "),
            std::string::npos)
      << first_err;
  // The same problem goes to two places: standard error on each listing, and the host's error hook
  // when the set of unreadable files is new.
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_TRUE(errors_[0].starts_with("The meeting file broken.json could not be listed and was left untouched: "))
      << errors_[0];

  // The same set again: on standard error, not shown again; a new set is.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(list_meetings(host_));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("broken.json"), std::string::npos);
  EXPECT_EQ(errors_.size(), 1u);
  // Valid JSON, but an array instead of an object, so it is no record either. The set is now
  // broken.json and zz.json.
  write_text_file(meetings() / "zz.json", "[]");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(list_meetings(host_));
  (void)testing::internal::GetCapturedStderr();
  ASSERT_EQ(errors_.size(), 2u);
  // The new message names the whole set again, including the file that was already shown.
  EXPECT_NE(errors_[1].find("broken.json"), std::string::npos);
  EXPECT_NE(errors_[1].find("The meeting file zz.json could not be listed"), std::string::npos) << errors_[1];
  // Listing reads and reports, so it neither publishes nor counts as a change.
  EXPECT_EQ(published_, 0);
  EXPECT_EQ(revision(), 0u);
}

// The meeting being recorded by the real recorder (a private sound server): cancel and delete are
// refused from the live state, and the recording's files stay.
TEST(AudioMeetingLibraryCommands, TheMeetingBeingRecordedCannotBeCancelledOrDeleted) {
  auto daemon = vx::test::PulseDaemon::start();
  ASSERT_TRUE(daemon);
  app::test::TestRuntime runtime;
  auto events = std::make_shared<app::EventBus>();
  auto recording = app::make_recording_host(runtime.shared(), events);
  // Consent, accepted terms and a setup profile are put in place before the recording is started.
  runtime.state([](app::AppSnapshot& s) {
    s.settings.meetingConsentAcknowledged = true;
    s.settings.termsAcceptedVersion = 1;
    s.settings.termsAcceptedAt = "2026-01-01T00:00:00Z";
    s.settings.setupProfile = store::SetupProfile::Balanced;
  });
  MeetingLibraryHost host;
  // This pointer shares ownership of the whole runtime but points at the library inside it, so the
  // library stays valid as long as the host holds it.
  host.library = std::shared_ptr<meetings::MeetingLibrary>(runtime.shared(), &runtime->meetings());
  // Takes a fresh snapshot on each call, so the host sees the recording begin and end. If the
  // snapshot fails, the macro returns that error as the answer.
  host.active_meeting_id = [rt = runtime.shared()]() -> Result<std::optional<std::string>> {
    VX_ASSIGN_OR_RETURN(app::AppSnapshot snapshot, app::build_app_snapshot(*rt));
    return snapshot.activeMeetingId;
  };
  auto started = meetings::start_meeting_recording(recording, "Standup", "both");
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->summary.id;

  EXPECT_EQ(outcome(cancel_meeting(host, id)), "Stop the recording before cancelling its processing.");
  EXPECT_EQ(outcome(delete_meeting(host, id)), "Stop this recording before deleting it.");
  // The paths are worked out while the meeting exists and are kept for the check after its
  // deletion.
  auto paths = meetings::meeting_audio_paths(runtime->store(), id);
  ASSERT_TRUE(paths);
  EXPECT_TRUE(fs::exists(paths->mixed));
  auto detail = get_meeting(host, id);
  ASSERT_TRUE(detail) << detail.error();
  EXPECT_EQ(detail->summary.status, "recording");

  // Stopped at once the recording may have heard nothing and end "failed"; either way it is over.
  // (Stopped as the quit stops it: a stop by command would go on to transcribe it.)
  (void)meetings::stop_meeting_recording(recording, false);
  // The deletion below depends on this: as long as the live state names the meeting, it is
  // refused.
  EXPECT_FALSE(runtime.live().activeMeetingId);
  ASSERT_EQ(outcome(delete_meeting(host, id)), "ok");
  EXPECT_FALSE(fs::exists(paths->mixed) || fs::exists(paths->microphone) || fs::exists(paths->system));
  auto listed = list_meetings(host);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

}  // namespace
}  // namespace vx::commands
