/*
 * Cuts a stream of samples at the speech a detector reports and turns the pieces into transcript
 * segments. Audio enters through feed_window_audio, waits in the pending buffers and goes block by
 * block through push_qwen_window_audio, which drains the detector after each block. With a planner
 * in windowing mode, drained segments become speech spans, plan_qwen_windows closes them into
 * windows, and plan_ready_windows hands those to transcribe_qwen_windows; otherwise each segment
 * is decoded directly. Planner positions are absolute sample counts from the start of the stream,
 * shared by the track, the spans and the window cursor. A stream ends with one push that has
 * `final` set, which flushes the filter and the detector.
 */
#include "engines/qwen_windows.hpp"

#include <algorithm>

#include "audio/speech_gate.hpp"
#include "common/unicode.hpp"
#include "engines/model_tables.hpp"
#include "engines/qwen_section.hpp"

namespace vx::engines {

namespace {

// The targets are sample counts at 16 kHz: 128,000 is 8 s for this one model id and 240,000 is 15
// s for the other Qwen ids.
constexpr std::string_view kSmallQwenId = "qwen3-asr-1.7b-q4-cpu";
constexpr std::uint64_t kSmallQwenTarget = 128'000;
constexpr std::uint64_t kQwenTarget = 240'000;

// Clamped because the positions are unsigned: a span starting at 1,000 gives 0 instead of wrapping
// round to a huge position.
std::uint64_t minus_pre_roll(std::uint64_t at) { return at > kQwenPreRoll ? at - kQwenPreRoll : 0; }

// Where the open window starts: before the first span by the pre-roll, never behind the last
// window or the retained audio.
std::uint64_t open_window_start(const QwenWindowPlanner& planner, std::uint64_t without_spans) {
  // `without_spans` stands in for the first span when there is none. With a span at 50,000 the
  // window starts at 48,400, but at 49,000 if the last window ended there.
  const std::uint64_t first = planner.speech_spans.empty() ? without_spans : planner.speech_spans.front().first;
  return std::max({minus_pre_roll(first), planner.window_cursor, planner.track.retained_start});
}

// After a reset the detector counts segment starts from zero again, so base_offset takes over
// everything fed so far. Drain the detector first: segments still queued are measured from the old
// offset.
void reset_detector(WindowStreamState& stream) {
  const SherpaCpuFunctions& api = stream.engine->api;
  api.voice_activity_detector_reset(stream.engine->vad);
  stream.record.base_offset = stream.record.total_fed;
  stream.record.since_segment = 0;
}

void append(std::vector<float>& to, const std::vector<float>& from) { to.insert(to.end(), from.begin(), from.end()); }

// Speech in the last stretch the detector never reported, scanned on the filtered and then on the
// source samples.
Result<> rescue_final_tail(WindowStreamState& stream) {
  QwenWindowPlanner& planner = *stream.planner;
  const GatedAudioTrack& track = planner.track;
  // The scan starts after everything already reported, already placed in a window or no longer
  // retained, so no speech is counted twice.
  const std::uint64_t g = std::max({planner.furthest_speech_end, planner.window_cursor, track.retained_start});
  const std::vector<float> tail = copy_ring_range(track.retained_start, track.companion, g, track.end);
  std::optional<AudioWindow> cut;
  if (stream.filter) {
    VX_ASSIGN_OR_RETURN(cut, take_track_window(track, g, track.end));
    // The bounds found in the filtered tail are used as indexes into the source audio, which only
    // works when both have the same length.
    if (cut->audio.size() != tail.size()) return fail(std::string(kFinalTailMisaligned));
  }
  VX_ASSIGN_OR_RETURN(const audio::SpeechSpan found, audio::speech_gate_block(tail));
  if (!found.found) return {};
  if (cut) {
    const std::span<const float> source = std::span(cut->audio).subspan(
        static_cast<std::size_t>(found.start), static_cast<std::size_t>(found.end - found.start));
    // The second scan covers only the stretch found in the filtered audio and acts as a yes or no;
    // the span keeps the bounds of the first scan.
    VX_ASSIGN_OR_RETURN(const audio::SpeechSpan again, audio::speech_gate_block(source));
    if (!again.found) return {};
  }
  // The bounds are relative to g: with g at 100,000, a find of 2,000 to 9,000 becomes the span
  // 102,000 to 109,000.
  return add_speech_span(planner, g + found.start, g + found.end, true);
}

}  // namespace

// The source waits in filter.delay until its filtered counterpart arrives, and the first
// filter.skip outputs are discarded because they only reflect the filter's latency. A block can
// therefore be shorter than the input, or empty.
GateTrackBlock compute_speech_gate_track(SpeechFilterState& filter, std::span<const float> samples, bool final) {
  filter.delay.insert(filter.delay.end(), samples.begin(), samples.end());
  std::vector<float> filtered = audio::run_noise_filter(filter.noise, samples);
  if (final) {
    // Zeros as long as the filter's delay push out the filtered samples still held inside it;
    // without them the end of the recording would be lost.
    const std::vector<float> zeros(audio::kNoiseFilterDelay, 0.0f);
    append(filtered, audio::run_noise_filter(filter.noise, zeros));
  }
  const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(filter.skip, filtered.size()));
  filter.skip -= skipped;
  // Each filtered sample pairs with the oldest source sample still waiting in the delay line.
  const std::size_t count = std::min(filtered.size() - skipped, filter.delay.size());
  const auto first = filtered.begin() + static_cast<std::ptrdiff_t>(skipped);
  const auto delayed_end = filter.delay.begin() + static_cast<std::ptrdiff_t>(count);
  GateTrackBlock block;
  block.filtered.assign(first, first + static_cast<std::ptrdiff_t>(count));
  if (filter.delayed_source) {
    block.source.assign(filter.delay.begin(), delayed_end);
  } else {
    block.source = block.filtered;
  }
  // The delay line is drained by the same count even when block.source is a copy of the filtered
  // samples; otherwise it would grow for the whole stream.
  filter.delay.erase(filter.delay.begin(), delayed_end);
  return block;
}

