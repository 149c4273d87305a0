/*
 * Keeps one capture source of a recording alive and keeps account of the audio it loses.
 * supervise() collects answers from opener threads and starts new attempts, and drain() polls the
 * device and passes good chunks to the placement. A source holds at most one open outage: the
 * first fault starts it, later faults leave it alone, and the next placed chunk closes it and
 * files it in the IssueLog. At the end the order is begin_stop(), a final drain(),
 * close_after_drain(), then file_open_outage(). Apart from the attempt and the status texts
 * nothing is locked, so calls on sources sharing a log must not overlap.
 */
#include "audio/capture_supervision.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/threads.hpp"
#include "store/diagnostics.hpp"

namespace vx::audio {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Lost time and span are both computed in floating point, so they count as equal within a
// microsecond.
constexpr double kSpanTolerance = 0.000001;
constexpr double kLongOutageSeconds = 3.0;
constexpr double kMergeWindowSeconds = 2.0;
// A microphone chunk may start this much later than expected before it counts as a gap.
constexpr auto kGapTolerance = milliseconds(20);

std::string_view note_reason(IssueKind kind) {
  switch (kind) {
    case IssueKind::disconnected:
      return "disconnected";
    case IssueKind::queue_overflowed:
      return "queue overflowed";
    case IssueKind::invalid_buffer:
      return "returned an invalid audio buffer";
    case IssueKind::audio_gap:
      return "had an audio gap";
  }
  return "";
}

std::string_view summary_plural(IssueKind kind) {
  switch (kind) {
    case IssueKind::disconnected:
      return "disconnects";
    case IssueKind::queue_overflowed:
      return "queue overflows";
    case IssueKind::invalid_buffer:
      return "invalid buffers";
    case IssueKind::audio_gap:
      return "gaps";
  }
  return "";
}

std::string_view entry_reason(IssueKind kind) {
  switch (kind) {
    case IssueKind::disconnected:
      return "disconnected";
    case IssueKind::queue_overflowed:
      return "capture queue overflowed";
    case IssueKind::invalid_buffer:
      return "returned invalid audio";
    case IssueKind::audio_gap:
      return "had an audio gap";
  }
  return "";
}

// A long outage that is one interruption (not many short ones) stands on its own.
bool stands_apart(const IssueRecord& record) {
  // An open record has no end to merge against, so it is kept whole whatever its length.
  if (record.state == IssueState::open) return true;
  if (record.state != IssueState::closed || !(record.lost > kLongOutageSeconds)) return false;
  const double span = record.end.value_or(record.start) - record.start;
  // Merged records qualify only if nothing was heard in between: two losses totalling 4 s over a 4
  // s span do, the same 4 s spread over 6 s do not.
  return record.count == 1 || std::fabs(record.lost - span) <= kSpanTolerance;
}

std::string summary_note(const IssueRecord& record, bool earlier) {
  // A record without a closed end is described as lasting until "Stop".
  const std::string end = record.state == IssueState::closed && record.end ? format_mss(*record.end) : "Stop";
  return fmt::format("{}{} {}: {} occurrences, {:.3f} seconds of audio lost from {} to {}; recording continued.",
                     earlier ? "Earlier " : "", issue_source_label(record.source), summary_plural(record.kind),
                     record.count, record.lost, format_mss(record.start), end);
}

// Widens `into` to cover both records and rebuilds its note from the new totals. Lost time is
// added up and not taken from the span: 10.0–10.5 and 12.0–12.4 become 10.0–12.4 with 0.9 s lost.
void merge_into(IssueRecord& into, const IssueRecord& other, bool earlier) {
  into.start = std::min(into.start, other.start);
  const bool both_closed = into.state == IssueState::closed && other.state == IssueState::closed;
  if (into.end && other.end) {
    into.end = std::max(*into.end, *other.end);
  } else if (other.end) {
    into.end = other.end;
  }
  // One open part leaves the whole open, and an open record must not carry an end.
  into.state = both_closed ? IssueState::closed : IssueState::open;
  if (!both_closed) into.end.reset();
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // The count stops at its maximum instead of wrapping round; the comparison is arranged so that
  // it cannot overflow itself.
  into.count = other.count > limit - into.count ? limit : into.count + other.count;
  into.lost += other.lost;
  into.note = summary_note(into, earlier);
}

// Four slots per source, one for each kind. The kinds must stay within 0 to 3, or the two sources
// would share slots.
std::size_t retained_slot(const IssueRecord& record) {
  return static_cast<std::size_t>(record.source) * 4 + static_cast<std::size_t>(record.kind);
}

std::uint64_t round_ms(double seconds) {
  // Written as a negation so that NaN also gives 0, before llround could see it.
  if (!(seconds > 0)) return 0;
  return static_cast<std::uint64_t>(std::llround(seconds * 1000.0));
}

CaptureDuration to_duration(double seconds) {
  return std::chrono::duration_cast<CaptureDuration>(std::chrono::duration<double>(seconds));
}

// Needs a sample rate above zero; handle() checks the range before it calls this. 4800 samples at
// 48000 Hz last 0.1 s.
CaptureDuration chunk_length(const CaptureAudio& audio) {
  return to_duration(static_cast<double>(audio.samples.size()) / audio.sample_rate);
}

}  // namespace

