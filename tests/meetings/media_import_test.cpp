/*
 * Checks the import of a media file as a meeting: an external converter turns it into 16 kHz mono
 * audio, which is saved next to a meeting record. The fixture names the converter in
 * converter.json before an import, choosing either the system's ffmpeg for real decoding or a
 * script whose mode file selects behaviour such as hanging or flooding. After each outcome the
 * tests look at the returned error, the stored status, the interim files and the converter
 * process, since a failed or cancelled import must still leave a consistent library. The last
 * fixture runs the same work in a separate probe process on the same data folder.
 */
#include "meetings/media_import.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "meetings/join.hpp"
#include "meetings/library.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/operations.hpp"
#include "platform/process.hpp"
#include "support/task_probe.hpp"
#include "tools/tool_wav.hpp"

namespace vx::meetings::test {
namespace {

using namespace std::chrono_literals;

// An absolute path, so PATH plays no part; the tests that use it need ffmpeg installed at this
// place.
const fs::path kDebianFfmpeg = "/usr/bin/ffmpeg";

// Runs Debian's ffmpeg to make a fixture from lavfi sources.
void make_media(std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = kDebianFfmpeg;
  // -nostdin keeps ffmpeg from reading the test's input and -y from asking before it overwrites a
  // file.
  command.arguments = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  const auto ran = platform::run_to_completion(command, 60s);
  // A fatal assertion leaves only this helper, not the calling test, which goes on and then fails
  // at its import.
  ASSERT_TRUE(ran) << ran.error();
  // The output path is passed last, so it names the fixture that could not be made.
  ASSERT_TRUE(ran->status.success()) << arguments.back();
}

// Sign changes per second of a mono file: twice the frequency of a pure tone.
double zero_crossing_rate(const fs::path& path) {
  const auto audio = vx::test::read_mono_wav(path);
  EXPECT_TRUE(audio) << (audio ? "" : audio.error());
  // 0 is far from any rate a test expects, so an unreadable or empty file fails the caller's check
  // too.
  if (!audio || audio->samples.empty()) return 0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < audio->samples.size(); ++i) {
    // Zero counts as positive, so -0.1, 0, 0.1 is one crossing and not two.
    if ((audio->samples[i - 1] < 0) != (audio->samples[i] < 0)) ++crossings;
  }
  // Crossings divided by the length in seconds: 1,760 crossings in 32,000 samples at 16 kHz is 880
  // per second, the value for a 440 Hz tone.
  return static_cast<double>(crossings) * audio->rate / static_cast<double>(audio->samples.size());
}

// Polls every 5 ms and returns false once the limit has passed, so a converter that never starts
// fails the test instead of hanging it.
bool wait_for_file(const fs::path& path, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Adds a choice of converter, sample input files and a publish counter to the library fixture. A
// test picks its converter first, as the import looks it up through the data folder.
class MediaImport : public LibraryFixture {
 protected:
  // The stand-in converter in a folder of its own, in `mode`, named by "converter.json".
  fs::path use_fake_converter(std::string_view mode) {
    const fs::path folder = temp_ / "converter";
    fs::create_directories(folder);
    // Overwriting lets one test call this again with another mode, as the limits test does for
    // each case.
    fs::copy_file(fs::path(VX_FIXTURES_DIR).parent_path() / "tools" / "fake_ffmpeg.sh", folder / "ffmpeg",
                  fs::copy_options::overwrite_existing);
    write_text_file(folder / "mode", std::string(mode));
    // 32,000 samples at 16 kHz are the 2.0 s that the tests read back as the meeting's duration.
    write_wav(folder / "output.wav", 32'000);
    use_converter(folder / "ffmpeg");
    return folder;
  }
  void use_converter(const fs::path& program) {
    // The file holds one JSON string. The path goes in without escaping, so it must not contain
    // quotes or backslashes.
    write_text_file(library().store.data_dir() / "converter.json", "\"" + program.string() + "\"");
  }
  // The default bytes are no audio at all, which is enough for the script converter because it
  // does not depend on decoding them.
  fs::path media(std::string_view name, std::string_view bytes = "not really media") {
    const fs::path path = temp_ / "media" / name;
    fs::create_directories(path.parent_path());
    write_text_file(path, bytes);
    return path;
  }

  Result<MeetingDetail> import(const fs::path& path, MediaImportLimits limits = {}) {
    MediaImportServices services{library(), [this] { ++published_; }};
    services.limits = limits;
    return run_media_import(services, path);
  }

  std::vector<MeetingSummary> meetings_listed() {
    auto listing = list_meetings(library());
    EXPECT_TRUE(listing);
    return listing ? listing->meetings : std::vector<MeetingSummary>{};
  }
  // The converter writes to "<id>.import.wav" in the meetings folder. Whether the import succeeds,
  // fails or is cancelled, none of these may remain.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(meetings())) {
      if (entry.path().filename().string().ends_with(".import.wav")) names.push_back(entry.path().filename());
    }
    return names;
  }

  // Atomic because one test runs the import on another thread, where the callback counts it up.
  std::atomic<int> published_ = 0;
};

TEST_F(MediaImport, DebianFfmpegConvertsTheFirstAudioStream) {
  use_converter(kDebianFfmpeg);
  const fs::path flac = temp_ / "Team call.flac";
  // Stereo at 44.1 kHz, so the mono 16 kHz layout checked below can only come from a real
  // conversion.
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=44100", "-ac", "2", "-c:a", "flac",
              flac.string()});
  const auto imported = import(flac);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->summary.title, "Team call");
  EXPECT_EQ(imported->summary.status, "ready");
  EXPECT_EQ(imported->source, "import");
  EXPECT_TRUE(imported->summary.has_audio);
  EXPECT_FALSE(imported->error);
  EXPECT_NEAR(imported->summary.duration_seconds, 3.0, 0.05);
  const fs::path saved = meetings() / (imported->summary.id + ".wav");
  const auto layout = audio::open_saved_meeting_audio(saved);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->sample_rate, 16'000u);
  EXPECT_EQ(layout->channels, 1u);
  EXPECT_EQ(layout->bits_per_sample, 16u);
  // The data length is in bytes and a sample takes two: 3 s at 16 kHz is 48,000 samples, and 800
  // samples either way is the same 0.05 s allowed for the duration above.
  EXPECT_NEAR(static_cast<double>(layout->data_len / 2), 48'000.0, 800.0);
  auto record_file = load_meeting(library(), imported->summary.id);
  ASSERT_TRUE(record_file);
  EXPECT_EQ(record_file->source_media, flac.string());
  EXPECT_FALSE(record_file->title_user_edited);
  EXPECT_TRUE(leftovers().empty());
  // Once when the record appears, once at the end.
  EXPECT_EQ(published_, 2);

  // A video whose first audio stream is 440 Hz and second 1 kHz gives the first.
  const fs::path video = temp_ / "clip.mkv";
  // The video comes first as 0:v, followed by the two tones. The order of the -map options fixes
  // which audio stream is the first.
  make_media({"-f", "lavfi", "-i", "testsrc=duration=2:size=32x32:rate=5", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=2", "-f", "lavfi", "-i", "sine=frequency=1000:duration=2", "-map", "0:v",
              "-map", "1:a", "-map", "2:a", "-c:v", "mpeg4", "-c:a", "flac", video.string()});
  const auto from_video = import(video);
  ASSERT_TRUE(from_video) << from_video.error();
  // 440 Hz crosses zero 880 times a second. The second stream would give about 2,000, far outside
  // the tolerance of 20.
  EXPECT_NEAR(zero_crossing_rate(meetings() / (from_video->summary.id + ".wav")), 880.0, 20.0);
}