Result<> add_speech_span(QwenWindowPlanner& planner, std::uint64_t start, std::uint64_t end, bool final) {
  // The part of a span that lies in an already closed window is cut off, and so is anything past
  // the end of the track. A span with nothing left is accepted without effect.
  std::uint64_t e = std::max(start, planner.window_cursor);
  const std::uint64_t b = std::min(end, planner.track.end);
  if (e >= b) return {};
  if (e < planner.track.retained_start) return fail(std::string(kDetectorExceededRetainedAudio));
  planner.furthest_speech_end = std::max(planner.furthest_speech_end, b);
  // A pause of exactly 24,000 samples already closes the window: after a span ending at 100,000,
  // one starting at 124,000 opens a new window and one at 123,999 joins the old.
  if (!final && !planner.speech_spans.empty() && e > planner.speech_spans.back().second + (kQwenClosingPause - 1)) {
    plan_qwen_windows(planner, "gap", false, 0);
    e = std::max(e, planner.window_cursor);
  }
  // Splits the span over as many windows as the hard cap requires. With an empty planner, a span
  // of 10,000 to 340,000 opens a window at 8,400 and fills it up to 328,400; that window is
  // closed, and 328,400 to 340,000 stays open as the first span of the next.
  while (e < b) {
    std::uint64_t h = open_window_start(planner, e) + kQwenHardCap;
    // A span that begins at or past the cap of the open window closes it first. With the spans
    // cleared, the new cap lies beyond e, so the loop ends.
    while (e >= h) {
      plan_qwen_windows(planner, "hard_cap", true, h);
      h = open_window_start(planner, e) + kQwenHardCap;
    }
    const std::uint64_t m = std::min(h, b);
    // Touching or overlapping spans are merged, which keeps the list sorted and free of overlaps,
    // as the pause cutting in plan_qwen_windows expects.
    if (!planner.speech_spans.empty() && planner.speech_spans.back().second >= e) {
      planner.speech_spans.back().second = std::max(planner.speech_spans.back().second, m);
    } else {
      planner.speech_spans.emplace_back(e, m);
    }
    if (h <= b) plan_qwen_windows(planner, "hard_cap", true, h);
    e = m;
  }
  return {};
}

