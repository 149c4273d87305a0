/*
 * Runs whole meeting joins in a temporary library and checks the new record, the saved audio byte
 * by byte, and what stays on disk when a join fails. Test audio is a counting ramp whose starting
 * value can differ by source and track, so a shifted, swapped or missing stretch shows up in the
 * comparison. Sources are written straight to the meetings folder; then join() runs the code under
 * test with a publish counter and an optional hook that is called once the new record exists. The
 * failure tests use that hook to change files between the checks and the copy.
 */
#include "meetings/join.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "audio/meeting_wav.hpp"
#include "meetings/library.hpp"
#include "meetings/library_fixture.hpp"

namespace vx::meetings::test {
namespace {

// `samples` 16-bit samples of value (first + i) mod 30000, behind the meeting header of `rate`.
std::string pcm_bytes(std::uint64_t samples, std::int16_t first) {
  std::string bytes;
  bytes.reserve(samples * 2);
  for (std::uint64_t i = 0; i < samples; ++i) {
    // Staying below 30,000 keeps the samples positive in 16 bits. With first = 1 the bytes run 01
    // 00, 02 00 and so on, low byte first as WAV stores them.
    const auto value = static_cast<std::uint16_t>((first + static_cast<std::int64_t>(i)) % 30000);
    bytes.push_back(static_cast<char>(value & 0xFF));
    bytes.push_back(static_cast<char>(value >> 8));
  }
  return bytes;
}

void write_pcm_wav(const fs::path& path, std::uint64_t samples, std::uint32_t rate, std::int16_t first) {
  const auto header = *audio::meeting_wav_header(samples, rate);
  write_text_file(path, std::string(header.begin(), header.end()) + pcm_bytes(samples, first));
}

// Writes the low byte first whatever the host's byte order: 28 becomes 1C 00 00 00.
void put_le32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_le64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A small RF64 file as a long recording's header has it: sizes in "ds64", markers elsewhere.
void write_rf64_wav(const fs::path& path, std::uint64_t samples, std::uint32_t rate, std::int16_t first) {
  const std::string data = pcm_bytes(samples, first);
  std::string out = "RF64";
  put_le32(out, 0xFFFFFFFF);
  out += "WAVEds64";
  // The "ds64" body is three 64-bit values and the 32-bit length of an empty table: 3 x 8 + 4 =
  // 28.
  put_le32(out, 28);
  // Counts the bytes after the first eight: "WAVE", then each chunk with its 8-byte head. For
  // 88,000 samples the data is 176,000 bytes and the sum 176,072.
  const std::uint64_t riff_size = 4 + (8 + 28) + (8 + 16) + (8 + data.size());
  put_le64(out, riff_size);
  put_le64(out, data.size());
  put_le64(out, samples);
  put_le32(out, 0);
  out += "fmt ";
  put_le32(out, 16);
  // PCM format, then one channel. The explicit length is needed because the literal holds zero
  // bytes.
  out += std::string("\x01\x00\x01\x00", 4);
  put_le32(out, rate);
  put_le32(out, rate * 2);
  // Two bytes per frame, then 16 bits per sample; the byte rate above uses the same two bytes.
  out += std::string("\x02\x00\x10\x00", 4);
  out += "data";
  put_le32(out, 0xFFFFFFFF);
  write_text_file(path, out + data);
}

// The sample data of a saved file and its rate.
struct SavedAudio {
  std::string data;
  std::uint32_t rate = 0;
};
// Finds the samples through the library's own reader, so no header length is assumed here. A file
// that can't be opened records a test failure and gives empty data at rate 0.
SavedAudio saved_audio(const fs::path& path) {
  const auto layout = audio::open_saved_meeting_audio(path);
  // EXPECT is needed here, since GoogleTest's ASSERT macros can't be used in a function that
  // returns a value.
  EXPECT_TRUE(layout) << path << ": " << (layout ? "" : layout.error());
  if (!layout) return {};
  return {read_text_file(path).substr(layout->data_offset, layout->data_len), layout->sample_rate};
}

// Adds sources with chosen tracks, rates and states to the library fixture. GoogleTest builds a
// new fixture for each test, so files and the publish count don't carry over.
class MeetingJoin : public LibraryFixture {
 protected:
  // A saved meeting with a mixed file (and separate tracks when given), ready to join.
  struct Source {
    std::string id;
    std::string title = "Weekly sync";
    std::string source = "microphone";
    // Lengths are sample counts, not seconds: the defaults make one second of mixed audio.
    std::uint64_t mixed = 16'000;
    std::uint32_t rate = 16'000;
    std::optional<std::uint64_t> microphone = std::nullopt;
    std::optional<std::uint64_t> system = std::nullopt;
    // Shared by both separate tracks and independent of the mixed file's rate.
    std::uint32_t track_rate = 16'000;
    std::string status = "ready";
    // The mixed ramp starts here, the microphone's 100 higher and the system track's 200 higher,
    // so a mix-up of the three changes the bytes.
    std::int16_t first = 1;
  };
  // Writes the record and audio without going through the store, so a test can set a state such as
  // "transcribing" directly.
  MeetingRecord add(const Source& s) {
    MeetingRecord r = record(s.id);
    r.detail.summary.title = s.title;
    r.detail.summary.status = s.status;
    r.detail.source = s.source;
    write_record(r);
    write_pcm_wav(meetings() / (s.id + ".wav"), s.mixed, s.rate, s.first);
    if (s.microphone) write_pcm_wav(meetings() / (s.id + ".mic.wav"), *s.microphone, s.track_rate, s.first + 100);
    if (s.system) write_pcm_wav(meetings() / (s.id + ".system.wav"), *s.system, s.track_rate, s.first + 200);
    return r;
  }

