// Cost of Granite meeting transcription: 10 and 30 minutes of 48 kHz stereo speech (espeak-ng
// sentences with pauses) through the Granite path, the real worker on the stand-in runtime in its
// fixed-text mode; and, in the same run, reading, mixing, resampling and gating the same files
// alone. Prints both times, their ratio (goal: at most 1.3) and this process's peak RSS growth per
// length (goal: at most 12 MiB, the two lengths equal within 1 MiB). Not a test: run
// build/bench/granite_meeting_bench and read the numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "audio/mono_16k_reader.hpp"
#include "audio/resample.hpp"
#include "audio/speech_gate.hpp"
#include "engines/granite_worker_fixtures.hpp"
#include "meetings/local_transcription.hpp"
#include "tools/tool_wav.hpp"

namespace vx::meetings {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

long status_kib(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

// Restarts the kernel's peak RSS count from the current RSS.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// `seconds` of the sentence with a 1 s pause after it, over and over, written as 48 kHz stereo
// 16-bit PCM one sample at a time, so the file is never held in memory.
void write_speech(const fs::path& path, const std::vector<float>& sentence_16k, std::uint32_t seconds) {
  const std::uint64_t frames = std::uint64_t{seconds} * 48'000;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out.write("RIFF", 4);
  put(static_cast<std::uint32_t>(36 + frames * 4), 4);
  out.write("WAVEfmt ", 8);
  put(16, 4);
  put(1, 2);
  put(2, 2);
  put(48'000, 4);
  put(192'000, 4);
  put(4, 2);
  put(16, 2);
  out.write("data", 4);
  put(static_cast<std::uint32_t>(frames * 4), 4);
  const std::uint64_t cycle = (sentence_16k.size() + 16'000) * 3;
  for (std::uint64_t f = 0; f < frames; ++f) {
    const std::uint64_t at = (f % cycle) / 3;
    const float s = at < sentence_16k.size() ? sentence_16k[at] : 0.0f;
    const auto pcm = static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
    put(pcm, 2);
    put(pcm, 2);
  }
}

float safe(float s) { return std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f; }

// Reading, mixing, resampling and gating alone; the number of speech blocks.
std::size_t read_and_gate(const fs::path& wav) {
  auto reader = audio::Mono16kReader::open(wav, safe);
  EXPECT_TRUE(reader) << reader.error();
  std::vector<float> second;
  std::vector<float> block;
  std::size_t speech = 0;
  for (;;) {
    second.clear();
    auto more = reader->next_block(second);
    EXPECT_TRUE(more);
    if (!more || !*more) break;
    for (const float s : second) {
      block.push_back(s);
      if (block.size() == 512) {
        auto gate = audio::compute_speech_gate(block);
        if (gate && gate->speech_samples > 0) ++speech;
        block.clear();
      }
    }
  }
  return speech;
}

TEST(GraniteMeetingBench, TenAndThirtyMinutesOfStereoSpeech) {
  test::granite::ClientRig rig(test::granite::Changes{{"VOXTANE_TRANSCRIBE_STANDIN_TEXT", "voxtane meeting words"}});
  test::TempDir dir;
  const fs::path raw = test::engines::espeak_wav(dir / "sentence.wav", test::engines::kTwoSentences);
  auto sentence = test::read_mono_wav(raw);
  ASSERT_TRUE(sentence) << sentence.error();
  const std::vector<float> at_16k = audio::resample_to_16k(sentence->samples, sentence->rate);

  const std::atomic<bool> cancel{false};
  std::optional<engines::granite::GraniteWorkerClient> slot;
  // The worker starts, and a minute fills every buffer once, before anything is measured.
  write_speech(dir / "warm.wav", at_16k, 60);
  ASSERT_TRUE(transcribe_file_with_granite(slot, rig.models(), dir / "warm.wav", cancel, rig.options()));

  std::vector<long> growths;
  for (const std::uint32_t minutes : {10u, 30u}) {
    const fs::path wav = dir / (std::to_string(minutes) + "min.wav");
    write_speech(wav, at_16k, minutes * 60);

    const auto reference_start = Clock::now();
    const std::size_t speech_blocks = read_and_gate(wav);
    const double reference = std::chrono::duration<double>(Clock::now() - reference_start).count();

    reset_peak_rss();
    const long before = status_kib("VmRSS");
    const auto start = Clock::now();
    auto result = transcribe_file_with_granite(slot, rig.models(), wav, cancel, rig.options());
    const double granite = std::chrono::duration<double>(Clock::now() - start).count();
    const long growth = status_kib("VmHWM") - before;
    ASSERT_TRUE(result) << result.error();
    growths.push_back(growth);
    std::printf("%u min: %zu sections, %zu speech blocks; read and gate alone %.2f s, Granite path %.2f s, "
                "ratio %.2f (goal <= 1.3); peak RSS growth %.1f MiB (goal <= 12)\n",
                minutes, result->segments.size(), speech_blocks, reference, granite, granite / reference,
                static_cast<double>(growth) / 1024.0);
    std::filesystem::remove(wav);
  }
  std::printf("peak RSS growth, 30 min minus 10 min: %.1f MiB (goal: within 1)\n",
              static_cast<double>(growths[1] - growths[0]) / 1024.0);
}

}  // namespace
}  // namespace vx::meetings