std::string_view issue_source_label(IssueSource source) {
  return source == IssueSource::microphone ? "Microphone" : "System audio";
}

std::string_view issue_source_name(IssueSource source) {
  return source == IssueSource::microphone ? "microphone" : "system";
}

// Fractions are cut off and minutes do not roll over into hours: 125.9 gives "2:05" and 3725 gives
// "62:05". Negative, infinite and NaN values give "0:00".
std::string format_mss(double seconds) {
  const std::uint64_t whole = seconds > 0 && std::isfinite(seconds) ? static_cast<std::uint64_t>(seconds) : 0;
  return fmt::format("{}:{:02}", whole / 60, whole % 60);
}

// ---- the issue log ---------------------------------------------------------------------------

void IssueLog::push(IssueRecord record) {
  // Records that stand apart bypass the queue, so they are neither merged nor folded into a
  // summary, and their number is not limited here.
  if (stands_apart(record)) {
    kept_apart_.push_back(std::move(record));
    return;
  }
  // Searches from the newest record and stops at the first with the same source and kind, merging
  // only if the new one starts within two seconds after its end. With an end at 10.5, a start at
  // 12.0 merges and one at 12.6 does not.
  for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
    if (it->source != record.source || it->kind != record.kind) continue;
    if (it->state == IssueState::closed && it->end && record.start >= *it->end &&
        record.start <= *it->end + kMergeWindowSeconds) {
      merge_into(*it, record, false);
      return;
    }
    break;
  }
  // A full queue gives up its oldest record to the summary for that source and kind. Detail is
  // lost, but the count and the lost seconds are kept.
  if (queue_.size() >= kIssueQueueLimit) {
    IssueRecord oldest = std::move(queue_.front());
    queue_.pop_front();
    IssueRecord& retained = retained_[retained_slot(oldest)];
    if (retained.state == IssueState::empty) {
      retained = std::move(oldest);
      // The note is rewritten even for the first record in a slot, so that it already reads as an
      // "Earlier" summary.
      retained.note = summary_note(retained, true);
    } else {
      merge_into(retained, oldest, true);
    }
  }
  if (record.count > 1) record.note = summary_note(record, false);
  queue_.push_back(std::move(record));
}

