/*
 * Drives one recognition stream from the application's side and carries it across the loss of its
 * worker. Audio is cut into pieces, and while a replay spool is held each piece is written there
 * as an encoded frame before it is sent. After a failed exchange a fresh worker is fed those
 * frames once; if that fails too, the stream is marked interrupted and keeps its text for review.
 * The stream only points to its recognizer, which holds the worker, so the recognizer must outlive
 * it. Closing an unfinished stream also takes the worker down.
 */
#include "dictation/recognition/worker_stream.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "dictation/recognition/streams.hpp"

namespace vx::dictation {

namespace {

using namespace std::chrono_literals;

// The stream's own checks only look at the cancel flag: they never wait for this deadline.
constexpr std::chrono::seconds kCancelCheck{15};
// Decode records come about once a second, and for every request that takes this long.
constexpr std::chrono::seconds kDecodeRecordInterval{1};
constexpr std::chrono::milliseconds kSlowRequest{250};
constexpr std::size_t kFrameHeaderBytes = 4;

// Shared by the recognizers of the process; ids start at 1 because session 0 belongs to requests
// outside a stream.
std::atomic<std::uint64_t> g_next_session{1};

std::unexpected<std::string> error(std::string_view text) { return fail(std::string(text)); }

Result<> check_cancel(const WorkerStream& stream) {
  return check_recognition_deadline(RecognitionClock::now() + kCancelCheck, stream.cancel);
}

bool cancelled(const WorkerStream& stream) { return stream.cancel != nullptr && stream.cancel->load(); }

void record(const WorkerStream& stream, std::string_view event, std::uint64_t ms, std::uint64_t value) {
  const WorkerRecognizer& recognizer = *stream.recognizer;
  recognizer.settings->record(event, recognizer.model, recognizer.worker ? recognizer.worker->pid : 0,
                              stream.session, ms, value);
}

void close_worker_of(WorkerRecognizer& recognizer) noexcept {
  if (recognizer.worker) close_recognition_worker(std::move(*std::exchange(recognizer.worker, std::nullopt)));
}

template <typename Kind>
bool holds(const Result<Response>& reply) {
  return reply && std::holds_alternative<Kind>(reply->body.value);
}

void open_replay_spool(WorkerStream& stream) {
  // Without a file the stream goes on without replay; nothing needs to know.
  auto file = audio::create_spool_file(stream.recognizer->settings->spool_place.folder);
  if (file) stream.spool = ReplaySpool{std::move(*file), 0};
}

// Appends the frame of `operation` to the spool, or gives the spool up for the rest of the stream.
void append_to_spool(WorkerStream& stream, const Operation& operation) {
  const RecognitionWorkerSettings& settings = *stream.recognizer->settings;
  ReplaySpool& spool = *stream.spool;
  const auto kept = [&]() -> bool {
    auto body = encode_recognition_operation(operation);
    if (!body) return false;
    auto frame = frame_recognition_body(*body);
    if (!frame) return false;
    // The limit is compared by subtraction, and the first test keeps that from wrapping. With
    // 67,100,000 of 67,108,864 bytes used, 8,864 are left and a 10,000-byte frame is refused.
    if (spool.written > settings.replay.spool_bytes || frame->size() > settings.replay.spool_bytes - spool.written) {
      return false;
    }
    const auto free = settings.spool_place.free_bytes ? settings.spool_place.free_bytes()
                                                      : audio::temp_disk_free_bytes(settings.spool_place.folder);
    // Room is judged as it will be after the write: by default a 10,000-byte frame needs
    // 536,880,912 free bytes, so the floor remains.
    if (!free || *free < frame->size() || *free - frame->size() < settings.replay.free_floor_bytes) return false;
    if (!spool.file.file || !spool.file.file->write_all_at(spool.written, std::as_bytes(std::span(*frame)))) {
      return false;
    }
    spool.written += frame->size();
    return true;
  }();
  if (kept) return;
  // One absent frame would leave a hole in the replayed audio, so the whole spool goes and
  // recover_recognition_stream then declines at once.
  stream.spool.reset();
  record(stream, "replay-unavailable", 0, 0);
}

// The text so far with the review warning, for a stream the worker could not finish.
RecognitionResult review_result(const WorkerStream& stream) {
  RecognitionResult result;
  result.text = stream.text;
  result.original_text = stream.original_text;
  result.warnings = stream.warnings;
  result.completeness = RecognitionCompleteness::incomplete;
  return result;
}

}  // namespace

WorkerStream::WorkerStream(WorkerRecognizer& owner, RecognitionCancel cancel_flag, std::uint64_t session_id)
    : started(RecognitionClock::now()), last_decode_record(started), recognizer(&owner), cancel(cancel_flag),
      session(session_id) {}

// The source loses its recognizer, so its destructor does nothing. If it kept the pointer,
// destroying it would close the worker the new stream is using.
WorkerStream::WorkerStream(WorkerStream&& other) noexcept
    : spool(std::move(other.spool)),
      text(std::move(other.text)),
      warnings(std::move(other.warnings)),
      original_text(std::move(other.original_text)),
      committed_seconds(other.committed_seconds),
      started(other.started),
      last_decode_record(other.last_decode_record),
      recognizer(std::exchange(other.recognizer, nullptr)),
      cancel(other.cancel),
      session(other.session),
      retry_used(other.retry_used),
      interrupted(other.interrupted),
      finished(other.finished),
      first_result_recorded(other.first_result_recorded) {}

WorkerStream::~WorkerStream() { close_worker_stream(*this); }

Result<std::uint64_t> take_recognition_session_id() {
  std::uint64_t current = g_next_session.load();
  // A plain increment could wrap past the maximum. A failed exchange reloads current, so each
  // candidate is tested again before it is taken; the id returned is the value before the
  // increment.
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return error(kSessionIdExhausted);
  } while (!g_next_session.compare_exchange_weak(current, current + 1));
  return current;
}

