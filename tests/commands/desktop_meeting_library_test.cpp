// The meeting library commands of the real application on a private X server, driven through the
// real voxtane-cli over records, history files and audio written into the test's data folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engines/recognition_types.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/record.hpp"
#include "support/cli_desktop_app.hpp"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Exercises listing, renaming, relabelling, saving, cancelling and deleting meetings in the real
// application, with the console client as the way in. Tests write records, history files and audio
// directly into the meetings folder while the application runs, send commands with ok() or
// refused(), and then look at the answers and the files. The revision counter ties these together:
// a successful change must raise it by exactly one, a refused command must leave it alone. Within
// a test the steps build on each other, above all the edits and label changes made to one meeting.
class DesktopMeetingLibrary : public ::testing::Test {
 protected:
  fs::path meetings() const { return app_.meetings(); }
  void start_app() { app_.start(); }

  // Hands the arguments over as compact JSON text and leaves the judgement of the exit code to
  // ok() and refused().
  test::CliDesktopApp::Run invoke(const std::string& command, const json& args) const {
    return app_.cli({"invoke", command, args.dump()});
  }
  // The answer of a command that must succeed.
  json ok(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 0) << command << " " << args.dump() << ": " << run.output;
    return json::parse(run.output, nullptr, false);
  }
  // The one line a refused command writes.
  std::string refused(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 1) << command << " " << args.dump() << ": " << run.output;
    return run.output;
  }
  // Falls back to 0 when the state has no such field. Tests compare differences, not absolute
  // values.
  std::uint64_t revision() const {
    const json state = ok("get_state", json::object());
    return state.value("meetingsRevision", std::uint64_t{0});
  }

  // Saves the record and also returns it, so that a test can change fields and save it again or
  // attach a history to it.
  meetings::MeetingRecord write_record(const std::string& id, const std::string& created_at, std::string transcript,
                                       std::string status = "transcribed") {
    meetings::MeetingRecord r;
    r.detail.summary.id = id;
    r.detail.summary.title = "Meeting " + id;
    r.detail.summary.created_at = created_at;
    r.detail.summary.status = std::move(status);
    r.detail.transcript = std::move(transcript);
    r.detail.source = "microphone";
    r.outages_recorded = true;
    save(r);
    return r;
  }
  // Returns void because ASSERT_TRUE needs that. An existing record file with the same id is
  // overwritten, which is how tests adjust a record after writing it.
  void save(const meetings::MeetingRecord& r) const {
    auto bytes = meetings::write_meeting_record(r);
    ASSERT_TRUE(bytes) << bytes.error();
    test::write_text_file(meetings() / (r.detail.summary.id + ".json"), *bytes);
  }
  std::string bytes(const std::string& id) const { return test::read_text_file(meetings() / (id + ".json")); }
  // A history file of two or one voices, named by the record.
  void write_history(meetings::MeetingRecord& r, const std::vector<std::string>& speakers) const {
    json segments = json::array();
    // Passages last 2 seconds and start 5 seconds apart, so two of them cover 0–2 and 5–7 and
    // appear as [0:00] and [0:05].
    float at = 0;
    for (const std::string& speaker : speakers) {
      engines::Segment s;
      s.start_seconds = at;
      s.end_seconds = at + 2;
      s.speaker = speaker;
      s.text = "words of " + speaker;
      s.complete = true;
      // The engine's value type is not nlohmann's, so the segment is written out as text and
      // parsed again.
      segments.push_back(json::parse(vx::json::write_compact(engines::segment_to_value(s))));
      at += 5;
    }
    fs::create_directories(meetings() / (r.detail.summary.id + ".asr"));
    // The raw text becomes the transcript when labels are off; the segments are the source of the
    // labelled lines.
    const json history = {{"raw", "Plain words."}, {"segments", segments}};
    test::write_text_file(meetings() / (r.detail.summary.id + ".asr") / "20260102T030405Z.json", history.dump());
    // The record has to name its history file, so the reference is set in the caller's object as
    // well and saved last, after the file exists.
    r.recognition_file = "20260102T030405Z.json";
    save(r);
  }

  test::CliDesktopApp app_;
};