std::vector<IssueRecord> IssueLog::collect() const {
  std::vector<IssueRecord> all;
  for (const IssueRecord& retained : retained_) {
    if (retained.state != IssueState::empty) all.push_back(retained);
  }
  all.insert(all.end(), queue_.begin(), queue_.end());
  all.insert(all.end(), kept_apart_.begin(), kept_apart_.end());
  // For equal starts the stable sort keeps the order of insertion: summaries, then queued records,
  // then those standing apart.
  std::stable_sort(all.begin(), all.end(), [](const IssueRecord& a, const IssueRecord& b) { return a.start < b.start; });
  return all;
}

// Totals the lost time over all usable records, but lists as outages only those that stand apart.
// Times are clamped to the recording, and an unusable duration counts as 0.
CaptureIssueSummary summarize_capture_issues(const std::vector<IssueRecord>& records, double duration) {
  const double x = std::isfinite(duration) && duration > 0 ? duration : 0.0;
  struct Placed {
    double start;
    OutageEntry entry;
  };
  std::vector<Placed> placed;
  double missing = 0;
  for (const IssueRecord& record : records) {
    // A NaN or infinite value would spoil the total and the sort order, so such a record is
    // skipped.
    if (!std::isfinite(record.start) || !std::isfinite(record.lost)) continue;
    const double start = std::clamp(record.start, 0.0, x);
    const bool open = record.state == IssueState::open;
    double end = x;
    if (open) {
      missing += x - start;
    } else {
      const double stored = record.end && std::isfinite(*record.end) ? *record.end : x;
      end = std::clamp(stored, start, x);
      // The smaller of clamped span and lost time counts. A merged record of 10.0–12.4 with 0.9 s
      // lost adds 0.9; a loss of 58–65 in a 60 s recording adds 2.
      missing += std::min(end - start, std::max(record.lost, 0.0));
    }
    if (!stands_apart(record)) continue;
    std::string reason = fmt::format("{} {}", issue_source_label(record.source), entry_reason(record.kind));
    if (open) reason += " and did not recover before recording ended";
    placed.push_back({start, OutageEntry{std::string(issue_source_name(record.source)), start, end, std::move(reason)}});
  }
  std::stable_sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.start < b.start; });
  CaptureIssueSummary summary;
  for (Placed& p : placed) summary.outages.push_back(std::move(p.entry));
  // Both sources may be out at the same time and both are added, so the sum can exceed the
  // recording and is capped at its length.
  summary.missing_seconds = std::min(missing, x);
  return summary;
}

std::vector<std::string> current_status_texts(const RecorderStatusTexts& texts, Clock::time_point now) {
  std::vector<std::string> out;
  for (const SourceStatusEntry* entry : {&texts.microphone, &texts.system}) {
    // A text without an expiry is shown until it is replaced; one with an expiry disappears at
    // that very instant.
    if (entry->text && (!entry->expiry || *entry->expiry > now)) out.push_back(*entry->text);
  }
  return out;
}

// ---- one supervised source -------------------------------------------------------------------

// An open attempt: the opener thread's answer slot and the attempt's own cancel flag.
struct SupervisedSource::Attempt {
  std::mutex mutex;
  // Set even when the opener threw. `answered` with an empty `answer` therefore means a failed
  // attempt, while false means the thread is still working. The mutex guards both.
  bool answered = false;
  std::optional<Result<std::unique_ptr<MeetingCaptureSource>>> answer;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

SupervisedSource::SupervisedSource(IssueSource source, bool enabled, std::optional<std::string> microphone_id,
                                   CaptureInstant recording_start, std::shared_ptr<RecorderStatus> status,
                                   IssueLog& log, SourceOpener opener)
    : source_(source),
      enabled_(enabled),
      microphone_id_(std::move(microphone_id)),
      start_(recording_start),
      status_(std::move(status)),
      log_(log),
      opener_(std::move(opener)) {
  // An empty id is the same as no chosen microphone, which also rules out the later fallback to
  // the default one.
  if (microphone_id_ && microphone_id_->empty()) microphone_id_.reset();
}

// The opener thread is not joined. It holds its own reference to the attempt and none to this
// object, so it may finish after the source is gone.
SupervisedSource::~SupervisedSource() {
  drop_attempt();
  close_device();
}

double SupervisedSource::seconds(CaptureDuration d) const { return std::chrono::duration<double>(d).count(); }

void SupervisedSource::event(std::string_view name, CaptureDuration at, std::uint64_t value) {
  const auto ms = std::chrono::duration_cast<milliseconds>(at).count();
  store::record_recognition_event(name, "", static_cast<std::uint32_t>(::getpid()), 0,
                                      static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), value);
}