  // Without a title the join makes its default one. The hook receives the new meeting's id, which
  // a failed join doesn't return.
  Result<MeetingDetail> join(std::vector<std::string> ids, std::optional<std::string> title = std::nullopt,
                             std::function<void(const std::string&)> on_created = {}) {
    MeetingJoinServices services{library(), [this] { ++published_; }};
    services.on_created = std::move(on_created);
    return run_meeting_join(services, ids, title);
  }

  // A folder that can't be listed counts as 0.
  std::size_t record_count() {
    auto ids = meeting_record_ids(library().store);
    return ids ? ids->size() : 0;
  }
  // Every file of the meetings folder whose name begins with `id`.
  std::vector<std::string> files_of(const std::string& id) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(meetings())) {
      const std::string name = entry.path().filename().string();
      // A prefix match also catches tracks and leftover files named after the id, not just the
      // record and the mix.
      if (name.starts_with(id)) names.push_back(name);
    }
    // Directory order is unspecified; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  int published_ = 0;
};

// The first part's 160,000 samples at 16 kHz put the second part at 10 s, and its 88,000 samples
// add 5.5 s. The second part's system outage therefore moves from 0.5-1.5 to 10.5-11.5, while the
// first part's recognition outage is dropped.
TEST_F(MeetingJoin, LaysTwoMeetingsEndToEndWithTheirWarningsAndOutages) {
  MeetingRecord a = record("aaaa", "2025-05-06T07:08:09Z");
  a.detail.summary.title = "A";
  a.detail.recording_warnings = {"Microphone paused."};
  a.detail.audio_outages = {{"microphone", 1.0, 2.0, "paused"}, {"recognition", 3.0, 4.0, "model"}};
  a.detail.missing_seconds = 1.0;
  write_record(a);
  write_pcm_wav(meetings() / "aaaa.wav", 160'000, 16'000, 1);
  MeetingRecord b = record("bbbb", "2026-01-01T00:00:00Z");
  b.detail.summary.title = "B";
  b.detail.recording_warnings = {"System audio stopped.", "Second."};
  b.detail.audio_outages = {{"system", 0.5, 1.5, "stopped"}};
  // Longer than this 5.5 s source, so that 1 + 20 = 21 s exceeds the joined 15.5 s and the limit
  // applies.
  b.detail.missing_seconds = 20.0;
  write_record(b);
  // The second source is an RF64 file, as a recording past 4 GiB leaves it.
  write_rf64_wav(meetings() / "bbbb.wav", 88'000, 16'000, 7);

  // Read before the join, to show below that the sources stay byte for byte as they were.
  const std::string a_file = read_text_file(meetings() / "aaaa.json");
  const std::string b_audio = read_text_file(meetings() / "bbbb.wav");
  const auto joined = join({"aaaa", "bbbb"});
  ASSERT_TRUE(joined) << joined.error();
  const MeetingDetail& d = *joined;
  EXPECT_EQ(d.summary.title, "A (joined)");
  EXPECT_EQ(d.summary.status, "ready");
  EXPECT_EQ(d.source, "microphone");
  EXPECT_TRUE(d.summary.has_audio);
  EXPECT_DOUBLE_EQ(d.summary.duration_seconds, 15.5);
  // The joined meeting takes the first source's date, not the second's or the time of the join.
  EXPECT_EQ(d.summary.created_at, "2025-05-06T07:08:09Z");
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.recording_warnings,
            (std::vector<std::string>{"Joined from 2 recordings: \u201CA\u201D at 0:00, \u201CB\u201D at 0:10.",
                                      "Part 1: Microphone paused.", "Part 2: System audio stopped.",
                                      "Part 2: Second."}));
  EXPECT_EQ(d.audio_outages, (std::vector<AudioOutage>{{"microphone", 1.0, 2.0, "paused"},
                                                      {"system", 10.5, 11.5, "stopped"}}));
  // At most the joined duration.
  EXPECT_DOUBLE_EQ(d.missing_seconds, 15.5);

