#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "engines/recognition_types.hpp"

// How a meeting file is cut into speech-aligned sections for Granite Speech, and how the section
// texts become one result. Pure bookkeeping: the caller reads the audio, runs the speech gate and
// sends the sections.
namespace vx::meetings {

// All counts are 16 kHz samples.
inline constexpr std::size_t kGraniteBlockSamples = 512;
// From a run's first speech block to its latest: this long makes the run long.
inline constexpr std::uint64_t kGraniteLongRun = 4'000;
// Non-speech after a long run that ends it.
inline constexpr std::uint64_t kGraniteRunEndGap = 8'000;
// Least pending audio that is cut at the end of a run.
inline constexpr std::uint64_t kGraniteLeastCut = 48'000;
// Longest section: pending audio is cut as soon as it reaches this.
inline constexpr std::uint64_t kGraniteLongestSection = 320'000;
// How much audio the track keeps.
inline constexpr std::size_t kGraniteTrackRetention = 352'000;
// A section whose every sample is at most this in magnitude is silent and never sent.
inline constexpr float kGraniteSilence = 0.000001f;
inline constexpr std::size_t kGraniteSectionTextLimit = 65'536;
// The transcript and a new section text together must stay below this.
inline constexpr std::size_t kGraniteTranscriptLimit = 2'097'152;

// One section of the file: [start, end).
struct SectionSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SectionSpan&, const SectionSpan&) = default;
};

// Where to cut, fed one block at a time with the speech gate's answer for it.
class GraniteSectionPlanner {
 public:
  // Counts a block of `length` samples (at most one staging block); the section to cut now, if any.
  // The caller transcribes it; the next section starts where it ends.
  std::optional<SectionSpan> add_block(std::size_t length, bool speech);
  // At the end of the file: the rest after the last cut, when there is any.
  std::optional<SectionSpan> final_section() const;

  std::uint64_t section_start() const { return section_start_; }
  std::uint64_t total() const { return total_; }

 private:
  SectionSpan cut();

  std::uint64_t section_start_ = 0;
  bool in_run_ = false;
  std::uint64_t run_start_ = 0;
  std::uint64_t last_speech_end_ = 0;
  bool long_run_ = false;
  std::uint64_t total_ = 0;
};

// Whether no sample of the section exceeds the silence level.
bool granite_section_is_silent(std::span<const float> samples);

// The joined result: the non-blank section texts, one space apart, with a segment per section.
class GraniteTranscript {
 public:
  // Checks the text ("Transcript section") and the transcript's limit, then adds it unless it is
  // blank; "The Granite transcript reached its saved-text limit." when the two reach 2 MiB.
  [[nodiscard]] Result<> add_section(SectionSpan span, std::string_view text);
  const engines::RecognitionResult& result() const { return result_; }
  engines::RecognitionResult take() { return std::move(result_); }

 private:
  engines::RecognitionResult result_;
};

}  // namespace vx::meetings