void SupervisedSource::set_status(std::string text, bool expiring, CaptureInstant now) {
  auto texts = status_->texts.lock();
  if (!texts) return;
  SourceStatusEntry& entry = source_ == IssueSource::microphone ? (*texts)->microphone : (*texts)->system;
  entry.text = std::move(text);
  entry.expiry = expiring ? std::optional(now + kReconnectedTextLife) : std::nullopt;
}

void SupervisedSource::set_system_audio_lost(bool lost) {
  auto texts = status_->texts.lock();
  if (!texts) return;
  (*texts)->system_audio = lost ? kSystemAudioLostCode : kSystemAudioNoCode;
}

void SupervisedSource::open_issue(IssueKind kind, double at, CaptureInstant now) {
  // The first fault decides the start, kind and note of an outage. Failed reopens and bad chunks
  // that follow belong to the same interruption and must not restart it.
  if (outage_) return;
  IssueRecord record;
  record.state = IssueState::open;
  record.start = at;
  record.count = 1;
  record.source = source_;
  record.kind = kind;
  record.note = fmt::format("{} {} at {}; recording continued.", issue_source_label(source_), note_reason(kind),
                            format_mss(at));
  outage_ = std::move(record);
  if (kind == IssueKind::disconnected) {
    set_status(fmt::format("{} lost — reconnecting…", issue_source_label(source_)), false, now);
    if (source_ == IssueSource::system) set_system_audio_lost(true);
  } else {
    set_status(fmt::format("{} has an audio gap. Recording continues.", issue_source_label(source_)), false, now);
  }
}

// Raises the cancel flag and lets go without waiting. An answer that arrives later stays in the
// attempt and is destroyed with it.
void SupervisedSource::drop_attempt() {
  if (!attempt_) return;
  attempt_->cancel->store(true);
  attempt_.reset();
}

void SupervisedSource::close_device() {
  // Releasing a source stops it without waiting for its thread.
  device_.reset();
}

// Dates the outage from the end of the last good audio, which is when the loss began, and not from
// the time of the failed attempt.
void SupervisedSource::attempt_failed(CaptureDuration now) {
  open_issue(IssueKind::disconnected, seconds(last_audio_end_), start_ + now);
  reopened_ = true;
  if (!first_failure_) first_failure_ = now;
  if (attempts_ < std::numeric_limits<std::uint32_t>::max()) ++attempts_;
  // The wait grows with each failure: 1.5 s, 2 s, 2.5 s, then 3 s from the fourth on. Widening
  // before the multiplication keeps a very large count from overflowing.
  const std::uint64_t extra = std::min<std::uint64_t>(static_cast<std::uint64_t>(attempts_) * 500, 2000);
  next_attempt_ = now + milliseconds(1000 + extra);
  if (source_ == IssueSource::microphone && microphone_id_ && !fell_back_) {
    // Brings the next attempt forward to the moment the fallback is due, so a long wait cannot run
    // past it.
    next_attempt_ = std::min(next_attempt_, *first_failure_ + kMicrophoneFallbackAfter);
  }
}

