/*
 * Runs the worker end of a numbered request and reply exchange over one loopback socket. Control
 * passes from the process entry to the connection and token, on to the load request, and then into
 * an idle loop that hands the socket to a stream loop for each stream and takes it back after that
 * stream's last reply. Both loops advance the same request counter, so numbers rise by one across
 * streams as well as inside them. One engine serves the streams in turn, and the first failed step
 * unwinds to the entry, which turns it into the exit code.
 */
#include "dictation/recognition/worker_side.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <utility>
#include <variant>

#include "common/unicode.hpp"
#include "dictation/recognition/crash_filter.hpp"
#include "engines/speech_engine.hpp"
#include "engines/worker_flag.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"

namespace vx::dictation {

namespace {

using namespace std::chrono_literals;

// The link's time limits: every receive and send while connecting and loading, then each wait for
// the next request once the model is loaded.
constexpr std::chrono::milliseconds kLinkTimeout = 15s;
// A loaded worker may wait up to a day between requests; the send limit stays at 15 seconds.
constexpr std::chrono::milliseconds kLoadedReceiveTimeout = 86'400s;
constexpr double kTinyStreamingUpdateSeconds = 0.1;
constexpr double kUpdateSeconds = 0.65;

std::unexpected<std::string> reason(std::string_view text) { return fail(std::string(text)); }

// A time-out ends the worker like a closed connection: both are a broken link to the application.
bool receive_exact(int socket, std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    const auto got = platform::receive_some(socket, bytes);
    // A failed call, an absent count and a count of zero all stop here; a zero let through would
    // leave the span unchanged and the loop spinning.
    if (!got || !*got || **got == 0) return false;
    bytes = bytes.subspan(**got);
  }
  return true;
}

bool send_all(int socket, std::string_view text) {
  auto bytes = std::as_bytes(std::span(text.data(), text.size()));
  while (!bytes.empty()) {
    const auto sent = platform::send_some(socket, bytes);
    if (!sent || !*sent || **sent == 0) return false;
    bytes = bytes.subspan(**sent);
  }
  return true;
}

// The engine of the worker, dropped in its kind's order on every way out.
class HeldEngine {
 public:
  explicit HeldEngine(engines::SpeechEngine engine) : engine_(std::move(engine)) {}
  HeldEngine(const HeldEngine&) = delete;
  HeldEngine& operator=(const HeldEngine&) = delete;
  ~HeldEngine() { drop(); }

  engines::SpeechEngine& get() { return *engine_; }
  // Emptying the optional first means the destructor that runs next finds nothing to drop. The
  // engine must still be held when this is called.
  engines::SpeechEngine release() { return std::move(*std::exchange(engine_, std::nullopt)); }
  void drop() noexcept {
    // The holder is empty before the engine goes, so the drop before the "Shutdown" reply and the
    // later one in the destructor release it once.
    if (engine_) engines::drop_speech_engine(std::move(*std::exchange(engine_, std::nullopt)));
  }

