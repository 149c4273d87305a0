/*
 * Drives the labelling run with scripted graphs in place of a real model, so that framing,
 * context, turns and error texts can be checked exactly. `diarize_signal` cuts the signal into
 * chunks and, for each, calls `preprocess` and then `diarize` on the graphs. `FakeGraphs` notes
 * what it was given and answers with values that reveal their own position. Other tests call the
 * cache compression, the audio reader and the thread count directly. The order of the two graph
 * calls matters, because the second completes the record that the first began.
 */
#include "meetings/diarization/run.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "audio/meeting_wav.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::meetings::diarization {
namespace {

namespace fs = std::filesystem;

// Fills the silence embedding with one value that the tests' own embeddings don't use, so silence
// rows can be recognised in a cache.
DiarizationConstants constants_with_silence(float value) {
  DiarizationConstants c = expected_diarization_constants();
  c.silence_embedding.fill(value);
  return c;
}

// A scripted pair of graphs: the preprocessor gives `mel_value` everywhere, the diarizer makes
// speaker 0 talk in every row (or the rows `talks` picks, by absolute 10 ms frame) and carries
// each frame's absolute output-frame index in the first embedding value. Every call is recorded.
class FakeGraphs : public DiarizationGraphs {
 public:
  // One record per chunk: `preprocess` adds it with the sample count, and `diarize` fills in the
  // rest.
  struct Call {
    std::size_t samples = 0;
    std::size_t frames = 0;
    std::int64_t valid = 0;
    std::size_t context_rows = 0;
    std::vector<float> mel;
    std::vector<float> context;
  };
  std::vector<Call> calls;
  float mel_value = 1.0f;
  // Takes the frame number counted from the start of the audio, not of the chunk.
  std::function<bool(std::size_t frame)> talks = [](std::size_t) { return true; };
  std::size_t chunk_start_frame = 0;

  Result<GraphOutputs> preprocess(std::span<const float> pre) override {
    // Must happen before `diarize`, which writes to `calls.back()`; on an empty vector that is
    // undefined.
    calls.push_back({});
    calls.back().samples = pre.size();
    // The inverse of the window size 160 * T + 352: 512 samples give one frame and 672 give two.
    // An input under 352 samples would wrap around, so the window must not be shorter.
    const std::size_t frames = (pre.size() - 352) / 160;
    GraphOutputs out;
    out.emplace("log_mel", GraphTensor{{1, static_cast<std::int64_t>(frames), 128},
                                       std::vector<float>(frames * 128, mel_value)});
    return out;
  }

