#include "dictation/recognition/worker_side.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/unicode.hpp"
#include "dictation/recognition/streams.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"

namespace vx::dictation {

namespace {

std::unexpected<std::string> reason(std::string_view text) { return fail(std::string(text)); }

// A time-out ends the worker like a closed connection: both are a broken link to the application.
bool receive_exact(int socket, std::span<std::byte> bytes) {
  while (!bytes.empty()) {
    const auto got = platform::receive_some(socket, bytes);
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

}  // namespace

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
  if (last_request == std::numeric_limits<std::uint64_t>::max()) return reason("Request overflow.");
  if (request->request != last_request + 1) return reason("Invalid request sequence.");
  last_request = request->request;
  return std::move(*request);
}

Result<> write_recognition_response(int socket, std::uint64_t request, std::uint64_t session,
                                    Reply reply) {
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