 private:
  std::optional<engines::SpeechEngine> engine_;
};

// The first request: "Load" as request 1 of session 0 with a well-formed model id. The engine is
// built, and "Loaded" (or "Error") written for it.
Result<engines::SpeechEngine> load_engine(int socket) {
  const auto first = read_recognition_request(socket);
  if (!first) return reason("Load frame failed.");
  // The load takes number 1, where serve_idle starts counting, so the request after it must be
  // number 2. Session 0 stands for work outside a stream.
  if (first->version != kRecognitionProtocolVersion || first->request != 1 || first->session != 0) {
    return reason("Invalid load sequence.");
  }
  const auto* load = std::get_if<Operation::Load>(&first->op.value);
  if (load == nullptr) return reason("Expected load.");
  if (!is_valid_worker_model_id(load->model)) return reason("Invalid model ID.");

  engines::mark_recognition_worker_process();
  force_single_thread_ort();
  auto engine = engines::create_speech_engine(std::filesystem::path(load->root), load->model);
  if (!engine) {
    // The application learns only that the load failed; the engine's text stays here.
    VX_RETURN_IF_ERROR(write_recognition_response(socket, 1, 0, Reply{Reply::Error{}}));
    return reason("Native model load failed.");
  }
  // From here an early return still releases the engine through drop_speech_engine, for example
  // when the "Loaded" reply cannot be written.
  HeldEngine held(std::move(*engine));
  const Reply loaded{Reply::Loaded{std::string(held.get().model_id())}};
  VX_RETURN_IF_ERROR(write_recognition_response(socket, 1, 0, loaded));
  if (!platform::set_receive_timeout(socket, kLoadedReceiveTimeout)) return reason("Worker timeout failed.");
  return held.release();
}

// Requests while no stream is open, until "Shutdown" has been answered or a reason ends the worker.
Result<> serve_idle(int socket, HeldEngine& engine) {
  std::uint64_t last_request = 1;
  std::uint64_t last_session = 0;
  for (;;) {
    VX_ASSIGN_OR_RETURN(const Request request, next_recognition_request(socket, last_request));
    if (std::holds_alternative<Operation::Shutdown>(request.op.value) && request.session == 0) {
      // The engine is released before the reply, so the application reads the "Ack" only after the
      // native teardown is over.
      engine.drop();
      return write_recognition_response(socket, request.request, 0, Reply{Reply::Ack{}});
    }
    // Sessions must rise but may skip: after session 5, a "Begin" for 5 or 4 ends the worker and
    // one for 8 is accepted. Recognizers in the application draw from one shared counter, so gaps
    // are normal.
    if (!std::holds_alternative<Operation::Begin>(request.op.value) || request.session <= last_session) {
      return reason("Unexpected idle operation.");
    }
    const double threshold = recognition_update_threshold(engine.get().model_id());
    auto stream = begin_recognition_stream(engine.get());
    if (!stream) return reason("Native stream failed.");
    // A stream whose "Ack" cannot be written is released with its value.
    VX_RETURN_IF_ERROR(write_recognition_response(socket, request.request, request.session, Reply{Reply::Ack{}}));
    // The counter goes in by reference, so the next idle request continues from the stream's last
    // number. Success means the final reply was written, and only then is the session marked as
    // used.
    VX_RETURN_IF_ERROR(
        serve_recognition_stream(socket, std::move(*stream), request.session, last_request, threshold));
    last_session = request.session;
  }
}

}  // namespace

std::optional<int> run_recognition_worker_if_requested(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) != kRecognitionWorkerFlag) return std::nullopt;
  // Nothing but this thread runs yet, so the token leaves the environment before anyone could copy it.
  const WorkerEnvironment environment = take_worker_environment();
  std::optional<std::string_view> endpoint;
  if (argc > 2) endpoint = argv[2];
  try {
    return recognition_worker_main(endpoint, environment) ? 0 : kRecognitionWorkerFailureExit;
  } catch (...) {
    // Out of memory for a frame, or a runtime's exception: the worker ends like any other failure.
    return kRecognitionWorkerFailureExit;
  }
}

Result<> recognition_worker_main(std::optional<std::string_view> endpoint, const WorkerEnvironment& environment) {
  if (!endpoint || !text::is_valid_utf8(*endpoint)) return reason("Missing worker endpoint.");
  if (!platform::is_socket_address(*endpoint)) return reason("Invalid worker endpoint.");
  // Another machine must never receive the token or the audio.
  if (!platform::is_loopback_address(*endpoint)) return reason("Worker endpoint must be local.");
  auto connection = platform::connect_loopback(*endpoint);
  if (!connection) return reason("Worker connection failed.");
  // The descriptor is only borrowed; connection owns it and, being declared before the engine,
  // closes it after the engine is dropped.
  const int socket = connection->get();
  if (!platform::set_stream_timeouts(socket, kLinkTimeout)) return reason("Worker timeout failed.");

  if (!environment.token) return reason("Worker token missing.");
  if (environment.token->size() != kRecognitionTokenBytes) return reason("Worker token invalid.");
  if (!send_all(socket, *environment.token)) return reason("Worker handshake failed.");
  if (environment.crash_dump) (void)install_recognition_worker_crash_filter(*environment.crash_dump);

  VX_ASSIGN_OR_RETURN(engines::SpeechEngine loaded, load_engine(socket));
  HeldEngine engine(std::move(loaded));
  return serve_idle(socket, engine);
}