  Result<GraphOutputs> diarize(std::span<const float> mel, std::size_t frames, std::int64_t valid,
                               std::span<const float> context, std::size_t rows) override {
    Call& call = calls.back();
    call.frames = frames;
    call.valid = valid;
    call.context_rows = rows;
    call.mel.assign(mel.begin(), mel.end());
    call.context.assign(context.begin(), context.end());
    // A chunk advances by 2,720 frames of 10 ms, which is 340 output frames of eight, so the
    // chunk's number gives its absolute start.
    const std::size_t first_frame = 340 * (calls.size() - 1);
    // Context rows come first, then one row per eight frames, rounded up: 101 frames give 13 rows
    // and 3,040 give 380.
    const std::size_t n = rows + (frames + 7) / 8;
    // Eight rows of 10 ms per output frame and eight speakers per row. -5 leaves a speaker silent,
    // and the 5 set below makes one talk.
    std::vector<float> logits(8 * n * 8, -5.0f);
    std::vector<float> embeds(n * 512, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      // Context rows keep an embedding of zeros; only new rows carry their index, which shows
      // later where a row in the context came from.
      if (i >= rows) embeds[i * 512] = static_cast<float>(first_frame + i - rows);
      for (std::size_t r = 0; r < 8; ++r) {
        // `std::min` keeps the unsigned subtraction from wrapping on context rows, whose result is
        // not used. In the second chunk, with 304 context rows, i = 305 and r = 2 give 8 * (340 +
        // 1) + 2 = 2730.
        const std::size_t absolute = 8 * (first_frame + i - std::min(i, rows)) + r;
        // The index without an added offset is the column of speaker 0.
        if (i >= rows && talks(absolute)) logits[(8 * i + r) * 8] = 5.0f;
      }
    }
    GraphOutputs out;
    out.emplace("logits", GraphTensor{{1, static_cast<std::int64_t>(8 * n), 8}, std::move(logits)});
    out.emplace("embeds", GraphTensor{{1, static_cast<std::int64_t>(n), 512}, std::move(embeds)});
    return out;
  }
};

TEST(DiarizationRun, FramingOfChunksAndWindows) {
  const DiarizationConstants c = constants_with_silence(-1.0f);
  // For 70 s, 1,120,000 / 160 = 7,000 complete frames plus one make 7,001. Chunks start at 0,
  // 2,720 and 5,440 and take at most 3,040 frames, the 320 extra being right context, so the last
  // one gets 1,561. The valid count leaves out the final incomplete frame: 1,560 there.
  struct Case {
    std::string name;
    std::size_t samples;
    std::vector<std::size_t> window_samples;  // preprocessor input per chunk
    std::vector<std::size_t> frames;          // T per chunk
    std::vector<std::int64_t> valid;          // v per chunk
    std::vector<std::size_t> context;         // K per chunk
    double end;                               // the one turn's end: (⌊n ÷ 160⌋ + 1) ÷ 100
  };
  const std::vector<Case> cases = {
      {"empty audio", 0, {512}, {1}, {0}, {0}, 0.01},
      {"159 samples", 159, {512}, {1}, {0}, {0}, 0.01},
      {"160 samples", 160, {672}, {2}, {1}, {0}, 0.02},
      {"one second", 16'000, {160 * 101 + 352}, {101}, {100}, {0}, 1.01},
      {"exactly 27.2 s", 435'200, {160 * 2721 + 352, 160 + 352}, {2721, 1}, {2720, 0}, {0, 304}, 27.21},
      {"70 s", 1'120'000, {160 * 3040 + 352, 160 * 3040 + 352, 160 * 1561 + 352}, {3040, 3040, 1561},
       {3040, 3040, 1560}, {0, 304, 304}, 70.01},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<float> signal(k.samples, 0.25f);
    FakeGraphs graphs;
    auto turns = diarize_signal(c, signal, graphs);
    ASSERT_TRUE(turns) << turns.error();
    // Also guards the loop below, which indexes the expected lists by call.
    ASSERT_EQ(graphs.calls.size(), k.frames.size());
    for (std::size_t i = 0; i < graphs.calls.size(); ++i) {
      EXPECT_EQ(graphs.calls[i].samples, k.window_samples[i]) << "chunk " << i;
      EXPECT_EQ(graphs.calls[i].frames, k.frames[i]) << "chunk " << i;
      EXPECT_EQ(graphs.calls[i].valid, k.valid[i]) << "chunk " << i;
      EXPECT_EQ(graphs.calls[i].context_rows, k.context[i]) << "chunk " << i;
      // The most the context may hold: 264 cache rows and 40 FIFO rows.
      EXPECT_LE(graphs.calls[i].context_rows, 304u);
    }
    // One turn over all chunks: the seams must not split continuous speech. The end follows the
    // frame count and not the padded rows; one second has 101 frames and 13 * 8 = 104 rows, yet
    // ends at 1.01.
    ASSERT_EQ(turns->size(), 1u);
    EXPECT_EQ((*turns)[0], (Turn{0.0, k.end, 0}));
  }
}

TEST(DiarizationRun, WindowEdgesAndPreemphasis) {
  const DiarizationConstants c = constants_with_silence(-1.0f);
  // Samples 0.1, 0.2, ... : the window starts 256 samples before the audio, pre-emphasised.
  std::vector<float> signal(1'000);
  // Sample i is 0.001 * (i + 1), so neighbours differ and a window shifted by one sample would
  // show.
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.001f * static_cast<float>(i + 1);

  // Keeps the input of the first call and then lets the fake answer as usual, so the run can
  // finish.
  struct Recorder : FakeGraphs {
    std::vector<float> first;
    Result<GraphOutputs> preprocess(std::span<const float> pre) override {
      if (first.empty()) first.assign(pre.begin(), pre.end());
      return FakeGraphs::preprocess(pre);
    }
  } graphs;
  auto turns = diarize_signal(c, signal, graphs);
  ASSERT_TRUE(turns) << turns.error();
  // 1,000 samples hold six complete frames; one more makes T = 7 and a window of 1,472 samples.
  ASSERT_EQ(graphs.first.size(), 160u * 7 + 352);
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(graphs.first[i], 0.0f) << i;
  // The first sample has no predecessor and stays as it is; the next one has 0.97 times its
  // predecessor taken off.
  EXPECT_EQ(graphs.first[256], 0.001f);
  EXPECT_FLOAT_EQ(graphs.first[257], 0.002f - 0.97f * 0.001f);
  // The first position behind the audio. Filtering after padding would give 0 - 0.97 * 1.0 here,
  // since the last sample is 1.0; zero shows that only real samples are filtered.
  EXPECT_EQ(graphs.first[256 + 1'000], 0.0f);
  // The window reaches past the last complete frame: its last log-mel frame is zero, the others stay.
  const std::vector<float>& mel = graphs.calls[0].mel;
  ASSERT_EQ(mel.size(), 7u * 128);
  // The fake returned 1.0 everywhere, so these zeros were set by the run before it called
  // `diarize`.
  EXPECT_EQ(mel[6 * 128], 0.0f);
  EXPECT_EQ(mel[7 * 128 - 1], 0.0f);
  EXPECT_EQ(mel[5 * 128 + 127], 1.0f);
}

TEST(DiarizationRun, TurnsFromActivityRuns) {
  const DiarizationConstants c = constants_with_silence(-1.0f);
  std::vector<float> signal(16'000 * 3, 0.1f);
  FakeGraphs graphs;
  // Talks from 0.50 s to 1.00 s and from 1.01 s to 2.00 s: a pause of one 10 ms frame gives two turns.
  graphs.talks = [](std::size_t frame) { return (frame >= 50 && frame < 100) || (frame >= 101 && frame < 200); };
  auto turns = diarize_signal(c, signal, graphs);
  ASSERT_TRUE(turns) << turns.error();
  // A turn ends where the first silent frame begins: frames 50 to 99 give 0.50 to 1.00, not 0.99.
  EXPECT_EQ(*turns, (std::vector<Turn>{{0.5, 1.0, 0}, {1.01, 2.0, 0}}));

  FakeGraphs silent;
  silent.talks = [](std::size_t) { return false; };
  auto none = diarize_signal(c, signal, silent);
  ASSERT_TRUE(none) << none.error();
  // No speech is a success with an empty list, not an error.
  EXPECT_TRUE(none->empty());
}

TEST(DiarizationRun, ContextCarriesCacheThenFifo) {
  const DiarizationConstants c = constants_with_silence(-1.0f);
  // 70 s, long enough for three chunks, so that a context is passed on.
  std::vector<float> signal(1'120'000, 0.1f);
  FakeGraphs graphs;
  auto turns = diarize_signal(c, signal, graphs);
  ASSERT_TRUE(turns) << turns.error();
  ASSERT_EQ(graphs.calls.size(), 3u);
  // After the first chunk: 264 compressed cache rows, then the FIFO's 40 rows, frames 300 to 339.
  const std::vector<float>& context = graphs.calls[1].context;
  ASSERT_EQ(context.size(), 304u * 512);
  // The first chunk made 380 rows, but the last 40 were right context and come again in the second
  // chunk. The carried rows therefore end at 339, and a FIFO that took right context along would
  // show indices from 340 on.
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(context[(264 + i) * 512], static_cast<float>(300 + i)) << i;
}

TEST(DiarizationRun, CompressionOfOneSpeakersFrames) {
  const DiarizationConstants c = constants_with_silence(-7.0f);
  // 300 rows for a cache of 264, so some must be dropped. With equal predictions the choice rests
  // on the boost for late rows and on the order of ties.
  const std::size_t n = 300;
  std::vector<float> embeddings(n * 512, 0.0f);
  std::vector<float> predictions(n * 8, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    embeddings[r * 512] = static_cast<float>(r);
    predictions[r * 8] = 0.9f;
  }
  const CompressedCache cache = compress_speaker_cache(c, embeddings, predictions);
  ASSERT_EQ(cache.embeddings.size(), 264u * 512);
  ASSERT_EQ(cache.predictions.size(), 264u * 8);
  std::vector<float> kept;
  // The first 256 places hold real rows; the other eight are one silence slot for each of eight
  // speakers.
  for (std::size_t i = 0; i < 256; ++i) kept.push_back(cache.embeddings[i * 512]);
  std::vector<float> expected;
  // The 36 rows from 264 on are past the cache length and win over earlier rows of equal
  // prediction. The other 256 - 36 = 220 places go to the oldest, 0 to 219, and the kept rows
  // stand in time order.
  for (int r = 0; r <= 219; ++r) expected.push_back(static_cast<float>(r));
  for (int r = 264; r <= 299; ++r) expected.push_back(static_cast<float>(r));
  EXPECT_EQ(kept, expected);
  // Predictions must move together with their embeddings.
  EXPECT_EQ(cache.predictions[255 * 8], 0.9f);
  // Silence slots hold the silence embedding from end to end and no activity for any speaker.
  for (std::size_t i = 256; i < 264; ++i) {
    EXPECT_EQ(cache.embeddings[i * 512], -7.0f) << i;
    EXPECT_EQ(cache.embeddings[i * 512 + 511], -7.0f) << i;
    for (std::size_t k = 0; k < 8; ++k) EXPECT_EQ(cache.predictions[i * 8 + k], 0.0f);
  }
}

TEST(DiarizationRun, CompressionKeepsEachSpeakersBestAndDisablesTheRest) {
  const DiarizationConstants c = constants_with_silence(-7.0f);
  // Two speakers in turn, 150 rows each; then the silence slots and nothing disabled.
  const std::size_t n = 300;
  std::vector<float> embeddings(n * 512, 0.0f);
  std::vector<float> predictions(n * 8, 0.0f);
  for (std::size_t r = 0; r < n; ++r) {
    embeddings[r * 512] = static_cast<float>(r);
    // Exactly one speaker is active in each row: speaker 0 in rows 0 to 149, speaker 1 after that.
    predictions[r * 8 + (r < 150 ? 0 : 1)] = 0.95f;
  }
  const CompressedCache cache = compress_speaker_cache(c, embeddings, predictions);
  ASSERT_EQ(cache.embeddings.size(), 264u * 512);
  // Speaker 0's group first: all of its 150 rows in time order and its silence slot.
  for (std::size_t i = 0; i < 150; ++i) ASSERT_EQ(cache.embeddings[i * 512], static_cast<float>(i)) << i;
  EXPECT_EQ(cache.embeddings[150 * 512], -7.0f);
  // Speaker 1: its best 106 rows (the newest, boosted, included) in time order, then silence.
  EXPECT_EQ(cache.embeddings[151 * 512], 150.0f);
  EXPECT_EQ(cache.embeddings[256 * 512], 299.0f);
  EXPECT_EQ(cache.predictions[256 * 8 + 1], 0.95f);
  EXPECT_EQ(cache.embeddings[257 * 512], -7.0f);
  // The silence slot of speaker 1 at 257 is followed by those of the six speakers without any
  // speech, which fill the cache up to 264.
  for (std::size_t i = 257; i < 264; ++i) EXPECT_EQ(cache.embeddings[i * 512], -7.0f) << i;
}

// A 16-bit PCM file: one header, `frames` frames of `channels` samples from `sample`.
void write_pcm16(const fs::path& path, std::uint16_t channels, std::uint32_t rate, std::size_t samples,
                 const std::function<std::int16_t(std::size_t)>& sample, std::size_t extra_bytes = 0) {
  // `samples` counts single samples over all channels, so 1,001 stereo frames need 2,002, and
  // `sample` receives the interleaved index. The extra bytes are counted in the data size, so the
  // header agrees with the file even if it ends inside a frame.
  std::string out = "RIFF";
  const auto put32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  const auto put16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF); };
  const std::uint32_t data = static_cast<std::uint32_t>(samples * 2 + extra_bytes);
  // 36 is what follows the size field before the data: 4 bytes of "WAVE", 24 of the format chunk
  // and 8 of the data chunk's header.
  put32(36 + data);
  out += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(channels);
  put32(rate);
  put32(rate * channels * 2);
  put16(static_cast<std::uint16_t>(channels * 2));
  put16(16);
  out += "data";
  put32(data);
  for (std::size_t i = 0; i < samples; ++i) put16(static_cast<std::uint16_t>(sample(i)));
  out += std::string(extra_bytes, '\0');
  test::write_text_file(path, out);
}

TEST(DiarizationRun, AudioAsTheRunHearsIt) {
  test::TempDir dir;
  const auto tone = [](std::size_t frame) {
    return static_cast<std::int16_t>(std::lround(12'000.0 * std::sin(static_cast<double>(frame) * 0.05)));
  };
  write_pcm16(dir / "mono.wav", 1, 48'000, 48'000 * 2 + 480, tone);
  // Left and right get the same value through i / 2, so mixing down to one channel must give
  // exactly the mono signal.
  write_pcm16(dir / "stereo.wav", 2, 48'000, 2 * (48'000 * 2 + 480), [&](std::size_t i) { return tone(i / 2); });
  auto mono = read_diarization_audio(dir / "mono.wav");
  auto stereo = read_diarization_audio(dir / "stereo.wav");
  ASSERT_TRUE(mono) << mono.error();
  ASSERT_TRUE(stereo) << stereo.error();
  // Two whole seconds and a tenth, each block converted on its own.
  EXPECT_EQ(mono->size(), 32'000u + 160u);
  EXPECT_EQ(*mono, *stereo);

  const DiarizationConstants c = constants_with_silence(-1.0f);
  FakeGraphs a;
  FakeGraphs b;
  a.talks = b.talks = [](std::size_t frame) { return frame % 30 < 12; };
  auto mono_turns = diarize_signal(c, *mono, a);
  auto stereo_turns = diarize_signal(c, *stereo, b);
  ASSERT_TRUE(mono_turns && stereo_turns);
  EXPECT_EQ(*mono_turns, *stereo_turns);
  // Without this check, two empty lists would also count as equal.
  EXPECT_FALSE(mono_turns->empty());

  // A stereo file of whole frames labels; one that ends inside a frame does not.
  write_pcm16(dir / "odd.wav", 2, 16'000, 2 * 1'001, [](std::size_t) { return std::int16_t{100}; });
  auto whole = read_diarization_audio(dir / "odd.wav");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->size(), 1'001u);
  // 4,005 bytes of data in stereo frames of four bytes leave one byte over.
  write_pcm16(dir / "partial.wav", 2, 16'000, 2 * 1'001 + 1, [](std::size_t) { return std::int16_t{100}; });
  auto partial = read_diarization_audio(dir / "partial.wav");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "WAV ends with an incomplete interleaved audio frame.");

  auto missing = read_diarization_audio(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Cannot open saved meeting audio: ")) << missing.error();
}

TEST(DiarizationRun, GraphOutputFailures) {
  const DiarizationConstants c = constants_with_silence(-1.0f);
  // Either lets the fake answer and then alters its outputs, or fails before the fake is called.
  // The hooks do nothing by default, so a case sets just the one it needs.
  struct Scripted : FakeGraphs {
    std::function<void(GraphOutputs&)> change_pre = [](GraphOutputs&) {};
    std::function<void(GraphOutputs&)> change_out = [](GraphOutputs&) {};
    bool fail_pre = false;
    bool fail_out = false;
    Result<GraphOutputs> preprocess(std::span<const float> pre) override {
      if (fail_pre) return fail("boom");
      auto out = FakeGraphs::preprocess(pre);
      change_pre(*out);
      return out;
    }
    Result<GraphOutputs> diarize(std::span<const float> mel, std::size_t frames, std::int64_t valid,
                                 std::span<const float> context, std::size_t rows) override {
      if (fail_out) return fail("crash");
      auto out = FakeGraphs::diarize(mel, frames, valid, context, rows);
      change_out(*out);
      return out;
    }
  };
  struct Case {
    std::string name;
    std::function<void(Scripted&)> script;
    std::string error;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // A failed graph call gets a prefix naming the step, while a tensor that carries its own error
  // has that text passed on unchanged.
  const std::vector<Case> cases = {
      {"preprocessor fails", [](Scripted& s) { s.fail_pre = true; }, "Diarization preprocessing failed: boom"},
      {"no log_mel", [](Scripted& s) { s.change_pre = [](GraphOutputs& o) { o.erase("log_mel"); }; },
       "Diarization preprocessor did not return log_mel."},
      {"log_mel unreadable", [](Scripted& s) { s.change_pre = [](GraphOutputs& o) { o.at("log_mel") = fail("not float"); }; },
       "not float"},
      {"log_mel frequency-major",
       [](Scripted& s) { s.change_pre = [](GraphOutputs& o) { std::swap(o.at("log_mel")->shape[1], o.at("log_mel")->shape[2]); }; },
       "Unexpected diarization log-mel output."},
      {"log_mel with a NaN", [nan](Scripted& s) { s.change_pre = [nan](GraphOutputs& o) { o.at("log_mel")->values[3] = nan; }; },
       "Unexpected diarization log-mel output."},
      {"graph fails", [](Scripted& s) { s.fail_out = true; }, "Speaker labeling failed: crash"},
      {"no logits", [](Scripted& s) { s.change_out = [](GraphOutputs& o) { o.erase("logits"); }; },
       "Diarization graph did not return logits."},
      {"no embeds", [](Scripted& s) { s.change_out = [](GraphOutputs& o) { o.erase("embeds"); }; },
       "Diarization graph did not return embeds."},
      {"logits of one row per frame",
       [](Scripted& s) {
         s.change_out = [](GraphOutputs& o) {
           auto& t = *o.at("logits");
           // Shape and values shrink together, so the tensor agrees with itself and is refused
           // only for having one row per output frame instead of eight: 13 instead of 104 for one
           // second.
           t.shape[1] /= 8;
           t.values.resize(t.values.size() / 8);
         };
       },
       "Unexpected diarization graph output."},
      {"embeds with an infinity",
       [](Scripted& s) {
         s.change_out = [](GraphOutputs& o) { o.at("embeds")->values[0] = std::numeric_limits<float>::infinity(); };
       },
       "Unexpected diarization graph output."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Scripted graphs;
    k.script(graphs);
    // One second is a single chunk, so the scripted fault meets the first and only pass.
    std::vector<float> signal(16'000, 0.1f);
    auto turns = diarize_signal(c, signal, graphs);
    ASSERT_FALSE(turns);
    EXPECT_EQ(turns.error(), k.error);
  }
}

TEST(DiarizationRun, ThreadCounts) {
  // Half the hardware threads, rounded down and held between 1 and 8: 15 gives 7, 64 gives 8, and
  // 0 still gives 1.
  const std::pair<unsigned, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 4}, {15, 7}, {16, 8}, {64, 8}};
  for (const auto& [threads, expected] : cases) EXPECT_EQ(diarization_thread_count(threads), expected) << threads;
}

}  // namespace
}  // namespace vx::meetings::diarization
