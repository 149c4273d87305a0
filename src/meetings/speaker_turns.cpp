/*
 * Puts speaker names on transcribed segments by comparing their times with diarization turns, and
 * joins separate microphone and system transcriptions into one. Labelling runs a worker on the
 * audio file and passes its turns to the assignment step, which sorts the segments in place and
 * names them one after another, each choice able to lean on the one before. Merging keeps labels
 * already on the system side, so that side has to be labelled first. Text that came without
 * segments is wrapped in one, so both paths can work on segments alone.
 */
#include "meetings/speaker_turns.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <compare>
#include <limits>
#include <vector>

#include "common/ai_cancelled.hpp"
#include "common/unicode.hpp"

namespace vx::meetings {

namespace {

using diarization::Turn;

// Size of the overlap table; turns with a speaker number of 8 or more add nothing to it.
constexpr std::size_t kSpeakers = 8;
constexpr double kNearestTurnSeconds = 1.0;
constexpr std::string_view kOtherSpeakers = "Other speakers";
constexpr std::string_view kYou = "You";

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

// Ascending by start in the total order of floats; equal starts keep their order.
void sort_segments(std::vector<Segment>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const Segment& a, const Segment& b) {
    // A plain `<` would break the ordering `stable_sort` requires if a start were NaN; the total
    // order gives NaN a fixed place.
    return std::strong_order(a.start_seconds, b.start_seconds) < 0;
  });
}

}  // namespace

Result<> label_transcription_speakers(const std::optional<std::filesystem::path>& models_folder,
                                      const std::filesystem::path& audio_file, RecognitionResult& transcription,
                                      LabellingMode mode, const std::filesystem::path& data_dir,
                                      const CancelToken& cancel, const diarization::SpeakerLabellingOptions& options) {
  if (!models_folder) return {};
  const bool nothing_said = is_blank(transcription.text) &&
                            std::all_of(transcription.segments.begin(), transcription.segments.end(),
                                        [](const Segment& s) { return is_blank(s.text); });
  if (nothing_said) return {};
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
  auto turns = diarization::run_speaker_labelling_worker(*models_folder, audio_file, data_dir, cancel, options);
  // Checked again before the result is read, so a cancelled run ends as cancelled and not as a
  // labelling warning.
  VX_RETURN_IF_ERROR(ai::check_ai_cancelled(cancel.flag()));
  if (!turns) {
    // A failed worker costs only the labels: the text stays and the call succeeds.
    transcription.warnings.push_back("Speaker labeling failed: " + turns.error());
    return {};
  }
  assign_speaker_turns(transcription, *turns, mode);
  return {};
}

// The added segment has no end time, so turn matching treats it as a point at 0 s.
void ensure_transcription_segment(RecognitionResult& transcription) {
  if (!transcription.segments.empty() || is_blank(transcription.text)) return;
  Segment segment;
  segment.id = 0;
  segment.start_seconds = 0.0f;
  segment.text = transcription.text;
  segment.complete = transcription.completeness == engines::RecognitionCompleteness::complete;
  transcription.segments.push_back(std::move(segment));
}