void SupervisedSource::start_attempt(CaptureDuration now) {
  MeetingSourceKind kind = SystemAudioSourceKind{};
  if (source_ == IssueSource::microphone) {
    kind = MicrophoneSourceKind{fell_back_ ? std::nullopt : microphone_id_};
  }
  auto attempt = std::make_shared<Attempt>();
  // Opening runs on its own thread so that a slow device does not hold up supervise(). The lambda
  // copies all it needs and must not capture `this`, because the thread is detached and may
  // outlive the source.
  auto thread = start_named_thread<std::thread>(
      thread_names::kMeetingSourceOpen, [attempt, kind, start = start_, opener = opener_]() {
        std::optional<Result<std::unique_ptr<MeetingCaptureSource>>> answer;
        try {
          answer = opener(kind, start, attempt->cancel);
        } catch (const std::exception&) {
          // No answer: the recorder treats it as a failed attempt.
        }
        std::lock_guard lock(attempt->mutex);
        attempt->answer = std::move(answer);
        attempt->answered = true;
      });
  // The fallback clock starts with the first attempt, not with its failure, so an opener that
  // hangs without answering also leads to the default microphone. It must be set before
  // attempt_failed() can run.
  if (!first_failure_) first_failure_ = now;
  if (!thread) {
    attempt_failed(now);
    return;
  }
  thread->detach();
  attempt_ = std::move(attempt);
}

// One supervision step, in an order that matters: take an answer, decide on the fallback, then
// start an attempt if one is due. A failure or a fallback can thus lead to a new attempt within
// the same call.
void SupervisedSource::supervise(CaptureInstant now_instant) {
  if (!enabled_) return;
  const CaptureDuration now = now_instant <= start_ ? CaptureDuration{0} : now_instant - start_;
  if (attempt_) {
    std::optional<Result<std::unique_ptr<MeetingCaptureSource>>> answer;
    bool answered = false;
    {
      std::lock_guard lock(attempt_->mutex);
      answered = attempt_->answered;
      if (answered) answer = std::move(attempt_->answer);
    }
    if (answered) {
      // Reset directly and not through drop_attempt(), so the cancel flag handed to the opener
      // stays down for the source it has just opened.
      attempt_.reset();
      if (answer && *answer) {
        close_device();
        device_ = std::move(**answer);
      } else {
        attempt_failed(now);
      }
    }
  }
  if (source_ == IssueSource::microphone && !device_ && microphone_id_ && !fell_back_ && first_failure_ &&
      now - *first_failure_ >= kMicrophoneFallbackAfter) {
    // The chosen microphone may still be opening; its attempt is abandoned so that the default one
    // can be tried at once, which `next_attempt_ = now` allows below.
    drop_attempt();
    open_issue(IssueKind::disconnected, seconds(last_audio_end_), now_instant);
    fell_back_ = true;
    reopened_ = true;
    next_attempt_ = now;
    // open_issue() does nothing if an outage already exists, so the sentence is added to whichever
    // record is current.
    if (outage_) outage_->note += " Trying the current default microphone.";
  }
  if (!device_ && !attempt_ && now >= next_attempt_) {
    event(source_ == IssueSource::microphone ? "microphone-reopen-attempt" : "system-audio-restart", now,
          fell_back_ ? 1 : 0);
    start_attempt(now);
  }
}

void SupervisedSource::drain(CaptureInstant now, SourcePlacement& placement, bool final) {
  if (!device_) return;
  const CaptureDuration began = now <= start_ ? CaptureDuration{0} : now - start_;
  // The limit keeps a source with a long backlog from occupying the caller; the rest waits for the
  // next call. handle() may close the device, hence the second condition.
  for (std::size_t n = 0; n < kSourceDrainLimit && device_; ++n) {
    auto polled = device_->poll();
    if (!polled) return;
    if (!handle(std::move(*polled), now, began, placement, final)) return;
  }
}

