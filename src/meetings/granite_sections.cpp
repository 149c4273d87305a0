/*
 * Divides a growing stream of samples into consecutive sections and collects their texts into one
 * transcript with timed segments. The planner only counts samples; each cut starts the next
 * section where the last ended, so sections neither overlap nor leave gaps.
 */
#include "meetings/granite_sections.hpp"

#include <algorithm>
#include <cmath>

#include "common/unicode.hpp"
#include "store/store.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kTranscriptFull = "The Granite transcript reached its saved-text limit.";
constexpr double kSectionRate = 16'000.0;

}  // namespace

std::optional<SectionSpan> GraniteSectionPlanner::add_block(std::size_t length, bool speech) {
  const std::uint64_t before = total_;
  total_ += length;
  if (speech) {
    if (!in_run_) {
      in_run_ = true;
      run_start_ = before;
    }
    last_speech_end_ = total_;
    if (total_ - run_start_ >= kGraniteLongRun) long_run_ = true;
  } else if (!long_run_) {
    // A run that is not yet long ends at its first silent block; a long one survives shorter
    // pauses.
    in_run_ = false;
  } else if (total_ - last_speech_end_ >= kGraniteRunEndGap) {
    // The end of a long run is the place to cut, once enough is pending to be worth a request.
    in_run_ = false;
    long_run_ = false;
    // With less than that pending, the audio stays and joins the next section.
    if (total_ - section_start_ >= kGraniteLeastCut) return cut();
    return std::nullopt;
  }
  if (total_ - section_start_ >= kGraniteLongestSection) return cut();
  return std::nullopt;
}

std::optional<SectionSpan> GraniteSectionPlanner::final_section() const {
  if (section_start_ >= total_) return std::nullopt;
  return SectionSpan{section_start_, total_};
}

SectionSpan GraniteSectionPlanner::cut() {
  // A block can overshoot the maximum; the excess stays pending for the next section.
  const SectionSpan span{section_start_, std::min(section_start_ + kGraniteLongestSection, total_)};
  section_start_ = span.end;
  return span;
}

bool granite_section_is_silent(std::span<const float> samples) {
  // An empty span counts as silent.
  return std::all_of(samples.begin(), samples.end(), [](float s) { return std::fabs(s) <= kGraniteSilence; });
}

Result<> GraniteTranscript::add_section(SectionSpan span, std::string_view text) {
  VX_RETURN_IF_ERROR(store::check_text_field("Transcript section", text));
  // Equality is refused too, which leaves room for the joining space.
  if (result_.text.size() + text.size() >= kGraniteTranscriptLimit) return fail(std::string(kTranscriptFull));
  if (text::trim(text).empty()) return {};
  if (!result_.text.empty()) result_.text += ' ';
  result_.text += text;
  engines::Segment segment;
  segment.id = result_.segments.size();
  // Sample 24,000 becomes 1.5 seconds.
  segment.start_seconds = static_cast<float>(static_cast<double>(span.start) / kSectionRate);
  segment.end_seconds = static_cast<float>(static_cast<double>(span.end) / kSectionRate);
  segment.text = std::string(text);
  segment.complete = true;
  result_.segments.push_back(std::move(segment));
  return {};
}

}  // namespace vx::meetings
