/*
 * Tests how speech is told from silence and noise, and how audio is kept in step with its
 * companion track. compute_speech_gate reports statistics over blocks of 512 samples, with the
 * number and longest run of speech samples; speech_gate_block reduces a recording to one span with
 * a start and an end. check_gate_alignment appends equal amounts to the two queues of a
 * GatedAudioTrack. Failures come back as an error text in the result, so each test checks the
 * result before reading its value.
 */
#include "audio/speech_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <vector>

#include "audio/audio_signals.hpp"
#include "support/temp_dir.hpp"

namespace vx::audio {
namespace {

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

std::vector<float> silence(std::size_t count) { return std::vector<float>(count, 0.0f); }

TEST(SpeechGate, SingleBlocksOfSilenceNoiseAndVowel) {
  {
    auto stats = compute_speech_gate(silence(512));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->blocks, 1u);
    EXPECT_EQ(stats->analysed_blocks, 0u);
    EXPECT_EQ(stats->speech_samples, 0u);
    // With no analysed block the flatness values stay empty. A 0 would be misleading, since low
    // flatness is what marks a vowel.
    EXPECT_FALSE(stats->min_flatness);
    EXPECT_FALSE(stats->mean_flatness);
    EXPECT_FALSE(stats->min_emphasized_flatness);
  }
  {
    auto stats = compute_speech_gate(test_signals::white_noise(512, 0.3f));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->analysed_blocks, 1u);
    EXPECT_EQ(stats->speech_samples, 0u);
    // Noise spreads its energy evenly over the spectrum and so lands above 0.35, while the vowel
    // below, with its energy in harmonics, must stay at or under it.
    EXPECT_GT(*stats->min_flatness, 0.35);
  }
  {
    auto stats = compute_speech_gate(test_signals::vowel(512));
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ(stats->analysed_blocks, 1u);
    EXPECT_EQ(stats->speech_samples, 512u);
    EXPECT_LE(*stats->min_flatness, 0.35);
    EXPECT_LE(*stats->min_emphasized_flatness, 0.35);
    EXPECT_GE(stats->max_band_ratio, 0.15);
    EXPECT_GE(stats->max_emphasized_band_ratio, 0.15);
  }
}

TEST(SpeechGate, LevelAndLengthDecideWhetherABlockIsAnalysed) {
  // A quiet vowel (RMS below 0.001) and a tail under 256 samples are not analysed.
  auto quiet = compute_speech_gate(test_signals::vowel(1024, 0.001f));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->blocks, 2u);
  EXPECT_EQ(quiet->analysed_blocks, 0u);
  // The level is recorded even for blocks that are too quiet to be analysed.
  EXPECT_GT(quiet->max_rms, 0.0);
  EXPECT_LT(quiet->max_rms, 0.001);

  // 767 samples make one full block and a tail of 255, which counts in `blocks` but is not
  // analysed. One more sample, as in `long_tail`, brings the tail to 256 and it adds its own
  // length: 512 + 256 = 768.
  auto tail = compute_speech_gate(test_signals::vowel(512 + 255));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->blocks, 2u);
  EXPECT_EQ(tail->analysed_blocks, 1u);
  EXPECT_EQ(tail->speech_samples, 512u);

  auto long_tail = compute_speech_gate(test_signals::vowel(512 + 256));
  ASSERT_TRUE(long_tail);
  EXPECT_EQ(long_tail->analysed_blocks, 2u);
  EXPECT_EQ(long_tail->speech_samples, 768u);
  EXPECT_EQ(long_tail->longest_speech_run, 768u);
}

TEST(SpeechGate, LongestRunResetsOnNonSpeechBlocks) {
  // Two vowel blocks, one silent and three vowel blocks: speech totals 5 * 512 = 2,560, while the
  // longest run is only the last three, 1,536.
  const auto samples = concat({test_signals::vowel(1024), silence(512), test_signals::vowel(1536)});
  auto stats = compute_speech_gate(samples);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->blocks, 6u);
  EXPECT_EQ(stats->speech_samples, 2560u);
  EXPECT_EQ(stats->longest_speech_run, 1536u);
}

TEST(SpeechGate, RefusesNonFiniteSamplesInAnyBlock) {
  std::vector<float> samples = test_signals::vowel(2048);
  // Sample 1,500 lies in the third block, so checking only the start of the buffer would miss it.
  samples[1500] = std::numeric_limits<float>::quiet_NaN();
  auto stats = compute_speech_gate(samples);
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error(), "Speech gate received invalid audio.");
  auto span = speech_gate_block(samples);
  ASSERT_FALSE(span);
  EXPECT_EQ(span.error(), "Speech gate received invalid audio.");
}

TEST(SpeechGate, CancelFlagStopsTheAnalysis) {
  std::atomic<bool> cancel{true};
  // The empty input shows that the flag is honoured even when there is no block to analyse.
  for (const std::size_t length : {0u, 512u, 5000u}) {
    SCOPED_TRACE(length);
    auto stats = compute_speech_gate(test_signals::vowel(length), &cancel);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error(), "Transcription cancelled.");
  }
  cancel = false;
  EXPECT_TRUE(compute_speech_gate(test_signals::vowel(5000), &cancel));
}