TEST_F(DesktopMeetingLibrary, ListSpeakersRenameLabelsAndSave) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  // Exactly the text that the history written below produces with labels on. The labels-on step
  // further down expects this same text again.
  const std::string labelled = "[0:00] Speaker 1: words of Speaker 1\n\n[0:05] Speaker 2: words of Speaker 2";
  meetings::MeetingRecord a = write_record("a1", "2026-01-01T10:00:00Z", labelled);
  write_history(a, {"Speaker 1", "Speaker 2"});
  // b2 is written before b1 with the same time, so the expected order b1, b2 must come from the id
  // and not from the order of writing.
  write_record("b2", "2026-02-01T10:00:00Z", "Hello.");
  write_record("b1", "2026-02-01T10:00:00Z", "Hi.");
  meetings::MeetingRecord solo = write_record("c1", "2026-01-05T10:00:00Z", "Plain words.");
  // Both passages of this meeting have the same speaker, which makes it the case where turning
  // labels on has to fail.
  solo.detail.speaker_labels = false;
  write_history(solo, {"Speaker 1", "Speaker 1"});
  meetings::test::write_meeting_wav(meetings() / "b2.wav", 16'000);

  // Newest first, a tie by id; the console form of each summary.
  const json list = ok("list_meetings", json::object());
  ASSERT_TRUE(list.is_array()) << list.dump();
  std::vector<std::string> ids;
  for (const json& item : list) ids.push_back(item.value("id", ""));
  EXPECT_EQ(ids, (std::vector<std::string>{"b1", "b2", "c1", "a1"}));
  // The record never sets this flag; it follows from the audio file on disk. The duration stays 0
  // because nothing was stored for it, even though the file holds sound.
  EXPECT_EQ(list[1]["hasAudio"], true);
  EXPECT_EQ(list[1]["durationSeconds"], 0.0);
  EXPECT_EQ(list[1]["title"], "Meeting b2");
  EXPECT_EQ(ok("get_meeting", {{"id", "a1"}})["transcript"], labelled);

  EXPECT_EQ(ok("meeting_speakers", {{"id", "a1"}}),
            json::parse(R"([{"label":"Speaker 1","passages":1},{"label":"Speaker 2","passages":1}])"));

  // A refused rename saves nothing; a padded name renames the lines.
  std::uint64_t rev = revision();
  const std::string before = bytes("a1");
  // Brackets and colons delimit the label in a transcript line, so a name containing them could
  // not be told apart from the rest.
  EXPECT_EQ(refused("rename_meeting_speaker", {{"id", "a1"}, {"from", "Speaker 1"}, {"to", "Ana [host]"}}),
            "error: Speaker names must be 1–48 bytes without colons, brackets or control characters.\n");
  EXPECT_EQ(refused("rename_meeting_speaker", {{"id", "a1"}, {"from", "Speaker 9"}, {"to", "Ana"}}),
            "error: No passages are labeled “Speaker 9”. Labels: Speaker 1, Speaker 2.\n");
  EXPECT_EQ(bytes("a1"), before);
  EXPECT_EQ(revision(), rev);
  const json renamed = ok("rename_meeting_speaker", {{"id", "a1"}, {"from", "Speaker 1"}, {"to", "  Ana  "}});
  // Only the label in front changes; "Speaker 1" inside the spoken words stays.
  EXPECT_EQ(renamed["transcript"], "[0:00] Ana: words of Speaker 1\n\n[0:05] Speaker 2: words of Speaker 2");
  EXPECT_EQ(revision(), rev + 1);

  // The renamed transcript is an edit: turning labels off needs confirmation, then rebuilds.
  rev = revision();
  EXPECT_EQ(refused("set_meeting_speaker_labels", {{"id", "a1"}, {"enabled", false}}),
            "error: Changing speaker labels rebuilds the transcript and replaces your edits.\n");
  EXPECT_EQ(revision(), rev);
  const json off = ok("set_meeting_speaker_labels", {{"id", "a1"}, {"enabled", false}, {"confirmed", true}});
  // Rebuilt from the raw text of the history, so the new name is gone together with the labelled
  // lines.
  EXPECT_EQ(off["transcript"], "Plain words.");
  EXPECT_EQ(off["speakerLabels"], false);
  // Unedited now: back on without confirmation.
  const json on = ok("set_meeting_speaker_labels", {{"id", "a1"}, {"enabled", true}});
  // The rebuild uses the speakers of the history, so "Speaker 1" is back instead of "Ana".
  EXPECT_EQ(on["transcript"], "[0:00] Speaker 1: words of Speaker 1\n\n[0:05] Speaker 2: words of Speaker 2");
  // Turning labels off and on counts one each; the refused attempt in between counts nothing.
  EXPECT_EQ(revision(), rev + 2);
  // One voice cannot be labelled.
  EXPECT_EQ(refused("set_meeting_speaker_labels", {{"id", "c1"}, {"enabled", true}, {"confirmed", true}}),
            "error: Speaker labels need at least two detected voices.\n");
  EXPECT_EQ(revision(), rev + 2);

  // The title rule: blanks around the same title change no flag; a real change marks it the user's.
  meetings::MeetingRecord b = write_record("b9", "2026-02-02T10:00:00Z", "Old.");
  // Set by hand to the state of a title not yet touched by the user, so that both flags can be
  // seen to flip or stay.
  b.title_user_edited = false;
  b.automatic_title_pending = true;
  b.detail.cleaned_transcript = "Cleaned old.";
  save(b);
  rev = revision();
  const json same = ok("save_meeting", {{"id", "b9"}, {"title", "  Meeting b9 "}, {"transcript", "New text"},
                                        {"notes", ""}});
  EXPECT_EQ(same["title"], "Meeting b9");
  // The request did not mention the cleaned transcript, so the stored one is kept even though the
  // transcript itself changed.
  EXPECT_EQ(same["cleanedTranscript"], "Cleaned old.");
  // The flags are read from the record file, which shows that they were really saved.
  json stored = json::parse(bytes("b9"));
  EXPECT_EQ(stored["titleUserEdited"], false) << stored.dump();
  EXPECT_EQ(stored["automaticTitlePending"], true) << stored.dump();
  const json changed = ok("save_meeting", {{"id", "b9"}, {"title", " Planning "}, {"transcript", "New text"},
                                           {"notes", "Notes."}, {"cleanedTranscript", nullptr}});
  EXPECT_EQ(changed["title"], "Planning");
  EXPECT_EQ(changed["status"], "processed");
  stored = json::parse(bytes("b9"));
  EXPECT_EQ(stored["titleUserEdited"], true) << stored.dump();
  EXPECT_EQ(stored["automaticTitlePending"], false) << stored.dump();
  EXPECT_EQ(refused("save_meeting", {{"id", "b9"}, {"title", "\t"}, {"transcript", ""}, {"notes", ""}}),
            "error: Meeting titles must contain 1–1,024 bytes without control characters.\n");
  // Both successful saves count, including the one whose title was the same; the refused title
  // does not.
  EXPECT_EQ(revision(), rev + 2);
}

