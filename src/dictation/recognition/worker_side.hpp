#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dictation/recognition/protocol.hpp"

// The recognition worker's side of the link: its environment, the strict reading of requests and the
// checked writing of replies. Every deviation is a reason for the worker to end with exit code 70.
namespace vx::dictation {

inline constexpr std::string_view kRecognitionWorkerFlag = "--recognition-worker";
inline constexpr std::string_view kRecognitionTokenVariable = "VOXTANE_RECOGNITION_TOKEN";
inline constexpr std::string_view kCrashDumpVariable = "VOXTANE_CRASH_DUMP";
inline constexpr std::size_t kRecognitionTokenBytes = 32;
inline constexpr int kRecognitionWorkerFailureExit = 70;
inline constexpr std::size_t kMaxAudioSamples = 16'384;

// What the worker takes from its environment; both variables are removed when read.
struct WorkerEnvironment {
  std::optional<std::string> token;       // absent when not set or not UTF-8
  std::optional<std::string> crash_dump;  // absent when not set
};

// Reads and removes VOXTANE_RECOGNITION_TOKEN and VOXTANE_CRASH_DUMP; call before any thread starts.
WorkerEnvironment take_worker_environment();

// Sets MOONSHINE_ORT_SINGLE_THREAD to "1" in this process's environment.
void force_single_thread_ort();

// Whether a model id is 1 to 80 bytes of ASCII letters, digits, "-" and ".".
bool is_valid_worker_model_id(std::string_view id);

// One request frame, read and parsed.
[[nodiscard]] Result<Request> read_recognition_request(int socket);
// The next request: version 1 and exactly one more than `last_request`, which it then becomes.
[[nodiscard]] Result<Request> next_recognition_request(int socket, std::uint64_t& last_request);
// Checks, encodes and writes one reply for the request and session it answers.
[[nodiscard]] Result<> write_recognition_response(int socket, std::uint64_t request,
                                                  std::uint64_t session, Reply reply);
// Whether an "Audio" holds at most 16,384 samples at 1 to 384,000 Hz, each finite and at most 1 in
// magnitude.
bool is_normalized_audio(const Operation::Audio& audio);

}  // namespace vx::dictation