// Processes one event and returns whether polling may go on; false means the device has been
// closed.
bool SupervisedSource::handle(CaptureEvent polled, CaptureInstant now, CaptureDuration drain_began,
                              SourcePlacement& placement, bool final) {
  const std::string_view label = issue_source_label(source_);
  const bool microphone = source_ == IssueSource::microphone;
  if (auto* audio = std::get_if<CaptureAudio>(&polled)) {
    if (audio->samples.empty()) return true;
    // Accepts 8000 to 384000 Hz and at most two seconds per chunk, 96000 samples at 48000 Hz. A
    // rejected chunk opens an outage that lasts until a later chunk is placed.
    if (audio->sample_rate < 8000 || audio->sample_rate > 384000 ||
        audio->samples.size() > 2ull * audio->sample_rate) {
      open_issue(IssueKind::invalid_buffer, seconds(last_audio_end_), now);
      return true;
    }
    const double at = seconds(audio->start);
    bool gap = audio->discontinuity || audio->dropped != 0;
    // A loss reported by the device is already logged, so audio is expected only after its end.
    // Otherwise the same hole would be counted again as a gap.
    CaptureDuration expected = std::max(last_audio_end_, latest_loss_end_);
    // Only the microphone is judged by its timestamps; system audio needs a discontinuity flag or
    // a dropped count. With audio expected at 5.000 s, a start at 5.015 passes and one at 5.030 is
    // a gap.
    if (microphone && delivered_ && audio->start > expected + kGapTolerance) gap = true;
    if (gap) {
      if (audio->dropped > 0) {
        if (microphone) event("microphone-error", drain_began, 2);
        // The dropped samples came just before this chunk: 4800 dropped at 48000 Hz ahead of a
        // chunk at 10.0 s start the loss at 9.9 s.
        const double from = at - static_cast<double>(audio->dropped) / audio->sample_rate;
        open_issue(IssueKind::queue_overflowed, std::max(from, 0.0), now);
      } else {
        const double from = delivered_ ? std::min(at, seconds(expected)) : at;
        open_issue(IssueKind::audio_gap, from, now);
      }
    }
    // Must be worked out before the outage and the loss flag are cleared below, since after any
    // interruption the placement has to be told that a new stream begins.
    const bool new_stream = outage_.has_value() || audio->discontinuity || loss_reported_;
    if (auto placed = placement.place(source_, *audio, new_stream); !placed) {
      open_issue(IssueKind::invalid_buffer, seconds(last_audio_end_), now);
      placement.reset_stream(source_);
      return true;
    }
    // Closes the outage at the start of this chunk, including a gap opened a few lines above by
    // the same chunk. With a loss from 9.9 s and audio at 10.0 s, 0.1 s is recorded.
    if (outage_) {
      IssueRecord record = std::move(*outage_);
      // Moving out of the optional leaves it engaged, so only this reset ends the outage.
      outage_.reset();
      // A chunk dated before the outage gives a length of zero, never a negative one.
      const double end = std::max(at, record.start);
      record.state = IssueState::closed;
      record.end = end;
      record.lost = end - record.start;
      const std::string first =
          reopened_ ? fmt::format("Reconnected to {}",
                                  microphone && fell_back_ ? std::string_view("the default microphone") : label)
                    : fmt::format("{} resumed", label);
      record.note += fmt::format(" {} at {}.", first, format_mss(end));
      event("meeting-gap", drain_began, round_ms(record.lost));
      log_.push(std::move(record));
      if (microphone && reopened_) event("microphone-reopened", drain_began, fell_back_ ? 1 : 0);
      set_status(fmt::format("{} reconnected", label), true, now);
      set_system_audio_lost(false);
      reopened_ = false;
    }
    if (loss_reported_) {
      set_status(fmt::format("{} reconnected", label), true, now);
      loss_reported_ = false;
    }
    last_audio_end_ = audio->start + chunk_length(*audio);
    delivered_ = true;
    // Only placed audio resets the retry delay and the fallback clock. A device that opens but
    // delivers nothing does not count as recovered.
    first_failure_.reset();
    attempts_ = 0;
    placement.apply_late_audio();
    return true;
  }
  // A loss the device measured itself is complete, so it goes straight to the log as a closed
  // record and leaves any open outage untouched.
  if (auto* loss = std::get_if<LossSpan>(&polled)) {
    if (microphone) event("microphone-error", drain_began, 2);
    IssueRecord record;
    record.state = IssueState::closed;
    record.kind = loss->kind == 1 ? IssueKind::queue_overflowed : IssueKind::invalid_buffer;
    record.source = source_;
    record.start = seconds(loss->start);
    record.end = seconds(loss->end);
    record.lost = seconds(loss->lost);
    record.count = loss->count;
    record.note = fmt::format("{} {} at {} to {}; {:.3f} seconds of audio lost; recording continued.", label,
                              note_reason(record.kind), format_mss(record.start), format_mss(*record.end),
                              record.lost);
    const auto lost_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<milliseconds>(loss->lost).count());
    log_.push(std::move(record));
    // Makes the next chunk start a new stream and replace the gap text, although no outage is
    // open.
    loss_reported_ = true;
    latest_loss_end_ = std::max(latest_loss_end_, loss->end);
    set_status(fmt::format("{} has an audio gap. Recording continues.", label), false, now);
    event("meeting-gap", drain_began, lost_ms);
    return true;
  }
  // Failed, Stopped or Closed: the device is gone.
  const auto* stopped = std::get_if<CaptureStopped>(&polled);
  // During the final drain nothing is reopened. Only a stop event, which carries its own time,
  // opens an outage here.
  if (final) {
    if (stopped) open_issue(IssueKind::disconnected, seconds(stopped->at), now);
    close_device();
    return false;
  }
  const CaptureDuration at = stopped ? stopped->at : drain_began;
  if (microphone && std::holds_alternative<CaptureClosed>(polled)) event("microphone-error", drain_began, 3);
  // A microphone that has delivered audio is dated from where its audio or last logged loss ended,
  // so the silence before the stop was noticed counts as lost. The retry times below still use
  // `at`.
  const CaptureDuration dated = microphone && delivered_ ? std::max(last_audio_end_, latest_loss_end_) : at;
  open_issue(IssueKind::disconnected, seconds(dated), now);
  if (!first_failure_) first_failure_ = at;
  reopened_ = true;
  close_device();
  next_attempt_ = at + std::chrono::seconds(1);
  return false;
}

