/*
 * Runs command-line tools, reads espeak-ng speech back as 16-bit samples and writes mono WAV files
 * for the diarization tests. alternating_voices ties the helpers together: it has one sentence
 * spoken in two voices, joins the samples in turn with silence between them, writes the result
 * through write_mono and returns the spoken spans in seconds. Failures are reported as gtest
 * expectations, so the helpers are to be called from a running test.
 */
#pragma once

// Two espeak-ng voices the tiny speaker-labelling model tells apart (about 70 Hz and 320 Hz),
// spoken into WAV files at test time, and the spans each voice speaks.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audio/meeting_wav.hpp"
#include "audio/wav_reader.hpp"
#include "platform/process.hpp"

namespace vx::test {

inline void run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = arguments;
  auto done = platform::run_to_completion(command, std::chrono::seconds(120));
  // ASSERT needs a void function and leaves only this helper, so the caller goes on after a
  // failure.
  ASSERT_TRUE(done && done->status.success()) << program;
}

struct Speech {
  std::vector<std::int16_t> samples;
  std::uint32_t rate = 0;
};

inline Speech espeak(const std::filesystem::path& folder, const std::string& name, const std::vector<std::string>& voice,
              const std::string& text) {
  const std::filesystem::path path = folder / (name + ".wav");
  std::vector<std::string> arguments = voice;
  arguments.insert(arguments.end(), {"-w", path.string(), text});
  run_tool("espeak-ng", arguments);
  auto reader = audio::WavReader::open(path);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  Speech out;
  if (!reader) return out;
  out.rate = reader->wav_format().sample_rate;
  while (auto sample = reader->next()) {
    if (!*sample) break;
    // Scales a float sample to 16 bits: 0.5 gives 16383.5, which lround takes to 16384.
    out.samples.push_back(static_cast<std::int16_t>(std::lround(**sample * 32767.0f)));
  }
  return out;
}

inline void write_mono(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, std::uint32_t rate) {
  auto header = audio::meeting_wav_header(samples.size(), rate);
  ASSERT_TRUE(header);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header->data()), static_cast<std::streamsize>(header->size()));
  // Two bytes a sample, straight from memory: 16,000 samples add 32,000 bytes after the header.
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

struct Span {
  double start;
  double end;
  int voice;
};

// Low and high voices in turn, half a second apart, until `seconds` is reached; the spans spoken.
inline std::vector<Span> alternating_voices(const std::filesystem::path& folder, const std::filesystem::path& wav, double seconds) {
  const std::string text = "meetings are recorded or imported, transcribed and labelled by speaker";
  const Speech low = espeak(folder, "low", {"-p", "10"}, text);
  const Speech high = espeak(folder, "high", {"-v", "en+f4", "-p", "99"}, text);
  EXPECT_EQ(low.rate, high.rate);
  const std::size_t gap = low.rate / 2;
  std::vector<std::int16_t> all;
  std::vector<Span> spans;
  // The length is tested before each utterance, so the last one may run past `seconds`.
  for (int voice = 0; static_cast<double>(all.size()) / low.rate < seconds; voice = 1 - voice) {
    const Speech& s = voice == 0 ? low : high;
    const double start = static_cast<double>(all.size()) / low.rate;
    all.insert(all.end(), s.samples.begin(), s.samples.end());
    // The end is taken before the gap is appended, so a span covers speech only and the file runs
    // half a second past the last span.
    spans.push_back({start, static_cast<double>(all.size()) / low.rate, voice});
    all.insert(all.end(), gap, 0);
  }
  write_mono(wav, all, low.rate);
  return spans;
}

}  // namespace vx::test
