#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "dictation/recognition/protocol.hpp"
#include "dictation/recognition/streams.hpp"

// The recognition worker: the application executable started with "--recognition-worker" and the
// address of a loopback listener. It connects back, proves itself with the per-launch token, loads
// one speech model and serves recognition streams, one request at a time, until an acknowledged
// "Shutdown" (exit code 0). Every deviation, broken link or native failure ends it with exit code
// 70 and no reply; the reason is reported nowhere.
namespace vx::dictation {

inline constexpr std::string_view kRecognitionWorkerFlag = "--recognition-worker";
inline constexpr std::string_view kRecognitionTokenVariable = "VOXTANE_RECOGNITION_TOKEN";
inline constexpr std::string_view kCrashDumpVariable = "VOXTANE_CRASH_DUMP";
inline constexpr std::size_t kRecognitionTokenBytes = 32;
inline constexpr int kRecognitionWorkerFailureExit = 70;
inline constexpr std::size_t kMaxAudioSamples = 16'384;
inline constexpr std::string_view kTinyStreamingModel = "moonshine-tiny-streaming";

// What the worker takes from its environment; both variables are removed when read.
struct WorkerEnvironment {
  std::optional<std::string> token;       // absent when not set or not UTF-8
  std::optional<std::string> crash_dump;  // absent when not set
};

// For the process entry, before anything else: when the first argument is "--recognition-worker",
// runs the worker with the argument after it as its endpoint and gives the exit code (0 after an
// acknowledged "Shutdown", else 70); none for any other first argument.
std::optional<int> run_recognition_worker_if_requested(int argc, char** argv);

// The whole worker: connect, token, "Load", then the idle loop; success only once the "Ack" of a
// "Shutdown" has been written, else the reason it ended.
[[nodiscard]] Result<> recognition_worker_main(std::optional<std::string_view> endpoint,
                                               const WorkerEnvironment& environment);

// Serves one open stream until its "Finish" or "Abort" has been answered (success) or a reason
// ends the worker; the stream is released in every case.
[[nodiscard]] Result<> serve_recognition_stream(int socket, RecognitionStream stream, std::uint64_t session,
                                                std::uint64_t& last_request, double update_threshold);

// Seconds of audio between text updates of a stream: 0.1 for "moonshine-tiny-streaming", else 0.65.
double recognition_update_threshold(std::string_view model_id);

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
