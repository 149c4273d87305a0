/*
 * Checks how speaker turns become labels on transcript segments, from the pure assignment rules up
 * to a real worker process. assign_speaker_turns matches segments to turns in place,
 * label_transcription_speakers obtains the turns from an audio file and applies them, and
 * merge_source_transcriptions interleaves the microphone's words with the labelled system side. A
 * failure to label costs only a warning, while cancellation is returned as an error. The suite
 * with the worker shares one set of models and one recording, made before its first test.
 */
#include "meetings/speaker_turns.hpp"
#include "vx_test_paths.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "meetings/diarization/voices.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings {
namespace {

namespace fs = std::filesystem;
using diarization::Turn;
using engines::RecognitionCompleteness;

const fs::path kTools = VX_TOOLS_DIR;
const fs::path kVoxtane = VX_VOXTANE_BIN;

// Passing no end gives an open segment, which assignment treats as the instant of its start.
Segment segment(std::uint64_t id, float start, std::optional<float> end, std::string text = "words") {
  Segment s;
  s.id = id;
  s.start_seconds = start;
  s.end_seconds = end;
  s.text = std::move(text);
  s.complete = true;
  return s;
}

RecognitionResult with_segments(std::vector<Segment> segments) {
  RecognitionResult r;
  // The text is joined in the order given, before any sorting, with one space between segments.
  // The merge test relies on this text where a side has no original text.
  for (const Segment& s : segments) r.text += (r.text.empty() ? "" : " ") + s.text;
  r.segments = std::move(segments);
  return r;
}

std::vector<std::optional<std::string>> speakers(const RecognitionResult& r) {
  std::vector<std::optional<std::string>> out;
  for (const Segment& s : r.segments) out.push_back(s.speaker);
  return out;
}

using Labels = std::vector<std::optional<std::string>>;
// An unset label, which differs from kOther: blank segments and removed labels stay unset, while a
// system-side segment that matches nobody gets "Other speakers".
const std::optional<std::string> kNone;
const std::optional<std::string> k1 = "Speaker 1";
const std::optional<std::string> k2 = "Speaker 2";
const std::optional<std::string> kOther = "Other speakers";

TEST(SpeakerTurns, AssignmentCases) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<Segment> segments;
    std::vector<Turn> turns;
    LabellingMode mode;
    Labels labels;  // in the sorted order of the segments
  };
  // Labels are numbered by first appearance, not by turn index: in "5 speaks before 2", index 5
  // becomes Speaker 1 and index 2 becomes Speaker 2. With equal overlaps, the segment from 10 to
  // 12 shares 0.5 s with each of two turns and takes index 0, the lower one. A gap of 0.5 s still
  // matches a turn, but 1.25 s does not, so that segment inherits index 2 from its predecessor. A
  // blank segment uses up no number: the turn over it has index 2, yet the next segment is Speaker
  // 2, not 3.
  const std::vector<Case> cases = {
      {"mixed, only index 3: labelled, then every label removed",
       {segment(0, 0.0f, 1.0f), segment(1, 2.0f, 3.0f)}, {{0.0, 3.0, 3}}, LabellingMode::mixed, {kNone, kNone}},
      {"system side, only index 3: kept", {segment(0, 0.0f, 1.0f), segment(1, 2.0f, 3.0f)}, {{0.0, 3.0, 3}},
       LabellingMode::system_side, {k1, k1}},
      {"5 speaks before 2", {segment(0, 0.0f, 1.0f), segment(1, 1.0f, 2.0f), segment(2, 2.0f, 3.0f)},
       {{0.0, 1.0, 5}, {1.0, 2.0, 2}, {2.0, 3.0, 5}}, LabellingMode::mixed, {k1, k2, k1}},
      {"equal overlaps: the lower index", {segment(0, 0.0f, 1.0f), segment(1, 10.0f, 12.0f)},
       {{0.0, 1.0, 1}, {9.0, 10.5, 1}, {11.5, 13.0, 0}}, LabellingMode::mixed, {k1, k2}},
      {"equal gaps of 0.5 s: the lower index", {segment(0, 0.0f, 1.0f), segment(1, 20.0f, 21.0f)},
       {{0.0, 1.0, 0}, {18.0, 19.5, 2}, {21.5, 23.0, 1}}, LabellingMode::mixed, {k1, k2}},
      {"gaps of 1.25 s: the previous speaker",
       {segment(0, 0.0f, 1.0f), segment(1, 20.0f, 21.0f), segment(2, 30.0f, 31.0f)},
       {{0.0, 1.0, 2}, {17.0, 18.75, 0}, {22.25, 23.0, 1}, {30.0, 31.0, 1}}, LabellingMode::mixed, {k1, k1, k2}},
      {"no turn near the first system-side segment", {segment(0, 20.0f, 21.0f), segment(1, 30.0f, 31.0f)},
       {{30.0, 31.0, 4}}, LabellingMode::system_side, {kOther, k1}},
      {"no turn near the first mixed segment: the first turn's speaker",
       {segment(0, 20.0f, 21.0f), segment(1, 30.0f, 31.0f), segment(2, 40.0f, 41.0f)},
       {{30.0, 31.0, 4}, {40.0, 41.0, 6}}, LabellingMode::mixed, {k1, k1, k2}},
      {"a segment without an end is the instant of its start",
       {segment(0, 1.5f, std::nullopt), segment(1, 5.0f, 9.0f)}, {{1.0, 2.0, 1}, {4.0, 9.0, 0}},
       LabellingMode::mixed, {k1, k2}},
      {"an end before the start is the instant of the start", {segment(0, 1.5f, 0.5f), segment(1, 5.0f, 9.0f)},
       {{1.0, 2.0, 1}, {0.0, 1.0, 2}, {4.0, 9.0, 0}}, LabellingMode::mixed, {k1, k2}},
      {"sorted by start first; a blank segment keeps its label and is skipped",
       {segment(0, 5.0f, 6.0f), segment(1, 0.0f, 1.0f), segment(2, 2.0f, 3.0f, "  ")},
       {{0.0, 1.0, 0}, {5.0, 6.0, 1}, {2.0, 3.0, 2}}, LabellingMode::mixed, {k1, kNone, k2}},
      {"a NaN start counts as 0", {segment(0, nan, std::nullopt), segment(1, 5.0f, 6.0f)},
       {{0.0, 0.5, 3}, {5.0, 6.0, 1}}, LabellingMode::mixed, {k1, k2}},
      {"system side: an unmatched segment leaves no previous speaker",
       {segment(0, 20.0f, 21.0f), segment(1, 40.0f, 41.0f)}, {{0.0, 1.0, 0}}, LabellingMode::system_side,
       {kOther, kOther}},
      {"system side: a later segment inherits", {segment(0, 0.0f, 1.0f), segment(1, 20.0f, 21.0f)}, {{0.0, 1.0, 0}},
       LabellingMode::system_side, {k1, k1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Assignment sorts and labels the result in place, so each case works on its own copy.
    RecognitionResult r = with_segments(c.segments);
    assign_speaker_turns(r, c.turns, c.mode);
    EXPECT_EQ(speakers(r), c.labels);
  }
}

TEST(SpeakerTurns, SegmentsMadeAndLeftAlone) {
  // "hello" without segments gets one before labelling.
  RecognitionResult hello;
  hello.text = "hello";
  hello.completeness = RecognitionCompleteness::incomplete;
  // The made segment starts at 0 and has no end, so it counts as the instant 0 and falls in the
  // turn from 0 to 1. System-side mode matters here, because mixed mode would remove the label of
  // a lone speaker.
  assign_speaker_turns(hello, std::vector<Turn>{{0.0, 1.0, 0}}, LabellingMode::system_side);
  ASSERT_EQ(hello.segments.size(), 1u);
  // The last field is false because the result was marked incomplete; the made segment takes that
  // over.
  EXPECT_EQ(hello.segments[0], (Segment{0, 0.0f, std::nullopt, "Speaker 1", "hello", false}));

  // No turns: nothing at all changes, not even a segment appears.
  RecognitionResult untouched;
  untouched.text = "hello";
  assign_speaker_turns(untouched, {}, LabellingMode::mixed);
  EXPECT_TRUE(untouched.segments.empty());

  RecognitionResult blank;
  blank.text = " \n ";
  // Text of whitespace alone counts as blank, so no segment is made for it.
  ensure_transcription_segment(blank);
  EXPECT_TRUE(blank.segments.empty());
}

TEST(SpeakerTurns, BlankTranscriptionStartsNoWorker) {
  test::TempDir dir;
  RecognitionResult blank;
  blank.text = "  ";
  blank.segments = {segment(0, 0.0f, 1.0f, "\t")};
  // The whole result is compared afterwards, so an added warning or a trimmed text would show up
  // too.
  const RecognitionResult before = blank;
  // A worker that would fail loudly if it ever ran.
  auto done = label_transcription_speakers(dir.path(), dir / "missing.wav", blank, LabellingMode::mixed, dir.path(),
                                           CancelToken(), {.executable = dir / "no-such-program"});
  EXPECT_TRUE(done);
  EXPECT_EQ(blank, before);
  // The data folder is this same directory, so a "temp" folder here would mean that the work had
  // begun.
  EXPECT_FALSE(fs::exists(dir / "temp"));
  // Without a models folder nothing happens either.
  RecognitionResult words = with_segments({segment(0, 0.0f, 1.0f)});
  EXPECT_TRUE(label_transcription_speakers(std::nullopt, dir / "missing.wav", words, LabellingMode::mixed, dir.path(),
                                           CancelToken()));
  // The audio is missing here as well. With a models folder that would leave a warning, as the
  // next test shows, so an empty list proves the early return.
  EXPECT_TRUE(words.warnings.empty());
}

TEST(SpeakerTurns, FailuresAreWarningsAndCancelAborts) {
  test::TempDir dir;
  RecognitionResult r = with_segments({segment(0, 0.0f, 1.0f)});
  auto done = label_transcription_speakers(dir.path(), dir / "missing.wav", r, LabellingMode::mixed, dir.path(),
                                           CancelToken(), {.executable = dir / "no-such-program"});
  // The call succeeds although labelling failed, so the transcription is kept and its segments
  // simply stay unlabelled.
  ASSERT_TRUE(done);
  ASSERT_EQ(r.warnings.size(), 1u);
  // Both the audio and the program are missing, and the message names the audio: it is opened
  // before the worker is started. Only the beginning is compared, since the rest depends on the
  // run.
  EXPECT_TRUE(r.warnings[0].starts_with("Speaker labeling failed: Cannot open saved meeting audio: ")) << r.warnings[0];
  EXPECT_EQ(speakers(r), (Labels{kNone}));

  const CancelToken cancel;
  // Cancelled before the call, with the same missing audio as above. Cancellation must win over
  // the audio failure and must not be turned into a warning.
  cancel.cancel();
  RecognitionResult c = with_segments({segment(0, 0.0f, 1.0f)});
  auto cancelled = label_transcription_speakers(dir.path(), dir / "missing.wav", c, LabellingMode::mixed, dir.path(), cancel);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "AI operation cancelled.");
  EXPECT_TRUE(c.warnings.empty());
}