// Turns the open spans into one AudioWindow, moves window_cursor to its end and clears the spans.
// Without spans nothing changes, not even the cursor.
void plan_qwen_windows(QwenWindowPlanner& planner, std::string_view reason, bool hard, std::uint64_t limit) {
  if (planner.speech_spans.empty()) return;
  const GatedAudioTrack& track = planner.track;
  const std::uint64_t k = open_window_start(planner, 0);
  const std::uint64_t cap = hard ? limit : k + kQwenHardCap;
  // The window keeps up to 3,200 samples after the last speech, but never runs past its cap or the
  // audio received so far.
  const std::uint64_t w = std::min({cap, track.end, planner.speech_spans.back().second + kQwenTailAfterSpeech});

  AudioWindow window;
  std::uint64_t current = k;
  for (std::size_t i = 0; i + 1 < planner.speech_spans.size(); ++i) {
    const auto& [span_start, span_end] = planner.speech_spans[i];
    (void)span_start;
    const std::uint64_t next_start = planner.speech_spans[i + 1].first;
    // Long pauses inside a window are shortened to 4,800 samples on each side. With speech ending
    // at 50,000 and resuming at 70,000, the ranges break at 54,800 and 65,200. Only pauses above
    // 9,600 qualify, so the two kept edges cannot overlap.
    if (next_start > span_end && next_start - span_end > kQwenCutPause) {
      window.ranges.emplace_back(current, std::min(span_end + kQwenCutKeep, w));
      current = next_start - kQwenCutKeep;
    }
  }
  if (current < w) window.ranges.emplace_back(current, w);
  for (const auto& [from, to] : window.ranges) {
    // Source and filtered audio are copied over the same ranges so that they stay matched sample
    // for sample.
    append(window.audio, copy_ring_range(track.retained_start, track.audio, from, to));
    append(window.companion, copy_ring_range(track.retained_start, track.companion, from, to));
  }
  window.label = std::string(reason);
  // Start and end describe the stretch of the recording, pauses included, so the copied audio can
  // be shorter than end minus start.
  window.start = k;
  window.end = w;
  planner.planned_windows.push_back(std::move(window));
  planner.window_cursor = w;
  planner.speech_spans.clear();
}

WindowStreamState begin_window_stream(const SherpaEngine& engine) {
  WindowStreamState stream;
  // The stream only borrows the engine, which has to outlive it.
  stream.engine = &engine;
  if (is_llama_speech_model(engine.model_id)) {
    stream.filter.emplace();
    stream.planner.emplace();
    stream.planner->track.retention_limit = kWindowRetention;
    stream.planner->target_window_samples = engine.model_id == kSmallQwenId ? kSmallQwenTarget : kQwenTarget;
  }
  return stream;
}

Result<> feed_window_audio(WindowStreamState& stream, SegmentStore& segments, std::span<const float> samples) {
  if (stream.filter) {
    GateTrackBlock block = compute_speech_gate_track(*stream.filter, samples, false);
    // Both pending buffers grow by the same count, which lets the push address them with one
    // shared position.
    append(stream.pending_source, block.source);
    append(stream.pending_filtered, block.filtered);
  } else {
    stream.pending_source.insert(stream.pending_source.end(), samples.begin(), samples.end());
  }
  return push_qwen_window_audio(stream, segments, false);
}