TEST_F(DesktopMeetingLibrary, CancelAndDeleteRemoveWhatTheMeetingOwns) {
  ASSERT_NO_FATAL_FAILURE(start_app());
  // Written after the start, so that the start-up recovery does not see the running state.
  write_record("t1", "2026-01-01T10:00:00Z", "Partial text.", "transcribing");
  std::uint64_t rev = revision();
  EXPECT_EQ(ok("cancel_meeting", {{"id", "t1"}}), json());
  const json cancelled = ok("get_meeting", {{"id", "t1"}});
  // No job is running here, only the record says so. Cancelling still has to settle that state
  // while the partial transcript is kept.
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_EQ(cancelled["error"], "Operation cancelled. Saved audio and completed text were preserved.");
  EXPECT_EQ(cancelled["transcript"], "Partial text.");
  EXPECT_EQ(revision(), rev + 1);

  // Every owned file goes, the interrupted writes of a join and of a history file included.
  write_record("d1", "2026-01-02T10:00:00Z", "Hello.");
  const std::vector<std::string> audio = {"d1.wav",        "d1.mic.wav",        "d1.system.wav",     "d1.import.wav",
                                          "d1.mixed.join.wav", "d1.mic.join.wav", "d1.system.join.wav"};
  for (const std::string& name : audio) meetings::test::write_meeting_wav(meetings() / name, 1'600);
  fs::create_directories(meetings() / "d1.asr");
  test::write_text_file(meetings() / "d1.asr" / "20260102T030405Z.json", "{}");
  // Looks like a half-written history file, with JSON that breaks off. It belongs to the meeting,
  // and leaving it would keep the folder from being removed.
  test::write_text_file(meetings() / "d1.asr" / ".voxtane-00112233445566778899aabbccddeeff.tmp", "{\"ra");
  rev = revision();
  EXPECT_EQ(ok("delete_meeting", {{"id", "d1"}}), json());
  for (const std::string& name : audio) EXPECT_FALSE(fs::exists(meetings() / name)) << name;
  EXPECT_FALSE(fs::exists(meetings() / "d1.asr"));
  EXPECT_FALSE(fs::exists(meetings() / "d1.json"));
  // Many files are removed, but it is a single change to the library.
  EXPECT_EQ(revision(), rev + 1);

  // A file of the user's in the history folder stops the deletion after the audio: still listed.
  write_record("f1", "2026-01-03T10:00:00Z", "Hello.");
  meetings::test::write_meeting_wav(meetings() / "f1.wav", 1'600);
  fs::create_directories(meetings() / "f1.asr");
  test::write_text_file(meetings() / "f1.asr" / "20260102T030405Z.json", "{}");
  // Not named like a history file, so the deletion must leave it, and the folder that holds it
  // cannot be removed.
  test::write_text_file(meetings() / "f1.asr" / "mine.txt", "keep");
  rev = revision();
  EXPECT_EQ(refused("delete_meeting", {{"id", "f1"}}),
            "error: Cannot remove transcript history directory: Directory not empty\n");
  EXPECT_FALSE(fs::exists(meetings() / "f1.wav"));
  EXPECT_TRUE(fs::exists(meetings() / "f1.asr" / "mine.txt"));
  // The record outlives the failed step, which keeps the meeting listed so that the deletion can
  // be tried again.
  EXPECT_TRUE(fs::exists(meetings() / "f1.json"));
  const json list = ok("list_meetings", json::object());
  // f1 and the cancelled t1 remain, since d1 is gone. f1 is the newer of the two and comes first.
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["id"], "f1");
  EXPECT_EQ(list[0]["hasAudio"], false);
  // The deletion did not complete, so the counter stays, although the audio has already been
  // removed.
  EXPECT_EQ(revision(), rev);

  // An id that cannot name a record file is refused before anything is touched.
  EXPECT_EQ(refused("delete_meeting", {{"id", "no/such"}}), "error: Invalid record identifier.\n");
}

}  // namespace
}  // namespace vx::commands
