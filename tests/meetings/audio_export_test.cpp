/*
 * Exercises the export of a meeting's saved WAV audio on real files, from the full path through a
 * meeting record down to the plain file copy and the same-file comparison. The fixture stores
 * meeting m1 with its own recording and offers a separate output folder. Tests alter the record or
 * the files, run the export, and compare either the bytes or the exact refusal text. Refusals are
 * also checked for side effects, such as changed files or leftover temporary ones.
 */
#include "meetings/audio_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "meetings/export.hpp"
#include "meetings/library_fixture.hpp"
#include "platform/process.hpp"

namespace vx::meetings::test {
namespace {

using namespace std::chrono_literals;

// A stored meeting with its own mixed recording and a folder outside the data folder.
class MeetingAudioExport : public LibraryFixture {
 protected:
  MeetingAudioExport() {
    fs::create_directories(library().store.data_dir() / "migrations");
    fs::create_directories(out());
    write_record(record("m1"));
    write_wav(meetings() / "m1.wav", 16'000);
  }
  fs::path out() const { return temp_ / "out"; }
  Result<> run(const fs::path& destination) { return export_saved_audio(library(), "m1", destination); }
  // Reads the stored record back, edits it and writes it again, so successive edits in one test
  // build on each other.
  void change(const std::function<void(MeetingRecord&)>& edit) {
    MeetingRecord r = *parse_meeting_record(read_text_file(meetings() / "m1.json"));
    edit(r);
    write_record(r);
  }
  // No temporary file of the export is left in the folder.
  static bool no_temporaries(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".voxtane-")) return false;
    }
    return true;
  }
};

// Byte for byte, as cmp sees it.
bool same_bytes(const fs::path& a, const fs::path& b) {
  platform::ProcessCommand command;
  command.program = "cmp";
  command.arguments = {"-s", a.string(), b.string()};
  // A timeout, a failed start and differing bytes all come out as false.
  auto done = platform::run_to_completion(command, 30s);
  return done && done->status.success();
}

TEST_F(MeetingAudioExport, CopiesTheRecordingByteForByteAndReplacesAnExistingFile) {
  write_text_file(out() / "copy.wav", "an older export");
  ASSERT_TRUE(run(out() / "copy.wav"));
  EXPECT_TRUE(same_bytes(meetings() / "m1.wav", out() / "copy.wav"));
  EXPECT_TRUE(no_temporaries(out()));

  // An RF64 recording is copied as it is, never converted.
  std::string rf64 = read_text_file(meetings() / "m1.wav");
  // Only the four-byte tag changes, so any rewriting of the header during the export would show in
  // the comparison.
  rf64.replace(0, 4, "RF64");
  write_text_file(meetings() / "m1.wav", rf64);
  ASSERT_TRUE(run_meeting_export(library(), {"m1", out() / "rf64.wav", "audio", std::nullopt}));
  EXPECT_TRUE(same_bytes(meetings() / "m1.wav", out() / "rf64.wav"));
  ASSERT_TRUE(run_meeting_export(library(), {"m1", out() / "wav.wav", "wav", std::nullopt}));
  EXPECT_TRUE(same_bytes(meetings() / "m1.wav", out() / "wav.wav"));
}

TEST_F(MeetingAudioExport, TheLegacyRecordingStandsInForAMissingOwnFileWhateverTheCaseOfItsExtension) {
  fs::remove(meetings() / "m1.wav");
  write_wav(out() / "Legacy.WAV", 800);
  change([&](MeetingRecord& r) { r.legacy_audio = (out() / "Legacy.WAV").string(); });
  ASSERT_TRUE(run(out() / "copy.wav"));
  EXPECT_TRUE(same_bytes(out() / "Legacy.WAV", out() / "copy.wav"));

  write_text_file(out() / "legacy.mp3", "ID3");
  // This file exists and is not empty, so its format is the ground for the refusal.
  change([&](MeetingRecord& r) { r.legacy_audio = (out() / "legacy.mp3").string(); });
  auto refused = run(out() / "other.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The saved audio for this meeting is not in WAV format, so it cannot be exported as an original WAV "
            "recording.");
}