TEST(SpeakerTurns, MergeOfTheTwoSources) {
  RecognitionResult mic = with_segments({segment(1, 0.0f, 1.0f, "Hello there."), segment(2, 4.0f, 5.0f, "Yes.")});
  // This label must be replaced: in the merge the microphone's segments are always "You".
  mic.segments[0].speaker = "Speaker 3";
  mic.warnings = {"mic warning"};
  // The second segment is blank. It stays in the merged list with "Other speakers", since it has
  // no label of its own, but adds nothing to the text, not even a space.
  RecognitionResult system = with_segments({segment(1, 1.5f, 2.5f, "Hi."), segment(2, 2.5f, 3.5f, "")});
  system.segments[0].speaker = "Speaker 1";
  system.original_text = "hi raw";
  system.warnings = {"system warning"};
  system.completeness = RecognitionCompleteness::incomplete;

  const MergedTranscription merged = merge_source_transcriptions(mic, system);
  // The order is by start time across both sides: 0.0 microphone, 1.5 system, 2.5 system, 4.0
  // microphone.
  EXPECT_EQ(speakers(merged.result), (Labels{"You", "Speaker 1", kOther, "You"}));
  std::vector<std::uint64_t> ids;
  for (const Segment& s : merged.result.segments) ids.push_back(s.id);
  // Segments keep the ids of their own side, so ids repeat after a merge and cannot serve as
  // unique keys.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 1, 2, 2}));
  EXPECT_EQ(merged.result.text, "Hello there. Hi. Yes.");
  // Original texts are joined side after side, microphone first, and not by time. The microphone
  // has none, so its plain text stands in for it.
  EXPECT_EQ(merged.result.original_text, "Hello there. Yes. hi raw");
  EXPECT_EQ(merged.result.warnings, (std::vector<std::string>{"mic warning", "system warning"}));
  // One incomplete side is enough to make the merged result incomplete.
  EXPECT_EQ(merged.result.completeness, RecognitionCompleteness::incomplete);
  EXPECT_EQ(merged.transcript, render_transcript_with_speakers(merged.result, true));
  EXPECT_NE(merged.transcript.find("You: Hello there."), std::string::npos) << merged.transcript;

  // Neither side has an original text: the merge has none; a side without segments gets one.
  RecognitionResult plain_mic;
  plain_mic.text = "just text";
  const MergedTranscription plain = merge_source_transcriptions(plain_mic, RecognitionResult{});
  EXPECT_FALSE(plain.result.original_text);
  ASSERT_EQ(plain.result.segments.size(), 1u);
  // The microphone had text but no segments, so the merge made one to carry the "You" label. The
  // empty system side added none.
  EXPECT_EQ(plain.result.segments[0].speaker, "You");
}