void set_recognition_session_counter(std::uint64_t next) { g_next_session.store(next); }

Result<Response> send_worker_request(WorkerRecognizer& recognizer, std::uint64_t session,
                                     const Operation& operation, RecognitionCancel cancel) {
  if (!recognizer.worker) return error(kWorkerUnavailable);
  return write_recognition_request(*recognizer.worker, session, operation, cancel,
                                   recognizer.settings->limits.stream_request);
}

// A held worker may already have lost its process, because a failed exchange leaves the handle in
// place. The "Begin" finds that out, and one fresh load follows when replay is allowed.
Result<WorkerStream> begin_worker_stream(WorkerRecognizer& recognizer, RecognitionCancel cancel) {
  if (!recognizer.worker) VX_RETURN_IF_ERROR(load_model_in_worker(recognizer, cancel));
  VX_ASSIGN_OR_RETURN(const std::uint64_t session, take_recognition_session_id());
  // A retried load may fail again soon, and the live preview's text is not kept: neither replays.
  const bool replay_allowed = !recognizer.retried && !recognizer.low_impact;
  recognizer.retried = false;
  const Operation begin{Operation::Begin{}};

  if (holds<Reply::Ack>(send_worker_request(recognizer, session, begin, cancel))) {
    report_recognition_stage("transcribing");
    WorkerStream stream(recognizer, cancel, session);
    if (replay_allowed) {
      open_replay_spool(stream);
    } else {
      stream.retry_used = true;
    }
    return stream;
  }
  VX_RETURN_IF_ERROR(check_recognition_deadline(RecognitionClock::now() + kCancelCheck, cancel));
  if (!replay_allowed) {
    close_worker_of(recognizer);
    return error(kRetryExhaustedBeforeBegin);
  }
  VX_RETURN_IF_ERROR(load_model_in_worker(recognizer, cancel));
  // The same session id is good again because the fresh worker has served none. This load was the
  // stream's retry, so it gets no spool.
  VX_ASSIGN_OR_RETURN(const Response again, send_worker_request(recognizer, session, begin, cancel));
  if (!std::holds_alternative<Reply::Ack>(again.body.value)) return error(kCannotBeginStream);
  report_recognition_stage("transcribing");
  WorkerStream stream(recognizer, cancel, session);
  stream.retry_used = true;
  return stream;
}