TEST(SpeechGateBlock, FindsRunsOfMoreThanOneHundredMilliseconds) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    SpeechSpan expected;
  };
  // A run must exceed 1,600 samples, 100 ms at 16 kHz: three blocks (1,536) fall short and four
  // (2,048) pass. With a tail of 100, the run from 512 to 2,148 is 1,636 long and just passes.
  // With two runs the silence between them stays inside the span.
  const std::vector<Case> cases = {
      {"four speech blocks", test_signals::vowel(2048), {true, 0, 2048}},
      {"three speech blocks then silence", concat({test_signals::vowel(1536), silence(2048)}), {false, 0, 0}},
      {"silence first", concat({silence(1024), test_signals::vowel(2048), silence(1024)}), {true, 1024, 3072}},
      {"the short tail is judged on the last full block",
       concat({silence(512), test_signals::vowel(1536 + 100)}), {true, 512, 2148}},
      {"two runs: start of the first, end of the last",
       concat({test_signals::vowel(2048), silence(1024), test_signals::vowel(2560), silence(512)}),
       {true, 0, 5632}},
      {"a short buffer is analysed whole", test_signals::vowel(400), {false, 0, 0}},
      {"empty", {}, {false, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto span = speech_gate_block(c.samples);
    ASSERT_TRUE(span) << span.error();
    EXPECT_EQ(span->found, c.expected.found);
    EXPECT_EQ(span->start, c.expected.start);
    EXPECT_EQ(span->end, c.expected.end);
  }
}

TEST(SpeechGateBlock, SeparatesSpokenSentenceFromSilenceAndWhiteNoise) {
  test::TempDir dir;
  const std::vector<float> speech =
      test_signals::espeak_speech_16k(dir.path(), "Please schedule the meeting for Thursday morning at nine.");
  ASSERT_GT(speech.size(), 16000u);
  const auto recording = concat({silence(16000), speech, silence(16000)});

  auto span = speech_gate_block(recording);
  ASSERT_TRUE(span) << span.error();
  EXPECT_TRUE(span->found);
  // One second of silence precedes the sentence, so an earlier start would mean silence was taken
  // for speech. The end may overshoot by one block, because a block can hold both the last sound
  // and the silence after it.
  EXPECT_GE(span->start, 16000u);
  EXPECT_LE(span->end, 16000u + speech.size() + 512);
  // Guards against a span that catches only a word or two of the sentence.
  EXPECT_GT(span->end - span->start, speech.size() / 2);

  auto stats = compute_speech_gate(recording);
  ASSERT_TRUE(stats);
  EXPECT_GT(stats->speech_samples, 16000u * 4 / 10);
  EXPECT_GT(stats->longest_speech_run, 1599u);

  // The noise at 0.8 is there to show that loudness alone never passes as speech.
  for (const auto& other : {silence(48000), test_signals::white_noise(48000, 0.1f), test_signals::white_noise(48000, 0.8f)}) {
    auto none = speech_gate_block(other);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->found);
    auto other_stats = compute_speech_gate(other);
    ASSERT_TRUE(other_stats);
    EXPECT_EQ(other_stats->speech_samples, 0u);
  }
}

TEST(CheckGateAlignment, AppendsInStepAndTrimsToTheRetentionLimit) {
  GatedAudioTrack buffers;
  // Seven samples go in and five may stay, so the first two are dropped from both queues. `end`
  // goes on counting everything appended, and `retained_start` is the position of the oldest
  // sample kept, 7 - 5 = 2.
  buffers.retention_limit = 5;
  // The companion holds the negated values, so a mix-up of the two queues would show.
  ASSERT_TRUE(check_gate_alignment(buffers, std::vector<float>{1, 2, 3}, std::vector<float>{-1, -2, -3}));
  ASSERT_TRUE(check_gate_alignment(buffers, std::vector<float>{4, 5, 6, 7}, std::vector<float>{-4, -5, -6, -7}));
  EXPECT_EQ(buffers.end, 7u);
  EXPECT_EQ(buffers.retained_start, 2u);
  EXPECT_EQ(buffers.audio, (std::deque<float>{3, 4, 5, 6, 7}));
  EXPECT_EQ(buffers.companion, (std::deque<float>{-3, -4, -5, -6, -7}));
}

TEST(CheckGateAlignment, FailuresLeaveTheQueuesAlone) {
  struct Case {
    const char* name;
    std::uint64_t total;
    std::size_t source;
    std::size_t gate;
    const char* error;
  };
  // In the second case the end is at the 64-bit maximum less 3, so adding 4 samples would wrap it
  // to 0.
  for (const Case c : {Case{"counts differ", 0, 10, 9, "Qwen audio/gate alignment changed."},
                       Case{"offset overflow", std::numeric_limits<std::uint64_t>::max() - 3, 4, 4,
                            "Qwen audio offset overflowed."}}) {
    SCOPED_TRACE(c.name);
    GatedAudioTrack buffers;
    buffers.retention_limit = 100;
    buffers.end = c.total;
    buffers.audio = {0.5f};
    buffers.companion = {0.25f};
    auto result = check_gate_alignment(buffers, std::vector<float>(c.source, 1.0f), std::vector<float>(c.gate, 1.0f));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // The end and both queues are compared, since an append that was only half done would leave
    // the tracks out of step.
    EXPECT_EQ(buffers.end, c.total);
    EXPECT_EQ(buffers.audio, std::deque<float>{0.5f});
    EXPECT_EQ(buffers.companion, std::deque<float>{0.25f});
  }
}

}  // namespace
}  // namespace vx::audio
