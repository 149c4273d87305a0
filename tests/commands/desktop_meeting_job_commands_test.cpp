// The meeting job commands of the real application on a private X server: through the real
// voxtane-cli over meetings written into the test's data folder, and from a page of the real shell.
// The transcription's reference is its task run by meeting_task_probe on a copy of the meeting.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "meetings/diarization/voices.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/record.hpp"
#include "platform/process.hpp"
#include "support/app_folders.hpp"
#include "support/cli_desktop_app.hpp"
#include "support/fixture_page.hpp"
#include "support/task_probe.hpp"
#include "support/x11_display.hpp"
#include "support/xvfb_display.hpp"
#include "vx_test_paths.h"

namespace vx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Runs meeting jobs such as joining, exporting, note writing and transcription against the real
// application and checks answers, refusals and files. Tests start the application, write records
// into its meetings folder and send commands through the console client; ok() and refused() wrap
// invoke() with the expected exit code. Refusals are checked against the record's bytes and the
// meetings revision, which must both stay put. The page test uses a display and folders of its own
// instead of the fixture's application. The transcription test compares the result with a separate
// run of the same task and then checks that quitting leaves no process behind.
class DesktopMeetingJobCommands : public ::testing::Test {
 protected:
  fs::path meetings() const { return app_.meetings(); }

  // Returns code and output without judging them, which lets the transcription test run it on
  // another thread and check the result later.
  test::CliDesktopApp::Run invoke(const std::string& command, const json& args) const {
    return app_.cli({"invoke", command, args.dump()});
  }
  // A failed command fails the test but does not stop it; output that is not JSON parses to a
  // discarded value instead of throwing.
  json ok(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 0) << command << ": " << run.output;
    return json::parse(run.output, nullptr, false);
  }
  // Returns the output untouched, so expected texts include both the "error: " prefix and the
  // final newline.
  std::string refused(const std::string& command, const json& args) const {
    const test::CliDesktopApp::Run run = invoke(command, args);
    EXPECT_EQ(run.code, 1) << command << ": " << run.output;
    return run.output;
  }
  // A counter that goes up when meetings change. Tests take it before a step and compare
  // afterwards, so its absolute value does not matter; a missing field reads as 0.
  std::uint64_t revision() const { return ok("get_state", json::object()).value("meetingsRevision", std::uint64_t{0}); }

  // Writes a finished meeting straight to disk: the audio first, then the record that describes
  // it. Any existing record with the same id is replaced.
  void write_record(const std::string& id, std::string transcript) const {
    meetings::MeetingRecord r;
    r.detail.summary.id = id;
    r.detail.summary.title = "Meeting " + id;
    r.detail.summary.created_at = "2026-01-02T03:04:05Z";
    r.detail.summary.status = "transcribed";
    r.detail.summary.has_audio = true;
    r.detail.summary.duration_seconds = 1.5;
    r.detail.transcript = std::move(transcript);
    r.detail.source = "microphone";
    r.outages_recorded = true;
    meetings::test::write_meeting_wav(meetings() / (id + ".wav"), 24'000);
    test::write_text_file(meetings() / (id + ".json"), *meetings::write_meeting_record(r));
  }
  std::string bytes(const fs::path& path) const { return test::read_text_file(path); }

  test::CliDesktopApp app_;
};