// Audio reaches the decoder with every accepted request, but the text is computed again only when
// enough audio has gathered, and replies in between repeat the last one. The "Finish" and "Abort"
// branches move the stream away and must therefore return.
Result<> serve_recognition_stream(int socket, RecognitionStream stream, std::uint64_t session,
                                  std::uint64_t& last_request, double update_threshold) {
  // What the last update found; every "Text" repeats it until the next update is due.
  double since_update = 0.0;
  std::string raw;
  std::optional<std::string> original_text;
  std::optional<float> committed_seconds;
  for (;;) {
    VX_ASSIGN_OR_RETURN(Request request, next_recognition_request(socket, last_request));
    if (request.session != session) return reason("Stale stream request.");
    if (auto* audio = std::get_if<Operation::Audio>(&request.op.value)) {
      // This check also keeps the rate from being zero, on which the division below depends.
      if (!is_normalized_audio(*audio)) return reason("Invalid normalized audio.");
      if (!feed_recognition_audio(stream, audio->samples, audio->rate)) return reason("Native decode failed.");
      since_update += static_cast<double>(audio->samples.size()) / audio->rate;
      // At 0.65 seconds, pieces of 4,800 samples at 16,000 Hz add 0.3 each: the third brings 0.9
      // and triggers an update. The sum then returns to zero, so the extra 0.25 is not carried
      // over.
      if (since_update >= update_threshold) {
        auto text = partial_recognition_text(stream);
        if (!text) return reason("Native update failed.");
        raw = std::move(*text);
        // Read directly after the partial text, so that text, original and progress mark belong to
        // the same update; warnings are read afresh for each reply.
        original_text = stream_original_text(stream);
        const std::optional<double> progress = stream_progress_marker(stream);
        committed_seconds = progress ? std::optional<float>(static_cast<float>(*progress)) : std::nullopt;
        since_update = 0.0;
      }
      const Reply text{Reply::Text{raw, original_text, stream_warnings(stream), committed_seconds}};
      VX_RETURN_IF_ERROR(write_recognition_response(socket, request.request, session, text));
    } else if (std::holds_alternative<Operation::Finish>(request.op.value)) {
      auto result = finish_recognition_stream(std::move(stream));
      if (!result) return reason("Native finish failed.");
      return write_recognition_response(socket, request.request, session,
                                        Reply{Reply::Finished{std::move(*result), std::nullopt}});
    } else if (std::holds_alternative<Operation::Abort>(request.op.value)) {
      // Closed before the reply, so the engine is rid of this stream when the next "Begin"
      // arrives.
      close_recognition_stream(std::move(stream));
      return write_recognition_response(socket, request.request, session, Reply{Reply::Ack{}});
    } else {
      return reason("Unexpected stream operation.");
    }
  }
}

double recognition_update_threshold(std::string_view model_id) {
  return model_id == kTinyStreamingModel ? kTinyStreamingUpdateSeconds : kUpdateSeconds;
}

// An empty piece passes, since all_of holds for no samples, and adds no time. NaN and infinities
// fail isfinite, and 1.0 itself is allowed.
bool is_normalized_audio(const Operation::Audio& audio) {
  return audio.samples.size() <= kMaxAudioSamples && audio.rate >= 1 && audio.rate <= kMaxInputSampleRate &&
         std::all_of(audio.samples.begin(), audio.samples.end(),
                     [](float sample) { return std::isfinite(sample) && std::fabs(sample) <= 1.0f; });
}