// The real worker on the tiny model, as the transcription job runs it.
class SpeakerTurnsWithWorker : public ::testing::Test {
 protected:
  // Runs once for the suite, so the models and the recording are made a single time. dir_ must be
  // set first, because models() and wav() build their paths from it.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    test::run_tool(kTools / "make_test_models", {models().string(), "diarization"});
    spans_ = new std::vector<test::Span>(test::alternating_voices(dir_->path(), wav(), 10.0));
  }
  static void TearDownTestSuite() {
    delete spans_;
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path models() { return dir_->path() / "models"; }
  static fs::path wav() { return dir_->path() / "voices.wav"; }
  // One segment per utterance of the WAV.
  static RecognitionResult utterances() {
    std::vector<Segment> segments;
    const char* words[] = {"one", "two", "three", "four"};
    // Stops at three utterances, or earlier if the recording has fewer. The tests index and
    // compare exactly three, which is why the first one asserts the span count.
    for (std::size_t i = 0; i < spans_->size() && i < 3; ++i) {
      segments.push_back(segment(i, static_cast<float>((*spans_)[i].start), static_cast<float>((*spans_)[i].end), words[i]));
    }
    return with_segments(segments);
  }
  static test::TempDir* dir_;
  static std::vector<test::Span>* spans_;
};
// Static members need a definition outside the class; both stay null until SetUpTestSuite fills
// them.
test::TempDir* SpeakerTurnsWithWorker::dir_ = nullptr;
std::vector<test::Span>* SpeakerTurnsWithWorker::spans_ = nullptr;