TEST_F(DesktopMeetingJobCommands, AudioExportIsTheRecordingAndRefusalsLeaveTheRecordAsItWas) {
  ASSERT_NO_FATAL_FAILURE(app_.start());
  write_record("m1", "Hello there.");
  const fs::path out = app_.folders().root() / "out";
  fs::create_directories(out);
  const std::string wav = bytes(meetings() / "m1.wav");
  EXPECT_EQ(ok("export_meeting", {{"id", "m1"}, {"path", (out / "a.wav").string()}, {"format", "audio"}}), json());
  // The export must equal the recording byte for byte, whether asked for as a format of
  // export_meeting or through export_meeting_audio.
  EXPECT_EQ(bytes(out / "a.wav"), wav);
  EXPECT_EQ(ok("export_meeting_audio", {{"id", "m1"}, {"path", (out / "b.wav").string()}}), json());
  EXPECT_EQ(bytes(out / "b.wav"), wav);

  const std::string before = bytes(meetings() / "m1.json");
  const std::uint64_t rev = revision();
  // One more than the 32 allowed; the other case in the loop, a single id, is one fewer than the 2
  // required. Of m1 to m33 only m1 exists, yet the error is about the count, so the count is
  // checked before the records are looked up.
  std::vector<std::string> many(33);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "m" + std::to_string(i + 1);
  for (const json& ids : {json::array({"m1"}), json(many)}) {
    EXPECT_EQ(refused("join_meetings", {{"ids", ids}}), "error: Choose 2–32 meetings to join.\n");
  }
  // 16 KiB is 16,384 bytes, so this is one byte too long.
  const json too_long = {{"id", "m1"}, {"preset", "summary"}, {"instructions", std::string(16'385, 'a')}};
  EXPECT_EQ(refused("generate_notes", too_long), "error: Note instructions are limited to 16 KiB.\n");
  EXPECT_EQ(bytes(meetings() / "m1.json"), before);
  EXPECT_EQ(revision(), rev);
  EXPECT_EQ(ok("list_meetings", json::object()).size(), 1u);
}

// Every job command a page calls runs away from the window's thread and answers there.
TEST_F(DesktopMeetingJobCommands, APagesJobsRunOffTheWindowThread) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  // The page runs with these folders, and app_ is never started in this test. No meeting is
  // written, so "x" is missing for all commands that look it up.
  test::AppFolders folders;
  const test::FixturePageRun run = test::run_fixture_page(display, folders, "meeting_jobs.html", 90s);
  const std::optional<json>& results = run.results;
  const std::string& transcript = run.transcript;
  ASSERT_TRUE(results && results->is_object()) << transcript;
  // The message names the resolved path, so the data folder is made canonical in case it is
  // reached through a symbolic link. The missing file is appended afterwards, since fs::canonical
  // fails on a path that does not exist.
  const std::string missing = "Cannot read " + (fs::canonical(folders.data_dir()) / "meetings" / "x.json").string() +
                              ": No such file or directory";
  // The type recorded beside the text shows that the page receives a plain string as the
  // rejection, not an object.
  const auto rejected = [](std::string_view text) { return json{{"error", text}, {"type", "string"}}; };
  const json expected = {
      {"importMissing", rejected("Cannot open the selected media file: No such file or directory")},
      {"transcribeMissing", rejected(missing)},
      {"joinOne", rejected("Choose 2–32 meetings to join.")},
      {"cleanMissing", rejected(missing)},
      {"notesTooLong", rejected("Note instructions are limited to 16 KiB.")},
      {"notesMissing", rejected(missing)},
      {"exportMissing", rejected(missing)},
      {"exportAudioMissing", rejected(missing)},
  };
  for (const auto& [name, want] : expected.items()) EXPECT_EQ((*results)[name], want) << name;

  std::vector<std::string> answered;
  std::istringstream lines(transcript);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("answered ")) continue;
    answered.push_back(line);
    EXPECT_TRUE(line.ends_with(" off-window-thread")) << line;
  }
  // Each command must have logged exactly one answer, eight in all. Without this check a command
  // that logged nothing would pass the loop above unnoticed.
  EXPECT_EQ(answered.size(), expected.size()) << transcript;
}

