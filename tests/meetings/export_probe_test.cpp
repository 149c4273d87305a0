// The two export commands' tasks end to end, through meeting_task_probe over a real data folder.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <nlohmann/json.hpp>

#include "meetings/library_fixture.hpp"
#include "platform/process_output.hpp"
#include "support/task_probe.hpp"

namespace vx::meetings::test {
namespace {

using namespace std::chrono_literals;

// Sets up one transcribed meeting, m1, as a record and a recording in a data folder of its own,
// with the output folder and home beside it under the same temporary directory. gtest builds a new
// fixture for each test, so exports and changes do not carry over. probe() runs one task over that
// data and returns its exit code and both output streams.
class MeetingExportProbe : public ::testing::Test {
 protected:
  MeetingExportProbe() {
    fs::create_directories(data() / "meetings");
    fs::create_directories(out());
    MeetingRecord r;
    r.detail.summary = {"m1", "Probe meeting", "2026-01-02T03:04:05Z", 2.0, "transcribed", false, true};
    r.detail.source = "microphone";
    r.detail.transcript = "[0:01] You: hello there\n\n[0:02] Speaker 1: hi";
    // The link is there for the Markdown export, which has to escape it.
    r.detail.notes = "- **one** [x](javascript:x)";
    r.outages_recorded = true;
    write_text_file(data() / "meetings" / "m1.json", *write_meeting_record(r));
    write_meeting_wav(data() / "meetings" / "m1.wav", 32'000);
    options_.home = temp_ / "home";
  }
  fs::path data() const { return temp_ / "data"; }
  fs::path out() const { return temp_ / "out"; }
  vx::test::ProbeRun probe(const std::string& task, const nlohmann::json& args) {
    return vx::test::run_task_probe(data(), task, args.dump(), options_);
  }

  vx::test::TempDir temp_;
  vx::test::ProbeOptions options_;
};

TEST_F(MeetingExportProbe, ExportMeetingWritesEveryFormatAndAnswersNull) {
  const std::string recording = read_text_file(data() / "meetings" / "m1.wav");
  // The text formats and PDF are checked by their opening bytes alone; for "wav" and "audio" the
  // expected start is the entire recording.
  const std::vector<std::pair<std::string, std::string>> formats = {
      {"markdown", "# Probe meeting\n\n2026\\-01\\-02T03:04:05Z\n\n## Notes\n\n"},
      {"text", "Probe meeting\n2026-01-02T03:04:05Z\n\nNOTES\n"},
      {"html", "<!doctype html>\n"},
      {"pdf", "%PDF-1.5\n"},
      {"wav", recording},
      {"audio", recording},
  };
  for (const auto& [format, start] : formats) {
    SCOPED_TRACE(format);
    const fs::path path = out() / ("m1." + format);
    const auto run = probe("export_meeting", {{"id", "m1"}, {"path", path.string()}, {"format", format}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(read_text_file(path).starts_with(start));
  }
  // Escaped brackets make the link from the notes plain text in the exported Markdown.
  EXPECT_NE(read_text_file(out() / "m1.markdown").find("\\[x\\]\\(javascript:x\\)"), std::string::npos);

  // The record holds no cleaned transcript, so the request is refused instead of falling back to
  // the ordinary one.
  const auto cleaned = probe("export_meeting", {{"id", "m1"}, {"path", (out() / "c.md").string()}, {"format", "markdown"},
                                                {"transcriptVersion", "cleaned"}});
  EXPECT_EQ(cleaned.code, 1);
  EXPECT_EQ(cleaned.err, "Clean this meeting before exporting its cleaned transcript.\n");
}

TEST_F(MeetingExportProbe, ExportMeetingAudioCopiesTheRecordingAndRefusesItsOwnFile) {
  const auto run = probe("export_meeting_audio", {{"id", "m1"}, {"path", (out() / "copy.wav").string()}});
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "null\n");
  EXPECT_EQ(read_text_file(out() / "copy.wav"), read_text_file(data() / "meetings" / "m1.wav"));

  // The destination is the recording itself, which lies inside the data folder.
  const auto refused = probe("export_meeting_audio", {{"id", "m1"}, {"path", (data() / "meetings" / "m1.wav").string()}});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Choose an export destination outside the app data directory.\n");
}

TEST_F(MeetingExportProbe, AFileSizeLimitBelowTheRecordingFailsTheCopyAndKeepsTheDestination) {
  write_text_file(out() / "copy.wav", "the previous export");
  // The limit applies to every file the probe writes, so it is set just below the recording.
  const auto recording_bytes = fs::file_size(data() / "meetings" / "m1.wav");
  platform::ProcessCommand command;
  command.program = "/bin/sh";
  // Ignoring XFSZ survives exec, so a write beyond the limit fails with "File too large" instead
  // of killing the probe by signal. exec also makes the exit status the probe's own. "sh" fills
  // $0; then come the limit, the probe, the data folder and the JSON, passed as arguments so the
  // shell does not parse their contents.
  command.arguments = {"-c", "trap '' XFSZ; exec prlimit --fsize=\"$1\" \"$2\" --data \"$3\" export_meeting_audio \"$4\"",
                       "sh", std::to_string(recording_bytes - 1000), VX_TOOLS_DIR "/meeting_task_probe", data().string(),
                       nlohmann::json({{"id", "m1"}, {"path", (out() / "copy.wav").string()}}).dump()};
  // Home and the XDG folders point into the temporary directory, which keeps the user's own
  // settings and data out of the run.
  command.set_env("HOME", (temp_ / "home").string());
  command.set_env("XDG_CONFIG_HOME", (temp_ / "home" / ".config").string());
  command.set_env("XDG_DATA_HOME", (temp_ / "home" / ".local" / "share").string());
  command.remove_env("VOXTANE_MODELS");
  auto done = platform::run_collecting_output(command, 60s, 1 << 20);
  ASSERT_TRUE(done && done->status);
  EXPECT_EQ(done->status->code, 1) << done->err;
  EXPECT_EQ(done->err, "Cannot copy the meeting audio: File too large\n");
  // The earlier export has to survive a copy that fails partway, so its old text is still expected
  // here.
  EXPECT_EQ(read_text_file(out() / "copy.wav"), "the previous export");
  // No partly written file may stay behind under another name.
  for (const auto& entry : fs::directory_iterator(out())) EXPECT_EQ(entry.path().filename(), "copy.wav");
}

}  // namespace
}  // namespace vx::meetings::test
