/*
 * Carries captured audio from the backlog into the recognition stream and turns the stream into
 * the final result. The feeding loop takes one spool record at a time, mutes the start cue in it,
 * feeds it, and periodically sends interim text, which may also reset the live preview. It ends
 * when the spool is finished or the worker stream is interrupted; both then share the closing
 * steps, which stop the preview, write the diagnostics, join the backlog and finish the stream. A
 * cancellation or an error returns a failure with its stage instead.
 */
#include "dictation/recognition/feeding.hpp"

#include <unistd.h>

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "dictation/session.hpp"
#include "store/diagnostics.hpp"

namespace vx::dictation {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Within a spool polling cycle the first wait is a full one; a later one only takes the rest.
constexpr auto kFullWaitWindow = 5ms;

std::uint32_t own_pid() { return static_cast<std::uint32_t>(::getpid()); }

// A start time that lies in the future gives 0 instead of wrapping to a huge unsigned number.
std::uint64_t ms_since(Instant since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::unexpected<JobFailure> failure(std::string message, FailureStage stage) {
  return std::unexpected(JobFailure{std::move(message), stage});
}

std::uint64_t capture_ns(const audio::SpoolRecord& record) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Dividing the remaining room keeps the test itself from overflowing; a time too large for 64
  // bits becomes the maximum. For example, 2 s and 500,000,000 ns give 2,500,000,000.
  if (record.seconds > (kMax - record.nanoseconds) / 1'000'000'000u) return kMax;
  return record.seconds * 1'000'000'000u + record.nanoseconds;
}

// The user's stop and the automatic ones end the capture the same way.
void run_stop_sequence(const ActiveSession& session, const EventChannel::Sender& events) {
  record_stop_requested(session);
  signal_capture_stop(session);
  events.send(engine_event::Finishing{session.session_id});
}

enum class SpoolNext { record, finished, idle_cycle };

// One record, the end of the spool, or a polling cycle of 25 ms without data; the backlog's
// failure text otherwise.
Result<SpoolNext> read_next_record(audio::AudioBacklog& backlog, audio::SpoolRecord& block) {
  audio::BacklogGuard guard = audio::lock_backlog_state(backlog);
  const auto cycle_start = Clock::now();
  for (;;) {
    audio::SpoolReadStep step = audio::read_backlog_step(backlog, guard);
    switch (step.kind) {
      case audio::SpoolReadStep::Kind::record:
        block = std::move(step.record);
        return SpoolNext::record;
      case audio::SpoolReadStep::Kind::finished:
        return SpoolNext::finished;
      case audio::SpoolReadStep::Kind::failed:
        return fail(std::move(step.failure));
      case audio::SpoolReadStep::Kind::waiting:
        break;
    }
    const auto into = Clock::now() - cycle_start;
    // Returning after a cycle without data lets the caller look at its cancel flag even when no
    // audio arrives.
    if (into >= kSpoolCycle) return SpoolNext::idle_cycle;
    // With a 25 ms cycle, a wake-up 3 ms in waits another kSpoolWait, while one 10 ms in waits
    // only the 15 ms that are left, so repeated notifications cannot stretch the cycle.
    guard.wait_for(backlog.changes, into < kFullWaitWindow ? kSpoolWait : kSpoolCycle - into);
    if (backlog.state.poisoned()) audio::fail_backlog(backlog, guard, "worker state was interrupted");
  }
}

}  // namespace

std::uint64_t diagnostics_value(double value) {
  // Written as a negation so that NaN gives 0 too, along with zero and negative values. The next
  // test compares with 2^64, since casting a double that large to 64 bits is undefined; 1234.9
  // becomes 1234.
  if (!(value > 0.0)) return 0;
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::string format_capture_completion_line(std::string_view model, std::uint32_t pid, std::uint64_t session,
                                           const audio::CaptureMetadata& metadata) {
  std::string line = store::format_recognition_event_line("capture-completion", model, pid, session,
                                                          metadata.post_roll_wall_ms, metadata.post_roll_samples);
  nlohmann::ordered_json capture;
  capture["sample_rate"] = metadata.sample_rate;
  capture["post_roll_frames"] = metadata.post_roll_samples;
  capture["post_roll_ms"] = metadata.post_roll_ms;
  capture["post_roll_wait_ms"] = metadata.post_roll_wall_ms;
  capture["post_roll_reason"] = metadata.post_roll_reason;
  // Without a cue the key is still written, with null as its value.
  capture["cue_start_frame"] = metadata.cue_start ? nlohmann::ordered_json(*metadata.cue_start) : nullptr;
  capture["cue_end_frame"] = metadata.cue_end ? nlohmann::ordered_json(*metadata.cue_end) : nullptr;
  capture["cue_suppressed_frames"] = metadata.cue_muted_samples;
  // The standard line ends with its closing brace and a line feed; the member goes before them.
  const std::size_t brace = line.rfind('}');
  // Taking the last brace skips the closing braces of nested members. A line ending in `"a":1}`
  // becomes `"a":1,"capture":{...}}` with its line feed kept; the leading comma relies on the
  // object already having a member.
  if (brace == std::string::npos) return line;
  line.insert(brace, ",\"capture\":" + capture.dump());
  return line;
}

void record_capture_completion(std::string_view model, std::uint32_t pid, std::uint64_t session,
                               const audio::CaptureMetadata& metadata) {
  // Checked first so that nothing is formatted without a log; the folder itself is looked at again
  // under the log's lock.
  if (!store::recognition_log_configured()) return;
  try {
    const std::string line = format_capture_completion_line(model, pid, session, metadata);
    auto log = store::lock_recognition_log();
    if (!log || !(*log)->folder) return;
    store::append_recognition_log_line(*(*log)->folder, line);
  } catch (...) {
    // A diagnostics line that cannot be written is lost, like every other one.
  }
}

void send_interim_text(std::string text, const EventChannel::Sender& sink, std::uint64_t session) {
  sink.send(engine_event::Interim{session, std::move(text)});
}

void send_interim_with_preview_reset(const LivePreviewLink& preview, std::optional<double> progress, std::string text,
                                     const EventChannel::Sender& sink, std::uint64_t session) {
  const std::uint32_t flag = progress ? 1u : 0u;
  const double value = progress.value_or(0.0);
  bool reset = false;
  if (preview.record) {
    if (auto held = preview.record->progress.lock()) {
      PreviewProgress& record = **held;
      // A missing position on either side gives 0 here, so text without a position resets the
      // preview each time, and so does the first position after it. With positions on both sides,
      // only an advance of more than kPreviewResetStep counts: an equal or earlier position leaves
      // the record alone, and small advances add up because the stored value stays put.
      if ((record.flag & flag) == 0 || value > record.value + kPreviewResetStep) {
        record.flag = flag;
        record.value = value;
        ++record.changes;
        reset = true;
      }
    }
  }
  // Sent after the record's lock is released and ahead of the interim text, so the emptied preview
  // comes before the text that replaces it.
  if (reset) preview.sink.send(engine_event::Preview{session, std::string()});
  sink.send(engine_event::Interim{session, std::move(text)});
}

// The stream must be present on entry. A failure inside the loop leaves it with the caller, while
// from the finishing step on the caller's optional is empty, whether finishing succeeds or not.
JobResult<engines::RecognitionResult> feed_and_finish(const FeedingJob& job, std::optional<RecognitionStream>& stream) {
  const ActiveSession& session = job.session;
  const auto record = [&](std::string_view event, std::uint64_t ms, std::uint64_t value) {
    if (session.record_event) session.record_event(event, job.model_id, own_pid(), session.session_id, ms, value);
  };
  const auto cancelled = [&] { return session.cancel && session.cancel->load(); };
  if (job.backlog == nullptr || !job.backlog->backlog()) {
    return failure(std::string(kAudioBacklogUnavailable), FailureStage::Stream);
  }
  if (cancelled()) return failure(std::string(kDictationCancelled), FailureStage::Stream);
  audio::AudioBacklog& backlog = *job.backlog->backlog();

  double consumed_ms = 0.0;
  double voiced_ms = 0.0;
  float peak = 0.0f;
  // Until a voiced block arrives this stays 0, so silence is then measured from capture time zero.
  std::uint64_t last_voiced_ns = 0;
  std::string last_interim;
  auto last_interim_check = Clock::now();
  bool first_result_written = false;

  for (;;) {
    audio::SpoolRecord block;
    auto next = read_next_record(backlog, block);
    if (!next) return failure(std::move(next.error()), FailureStage::Spool);
    if (*next == SpoolNext::finished) break;
    if (*next == SpoolNext::idle_cycle) {
      if (cancelled()) return failure(std::string(kDictationCancelled), FailureStage::Stream);
      continue;
    }

    const std::uint32_t rate = block.sample_rate;
    // A rate of 0 is treated as 1 to avoid dividing by zero. For example, 1,600 samples at 16,000
    // Hz are 100 ms.
    const double block_ms = 1000.0 * static_cast<double>(block.samples.size()) / std::max<std::uint32_t>(rate, 1);
    const bool voiced = block.level >= kMeterThreshold;
    if (voiced) voiced_ms += block_ms;
    if (session.capture_state) {
      // The start cue was heard by the microphone: its frames reach the recognizer as silence.
      if (auto clock = session.capture_state->clock.lock()) {
        // The block is muted before it is fed, and the sample position moves on only afterwards,
        // because muting needs the position where this block starts. The position advances without
        // a marked cue as well, so that a later mark still lines up. `voiced` was taken from the
        // record's level beforehand and muting does not change it.
        audio::CaptureClock& capture = **clock;
        if (capture.cue_marked) {
          capture.cue_muted_samples += mute_sample_range(capture.cue_start_sample, capture.cue_end_sample,
                                                         block.samples, capture.consumed_samples);
        }
        capture.consumed_samples += block.samples.size();
      }
    }
    if (auto fed = feed_recognition_audio(*stream, block.samples, rate); !fed) {
      return failure(std::move(fed.error()), FailureStage::Stream);
    }
    consumed_ms += block_ms;
    if (!std::isnan(block.level)) peak = std::max(peak, block.level);
    if (const WorkerStream* worker = stream->worker(); worker != nullptr && worker->interrupted) {
      // The stream keeps what it recognised for review; the rest of the audio would be lost on it.
      run_stop_sequence(session, job.events);
      // Leaving the loop instead of returning a failure lets the closing steps below still join
      // the backlog and finish the stream.
      break;
    }
    const std::uint64_t at_ns = capture_ns(block);
    if (voiced) last_voiced_ns = at_ns;

    // No more interim text is asked for once a stop was requested; the remaining audio is still
    // fed.
    if (Clock::now() - last_interim_check >= kInterimPeriod && !session.stop->load()) {
      auto interim = partial_recognition_text(*stream);
      if (!interim) return failure(std::move(interim.error()), FailureStage::Stream);
      // Checked again because a cancellation may arrive while the partial text is produced; that
      // text is then not sent.
      if (cancelled()) return failure(std::string(kDictationCancelled), FailureStage::Stream);
      if (*interim != last_interim) {
        if (!first_result_written && !interim->empty()) {
          record("capture-first-result", ms_since(session.session_start), 0);
          first_result_written = true;
        }
        // Copied before the text is moved into the event, since the next check compares against
        // it.
        last_interim = *interim;
        if (job.preview != nullptr) {
          send_interim_with_preview_reset(*job.preview, stream_progress_marker(*stream), std::move(*interim),
                                          job.events, session.session_id);
        } else {
          send_interim_text(std::move(*interim), job.events, session.session_id);
        }
      }
      // Taken after the work, so a slow partial result still leaves a full period of feeding
      // before the next one.
      last_interim_check = Clock::now();
    }

    // Whole seconds, rounded down: with a limit of 10 and the last voice at 4.2 s, a block at 14.1
    // s gives 9 and one at 14.3 s gives 10, which stops. A block stamped earlier than the last
    // voice counts as 0.
    const std::uint64_t silent_seconds = (at_ns > last_voiced_ns ? at_ns - last_voiced_ns : 0) / 1'000'000'000u;
    // The exchange comes last so that `stop` is set only when the limit is reached, and the stop
    // sequence runs only if nobody had set it before. A limit of 0 turns the automatic stop off.
    if (job.auto_stop_seconds > 0 && silent_seconds >= job.auto_stop_seconds && !session.stop->exchange(true)) {
      // Reading goes on: the capture ends after its post-roll and the backlog then finalizes.
      run_stop_sequence(session, job.events);
    }
    if (cancelled()) return failure(std::string(kDictationCancelled), FailureStage::Stream);
  }

  // The capture is consumed: the preview has nothing left to show before the final text.
  if (job.preview != nullptr && job.preview->record) job.preview->record->stop.store(true);
  record("audio-consumed-ms", 0, diagnostics_value(consumed_ms));
  record("audio-above-meter-threshold-ms", 0, diagnostics_value(voiced_ms));
  record("audio-peak-rms-ppm", 0, diagnostics_value(static_cast<double>(peak) * 1'000'000.0));
  record("backlog-released", ms_since(session.session_start), backlog.peak_bytes.load());
  job.backlog->join();
  if (session.capture_state) {
    const audio::CaptureMetadata metadata = audio::capture_metadata(*session.capture_state);
    if (job.record_capture_completion) {
      job.record_capture_completion(job.model_id, own_pid(), session.session_id, metadata);
    } else {
      record_capture_completion(job.model_id, own_pid(), session.session_id, metadata);
    }
  }
  job.events.send(engine_event::Level{session.session_id, 0.0f});

  const Instant finish_began = Clock::now();
  RecognitionStream finishing = std::move(*stream);
  stream.reset();
  auto finished = finish_recognition_stream(std::move(finishing));
  if (!finished) return failure(std::move(finished.error()), FailureStage::Stream);
  record("finish-complete", ms_since(finish_began), 0);
  // A dictation too short for any interim text gets its first-result event here; the flag keeps it
  // from being recorded twice.
  if (!first_result_written && !finished->text.empty()) record("capture-first-result", ms_since(session.session_start), 0);
  if (session.stop_record) {
    std::optional<Instant> stopped_at;
    if (auto held = session.stop_record->lock()) stopped_at = **held;
    if (stopped_at) record("stop-to-result", ms_since(*stopped_at), 0);
  }
  // A cancellation that came during finishing discards the finished text, and is reported under
  // the text stages because the stream's work is already done.
  if (cancelled()) return failure(std::string(kDictationCancelled), FailureStage::TextStages);
  return std::move(*finished);
}

}  // namespace vx::dictation