// The processes started with this data folder: the application and every worker it started.
std::vector<int> processes_of(const fs::path& data_dir) {
  // Compared with whole variables below, so a data folder whose path merely begins with this one
  // does not match.
  const std::string marker = "VOXTANE_DATA_DIR=" + data_dir.string();
  std::vector<int> pids;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc have purely numeric names; this also keeps std::stoi from meeting
    // anything else.
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A process that has ended or belongs to another user cannot be read; the text is then empty
    // and the process is passed over.
    std::ifstream in(entry.path() / "environ", std::ios::binary);
    const std::string environment((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t start = 0;
    while (start < environment.size()) {
      std::size_t end = environment.find('\0', start);
      // Variables are separated by NUL characters; the last one may lack its terminator and then
      // runs to the end.
      if (end == std::string::npos) end = environment.size();
      if (environment.compare(start, end - start, marker) == 0) {
        pids.push_back(std::stoi(name));
        break;
      }
      start = end + 1;
    }
  }
  return pids;
}

// "[m:ss] Label: words" lines: the labels in turn (each run once) and the words joined.
struct SpeakerLines {
  std::vector<std::string> runs;
  std::string words;
};
// Passages are separated by blank lines, and those without the expected form are skipped. Two
// passages of Speaker 1 followed by one of Speaker 2 give the runs "Speaker 1", "Speaker 2", with
// the words of all three joined by spaces.
SpeakerLines speaker_lines(const std::string& transcript) {
  SpeakerLines out;
  std::size_t start = 0;
  while (start < transcript.size()) {
    std::size_t end = transcript.find("\n\n", start);
    if (end == std::string::npos) end = transcript.size();
    const std::string line = transcript.substr(start, end - start);
    const std::size_t open = line.find("] ");
    // The search starts after the bracket, so nothing in the time stamp can be taken for the end
    // of the label.
    const std::size_t colon = line.find(": ", open == std::string::npos ? 0 : open);
    if (line.starts_with("[") && open != std::string::npos && colon != std::string::npos) {
      // In "[0:05] Speaker 2: hi" the bracket is at 5 and the colon at 16, so the label starts at
      // 7 and has 16 - 5 - 2 = 9 characters. The words start at 18.
      const std::string label = line.substr(open + 2, colon - open - 2);
      if (out.runs.empty() || out.runs.back() != label) out.runs.push_back(label);
      out.words += (out.words.empty() ? "" : " ") + line.substr(colon + 2);
    }
    start = end + 2;
  }
  return out;
}

// Transcription through the console with the stand-in Moonshine and the tiny labelling model: two
// voices become speaker lines; while one job holds the engine, a second on its meeting is refused by
// the meeting's operation and one on another meeting is answered at once, not queued behind it.
TEST_F(DesktopMeetingJobCommands, TranscriptionGivesSpeakerLinesAndNoWorkerOutlivesQuit) {
  const fs::path root = app_.folders().root();
  const fs::path models = root / "models";
  vx::test::run_tool(fs::path(VX_TOOLS_DIR) / "make_test_models", {models.string(), "moonshine", "diarization"});
  const fs::path loads = root / "moonshine-loads.log";
  app_.set_env("VOXTANE_MODELS", models.string());
  app_.set_env("VOXTANE_TEST_PINS", (models / "test-pins.tsv").string());
  app_.set_env("VOXTANE_MOONSHINE_STANDIN_LOG", loads.string());
  // Holds the first job in engine loading for six seconds, which gives the refusals below time to
  // arrive while it is still active. All these variables must be set before the application
  // starts.
  app_.set_env("VOXTANE_MOONSHINE_STANDIN_LOAD_DELAY_MS", "6000");
  ASSERT_NO_FATAL_FAILURE(app_.start());
  const fs::path voices = root / "two-voices.wav";
  vx::test::alternating_voices(root, voices, 10.0);
  for (const std::string id : {"a1", "b1"}) {
    write_record(id, "");
    // Replaces the audio that write_record has just written, hence the overwrite option. Both
    // meetings get the same recording, so their words can be compared at the end.
    fs::copy_file(voices, meetings() / (id + ".wav"), fs::copy_options::overwrite_existing);
  }
  const json model_a = {{"id", "a1"}, {"model", "moonshine-medium"}};
  const json model_b = {{"id", "b1"}, {"model", "moonshine-medium"}};
  // The transcription task itself, outside the application, on a copy of the same meeting.
  const fs::path probe_data = root / "probe-data";
  fs::create_directories(probe_data / "meetings");
  // Copied before the application transcribes a1, so that the reference starts from the same
  // untouched record.
  for (const std::string name : {"a1.json", "a1.wav"}) fs::copy_file(meetings() / name, probe_data / "meetings" / name);
  test::ProbeOptions probe;
  probe.home = root / "probe-home";
  probe.models = models;
  // The reference needs the same pins to use the test models; the load log and the delay are set
  // for the application alone.
  probe.environment = {{"VOXTANE_TEST_PINS", (models / "test-pins.tsv").string()}};
  const test::ProbeRun reference = test::run_task_probe(probe_data, "transcribe_meeting", model_a.dump(), probe);
  ASSERT_EQ(reference.code, 0) << reference.err;
  const json expected = json::parse(reference.out, nullptr, false);
  // Guards the later comparisons: two empty transcripts would be equal and prove nothing.
  const std::string words = speaker_lines(expected.value("transcript", "")).words;
  ASSERT_FALSE(words.empty()) << reference.out;

  // std::launch::async forces a thread of its own, as the call blocks until the job ends. The
  // lambda captures by reference; that holds even on an early return, because the future's
  // destructor waits for the thread.
  auto first = std::async(std::launch::async, [&] { return invoke("transcribe_meeting", model_a); });
  // The first job has been admitted once its engine is loading.
  ASSERT_TRUE(vx::test::wait_until([&] { return fs::exists(loads) && fs::file_size(loads) > 0; }, 60s));
  EXPECT_EQ(refused("transcribe_meeting", model_a), "error: This meeting already has an active operation.\n");
  EXPECT_EQ(refused("transcribe_meeting", model_b), "error: Speech recognition is already running.\n");
  // The running state is already stored and can be read while the first job is busy.
  EXPECT_EQ(ok("get_meeting", {{"id", "a1"}})["status"], "transcribing");

  const test::CliDesktopApp::Run run = first.get();
  ASSERT_EQ(run.code, 0) << run.output;
  const json done = json::parse(run.output, nullptr, false);
  EXPECT_EQ(done["status"], "transcribed") << run.output;
  EXPECT_EQ(done["speakerCount"], 2) << run.output;
  const std::string transcript = done.value("transcript", "");
  EXPECT_TRUE(transcript.starts_with("[0:00] Speaker 1: ")) << transcript;
  const SpeakerLines lines = speaker_lines(transcript);
  // Fatal, because the next check takes an iterator three places in. The alternating voices must
  // give at least the runs 1, 2, 1.
  ASSERT_GE(lines.runs.size(), 3u) << transcript;
  EXPECT_EQ(std::vector<std::string>(lines.runs.begin(), lines.runs.begin() + 3),
            (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 1"}));
  EXPECT_EQ(transcript, expected["transcript"]);
  // The answer of the job and the record read back afterwards must agree in full.
  EXPECT_EQ(ok("get_meeting", {{"id", "a1"}}), done);

  // The refused meeting is free again once the engine is.
  const json second = ok("transcribe_meeting", model_b);
  EXPECT_EQ(second["status"], "transcribed") << second.dump();
  EXPECT_EQ(speaker_lines(second.value("transcript", "")).words, words);

  const std::vector<int> running = processes_of(app_.folders().data_dir());
  // Shows that the search does find the application; otherwise the empty list expected after the
  // quit would mean nothing.
  EXPECT_FALSE(running.empty());
  EXPECT_EQ(app_.cli({"quit"}).code, 0);
  const std::optional<int> code = app_.wait_for_exit(60s);
  ASSERT_TRUE(code) << "quit did not end the application";
  EXPECT_EQ(*code, 0);
  // Polled for a while, since workers may end slightly later than the application itself.
  EXPECT_TRUE(vx::test::wait_until([&] { return processes_of(app_.folders().data_dir()).empty(); }, 15s))
      << "a worker outlived the application";
}

}  // namespace
}  // namespace vx::commands