void assign_speaker_turns(RecognitionResult& transcription, std::span<const Turn> turns, LabellingMode mode) {
  if (turns.empty()) return;
  ensure_transcription_segment(transcription);
  sort_segments(transcription.segments);

  std::vector<std::uint64_t> first_use;
  std::optional<std::uint64_t> previous;
  for (Segment& segment : transcription.segments) {
    if (is_blank(segment.text)) continue;
    const float start = segment.start_seconds;
    // A negative or non-finite start counts as 0; an end that is missing, non-finite or before the
    // start shrinks the segment to a point, which overlaps nothing and goes to the nearest-turn
    // search.
    const double s = std::isfinite(start) ? std::max(0.0, static_cast<double>(start)) : 0.0;
    double e = s;
    if (segment.end_seconds && std::isfinite(*segment.end_seconds) && static_cast<double>(*segment.end_seconds) >= s) {
      e = static_cast<double>(*segment.end_seconds);
    }

    std::array<double, kSpeakers> overlap{};
    for (const Turn& turn : turns) {
      if (turn.speaker >= kSpeakers) continue;
      // Segment 2–5 s with turn 4–7 s adds 5 - 4 = 1 s; with turn 6–7 s the difference is -1 and
      // adds 0.
      overlap[turn.speaker] += std::max(0.0, std::min(e, turn.end) - std::max(s, turn.start));
    }
    std::optional<std::uint64_t> chosen;
    double best = 0.0;
    for (std::size_t k = 0; k < kSpeakers; ++k) {
      // Strictly greater: a tie goes to the lower speaker number, and no overlap leaves `chosen`
      // empty.
      if (overlap[k] > best) {
        best = overlap[k];
        chosen = k;
      }
    }
    if (!chosen) {
      double nearest = std::numeric_limits<double>::infinity();
      for (const Turn& turn : turns) {
        // Silence between segment and turn: segment 2–3 s and turn 3.5–6 s give max(0, -4, 0.5) =
        // 0.5 s. A gap of exactly 1 s still counts.
        const double gap = std::max({0.0, s - turn.end, turn.start - e});
        if (gap > kNearestTurnSeconds) continue;
        if (gap < nearest || (gap == nearest && chosen && turn.speaker < *chosen)) {
          nearest = gap;
          chosen = turn.speaker;
        }
      }
    }
    if (!chosen) chosen = previous;
    // Only segments ahead of the first numbered one get here, as `previous` stays set from then
    // on.
    if (!chosen) {
      if (mode == LabellingMode::system_side) {
        segment.speaker = std::string(kOtherSpeakers);
        previous.reset();
        continue;
      }
      chosen = turns.front().speaker;
    }
    // Numbers follow first appearance in the transcript: diarization speakers 5, 2, 5 become
    // "Speaker 1", "Speaker 2", "Speaker 1".
    auto position = std::find(first_use.begin(), first_use.end(), *chosen);
    if (position == first_use.end()) {
      first_use.push_back(*chosen);
      position = first_use.end() - 1;
    }
    segment.speaker = "Speaker " + std::to_string(position - first_use.begin() + 1);
    previous = chosen;
  }
  // A lone speaker in mixed audio tells the reader nothing, so the labels are dropped.
  if (mode == LabellingMode::mixed && first_use.size() < 2) {
    for (Segment& segment : transcription.segments) segment.speaker.reset();
  }
}

MergedTranscription merge_source_transcriptions(RecognitionResult microphone, RecognitionResult system) {
  std::optional<std::string> original;
  // When just one side has an original text, the other contributes its plain text, so neither half
  // is lost.
  if (microphone.original_text || system.original_text) {
    std::string joined;
    for (const std::string& part : {microphone.original_text.value_or(microphone.text),
                                    system.original_text.value_or(system.text)}) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += ' ';
      joined += part;
    }
    original = std::move(joined);
  }
  // The merged text is rebuilt from segments alone; text without one would vanish.
  ensure_transcription_segment(microphone);
  ensure_transcription_segment(system);
  for (Segment& segment : microphone.segments) segment.speaker = std::string(kYou);
  for (Segment& segment : system.segments) {
    if (!segment.speaker) segment.speaker = std::string(kOtherSpeakers);
  }

  RecognitionResult merged = std::move(microphone);
  merged.original_text = std::move(original);
  // An incomplete microphone side is already carried over by the move, so either side can make the
  // whole incomplete.
  if (system.completeness == engines::RecognitionCompleteness::incomplete) {
    merged.completeness = engines::RecognitionCompleteness::incomplete;
  }
  merged.warnings.insert(merged.warnings.end(), system.warnings.begin(), system.warnings.end());
  merged.segments.insert(merged.segments.end(), std::make_move_iterator(system.segments.begin()),
                         std::make_move_iterator(system.segments.end()));
  // The sort is stable, so at equal starts microphone segments precede system ones.
  sort_segments(merged.segments);
  std::string text;
  for (const Segment& segment : merged.segments) {
    if (segment.text.empty()) continue;
    if (!text.empty()) text += ' ';
    text += segment.text;
  }
  merged.text = std::move(text);
  // Rendered before the return moves `merged` away.
  std::string transcript = render_transcript_with_speakers(merged, true);
  return {std::move(merged), std::move(transcript)};
}

}  // namespace vx::meetings