TEST_F(MeetingAudioExport, RefusesWithoutUsableAudioAndWhileTheRecordingIsBeingSaved) {
  // An empty recording is refused with the same message as an absent one.
  write_text_file(meetings() / "m1.wav", "");
  auto refused = run(out() / "x.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This meeting has no saved audio for the selected source.");
  fs::remove(meetings() / "m1.wav");
  refused = run(out() / "x.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "This meeting has no saved audio for the selected source.");

  // Audio is present again, so the status alone causes the refusals in the loop.
  write_wav(meetings() / "m1.wav", 100);
  for (std::string_view state : {"finalizing", "recording"}) {
    change([&](MeetingRecord& r) { r.detail.summary.status = std::string(state); });
    refused = run(out() / "x.wav");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Stop the recording before exporting its audio.");
  }
  EXPECT_FALSE(fs::exists(out() / "x.wav"));
  // The record still says "recording" from the last turn of the loop. This destination lies in the
  // data folder and would be refused for that too, so the message shows that the recording state
  // is checked first.
  refused = run(meetings() / "x.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Stop the recording before exporting its audio.");
}

TEST_F(MeetingAudioExport, TheMeetingsOwnMediaIsNeverADestination) {
  write_text_file(out() / "talk.mp4", "video");
  change([&](MeetingRecord& r) { r.source_media = (out() / "talk.mp4").string(); });
  write_wav(out() / "elsewhere.wav", 10);
  // The hard link has a path of its own that resolves to itself, so it takes the device and inode
  // to recognise it as the recording.
  fs::create_hard_link(meetings() / "m1.wav", out() / "hard-link.wav");
  fs::create_symlink(meetings() / "m1.wav", out() / "own-link.wav");
  fs::create_symlink(out() / "elsewhere.wav", out() / "other-link.wav");
  const std::string original = "The export destination is original meeting media. Choose a different filename.";
  // The expected texts fix the order of the checks: the data folder comes before original media,
  // and original media before links, since own-link.wav is both a link and the meeting's
  // recording.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {meetings() / "m1.wav", "Choose an export destination outside the app data directory."},
      {out() / "hard-link.wav", original},
      {out() / "own-link.wav", original},
      {out() / "talk.mp4", original},
      {out() / "other-link.wav", "Cannot overwrite a linked destination file."},
  };
  // Taken before the refusals, to show that none of them wrote through a link.
  const std::string recording = read_text_file(meetings() / "m1.wav");
  const std::string elsewhere = read_text_file(out() / "elsewhere.wav");
  for (const auto& [destination, error] : cases) {
    auto refused = run(destination);
    ASSERT_FALSE(refused) << destination;
    EXPECT_EQ(refused.error(), error) << destination;
  }
  EXPECT_EQ(read_text_file(meetings() / "m1.wav"), recording);
  EXPECT_EQ(read_text_file(out() / "talk.mp4"), "video");
  EXPECT_EQ(read_text_file(out() / "elsewhere.wav"), elsewhere);
  EXPECT_TRUE(no_temporaries(out()));
  // A path that does not exist yet is never compared, even when the record names it.
  change([&](MeetingRecord& r) { r.source_media = (out() / "future.wav").string(); });
  ASSERT_TRUE(run(out() / "future.wav"));
}

TEST_F(MeetingAudioExport, AFifoInTheDestinationsPlaceDoesNotBlockTheExport) {
  // Opening a FIFO for writing normally blocks until a reader appears, and none does here; the
  // export has to put a regular file in its place.
  ASSERT_EQ(::mkfifo((out() / "pipe.wav").c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(out() / "pipe.wav"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(fs::is_regular_file(out() / "pipe.wav"));
  EXPECT_TRUE(same_bytes(meetings() / "m1.wav", out() / "pipe.wav"));
}

TEST(MeetingAudioSameFile, CanonicalPathsThenDeviceAndInode) {
  vx::test::TempDir temp;
  write_text_file(temp / "a", "x");
  write_text_file(temp / "b", "x");
  fs::create_hard_link(temp / "a", temp / "a-hard");
  fs::create_directories(temp / "sub");
  // The paths differ as text and meet once the dot-dot is resolved, which needs sub to exist.
  EXPECT_TRUE(is_same_file(temp / "a", temp / "sub" / ".." / "a"));
  EXPECT_TRUE(is_same_file(temp / "a", temp / "a-hard"));
  // Equal contents do not make two names the same file.
  EXPECT_FALSE(is_same_file(temp / "a", temp / "b"));
  EXPECT_FALSE(is_same_file(temp / "a", temp / "missing"));
  // A path that does not exist matches nothing, itself included.
  EXPECT_FALSE(is_same_file(temp / "missing", temp / "missing"));
}

TEST(MeetingAudioCopy, RefusesBadDestinationsAndLeavesNoTemporaryFile) {
  vx::test::TempDir temp;
  write_text_file(temp / "source.wav", "RIFF....WAVE");
  // bare.wav has an empty parent path, and source.wav is a regular file, so it cannot serve as the
  // directory of x.wav.
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {"bare.wav", "The destination has no parent directory."},
      {temp / "none" / "x.wav", "The destination directory does not exist."},
      {temp / "source.wav" / "x.wav", "The destination directory does not exist."},
  };
  for (const auto& [destination, error] : cases) {
    auto refused = copy_audio_export(temp / "source.wav", destination);
    ASSERT_FALSE(refused) << destination;
    EXPECT_EQ(refused.error(), error);
  }
  auto refused = copy_audio_export(temp / "missing.wav", temp / "x.wav");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot read the saved meeting audio: No such file or directory");
  EXPECT_FALSE(fs::exists(temp / "x.wav"));
}

}  // namespace
}  // namespace vx::meetings::test