Result<> feed_worker_stream(WorkerStream& stream, std::span<const float> samples, std::uint32_t rate) {
  VX_RETURN_IF_ERROR(check_cancel(stream));
  if (rate == 0 || rate > kMaxInputSampleRate) return error(kInvalidInputSampleRate);
  // An interrupted stream accepts further audio and discards it without an error; the caller
  // learns of it from the warning and the incomplete result.
  if (stream.interrupted) return {};
  while (!samples.empty()) {
    const std::span<const float> piece = samples.first(std::min(samples.size(), kWorkerAudioPieceSamples));
    samples = samples.subspan(piece.size());
    // The worker refuses anything but finite samples within [-1, 1].
    Operation::Audio audio;
    audio.rate = rate;
    audio.samples.reserve(piece.size());
    // NaN and infinities become silence and 1.5 becomes 1.0. The finite test comes first because
    // clamping does not remove NaN.
    for (const float sample : piece) audio.samples.push_back(std::isfinite(sample) ? std::clamp(sample, -1.0f, 1.0f) : 0.0f);
    const Operation operation{std::move(audio)};
    if (stream.spool) append_to_spool(stream, operation);

    const bool decode_start = RecognitionClock::now() - stream.last_decode_record >= kDecodeRecordInterval;
    if (decode_start) record(stream, "decode-start", 0, piece.size());
    const auto sent = RecognitionClock::now();
    auto reply = send_worker_request(*stream.recognizer, stream.session, operation, stream.cancel);
    const Result<> applied = reply ? apply_worker_text_reply(stream, reply->body) : Result<>(std::unexpected(reply.error()));
    if (!applied) {
      // The replay has delivered this piece too.
      if (recover_recognition_stream(stream)) continue;
      // Cancellation is returned as an error, whereas a lost worker is reported as success with
      // the stream marked for review.
      VX_RETURN_IF_ERROR(check_cancel(stream));
      mark_review_required(stream);
      return {};
    }
    const auto took = RecognitionClock::now() - sent;
    // A piece that takes 250 ms or longer is recorded even without a start record, and either case
    // restarts the one-second interval from its completion.
    if (decode_start || took >= kSlowRequest) {
      stream.last_decode_record = RecognitionClock::now();
      record(stream, "decode-complete", elapsed_ms(sent), piece.size());
    }
  }
  return {};
}