TEST_F(SpeakerTurnsWithWorker, UtterancesGetTheirSpeakers) {
  ASSERT_GE(spans_->size(), 3u);
  test::TempDir data;
  // This has to be a named object: a temporary would be destroyed at the end of the statement,
  // before the labelling calls run.
  const test::ScopedEnv pins("VOXTANE_TEST_PINS", (models() / "test-pins.tsv").string());
  RecognitionResult r = utterances();
  auto done = label_transcription_speakers(models(), wav(), r, LabellingMode::mixed, data.path(), CancelToken(),
                                           {.executable = kVoxtane});
  ASSERT_TRUE(done) << done.error();
  // The streamed part is evaluated only when the check fails, so warnings[0] is not read from an
  // empty list.
  EXPECT_TRUE(r.warnings.empty()) << r.warnings[0];
  // The voices alternate, so the third utterance must return to the first speaker instead of
  // getting a new number.
  EXPECT_EQ(speakers(r), (Labels{k1, k2, k1}));

  // The system side labelled by the worker, merged with the microphone's words.
  RecognitionResult system = utterances();
  ASSERT_TRUE(label_transcription_speakers(models(), wav(), system, LabellingMode::system_side, data.path(),
                                           CancelToken(), {.executable = kVoxtane}));
  // The microphone segment starts 0.1 s after the first utterance ends. The merge sorts by start,
  // so the pause before the second utterance must be longer than that for "Right." to land between
  // them.
  const float gap = static_cast<float>((*spans_)[0].end) + 0.1f;
  RecognitionResult mic = with_segments({segment(0, gap, gap + 0.2f, "Right.")});
  const MergedTranscription merged = merge_source_transcriptions(mic, system);
  const std::string& t = merged.transcript;
  const std::size_t one = t.find("Speaker 1: one");
  const std::size_t you = t.find("You: Right.");
  const std::size_t two = t.find("Speaker 2: two");
  const std::size_t three = t.find("Speaker 1: three");
  EXPECT_TRUE(one != std::string::npos && you != std::string::npos && two != std::string::npos &&
              three != std::string::npos)
      << t;
  // Finding each line is not enough; the positions prove that the transcript interleaves the two
  // sides by time.
  EXPECT_TRUE(one < you && you < two && two < three) << t;
}

TEST_F(SpeakerTurnsWithWorker, TimeLimitLeavesAWarning) {
  test::TempDir data;
  const test::ScopedEnv pins("VOXTANE_TEST_PINS", (models() / "test-pins.tsv").string());
  RecognitionResult r = utterances();
  // With 1 ms as the base and nothing added per second of audio, the limit is 1 ms however long
  // the recording is. Models, audio and program are all real, so the time limit is the only
  // expected cause of failure.
  auto done = label_transcription_speakers(
      models(), wav(), r, LabellingMode::mixed, data.path(), CancelToken(),
      {.executable = kVoxtane, .base_time_limit = std::chrono::milliseconds(1), .time_limit_per_audio_second = 0.0});
  ASSERT_TRUE(done);
  EXPECT_EQ(r.warnings, (std::vector<std::string>{"Speaker labeling failed: Speaker labeling exceeded its time limit."}));
  // A worker that was stopped must leave no partial labels behind.
  EXPECT_EQ(speakers(r), (Labels{kNone, kNone, kNone}));
}

}  // namespace
}  // namespace vx::meetings