Result<> push_qwen_window_audio(WindowStreamState& stream, SegmentStore& segments, bool final) {
  const SherpaCpuFunctions& api = stream.engine->api;
  const sherpa::VoiceActivityDetector* vad = stream.engine->vad;
  // The filter's remainder has to join the pending audio before the block loop, or the last
  // samples would never reach the detector.
  if (final && stream.filter) {
    GateTrackBlock block = compute_speech_gate_track(*stream.filter, {}, true);
    append(stream.pending_source, block.source);
    append(stream.pending_filtered, block.filtered);
  }
  // Blocks are taken by position and the consumed samples dropped once, so a large feed costs no
  // more than its blocks.
  std::size_t at = 0;
  auto drop_consumed = [&] {
    stream.pending_source.erase(stream.pending_source.begin(), stream.pending_source.begin() + static_cast<std::ptrdiff_t>(at));
    if (stream.filter) {
      stream.pending_filtered.erase(stream.pending_filtered.begin(),
                                    stream.pending_filtered.begin() + static_cast<std::ptrdiff_t>(at));
    }
  };
  auto step = [&]() -> Result<> {
    const std::span<const float> source(stream.pending_source.data() + at, kDetectorBlock);
    const std::span<const float> detected =
        stream.filter ? std::span<const float>(stream.pending_filtered.data() + at, kDetectorBlock) : source;
    // The track gets the block before the detector does, because spans drained from this block are
    // clipped against track.end.
    if (stream.planner) VX_RETURN_IF_ERROR(audio::check_gate_alignment(stream.planner->track, source, detected));
    api.voice_activity_detector_accept_waveform(vad, detected.data(), static_cast<std::int32_t>(kDetectorBlock));
    // Counted as consumed as soon as the detector has it, so a later failure in this step does not
    // feed the same block twice.
    at += kDetectorBlock;
    stream.record.since_segment += kDetectorBlock;
    stream.record.total_fed += kDetectorBlock;
    VX_RETURN_IF_ERROR(drain_qwen_detector_segments(stream, segments));
    // Speech that goes on too long yields no segment by itself. Once the open window reaches its
    // cap, or no segment has come for kDetectorIdleLimit samples, the flush forces out what the
    // detector holds.
    const bool capped = stream.planner && !stream.planner->speech_spans.empty() &&
                        stream.planner->track.end >= open_window_start(*stream.planner, 0) + kQwenHardCap;
    if (capped || stream.record.since_segment >= kDetectorIdleLimit) {
      api.voice_activity_detector_flush(vad);
      // The result is kept until after the reset, so the detector and base_offset agree again even
      // when draining failed.
      Result<> drained = drain_qwen_detector_segments(stream, segments);
      reset_detector(stream);
      VX_RETURN_IF_ERROR(drained);
    }
    return plan_ready_windows(stream, segments, false);
  };
  while (stream.pending_source.size() - at >= kDetectorBlock) {
    Result<> stepped = step();
    if (!stepped) {
      drop_consumed();
      return stepped;
    }
  }
  drop_consumed();
  if (!final) return {};

  // Fewer samples than one block are left; they are fed at their real length, without padding.
  if (!stream.pending_source.empty()) {
    const std::vector<float>& detected = stream.filter ? stream.pending_filtered : stream.pending_source;
    if (stream.planner) {
      VX_RETURN_IF_ERROR(audio::check_gate_alignment(stream.planner->track, stream.pending_source, detected));
    }
    api.voice_activity_detector_accept_waveform(vad, detected.data(), static_cast<std::int32_t>(detected.size()));
    stream.record.total_fed += stream.pending_source.size();
    stream.pending_source.clear();
    stream.pending_filtered.clear();
  }
  api.voice_activity_detector_flush(vad);
  VX_RETURN_IF_ERROR(drain_qwen_detector_segments(stream, segments));
  // The order matters: the drain brings furthest_speech_end up to date for the rescue, and the
  // rescued span has to be present before the last window is closed.
  if (stream.planner && stream.windowing) VX_RETURN_IF_ERROR(rescue_final_tail(stream));
  return plan_ready_windows(stream, segments, true);
}