// A source that finished opening just before the stop is still adopted, so that its audio can be
// drained; an unanswered attempt is cancelled. The device is stopped but kept, because the final
// drain() polls it.
void SupervisedSource::begin_stop() {
  if (attempt_) {
    std::optional<Result<std::unique_ptr<MeetingCaptureSource>>> answer;
    {
      std::lock_guard lock(attempt_->mutex);
      if (attempt_->answered) answer = std::move(attempt_->answer);
    }
    if (answer && *answer) {
      close_device();
      device_ = std::move(**answer);
    }
    drop_attempt();
  }
  if (device_) device_->stop();
}

// A device still held here did not report its end during the final drain, so whatever follows its
// last audio is treated as lost.
void SupervisedSource::close_after_drain(CaptureInstant now) {
  if (!device_) return;
  open_issue(IssueKind::disconnected, seconds(last_audio_end_), now);
  close_device();
}

// The record keeps its open state and gets no end, so the log holds it apart and the summary says
// that the source did not recover. An outage from 50 s in a 60 s recording loses 10 s.
void SupervisedSource::file_open_outage(double recording_end, CaptureInstant) {
  if (!outage_) return;
  IssueRecord record = std::move(*outage_);
  outage_.reset();
  record.lost = std::max(recording_end - record.start, 0.0);
  event("meeting-gap", to_duration(recording_end), round_ms(record.lost));
  log_.push(std::move(record));
}

}  // namespace vx::audio