WorkerEnvironment take_worker_environment() {
  WorkerEnvironment environment;
  environment.token = platform::take_environment_variable(kRecognitionTokenVariable.data());
  if (environment.token && !text::is_valid_utf8(*environment.token)) environment.token.reset();
  environment.crash_dump = platform::take_environment_variable(kCrashDumpVariable.data());
  return environment;
}

void force_single_thread_ort() { ::setenv("MOONSHINE_ORT_SINGLE_THREAD", "1", 1); }

// The ranges are spelt out so that the locale plays no part; slashes, spaces and bytes beyond
// ASCII are refused.
bool is_valid_worker_model_id(std::string_view id) {
  return !id.empty() && id.size() <= kRecognitionModelIdLimit && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
         });
}

Result<Request> read_recognition_request(int socket) {
  VX_ASSIGN_OR_RETURN(const std::string body, read_recognition_frame([&](std::span<std::byte> bytes) {
                        return receive_exact(socket, bytes);
                      }));
  return parse_recognition_request(body);
}

Result<Request> next_recognition_request(int socket, std::uint64_t& last_request) {
  auto request = read_recognition_request(socket);
  if (!request) return reason("Request read failed.");
  if (request->version != kRecognitionProtocolVersion) return reason("Invalid request sequence.");
  // Tested before adding one: at the maximum the sum would wrap to 0 and a request numbered 0
  // would match.
  if (last_request == std::numeric_limits<std::uint64_t>::max()) return reason("Request overflow.");
  if (request->request != last_request + 1) return reason("Invalid request sequence.");
  last_request = request->request;
  return std::move(*request);
}

namespace {

constexpr std::string_view kUnsoundSegmentTime =
    "A segment time from the speech engine was not a number; it was set from the segment before it.";

// A segment time that is not a number would go out as null, which the application refuses,
// and the whole text would be lost with it: the time is made sound and a warning says so.
void make_segment_times_sound(Reply& reply) {
  auto* finished = std::get_if<Reply::Finished>(&reply.value);
  if (finished == nullptr) return;
  bool repaired = false;
  float previous_end = 0.0f;
  for (Segment& segment : finished->result.segments) {
    // With a previous end of 2.5, a NaN start becomes 2.5, and an infinite end then becomes 2.5
    // too, giving an empty segment. The start is mended first because the end falls back on it.
    if (!std::isfinite(segment.start_seconds)) {
      segment.start_seconds = previous_end;
      repaired = true;
    }
    if (segment.end_seconds && !std::isfinite(*segment.end_seconds)) {
      segment.end_seconds = segment.start_seconds;
      repaired = true;
    }
    previous_end = segment.end_seconds.value_or(segment.start_seconds);
  }
  auto& warnings = finished->result.warnings;
  // A list that already has 64 warnings gets no further one, though the times are still mended.
  if (repaired && warnings.size() < 64) warnings.emplace_back(kUnsoundSegmentTime);
}

}  // namespace

Result<> write_recognition_response(int socket, std::uint64_t request, std::uint64_t session,
                                    Reply reply) {
  // Times are mended before validation, and validation and encoding finish before the first byte
  // is sent, so a rejected reply puts nothing on the socket.
  make_segment_times_sound(reply);
  const Response response{kRecognitionProtocolVersion, request, session, std::move(reply)};
  if (!validate_recognition_response(response, request, session)) return reason("Invalid native result.");
  const auto body = encode_recognition_response(response);
  if (!body) return reason("Response encoding failed.");
  const auto frame = frame_recognition_body(*body);
  if (!frame) return reason("Response encoding failed.");
  if (!send_all(socket, *frame)) return reason("Response write failed.");
  return {};
}

}  // namespace vx::dictation