Result<> drain_qwen_detector_segments(WindowStreamState& stream, SegmentStore& segments) {
  const SherpaEngine& engine = *stream.engine;
  while (std::optional<DetectorSegment> segment = take_detector_segment(engine.api, engine.vad)) {
    if (segment->samples.empty()) continue;
    // Segment starts count from the last detector reset. With base_offset at 51,200, a segment
    // starting at 3,000 with 8,000 samples covers 54,200 to 62,200.
    const std::uint64_t from = stream.record.base_offset + static_cast<std::uint64_t>(std::max(segment->start, 0));
    const std::uint64_t to = from + segment->samples.size();
    if (!stream.planner) {
      // Without a planner the segment is decoded at once. One in which no speech is confirmed is
      // still committed, with an empty piece.
      bool speech = true;
      if (is_llama_speech_model(engine.model_id)) {
        VX_ASSIGN_OR_RETURN(speech, confirm_segment_speech(segment->samples));
      }
      DecodedPiece piece;
      if (speech) {
        VX_ASSIGN_OR_RETURN(QwenWindowOutcome outcome, run_qwen_window(engine, segment->samples));
        piece = {std::move(outcome.text), std::move(outcome.original_text), std::move(outcome.warnings),
                 outcome.incomplete};
      }
      commit_decoded_segment(stream.record, segments, std::move(piece), segment->start,
                             static_cast<std::int32_t>(segment->samples.size()));
    } else if (stream.windowing) {
      VX_RETURN_IF_ERROR(add_speech_span(*stream.planner, from, to, false));
    } else {
      VX_ASSIGN_OR_RETURN(AudioWindow window, take_track_window(stream.planner->track, from, to));
      VX_RETURN_IF_ERROR(transcribe_qwen_windows(stream, segments, std::move(window)));
    }
    stream.record.since_segment = 0;
  }
  return {};
}

// Closes at most one open window, then transcribes everything planned, including windows that
// add_speech_span closed on the way. The tests run from the most to the least binding, and the
// first match also gives the window its label.
Result<> plan_ready_windows(WindowStreamState& stream, SegmentStore& segments, bool final) {
  if (!stream.planner || !stream.windowing) return {};
  QwenWindowPlanner& planner = *stream.planner;
  const bool inside_speech = stream.engine->api.voice_activity_detector_detected(stream.engine->vad) != 0;
  if (!planner.speech_spans.empty()) {
    std::optional<std::string_view> reason;
    const std::uint64_t end = planner.track.end;
    const std::uint64_t last_end = planner.speech_spans.back().second;
    const std::uint64_t l = open_window_start(planner, 0);
    if (final) {
      reason = "stop";
    } else if (end >= l + kQwenHardCap) {
      // A gap needs 24,000 samples without speech and a detector that is not inside speech now,
      // since it may be holding a segment it has not reported.
      reason = "hard_cap";
    } else if (!inside_speech && end >= last_end + kQwenClosingPause) {
      // Once long enough, a window closes after a short tail. Starting at 8,400 with speech up to
      // 250,000, it would measure 244,800, above a target of 240,000, and closes when the track
      // reaches 253,200. The middle test keeps the unsigned subtraction from wrapping.
      reason = "gap";
    } else if (end >= last_end + kQwenTailAfterSpeech && last_end + kQwenTailAfterSpeech >= l &&
               last_end + kQwenTailAfterSpeech - l >= planner.target_window_samples) {
      reason = "target";
    }
    if (reason) plan_qwen_windows(planner, *reason, false, 0);
  }
  std::vector<AudioWindow> windows = std::move(planner.planned_windows);
  planner.planned_windows.clear();
  for (AudioWindow& window : windows) VX_RETURN_IF_ERROR(transcribe_qwen_windows(stream, segments, std::move(window)));
  return {};
}

