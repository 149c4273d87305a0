/*
 * Turns fed audio into timed text segments. Samples enter the voice activity detector in fixed
 * blocks, and after each block the finished segments are drained, checked for speech where the
 * model calls for it, decoded and committed to the caller's segment store. Qwen output also passes
 * through a parser, a loop guard and at most one repeat decode, which settle its text, warnings
 * and status. The stream record carries the sample counters that place detector positions on the
 * stream's timeline, so they must change in step with feeding, flushing and resetting.
 */
#include "engines/offline_decoding.hpp"

#include <algorithm>
#include <cmath>

#include "audio/speech_gate.hpp"
#include "common/unicode.hpp"

namespace vx::engines {

namespace {

// One step of 16-bit audio, about 0.00003, lies well above this level.
constexpr float kDigitalSilence = 0.000001f;
// 1024 samples are 64 ms at 16 kHz.
constexpr std::uint64_t kMinPositiveSamples = 1024;
constexpr std::string_view kQwenCudaId = "qwen3-asr-1.7b-fp16-cuda";
constexpr std::string_view kWhisperCudaId = "whisper-large-v3-turbo-fp32-cuda";

// The fields of the library's offline result record up to the token count.
struct OfflineResultCount {
  const char* text;
  float* timestamps;
  std::int32_t count;
};

bool blank(std::string_view text) { return text::trim(text).empty(); }

bool truncated(const QwenSectionResult& section) { return section.finish_reason == "length"; }

// An empty part adds nothing, not even the separating space.
void append_spaced(std::string& to, std::string_view part) {
  if (part.empty()) return;
  if (!to.empty()) to.push_back(' ');
  to += part;
}

QwenDecodeOutcome outcome_of(QwenSectionResult section, QwenOutputParse parse) {
  QwenDecodeOutcome outcome;
  outcome.section = std::move(section);
  outcome.parse = std::move(parse);
  return outcome;
}

}  // namespace

// The samples are copied before the library's segment is destroyed, and the pop then moves the
// detector on to its next one. A null front ends the drain just as an empty detector does.
std::optional<DetectorSegment> take_detector_segment(const SherpaFunctions& api, const sherpa::VoiceActivityDetector* vad) {
  if (api.voice_activity_detector_empty(vad) != 0) return std::nullopt;
  const sherpa::SpeechSegment* front = api.voice_activity_detector_front(vad);
  if (front == nullptr) return std::nullopt;
  DetectorSegment segment;
  segment.start = front->start;
  if (front->n > 0 && front->samples != nullptr) {
    segment.samples.assign(front->samples, front->samples + front->n);
  }
  api.destroy_speech_segment(front);
  api.voice_activity_detector_pop(vad);
  return segment;
}

// With 63 entries held, a 64th distinct warning adds the notice; a 65th finds the notice present
// and is dropped. Repeats of a listed warning change nothing.
void merge_recognition_warnings(std::vector<std::string>& list, const std::vector<std::string>& added) {
  for (const std::string& warning : added) {
    if (std::find(list.begin(), list.end(), warning) != list.end()) continue;
    if (list.size() < kMostDistinctWarnings) {
      list.push_back(warning);
    } else if (std::find(list.begin(), list.end(), kAdditionalWarningsNotice) == list.end()) {
      list.emplace_back(kAdditionalWarningsNotice);
    }
  }
}

Result<bool> confirm_segment_speech(std::span<const float> samples) {
  // A NaN compares false, so it counts as not silent and reaches the gate, which refuses it.
  const bool silent = std::all_of(samples.begin(), samples.end(),
                                  [](float s) { return std::fabs(s) <= kDigitalSilence; });
  // An empty span also ends here, since all_of is true for no elements.
  if (silent) return false;
  VX_ASSIGN_OR_RETURN(const audio::SpeechGateStats stats, audio::compute_speech_gate(samples));
  return stats.longest_speech_run >= kMinPositiveSamples;
}

Result<GpuDecode> run_gpu_offline_decode(const SherpaFunctions& api, const sherpa::OfflineRecognizer* recognizer,
                                         std::span<const float> samples) {
  const sherpa::OfflineStream* stream = api.create_offline_stream(recognizer);
  if (stream == nullptr) return fail("Cannot start GPU recognition.");
  api.accept_waveform_offline(stream, static_cast<std::int32_t>(kSegmentSampleRate), samples.data(),
                              static_cast<std::int32_t>(samples.size()));
  api.decode_offline_stream(recognizer, stream);
  const sherpa::OfflineRecognizerResultHead* head = api.get_offline_stream_result(stream);
  if (head == nullptr) {
    api.destroy_offline_stream(stream);
    return fail("GPU recognition returned no result.");
  }
  // Reads the count through a local mirror of the record's first fields, so their order and types
  // must match the library's layout.
  const auto* result = reinterpret_cast<const OfflineResultCount*>(head);
  // Starts as the failure and is replaced only when there is a text, so both cases share the
  // cleanup below. The text must be copied before the result is destroyed.
  Result<GpuDecode> decoded = fail("GPU recognition returned an invalid text result.");
  if (result->text != nullptr) {
    decoded = GpuDecode{text::to_valid_utf8(result->text), static_cast<std::uint32_t>(result->count)};
  }
  api.destroy_offline_recognizer_result(head);
  api.destroy_offline_stream(stream);
  return decoded;
}

// Runs last on an outcome because it overrides the status: a truncated "output_guard" or
// "decode_retry_ok" ends as "review_required". Earlier warnings stay and this one is added after
// them.
QwenDecodeOutcome finish_qwen_outcome(QwenDecodeOutcome outcome, bool truncated_flag) {
  if (!truncated_flag) return outcome;
  outcome.incomplete = true;
  outcome.status = "review_required";
  outcome.warnings.emplace_back(
      blank(outcome.parse.parsed_text)
          ? "Qwen3-ASR reached its output token limit. Review the recording for missing speech."
          : "Qwen3-ASR reached its output token limit. Available text was retained; review the recording for "
            "missing speech.");
  return outcome;
}

QwenDecodeOutcome apply_qwen_output_guard(QwenSectionResult section, QwenOutputParse parse, bool truncated_flag) {
  // A loop that ran into the token limit is dropped whatever action the parser chose. The text is
  // saved as the original before it is cleared, unless the parser already kept one.
  if (truncated_flag && !parse.loops.empty()) {
    parse.action = "drop";
    parse.reason = "repetition_at_token_limit";
    if (!parse.original_text) parse.original_text = parse.parsed_text;
    parse.parsed_text.clear();
  }
  QwenDecodeOutcome outcome = outcome_of(std::move(section), std::move(parse));
  if (outcome.parse.action == "collapse") {
    outcome.warnings.emplace_back(
        "Qwen3-ASR returned a repeating loop. Repeated text was reduced to its first occurrence; review the recording.");
  } else if (outcome.parse.action == "drop") {
    outcome.warnings.emplace_back(
        "Qwen3-ASR returned a repeating loop. This section was omitted; review the recording for missing speech.");
  } else {
    outcome.warnings.emplace_back(
        "Qwen3-ASR returned unusually many tokens for this audio. Available text was retained for review.");
  }
  outcome.status = "output_guard";
  outcome.incomplete = true;
  return finish_qwen_outcome(std::move(outcome), truncated_flag);
}

// Calls attempt at most twice. A failed first decode uses up the second call, so ambiguous output
// from that one is not tried again. Failures do not leave as errors: they become warnings with
// status "review_required", and the stream can go on.
QwenDecodeOutcome decode_qwen_piece(const QwenAttempt& attempt, double duration_seconds) {
  Result<QwenSectionResult> first = attempt();
  if (!first) {
    Result<QwenSectionResult> second = attempt();
    // If both decodes failed, an empty section is parsed, so the steps below need no separate
    // path.
    QwenSectionResult section = second ? *second : QwenSectionResult{};
    QwenOutputParse parse = parse_qwen_output(section, duration_seconds);
    const bool cut = truncated(section);
    if (parse.reason) return apply_qwen_output_guard(std::move(section), std::move(parse), cut);
    // Recovery needs all three: a decode that worked, no doubt from the parser and some text.
    // Otherwise the warning names both the first error and what went wrong the second time.
    const bool recovered = second && !parse.review_reason && !blank(parse.parsed_text);
    QwenDecodeOutcome outcome = outcome_of(std::move(section), std::move(parse));
    if (recovered) {
      outcome.status = "decode_retry_ok";
    } else {
      outcome.warnings.push_back("qwen3-asr-1.7b segment decode failed (" + first.error() +
                                 "); one retry did not recover complete speech (" +
                                 (second ? std::string("empty or ambiguous output") : second.error()) +
                                 "). Available segments were retained for review.");
      outcome.status = "review_required";
      outcome.incomplete = true;
    }
    return finish_qwen_outcome(std::move(outcome), cut);
  }

  QwenOutputParse parse = parse_qwen_output(*first, duration_seconds);
  const bool first_cut = truncated(*first);
  // The loop guard comes before the ambiguity check, so guarded output is settled without another
  // decode.
  if (parse.reason) return apply_qwen_output_guard(std::move(*first), std::move(parse), first_cut);
  if (!parse.review_reason) {
    QwenDecodeOutcome outcome = outcome_of(std::move(*first), std::move(parse));
    outcome.status = outcome.parse.protocol;
    return finish_qwen_outcome(std::move(outcome), first_cut);
  }

  // Ambiguous output: one decode on a fresh stream.
  Result<QwenSectionResult> retry = attempt();
  if (!retry) {
    QwenDecodeOutcome outcome = outcome_of(std::move(*first), std::move(parse));
    outcome.warnings.push_back("qwen3-asr-1.7b review retry failed (" + retry.error() +
                               "); available text was retained.");
    outcome.status = "review_required";
    outcome.incomplete = true;
    return finish_qwen_outcome(std::move(outcome), first_cut);
  }
  // A cut in either decode counts, so a complete retry does not hide that the first one hit the
  // limit.
  const bool cut = first_cut || truncated(*retry);
  QwenOutputParse retry_parse = parse_qwen_output(*retry, duration_seconds);
  // A loop in a cut retry goes to the guard even when the parser gave no reason, and the guard
  // then drops it.
  if (retry_parse.reason || (cut && !retry_parse.loops.empty())) {
    return apply_qwen_output_guard(std::move(*retry), std::move(retry_parse), cut);
  }
  std::optional<std::string> still;
  if (retry_parse.review_reason) {
    still = *retry_parse.review_reason;
  } else if (blank(retry_parse.parsed_text)) {
    still = "fresh-stream retry returned no speech after ambiguous output";
  }
  // A retry with text wins even if it still needs review; a blank one falls back to the first
  // decode's text. The reason was copied into still above, because the parse is moved from here.
  const bool use_retry = !blank(retry_parse.parsed_text);
  QwenDecodeOutcome outcome = use_retry ? outcome_of(std::move(*retry), std::move(retry_parse))
                                        : outcome_of(std::move(*first), std::move(parse));
  if (still) {
    outcome.warnings.push_back("qwen3-asr-1.7b output still needs review after one fresh-stream retry (" + *still +
                               "); available text was retained.");
    outcome.status = "review_required";
    outcome.incomplete = true;
  } else {
    outcome.status = "review_retry_ok";
  }
  return finish_qwen_outcome(std::move(outcome), cut);
}

DecodedPiece qwen_outcome_piece(const QwenDecodeOutcome& outcome) {
  return {outcome.parse.parsed_text, outcome.parse.original_text, outcome.warnings, outcome.incomplete};
}

// Also called for pieces without text, since their warnings, incomplete flag and idle reset still
// have to reach the record.
void commit_decoded_segment(SegmentedStreamRecord& record, SegmentStore& segments, DecodedPiece piece,
                            std::int32_t start, std::int32_t count) {
  if (piece.original_text) {
    // The original text starts only when a piece first differs from it, seeded with what is
    // committed so far. With "a b" committed, a piece "c" whose original is "c c c" gives "a b c c
    // c"; later pieces without an original add their plain text. This must run before the insert
    // below, or the seed would already contain this piece.
    if (!record.original_text) record.original_text = segments.final_text();
    append_spaced(*record.original_text, *piece.original_text);
  } else if (record.original_text) {
    append_spaced(*record.original_text, piece.text);
  }
  if (piece.incomplete) record.incomplete = true;
  merge_recognition_warnings(record.warnings, piece.warnings);
  const std::string_view text = text::trim(piece.text);
  if (!text.empty()) {
    // Detector positions restart at each reset, so the base offset is added back. Base 320000 and
    // start 8000 give 328000 / 16000 = 20.5 s; a count of 16000 then ends at 21.5 s. The sum is
    // divided as a double and narrowed afterwards. Negative positions and counts are taken as 0.
    const auto start_seconds =
        static_cast<float>(static_cast<double>(record.base_offset + static_cast<std::uint64_t>(std::max(start, 0))) /
                           kSegmentSampleRate);
    const float end_seconds = start_seconds + static_cast<float>(std::max(count, 0)) / kSegmentSampleRate;
    segments.insert(record.next_segment_id++, start_seconds, end_seconds, std::string(text), !piece.incomplete);
  }
  record.since_segment = 0;
}

// Each segment taken is committed even when it is not decoded, which restarts the idle count. A
// failed decode becomes a warning on an incomplete piece and the drain continues; an error from
// the speech check stops it.
Result<> decode_offline_segment(const GpuEngine& engine, SegmentedStreamRecord& record, SegmentStore& segments) {
  while (std::optional<DetectorSegment> segment = take_detector_segment(engine.api, engine.vad)) {
    DecodedPiece piece;
    const auto count = static_cast<std::int32_t>(segment->samples.size());
    bool decode = !segment->samples.empty();
    if (decode && (engine.model_id == kQwenCudaId || engine.model_id == kWhisperCudaId)) {
      VX_ASSIGN_OR_RETURN(decode, confirm_segment_speech(segment->samples));
    }
    if (decode && engine.model_id == kQwenCudaId) {
      // Each call opens a new offline stream on the same samples, which is what makes a repeat
      // decode independent of the first. The captures are references, so the function must not
      // outlive this loop pass.
      const QwenAttempt attempt = [&]() -> Result<QwenSectionResult> {
        VX_ASSIGN_OR_RETURN(GpuDecode decoded, run_gpu_offline_decode(engine.api, engine.recognizer, segment->samples));
        QwenSectionResult section;
        section.text = std::move(decoded.text);
        section.token_count = decoded.token_count;
        return section;
      };
      piece = qwen_outcome_piece(decode_qwen_piece(attempt, static_cast<double>(count) / kSegmentSampleRate));
    } else if (decode) {
      Result<GpuDecode> decoded = run_gpu_offline_decode(engine.api, engine.recognizer, segment->samples);
      if (decoded) {
        piece.text = std::move(decoded->text);
      } else {
        piece.warnings.push_back(engine.model_id + " GPU segment decode failed (" + decoded.error() +
                                 "); available text was retained for review.");
        piece.incomplete = true;
      }
    }
    commit_decoded_segment(record, segments, std::move(piece), segment->start, count);
  }
  return {};
}

// Keeps an incomplete block in feed.pending for the next call. 1300 pending samples feed two
// blocks and leave 276; the final call pads those with 236 zeros.
Result<> feed_offline_audio(const GpuEngine& engine, OfflineFeed& feed, SegmentStore& segments, bool final) {
  const SherpaFunctions& api = engine.api;
  std::size_t at = 0;
  while (feed.pending.size() - at >= kDetectorBlock) {
    api.voice_activity_detector_accept_waveform(engine.vad, feed.pending.data() + at,
                                                static_cast<std::int32_t>(kDetectorBlock));
    at += kDetectorBlock;
    feed.record.since_segment += kDetectorBlock;
    feed.record.total_fed += kDetectorBlock;
    // Drained after each block, so a segment that ends here clears the idle count before it is
    // tested.
    Result<> drained = decode_offline_segment(engine, feed.record, segments);
    // The limit is 625 whole blocks. The flush forces out speech still being collected, and it is
    // drained under the old base offset, because its positions were counted from there. Only then
    // is the detector reset and the base moved to the samples fed so far.
    if (drained && feed.record.since_segment >= kDetectorIdleLimit) {
      api.voice_activity_detector_flush(engine.vad);
      drained = decode_offline_segment(engine, feed.record, segments);
      api.voice_activity_detector_reset(engine.vad);
      feed.record.base_offset = feed.record.total_fed;
      feed.record.since_segment = 0;
    }
    if (!drained) {
      // Drops the blocks already given to the detector, so a later call does not feed them twice.
      feed.pending.erase(feed.pending.begin(), feed.pending.begin() + static_cast<std::ptrdiff_t>(at));
      return drained;
    }
  }
  feed.pending.erase(feed.pending.begin(), feed.pending.begin() + static_cast<std::ptrdiff_t>(at));
  if (!final) return {};
  if (!feed.pending.empty()) {
    feed.pending.resize(kDetectorBlock, 0.0f);
    api.voice_activity_detector_accept_waveform(engine.vad, feed.pending.data(), static_cast<std::int32_t>(kDetectorBlock));
    feed.pending.clear();
  }
  // Closes speech that is still open at the end of the audio, so the last drain can commit it.
  api.voice_activity_detector_flush(engine.vad);
  return decode_offline_segment(engine, feed.record, segments);
}

}  // namespace vx::engines
