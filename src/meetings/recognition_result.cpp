/*
 * Classifies recognition warnings by the fixed English phrases they contain, and turns those about
 * omitted speech or the token limit into outages on the meeting's timeline. The small predicates
 * at the top sort one warning text each, and the three public functions combine them over the
 * whole warning list. Nothing is kept between calls, so the wording of the warnings is the sole
 * link to the code that produces them: a reworded warning changes the results here.
 */
#include "meetings/recognition_result.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/unicode.hpp"
#include "meetings/transcript.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kRepetitionNote = "Repeated text was reduced to its first occurrence";
constexpr std::string_view kOmissionNote = "This section was omitted";
constexpr std::string_view kTokenLimitNote = "output token limit";
constexpr std::string_view kTokenLimitNoteHyphen = "output-token limit";
constexpr std::string_view kRetainedNote = "Available text was retained for review";
constexpr std::string_view kSpeakerLabelingFailed = "Speaker labeling failed:";

constexpr std::string_view kOmissionReason = "Transcription omitted speech after repeated output";
constexpr std::string_view kTokenLimitReason = "Transcription reached its output token limit; speech may be missing";

bool contains(std::string_view warning, std::string_view note) { return warning.find(note) != std::string_view::npos; }

bool is_token_limit(std::string_view w) { return contains(w, kTokenLimitNote) || contains(w, kTokenLimitNoteHyphen); }

bool is_explanation(std::string_view w) {
  return contains(w, kRepetitionNote) || contains(w, kOmissionNote) || is_token_limit(w) || contains(w, kRetainedNote);
}

// A neutral warning neither explains a gap nor stands against an explanation given by another
// warning. The phrase has to open the text, whereas the notes above match anywhere in it.
bool is_neutral(std::string_view w) { return w.starts_with(kSpeakerLabelingFailed); }

bool any_warning(std::span<const std::string> warnings, bool (*test)(std::string_view)) {
  return std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) { return test(w); });
}

// Unlike std::clamp, a high end below the low end (or NaN) is no error: it gives the low end.
double clamp_to(double value, double low, double high) {
  // Raising the limit to `low` keeps the result inside one point when the range is inverted:
  // clamp_to(5, 8, 3) uses 8 as its limit and returns 8.
  const double limit = high >= low ? high : low;
  return std::min(std::max(value, low), limit);
}

}  // namespace

bool recognition_stopped_early(RecognitionCompleteness completeness, std::span<const std::string> warnings) {
  if (completeness == RecognitionCompleteness::complete) return false;
  const bool explained = any_warning(warnings, is_explanation);
  // all_of is true for an empty list, so `explained` is what makes an incomplete result without
  // warnings count as stopped early.
  const bool all_accounted = std::all_of(warnings.begin(), warnings.end(),
                                         [](const std::string& w) { return is_explanation(w) || is_neutral(w); });
  return !(explained && all_accounted);
}

bool recognition_only_repetition(const RecognitionResult& result) {
  if (result.completeness == RecognitionCompleteness::complete) return false;
  const auto is_repetition = [](std::string_view w) { return contains(w, kRepetitionNote); };
  if (!any_warning(result.warnings, is_repetition)) return false;
  return std::all_of(result.warnings.begin(), result.warnings.end(),
                     [&](const std::string& w) { return is_repetition(w) || is_neutral(w); });
}

std::vector<AudioOutage> recognition_outages(const RecognitionResult& result, double duration_seconds) {
  const auto is_omission = [](std::string_view w) { return contains(w, kOmissionNote); };
  const bool omitted = any_warning(result.warnings, is_omission);
  if (!omitted && !any_warning(result.warnings, is_token_limit)) return {};
  const std::string_view reason = omitted ? kOmissionReason : kTokenLimitReason;
  const bool repeated = any_warning(result.warnings, [](std::string_view w) { return contains(w, kRepetitionNote); });
  // A negative or NaN duration fails the comparison and becomes 0, which places every outage at 0.
  const double duration = duration_seconds >= 0 ? duration_seconds : 0.0;

  std::vector<AudioOutage> outages;
  for (const Segment& s : result.segments) {
    // A repetition note rules out the per-segment outages altogether, leaving the single
    // approximate one below.
    if (s.complete || !std::isfinite(s.start_seconds) || repeated) continue;
    // After an omission, an incomplete segment that still has text is not the gap. With only a
    // token-limit note, such a segment does count.
    if (omitted && !text::trim(s.text).empty()) continue;
    const double start = clamp_to(s.start_seconds, 0, duration);
    // Without a finite end the outage has no length. With a duration of 60, a segment from 58 to
    // 65 gives an outage from 58 to 60.
    const double end = s.end_seconds && std::isfinite(*s.end_seconds) ? *s.end_seconds : start;
    outages.push_back({std::string(outage_source::kRecognition), start, clamp_to(end, start, duration),
                       std::string(reason)});
  }
  if (!outages.empty()) return outages;

  // Reached when no segment qualified above. The first incomplete segment, with or without text,
  // gives the place; if there is none or its start is not finite, the latest segment time does.
  const auto first_incomplete =
      std::find_if(result.segments.begin(), result.segments.end(), [](const Segment& s) { return !s.complete; });
  const double at = first_incomplete != result.segments.end() && std::isfinite(first_incomplete->start_seconds)
                        ? first_incomplete->start_seconds
                        : latest_segment_time(result.segments, duration);
  const double place = clamp_to(at, 0, duration);
  outages.push_back({std::string(outage_source::kRecognition), place, place,
                     std::string(reason) + "; time is approximate"});
  return outages;
}

}  // namespace vx::meetings