TEST_F(MediaImport, MediaWithoutUsableAudioEndsAsAFailedMeeting) {
  use_converter(kDebianFfmpeg);
  const fs::path video = temp_ / "silent film.mkv";
  make_media({"-f", "lavfi", "-i", "testsrc=duration=1:size=32x32:rate=5", "-c:v", "mpeg4", video.string()});
  // A WAV header with an empty data chunk.
  std::string empty_wav = "RIFF";
  // The lengths are given explicitly because the pieces contain zero bytes, at which a plain C
  // string would end.
  empty_wav += std::string("\x24\x00\x00\x00", 4) + "WAVEfmt " + std::string("\x10\x00\x00\x00\x01\x00\x01\x00", 8);
  empty_wav += std::string("\x80\x3e\x00\x00\x00\x7d\x00\x00\x02\x00\x10\x00", 12) + "data" + std::string(4, '\0');
  ASSERT_EQ(empty_wav.size(), 44u);
  const fs::path wav = media("empty.wav", empty_wav);

  struct Case {
    fs::path path;
    std::string error;
  };
  const std::vector<Case> cases = {
      {video, "FFmpeg could not decode the selected file. Check that it contains a supported audio stream."},
      {wav, "The selected file contains no audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto imported = import(c.path);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), c.error);
  }
  const auto listed = meetings_listed();
  // Both failures happen after the record was created, so each leaves a meeting behind that shows
  // the user what went wrong.
  ASSERT_EQ(listed.size(), 2u);
  for (const MeetingSummary& summary : listed) {
    const auto detail = load_meeting_locked(library(), summary.id);
    ASSERT_TRUE(detail);
    EXPECT_EQ(detail->summary.status, "failed");
    EXPECT_FALSE(detail->summary.has_audio);
    EXPECT_FALSE(fs::exists(meetings() / (summary.id + ".wav")));
    // The order of the listing isn't relied on, so either message is accepted for either meeting.
    EXPECT_TRUE(detail->error == cases[0].error || detail->error == cases[1].error) << *detail->error;
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(MediaImport, UnusableSelectionsAreRefusedBeforeAnyMeetingExists) {
  const fs::path folder = use_fake_converter("wav");
  const fs::path real = media("real.mp3");
  fs::create_directories(temp_ / "media" / "a folder");
  // The target is a file that is itself acceptable apart from its limit case, so the refusal is
  // due to the link.
  fs::create_symlink(real, temp_ / "media" / "link.mp3");
  struct Case {
    fs::path path;
    std::string error;
    MediaImportLimits limits = {};
  };
  MediaImportLimits small;
  // The default content of media() is 16 bytes, so a limit of 4 refuses it without a huge file.
  // The message is fixed text and still names 32 GiB.
  small.max_input_bytes = 4;
  const std::vector<Case> cases = {
      {media("empty.mp3", ""), "Select a nonempty media file smaller than 32 GiB."},
      {temp_ / "media" / "a folder", "Select a nonempty media file smaller than 32 GiB."},
      {temp_ / "media" / "link.mp3", "Select a nonempty media file smaller than 32 GiB."},
      {real, "Select a nonempty media file smaller than 32 GiB.", small},
      {temp_ / "media" / "gone.mp3", "Cannot open the selected media file: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto imported = import(c.path, c.limits);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), c.error);
  }
  EXPECT_TRUE(meetings_listed().empty());
  // The script logs its arguments in calls.log; no log means that the converter was never started.
  EXPECT_FALSE(fs::exists(folder / "calls.log"));
}

TEST_F(MediaImport, TheConverterGetsTheFixedArgumentsAndTheTitleComesFromTheStem) {
  const fs::path folder = use_fake_converter("wav");
  // The stem of this name is a single space, so no title can be taken from it and the fallback is
  // used.
  const fs::path blank = media(" .flac");
  const auto imported = import(blank);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->summary.title, "Imported meeting");
  EXPECT_EQ(imported->summary.status, "ready");
  EXPECT_DOUBLE_EQ(imported->summary.duration_seconds, 2.0);
  const fs::path converted = meetings() / (imported->summary.id + ".import.wav");
  // The whole log is compared, so this also proves a single converter run. The output goes to the
  // interim name, not to the final "<id>.wav". "-map 0:a:0" takes the first audio stream and "-vn"
  // leaves out video.
  EXPECT_EQ(read_text_file(folder / "calls.log"),
            "-hide_banner -loglevel error -nostdin -y -protocol_whitelist file,pipe -i " + blank.string() +
                " -map 0:a:0 -vn -ac 1 -ar 16000 -c:a pcm_s16le -f wav " + converted.string() + "\n");
  EXPECT_TRUE(leftovers().empty());

  struct Case {
    std::string path;
    std::string title;
  };
  std::string accented;
  // Each of these characters takes two bytes in UTF-8, so 300 of them are 600 bytes. The 400 bytes
  // expected below are exactly 200 whole characters, with none cut in half.
  for (int i = 0; i < 300; ++i) accented += "\u00E9";
  // Only the last extension is dropped, a name without one is kept as it is, and a stem of nothing
  // but whitespace gives the fallback title.
  const std::vector<Case> titles = {
      {"/m/Board review.final.mp4", "Board review.final"},
      {"/m/notes", "notes"},
      {"/m/\t.ogg", "Imported meeting"},
      {"/m/" + accented + ".mp3", accented.substr(0, 400)},
  };
  for (const Case& c : titles) EXPECT_EQ(imported_meeting_title(c.path), c.title) << c.path;
}

TEST_F(MediaImport, ACancelStopsTheConverterWithinOnePoll) {
  const fs::path folder = use_fake_converter("hang");
  const fs::path clip = media("long talk.mp4");
  // The import blocks until the converter ends, so it needs a thread of its own. The future's
  // destructor waits for it as well: a failed assertion before the cancel makes the test linger
  // until the import stops by itself.
  auto running = std::async(std::launch::async, [&] { return import(clip); });
  // The pid file shows that the converter is running; a cancel before that would not test stopping
  // it.
  ASSERT_TRUE(wait_for_file(folder / "pid"));
  const int pid = std::stoi(read_text_file(folder / "pid"));
  const auto listed = meetings_listed();
  ASSERT_EQ(listed.size(), 1u);
  // The record is already visible during the conversion, and its id is what the cancel below
  // needs.
  EXPECT_EQ(listed[0].status, "importing");

  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cancel_meeting_operation(library(), listed[0].id));
  // The generous 10 s only guards against a hang; the real demand is the 200 ms checked after it.
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - cancelled_at;
  EXPECT_LT(took, 200ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  const auto imported = running.get();
  ASSERT_FALSE(imported);
  EXPECT_EQ(imported.error(), "Media import cancelled.");
  // Returning soon isn't enough: the converter has to be dead by the time the import reports the
  // cancel.
  EXPECT_FALSE(platform::process_is_alive(pid));
  EXPECT_TRUE(leftovers().empty());
  const auto detail = load_meeting_locked(library(), listed[0].id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->summary.status, "cancelled");
  EXPECT_EQ(detail->error, "Operation cancelled. Saved audio and completed text were preserved.");
  // The meeting is free again: its operation was unregistered.
  auto data_store = store::lock_data_store(library().store.data_store_lock());
  ASSERT_TRUE(data_store);
  // The data store lock taken above is still held while the operations are read, and is released
  // at the end of the test.
  EXPECT_TRUE((*library().operations.lock())->empty());
}

TEST_F(MediaImport, TheTimeAndSizeLimitsStopTheConverter) {
  struct Case {
    std::string mode;
    MediaImportLimits limits;
    std::string error;
  };
  // Limits of 300 ms and 65,536 bytes make the cases quick. The expected messages still speak of
  // 15 minutes and 2 GiB because their text does not follow the limits passed in.
  MediaImportLimits short_time;
  short_time.max_time = 300ms;
  MediaImportLimits small_output;
  small_output.max_output_bytes = 65'536;
  const std::vector<Case> cases = {
      {"hang", short_time, "Media import exceeded the 15-minute conversion limit."},
      {"grow", small_output, "Converted media exceeded the 2 GiB audio limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path folder = use_fake_converter(c.mode);
    // Both cases share one folder. A pid file left from the first would satisfy the checks below
    // without the second converter having started.
    fs::remove(folder / "pid");
    const auto imported = import(media("talk.mp3"), c.limits);
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), c.error);
    ASSERT_TRUE(fs::exists(folder / "pid"));
    EXPECT_FALSE(platform::process_is_alive(std::stoi(read_text_file(folder / "pid"))));
    EXPECT_TRUE(leftovers().empty());
  }
  for (const MeetingSummary& summary : meetings_listed()) {
    const auto detail = load_meeting_locked(library(), summary.id);
    ASSERT_TRUE(detail);
    // Hitting a limit counts as a failure, unlike a user's cancel, which is stored as "cancelled".
    EXPECT_EQ(detail->summary.status, "failed");
    EXPECT_TRUE(detail->error == cases[0].error || detail->error == cases[1].error);
  }
}

TEST_F(MediaImport, AConverterFloodingItsDiagnosticsNeverBlocks) {
  use_fake_converter("flood");
  MediaImportLimits limits;
  // A program blocks when it writes to a full pipe that nobody empties. Should that happen, this
  // limit ends the import with an error instead of leaving the test stuck.
  limits.max_time = 60s;
  const auto imported = import(media("noisy.wav"), limits);
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(imported->summary.status, "ready");
  EXPECT_DOUBLE_EQ(imported->summary.duration_seconds, 2.0);
}

// The same tasks as the commands run them, through meeting_task_probe.
class MediaTasksProbe : public MediaImport {
 protected:
  // The probe works on the fixture's own data folder, so its meetings can be read back here
  // afterwards. Its home is a folder inside the test's temporary one, and without `cancel_after`
  // no cancel is requested.
  vx::test::ProbeRun probe(const std::string& task, const std::string& json,
                           std::vector<std::pair<std::string, std::string>> environment = {},
                           std::optional<std::chrono::milliseconds> cancel_after = std::nullopt) {
    vx::test::ProbeOptions options;
    options.home = temp_ / "home";
    options.environment = std::move(environment);
    options.cancel_after = cancel_after;
    return vx::test::run_task_probe(library().store.data_dir(), task, json, options);
  }
  // The path is inserted as it is, so it must need no JSON escaping.
  std::string json_path(const fs::path& path) { return "{\"path\":\"" + path.string() + "\"}"; }
};

TEST_F(MediaTasksProbe, ImportsAndJoinsEndToEnd) {
  use_converter(kDebianFfmpeg);
  const fs::path flac = temp_ / "standup.flac";
  make_media({"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "flac", flac.string()});
  const auto first = probe("import_media", json_path(flac));
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_NE(first.out.find("\"status\": \"ready\""), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("\"title\": \"standup\""), std::string::npos) << first.out;
  // Importing the same file again makes a second meeting; nothing is merged or refused as a
  // duplicate.
  const auto second = probe("import_media", json_path(flac));
  ASSERT_EQ(second.code, 0) << second.err;

  const auto listed = meetings_listed();
  ASSERT_EQ(listed.size(), 2u);
  // The ids are passed in the reverse of the listing order. Both meetings have the same title, so
  // the joined title is the same whichever comes first.
  const auto joined = probe("join_meetings", "{\"ids\":[\"" + listed[1].id + "\",\"" + listed[0].id + "\"]}");
  ASSERT_EQ(joined.code, 0) << joined.err;
  EXPECT_NE(joined.out.find("\"title\": \"standup (joined)\""), std::string::npos) << joined.out;
  EXPECT_NE(joined.out.find("\"source\": \"import\""), std::string::npos) << joined.out;
  // The join adds a third meeting and keeps the two it was made from.
  EXPECT_EQ(meetings_listed().size(), 3u);
}

TEST_F(MediaTasksProbe, WithoutFfmpegAnywhereTheNewMeetingIsStoredFailed) {
  fs::create_directories(temp_ / "empty-bin");
  // No converter is set in this test, and PATH leads to an empty folder, so a search for ffmpeg
  // there finds nothing.
  const auto run = probe("import_media", json_path(media("call.m4a")), {{"PATH", (temp_ / "empty-bin").string()}});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "FFmpeg is required for media import. Install FFmpeg or set VOXTANE_FFMPEG to its executable.\n");
  const auto listed = meetings_listed();
  ASSERT_EQ(listed.size(), 1u);
  const auto detail = load_meeting_locked(library(), listed[0].id);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->summary.status, "failed");
  // The stored error is the same sentence as on stderr, without the newline, so the reason can
  // still be read later from the meeting.
  EXPECT_EQ(detail->error, "FFmpeg is required for media import. Install FFmpeg or set VOXTANE_FFMPEG to its executable.");
}

TEST_F(MediaTasksProbe, ACancelledImportStaysCancelled) {
  const fs::path folder = use_fake_converter("hang");
  // The 400 ms run from outside the import, so the cancel may come before or after the converter
  // starts. That is why the pid file is optional below, while the message and stored status must
  // be the same either way.
  const auto run = probe("import_media", json_path(media("slow.mp4")), {}, 400ms);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "Media import cancelled.\n");
  // A converter that had started by the cancel is gone with it.
  if (fs::exists(folder / "pid")) {
    EXPECT_FALSE(platform::process_is_alive(std::stoi(read_text_file(folder / "pid"))));
  }
  const auto listed = meetings_listed();
  ASSERT_EQ(listed.size(), 1u);
  // The import's own ending must not replace the cancelled status with "failed".
  EXPECT_EQ(listed[0].status, "cancelled");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace vx::meetings::test