  const SavedAudio mixed = saved_audio(meetings() / (d.summary.id + ".wav"));
  EXPECT_EQ(mixed.rate, 16'000u);
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 496,000 bytes.
  EXPECT_TRUE(mixed.data == pcm_bytes(160'000, 1) + pcm_bytes(88'000, 7));
  EXPECT_EQ(files_of(d.summary.id), (std::vector<std::string>{d.summary.id + ".json", d.summary.id + ".wav"}));

  const auto stored = load_meeting_locked(library(), d.summary.id);
  ASSERT_TRUE(stored);
  // What the join returns must equal what it stored, so a caller can use the result without
  // loading it again.
  EXPECT_EQ(*stored, d);
  auto record_file = load_meeting(library(), d.summary.id);
  ASSERT_TRUE(record_file);
  // Set even though the title here is the default one.
  EXPECT_TRUE(record_file->title_user_edited);
  EXPECT_TRUE(record_file->outages_recorded);
  EXPECT_FALSE(record_file->source_media);
  // The sources are untouched.
  EXPECT_EQ(read_text_file(meetings() / "aaaa.json"), a_file);
  EXPECT_TRUE(read_text_file(meetings() / "bbbb.wav") == b_audio);
  EXPECT_GE(published_, 1);
}

// A source takes up the time of its longest file. A's microphone lasts 48,000 / 48,000 = 1 s and
// its other files 0.5 s, so those are filled with zeros up to 1 s. B adds 0.5 s, which gives 1.5 s
// in all.
TEST_F(MeetingJoin, EverySourceStartsAtTheSameSampleInAllThreeFiles) {
  // The first source's microphone track (1.0 s at 48 kHz) runs half a second past its mixed track.
  add({.id = "a1", .title = "A", .source = "both", .mixed = 8'000, .microphone = 48'000, .system = 24'000,
       .track_rate = 48'000});
  add({.id = "b1", .title = "B", .source = "both", .mixed = 8'000, .microphone = 24'000, .system = 12'000,
       .track_rate = 48'000, .first = 50});

  // A given title is trimmed and gets no " (joined)" at the end.
  const auto joined = join({"a1", "b1"}, "  Planning  ");
  ASSERT_TRUE(joined) << joined.error();
  const std::string id = joined->summary.id;
  EXPECT_EQ(joined->summary.title, "Planning");
  EXPECT_EQ(joined->source, "both");
  EXPECT_DOUBLE_EQ(joined->summary.duration_seconds, 1.5);
  EXPECT_EQ(joined->recording_warnings.front(),
            "Joined from 2 recordings: \u201CA\u201D at 0:00, \u201CB\u201D at 0:01.");

  const SavedAudio mixed = saved_audio(meetings() / (id + ".wav"));
  const SavedAudio mic = saved_audio(meetings() / (id + ".mic.wav"));
  const SavedAudio system = saved_audio(meetings() / (id + ".system.wav"));
  // B begins one second in everywhere: sample 16,000 of the mix, 48,000 of each track.
  EXPECT_EQ(mixed.rate, 16'000u);
  EXPECT_TRUE(mixed.data == pcm_bytes(8'000, 1) + std::string(8'000 * 2, '\0') + pcm_bytes(8'000, 50))
      << mixed.data.size();
  EXPECT_EQ(mic.rate, 48'000u);
  // The longest track needs no filling. The ramps start at 1 + 100 and 50 + 100.
  EXPECT_TRUE(mic.data == pcm_bytes(48'000, 101) + pcm_bytes(24'000, 150)) << mic.data.size();
  EXPECT_EQ(system.rate, 48'000u);
  // The last source is filled out too: B's 12,000 system samples are 0.25 s and get 12,000 zeros,
  // so this track ends at 72,000 samples, level with the microphone's.
  EXPECT_TRUE(system.data == pcm_bytes(24'000, 201) + std::string(24'000 * 2, '\0') + pcm_bytes(12'000, 250) +
                                 std::string(12'000 * 2, '\0'))
      << system.data.size();
  EXPECT_EQ(files_of(id), (std::vector<std::string>{id + ".json", id + ".mic.wav", id + ".system.wav", id + ".wav"}));
}

// One track missing from one source is enough to drop the separate tracks of both. The joined
// source is then "import", unless the sources share a single kind, as two "system" meetings do.
TEST_F(MeetingJoin, SourcesWithoutSeparateTracksGiveOnlyTheMixedFile) {
  struct Case {
    std::vector<Source> sources;
    std::string source;
  };
  const std::vector<Case> cases = {
      // Only the first has both tracks; the second has a microphone track alone.
      {{{.id = "p1", .source = "both", .microphone = 16'000, .system = 16'000},
        {.id = "p2", .source = "both", .microphone = 16'000}},
       "import"},
      {{{.id = "q1", .source = "system"}, {.id = "q2", .source = "system"}}, "system"},
      {{{.id = "r1", .source = "import"}, {.id = "r2", .source = "import"}}, "import"},
      {{{.id = "s1", .source = "microphone"}, {.id = "s2", .source = "system"}}, "import"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> ids;
    for (const Source& s : c.sources) {
      add(s);
      ids.push_back(s.id);
    }
    const auto joined = join(ids);
    ASSERT_TRUE(joined) << joined.error();
    SCOPED_TRACE(ids.front());
    EXPECT_EQ(joined->source, c.source);
    const std::string id = joined->summary.id;
    // The first case also shows that the complete pair of tracks in "p1" isn't carried over by
    // itself.
    EXPECT_EQ(files_of(id), (std::vector<std::string>{id + ".json", id + ".wav"}));
    EXPECT_DOUBLE_EQ(joined->summary.duration_seconds, 2.0);
  }
}

// These refusals come before a new record is made, so the record count must not move. The setup
// gives each check a source or pair that trips it.
TEST_F(MeetingJoin, RefusalsBeforeTheNewMeetingLeaveNoTrace) {
  add({.id = "m1", .title = "First"});
  add({.id = "m2", .title = "Second"});
  add({.id = "busy", .title = "Busy one", .status = "transcribing"});
  // Neither of these two is faulty by itself; the pair is refused because the mixed files' rates
  // differ.
  add({.id = "fast", .rate = 48'000});
  add({.id = "slow", .rate = 44'100});
  // Here both mixed files are at 16 kHz and only the separate tracks disagree, so the track rates
  // must be compared as well.
  add({.id = "mic48", .source = "both", .microphone = 100, .system = 100, .track_rate = 48'000});
  add({.id = "mic44", .source = "both", .microphone = 100, .system = 100, .track_rate = 44'100});
  // A ready record with no WAV file beside it.
  MeetingRecord silent = record("silent");
  silent.detail.summary.title = "Quiet";
  write_record(silent);
  MeetingRecord stereo = record("stereo");
  write_record(stereo);
  {
    // A 16 kHz stereo file with the meeting header's layout otherwise.
    auto header = *audio::meeting_wav_header(100, 16'000);
    // In the layout write_rf64_wav spells out above, the channel count follows 12 bytes of file
    // head, 36 of "ds64", 8 of "fmt " head and 2 of format tag, which is offset 58.
    header[58] = 2;
    write_text_file(meetings() / "stereo.wav", std::string(header.begin(), header.end()) + std::string(200, '\0'));
  }
  std::vector<std::string> many;
  // One id more than the limit of 32. Most of these ids have no record, so the expected error also
  // shows that a bad count is reported ahead of a missing record.
  for (int i = 0; i < 33; ++i) many.push_back("m" + std::to_string(i));

  struct Case {
    std::vector<std::string> ids;
    std::optional<std::string> title;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"m1"}, std::nullopt, "Choose 2\u201332 meetings to join."},
      {many, std::nullopt, "Choose 2\u201332 meetings to join."},
      {{"m1", "m2", "m1"}, std::nullopt, "Each meeting can appear only once in a join."},
      {{"m1", "../m2"}, std::nullopt, "Invalid record identifier."},
      {{"m1", "m2"}, std::string(" \t"), "Meeting titles must contain 1\u20131,024 bytes without control characters."},
      {{"m1", "busy"}, std::nullopt, "\u201CBusy one\u201D is busy. Wait for it to finish before joining."},
      {{"m1", "silent"}, std::nullopt, "\u201CQuiet\u201D has no saved audio."},
      {{"m1", "missing"}, std::nullopt,
       "Cannot read " + (meetings() / "missing.json").string() + ": No such file or directory"},
      {{"m1", "stereo"}, std::nullopt, "Only Voxtane recordings (16-bit mono PCM) can be joined."},
      {{"fast", "slow"}, std::nullopt, "These recordings use different sample rates and cannot be joined."},
      {{"mic48", "mic44"}, std::nullopt, "These recordings use different sample rates and cannot be joined."},
  };
  const std::size_t before = record_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto joined = join(c.ids, c.title);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error(), c.error);
    EXPECT_EQ(record_count(), before);
  }
  // Every run that took its activity handle published the state.
  EXPECT_EQ(published_, static_cast<int>(cases.size()));
}

// Cutting to 1,000 characters leaves room for the 9-byte ending within the 1,024-byte limit when
// the title is ASCII. The cut counts characters but the limit counts bytes, so 510 two-byte
// characters pass the first and, at 1,020 + 9 bytes, fail the second.
TEST_F(MeetingJoin, TheDefaultTitleKeepsAThousandCharactersOfTheFirstTitle) {
  add({.id = "long1", .title = std::string(1'024, 'x')});
  add({.id = "long2"});
  const auto joined = join({"long1", "long2"});
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(joined->summary.title, std::string(1'000, 'x') + " (joined)");

  // 510 two-byte characters are not cut, and 1,029 bytes are too many for a title.
  std::string wide;
  for (int i = 0; i < 510; ++i) wide += "\u00E9";
  add({.id = "wide1", .title = wide});
  const std::size_t before = record_count();
  const auto refused = join({"wide1", "long2"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Meeting titles must contain 1\u20131,024 bytes without control characters.");
  EXPECT_EQ(record_count(), before);
}

// Once the new record exists, a failed copy marks it "failed" instead of removing it, and stores
// the same message the caller gets. Only the record may remain: nothing of the first source's copy
// is kept.
TEST_F(MeetingJoin, ACopyFailureLeavesAFailedMeetingWithoutTemporaryFiles) {
  add({.id = "c1", .title = "C"});
  add({.id = "c2"});
  std::string created;
  // The second source's audio disappears after the checks, before it is copied.
  const auto joined = join({"c1", "c2"}, std::nullopt, [&](const std::string& id) {
    created = id;
    const auto stored = load_meeting_locked(library(), id);
    // A failing ASSERT returns only from this lambda; the audio would then stay in place and the
    // join would go on.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->summary.status, "importing");
    fs::remove(meetings() / "c2.wav");
  });
  ASSERT_FALSE(joined);
  const std::string expected = "Cannot open " + (meetings() / "c2.wav").string() + ": No such file or directory";
  EXPECT_EQ(joined.error(), expected);
  const auto stored = load_meeting_locked(library(), created);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->summary.status, "failed");
  EXPECT_EQ(stored->error, expected);
  EXPECT_EQ(files_of(created), (std::vector<std::string>{created + ".json"}));
}

// A file turns up under the final name after the record is made. The join must fail and keep that
// file's content, mark its own record "failed", and leave no temporary copy.
TEST_F(MeetingJoin, AFinalFileAlreadyPresentIsNeverReplaced) {
  add({.id = "f1"});
  add({.id = "f2"});
  std::string created;
  const auto joined = join({"f1", "f2"}, std::nullopt, [&](const std::string& id) {
    created = id;
    write_text_file(meetings() / (id + ".wav"), "someone else's");
  });
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error(), "The joined meeting already has saved audio.");
  EXPECT_EQ(read_text_file(meetings() / (created + ".wav")), "someone else's");
  const auto stored = load_meeting_locked(library(), created);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->summary.status, "failed");
  EXPECT_EQ(stored->error, "The joined meeting already has saved audio.");
  EXPECT_EQ(files_of(created), (std::vector<std::string>{created + ".json", created + ".wav"}));
}

// With the record gone there is nothing left to mark as failed, so the mix and both tracks must
// disappear instead of staying behind without an owner.
TEST_F(MeetingJoin, AMeetingDeletedDuringTheCopyLeavesNoOrphanedAudio) {
  add({.id = "d1", .source = "both", .microphone = 16'000, .system = 16'000});
  add({.id = "d2", .source = "both", .microphone = 16'000, .system = 16'000});
  std::string created;
  const auto joined = join({"d1", "d2"}, std::nullopt, [&](const std::string& id) {
    created = id;
    fs::remove(meetings() / (id + ".json"));
  });
  ASSERT_FALSE(joined);
  // The wording is left open; the test requires only a failure with some text.
  EXPECT_FALSE(joined.error().empty());
  EXPECT_TRUE(files_of(created).empty());
}

TEST_F(MeetingJoin, OutagesMoveByTheirOffsetAndWarningsNameTheirPart) {
  const std::vector<AudioOutage> outages = {
      {"recording", 0, 1, "a"}, {"recognition", 2, 3, "b"}, {"microphone", 4, 5, "c"}, {"system", 6, 7, "d"}};
  EXPECT_EQ(shift_audio_outages(outages, 10.5), (std::vector<AudioOutage>{{"recording", 10.5, 11.5, "a"},
                                                                         {"microphone", 14.5, 15.5, "c"},
                                                                         {"system", 16.5, 17.5, "d"}}));
  const std::vector<std::string> warnings = {"one", "two"};
  EXPECT_EQ(label_part_warnings(warnings, 12), (std::vector<std::string>{"Part 12: one", "Part 12: two"}));
}

}  // namespace
}  // namespace vx::meetings::test