// Empty audio gives an empty outcome without touching the backend. Offline models other than Qwen
// return their text as it is; the rest goes through decode_qwen_piece, which receives the
// transcription as a callable together with the duration in seconds.
Result<QwenWindowOutcome> run_qwen_window(const SherpaEngine& engine, std::span<const float> samples) {
  QwenWindowOutcome result;
  if (samples.empty()) return result;
  const bool server = std::holds_alternative<std::unique_ptr<LocalSpeechServer>>(engine.backend);
  if (!server && !is_llama_speech_model(engine.model_id)) {
    VX_ASSIGN_OR_RETURN(QwenSectionResult section, transcribe_qwen_section(engine, samples));
    result.text = std::move(section.text);
    return result;
  }
  const QwenAttempt attempt = [&] { return transcribe_qwen_section(engine, samples); };
  const QwenDecodeOutcome outcome =
      decode_qwen_piece(attempt, static_cast<double>(samples.size()) / kSegmentSampleRate);
  result.text = outcome.parse.parsed_text;
  result.warnings = outcome.warnings;
  result.original_text = outcome.parse.original_text;
  result.incomplete = outcome.incomplete;
  // The language is read from the raw section text, because that is where the label in front of
  // the marker stands.
  if (outcome.status != "none") result.detected_language = parse_asr_language_label(outcome.section.text);
  return result;
}

Result<> transcribe_qwen_windows(WindowStreamState& stream, SegmentStore& segments, AudioWindow window) {
  // Speech is confirmed on the filtered audio, while the source audio is what gets transcribed. A
  // window without speech uses up no id and leaves no segment.
  VX_ASSIGN_OR_RETURN(const bool speech, confirm_segment_speech(window.companion));
  if (!speech) return {};
  VX_ASSIGN_OR_RETURN(QwenWindowOutcome outcome, run_qwen_window(*stream.engine, window.audio));

  SegmentedStreamRecord& record = stream.record;
  const std::uint64_t id = record.next_segment_id++;
  if (outcome.incomplete) record.incomplete = true;
  merge_recognition_warnings(record.warnings, outcome.warnings);
  // The segment is inserted before the fragment check because that check sets texts by id, this
  // new one included. A window from 8,400 to 328,400 gets the times 0.525 s and 20.525 s.
  segments.insert(id, static_cast<float>(static_cast<double>(window.start) / kSegmentSampleRate),
                  static_cast<float>(static_cast<double>(window.end) / kSegmentSampleRate),
                  std::string(text::trim(outcome.text)), !outcome.incomplete);

  std::optional<std::string> language;
  if (outcome.detected_language) language = text::to_lower(*outcome.detected_language);
  const bool guard_changed = outcome.original_text.has_value();
  std::string original = outcome.original_text.value_or(outcome.text);
  stream.window_results.push_back({outcome.text, std::move(original), std::move(language), id, guard_changed});

  bool changed = false;
  // Each new window can change the verdict on earlier ones, so the texts of all judged segments
  // are written again.
  for (const FragmentVerdict& verdict : classify_qwen_fragment(stream.window_results)) {
    segments.set_text(verdict.id, std::string(text::trim(verdict.text)));
    if (verdict.reason) changed = true;
  }
  for (const QwenWindowResult& result : stream.window_results) changed = changed || result.guard_changed;
  // The original text is kept only while it differs from what is shown; if the verdicts and
  // reviews leave everything as it was, an older copy is removed.
  if (!changed) {
    record.original_text.reset();
    return {};
  }
  std::string joined;
  // Rebuilt from all windows each time rather than extended. Blank pieces are skipped, so
  // "Hello.", "" and "Bye." give "Hello. Bye." with one space.
  for (const QwenWindowResult& result : stream.window_results) {
    const std::string_view piece = text::trim(result.original_text);
    if (piece.empty()) continue;
    if (!joined.empty()) joined.push_back(' ');
    joined += piece;
  }
  record.original_text = std::move(joined);
  return {};
}

}  // namespace vx::engines
