#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "platform/scoped_env.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

// A stand-in for OpenRouter's API and web hosts and the maker's site, on the HTTPS stand-in with
// test-CA certificates for every name. Unscripted it answers as the real services do for what the
// application relies on:
//   POST /api/v1/chat/completions   a fixed completion (a bearer key and `stream` false required);
//                                   for a body with an `input_audio` part it decodes the Base64 WAV:
//                                   16 kHz mono 16-bit PCM is answered "SAMPLES samples" with finish
//                                   "stop", anything else gets a 400
//   GET  /api/v1/models             the seven built-in recommended models among others
//   GET  /api/v1/models/ID/endpoints, /api/v1/endpoints/zdr   one active "standin" route per model
//   GET  /auth                      sends the browser on to `callback_url` with a `code`
//   POST /api/v1/auth/keys          the key "vx-standin-connection-key" once base64url(SHA-256
//                                   (`code_verifier`)) equals the challenge that code was shown
//   GET  /connect/openrouter        the maker's relay: on to http://localhost:PORT/openrouter/STATE
//   GET  /recommendations.json      404
// A script replaces the answers of exact paths. Every request is recorded, and with a log path
// appended to it as one JSON line.
namespace vx::test {

// One speech chunk of a chat body as the stand-in reads it.
struct SpeechChunk {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  std::vector<std::int16_t> samples;  // only for 16-bit PCM
};

// The WAV file of the first `input_audio` part of a chat body: none when the body has no such part,
// an error when its data is not Base64 of a RIFF WAV file.
std::optional<Result<SpeechChunk>> decode_speech_chunk(std::string_view body);

// A scripted answer that stands for the unscripted one, so a script can fail one request of many.
ScriptedReply unscripted_reply();

inline constexpr std::string_view kStandInConnectionKey = "vx-standin-connection-key";
inline constexpr std::string_view kStandInCompletionText = "This is the stand-in's completion.";
// The route tag of every model in the default endpoint and ZDR lists.
inline constexpr std::string_view kStandInRouteTag = "standin";

class OpenRouterStandIn {
 public:
  explicit OpenRouterStandIn(const TestCa& ca, std::optional<std::filesystem::path> log = std::nullopt);
  ~OpenRouterStandIn();
  OpenRouterStandIn(const OpenRouterStandIn&) = delete;
  OpenRouterStandIn& operator=(const OpenRouterStandIn&) = delete;

  int port() const { return server_->port(); }
  // "::127.0.0.1:PORT", the value of VOXTANE_TEST_CONNECT_TO that reaches it.
  std::string connect_to() const { return server_->connect_to(); }
  // A listener that accepts connections and never speaks.
  std::string silent_connect_to() const { return server_->silent_connect_to(); }

  // The answers for an exact path, in turn; the last one repeats.
  void script(const std::string& path, std::vector<ScriptedReply> replies);
  void script(const std::string& path, ScriptedReply reply) { script(path, std::vector<ScriptedReply>{std::move(reply)}); }
  // A script document: an object from exact path to one answer or an array of answers, each an
  // object of `status`, `headers` {name: value}, `body` (text) or `json` (any value), `chunked`,
  // `stall_before_head`, `stall_after_bytes`, `drop_after_bytes`, `bytes_per_second`, and
  // `redirect` (a Location; the status is 302 unless given), or {"unscripted": true} for the answer
  // the stand-in gives without a script. Nothing is scripted on an error.
  [[nodiscard]] Result<> load_script(std::string_view document);

  std::vector<SeenRequest> requests() const { return server_->requests(); }
  std::vector<SeenRequest> requests_to(std::string_view path) const;
  // Waits until `count` requests for the path have arrived; false when `limit` passes first.
  bool wait_for_requests(const std::string& path, std::size_t count = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<HttpsStandIn> server_;
};

// One request as the JSON line of the log: host, method, path, query, headers, body, and the
// status it was answered with.
std::string request_log_line(const SeenRequest& request, int status);

// The default model-list document.
std::string default_models_document();

// A stand-in that the process's OpenRouter client reaches through the test seam while it lives.
struct OpenRouterSite {
  TempDir tmp;
  TestCa ca;
  std::filesystem::path ca_file = write_ca(tmp, ca);
  OpenRouterStandIn server{ca};
  ScopedEnv ca_env{"VOXTANE_TEST_CA_FILE", ca_file.string()};
  ScopedEnv connect_env{"VOXTANE_TEST_CONNECT_TO", server.connect_to()};

 private:
  static std::filesystem::path write_ca(const TempDir& tmp, const TestCa& ca) {
    ca.write_pem(tmp / "ca.pem");
    return tmp / "ca.pem";
  }
};

}  // namespace vx::test