// Replays the spooled audio to a newly loaded worker under the same session id. The retry mark
// limits a stream to one attempt, and false leaves it to the caller to mark the stream for review.
bool recover_recognition_stream(WorkerStream& stream) {
  if (cancelled(stream) || stream.retry_used || !stream.spool) return false;
  // The spool is used up by this attempt whatever its outcome.
  const ReplaySpool spool = std::move(*std::exchange(stream.spool, std::nullopt));
  stream.retry_used = true;
  record(stream, "retry", 0, 1);
  WorkerRecognizer& recognizer = *stream.recognizer;
  if (!load_model_in_worker(recognizer, stream.cancel)) return false;
  report_recognition_stage("recovering");
  if (!holds<Reply::Ack>(send_worker_request(recognizer, stream.session, Operation{Operation::Begin{}}, stream.cancel))) {
    return false;
  }
  if (!spool.file.file) return false;
  const platform::File& file = *spool.file.file;
  std::optional<Reply> latest;
  // A frame is four header bytes and its body: one with a 100-byte body moves the position from 0
  // to 4 and then to 104. A short read, a bad length or anything but audio abandons the replay.
  for (std::uint64_t position = 0; position < spool.written;) {
    std::array<std::byte, kFrameHeaderBytes> header{};
    if (!file.read_exact_at(position, header)) return false;
    const auto length = read_recognition_frame_length(header);
    if (!length) return false;
    position += header.size();
    std::string body(*length, '\0');
    if (!file.read_exact_at(position, std::as_writable_bytes(std::span(body)))) return false;
    position += *length;
    const auto operation = read_recognition_operation(body);
    if (!operation || !std::holds_alternative<Operation::Audio>(operation->value)) return false;
    auto reply = send_worker_request(recognizer, stream.session, *operation, stream.cancel);
    if (!holds<Reply::Text>(reply)) return false;
    // Each reply carries the text as of the latest update, so the last one supersedes the others,
    // and the stream's text stays as it was while the replay catches up.
    latest = std::move(reply->body);
  }
  // With an empty spool there is no reply to apply, and recovery still succeeds, leaving the
  // worker ready for "Finish".
  if (latest && !apply_worker_text_reply(stream, *latest)) return false;
  report_recognition_stage("transcribing");
  return true;
}

void mark_review_required(WorkerStream& stream) {
  // Recorded before the worker is closed, since record takes the process id from it and would
  // otherwise write 0.
  record(stream, "review-required", elapsed_ms(stream.started), 0);
  stream.interrupted = true;
  stream.spool.reset();
  close_worker_of(*stream.recognizer);
  if (std::find(stream.warnings.begin(), stream.warnings.end(), kReviewRequiredWarning) == stream.warnings.end()) {
    stream.warnings.emplace_back(kReviewRequiredWarning);
  }
}

Result<std::string> partial_worker_text(WorkerStream& stream) {
  VX_RETURN_IF_ERROR(check_cancel(stream));
  return stream.text;
}

Result<RecognitionResult> finish_worker_stream(WorkerStream& stream) {
  const auto t0 = RecognitionClock::now();
  record(stream, "finish-start", 0, 0);
  auto result = [&]() -> Result<RecognitionResult> {
    VX_RETURN_IF_ERROR(check_cancel(stream));
    if (stream.interrupted) return review_result(stream);
    const Operation finish{Operation::Finish{false}};
    auto reply = send_worker_request(*stream.recognizer, stream.session, finish, stream.cancel);
    // The spool holds audio but no "Finish", so a recovered worker has to be asked again. A second
    // failure is not retried.
    if (!holds<Reply::Finished>(reply) && recover_recognition_stream(stream)) {
      reply = send_worker_request(*stream.recognizer, stream.session, finish, stream.cancel);
    }
    VX_RETURN_IF_ERROR(check_cancel(stream));
    if (!holds<Reply::Finished>(reply)) {
      mark_review_required(stream);
      return review_result(stream);
    }
    RecognitionResult finished = std::get<Reply::Finished>(std::move(reply->body.value)).result;
    record(stream, "finish-result", elapsed_ms(t0), finished.completeness == RecognitionCompleteness::complete ? 1 : 0);
    return finished;
  }();
  // A cancelled finish leaves the worker mid-stream: closing the stream closes it too.
  if (result) stream.finished = true;
  close_worker_stream(stream);
  return result;
}

void close_worker_stream(WorkerStream& stream) noexcept {
  // The pointer doubles as the open mark: after finish_worker_stream has closed the stream, the
  // destructor's call returns here.
  if (stream.recognizer == nullptr) return;
  // A finished stream leaves the worker loaded for the next one; an unfinished one may have left
  // it in the middle of a session, so it goes.
  if (!stream.finished) close_worker_of(*stream.recognizer);
  stream.spool.reset();
  stream.text.clear();
  stream.original_text.reset();
  stream.warnings.clear();
  stream.recognizer = nullptr;
}

}  // namespace vx::dictation
