#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/secret.hpp"

// One checked HTTPS exchange per call with OpenRouter (and with the maker's endpoints): a fresh
// client per request, the identification headers, the bearer key where needed, a capped JSON
// answer, one sentence per way to fail, and a wait that ends within one period of a cancel.
namespace vx::ai {

inline constexpr std::string_view kCannotPrepareConnection = "Cannot prepare the OpenRouter connection.";
inline constexpr std::string_view kOpenRouterTimedOut = "OpenRouter timed out. Try again.";
inline constexpr std::string_view kCannotReachOpenRouter = "Cannot reach OpenRouter. Check your connection.";
inline constexpr std::string_view kOpenRouterTooMuchData = "OpenRouter returned more data than this operation can accept.";
inline constexpr std::string_view kOpenRouterInterrupted = "The OpenRouter response was interrupted.";
inline constexpr std::string_view kOpenRouterInvalidResponse = "OpenRouter returned an invalid response.";
inline constexpr std::string_view kOpenRouterNotAccepted =
    "OpenRouter did not accept the connection. Connect again or check your account permissions.";
inline constexpr std::string_view kOpenRouterNeedsCredit = "OpenRouter needs more account credit before this model can run.";
inline constexpr std::string_view kOpenRouterRateLimited = "OpenRouter is rate limiting this account. Try again later.";
inline constexpr std::string_view kProvidersUnavailable =
    "The model's providers are temporarily unavailable. Try again later.";
inline constexpr std::string_view kOpenRouterCouldNotComplete =
    "OpenRouter could not complete the request. Check the selected model and try again.";
inline constexpr std::string_view kNoDataCollectionRoute =
    "This model has no provider route under Voxtane's no-data-collection request. Choose another model or check your "
    "OpenRouter provider settings.";
inline constexpr std::string_view kNoProviderRoute =
    "No provider route matched this model with the current request settings. Choose another model or check your "
    "OpenRouter provider preferences.";
inline constexpr std::string_view kRequestRejected =
    "The request was rejected. Check the selected model and your OpenRouter provider preferences.";
// OpenRouter's error code for a training-tier model that the account's privacy settings forbid.
inline constexpr std::string_view kTrainingViolationCode = "paid-model-training-violation-by-account";
// The training sentence, naming the privacy-settings page.
std::string training_blocked_sentence();

inline constexpr std::string_view kOpenRouterUserAgent = "Voxtane";
inline constexpr std::string_view kOpenRouterTitle = "Voxtane";
inline constexpr std::chrono::milliseconds kOpenRouterConnectTimeout{10'000};

// How often a waiting request looks at its cancel flag.
inline constexpr std::chrono::milliseconds kAiPollPeriod{100};
inline constexpr std::chrono::milliseconds kProofreadPollPeriod{20};

// Response limits of the request kinds.
inline constexpr std::size_t kChatResponseLimit = 524'288;
inline constexpr std::size_t kModelListResponseLimit = 8'388'608;
// At most this much of an error answer is read.
inline constexpr std::size_t kErrorBodyLimit = 8'192;

inline constexpr std::chrono::seconds kMeetingSpeechTimeout{180};

// What a request in flight watches: the caller's flag (none: never cancelled) and its own end
// condition, looked at at least once per period.
struct RequestWatch {
  const std::atomic<bool>* cancelled = nullptr;
  std::chrono::milliseconds period = kAiPollPeriod;
  // Looked at with the flag: true ends the request as a raised flag does (a stop, a passed deadline).
  std::function<bool()> ended = {};
};

// One request to be sent once by send_openrouter_request.
class OpenRouterRequest {
 public:
  const std::string& method() const { return http_.method; }
  const std::string& url() const { return http_.url; }
  // The headers in the order they were added, without the authorization header.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return http_.headers; }
  bool has_authorization() const { return authorization_.has_value(); }

  void add_header(std::string name, std::string value);
  // The whole Authorization header value; kept in memory that is wiped when the request goes.
  void set_authorization(platform::SecretBytes value);
  // The body, written compactly, sent with the content type "application/json".
  void set_json_body(const json::Value& body);

 private:
  friend class OpenRouterClient;
  friend Result<json::Value> send_openrouter_request(const OpenRouterRequest&, std::size_t, const RequestWatch&,
                                                     std::optional<int>&);
  OpenRouterRequest(HttpSettings settings, std::chrono::milliseconds timeout, std::string method, std::string url);

  HttpSettings settings_;
  std::chrono::milliseconds timeout_;
  HttpRequest http_;
  std::optional<platform::SecretBytes> authorization_;
};

// The settings of one request's client: HTTPS only, no redirects followed, 10 s to connect, the
// whole exchange within the time-out, User-Agent "Voxtane", the system's proxy handling.
class OpenRouterClient {
 public:
  // A request for the method and the full URL.
  OpenRouterRequest request(std::string method, std::string url) const;
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  friend OpenRouterClient openrouter_http_client(std::chrono::milliseconds timeout);
  OpenRouterClient(HttpSettings settings, std::chrono::milliseconds timeout)
      : settings_(std::move(settings)), timeout_(timeout) {}
  HttpSettings settings_;
  std::chrono::milliseconds timeout_;
};

// A new client for one request (never shared), reaching a stand-in where the test seam says so.
// Nothing is set up until the request is sent; a transfer that cannot be set up then gives
// "Cannot prepare the OpenRouter connection.".
OpenRouterClient openrouter_http_client(std::chrono::milliseconds timeout);

// Adds HTTP-Referer (the maker's site) and X-OpenRouter-Title "Voxtane", in that order.
void add_openrouter_headers(OpenRouterRequest& request);
// Authorization "Bearer KEY"; the caller keeps its key.
void set_bearer_auth(OpenRouterRequest& request, std::string_view key);
// The same with the key taken over; its copy is wiped as soon as the header value is formed.
void set_bearer_auth(OpenRouterRequest& request, platform::SecretBytes key);

// Sends the request and reads the answer: the parsed JSON of a 2xx body of at most `limit` bytes,
// or the sentence for what went wrong.
[[nodiscard]] Result<json::Value> send_openrouter_request(const OpenRouterRequest& request, std::size_t limit,
                                                          const RequestWatch& watch = {});

// The same, also setting `failed_status` to the HTTP status of an answer outside 2xx (left
// empty for every other outcome).
[[nodiscard]] Result<json::Value> send_openrouter_request(const OpenRouterRequest& request, std::size_t limit,
                                                          const RequestWatch& watch, std::optional<int>& failed_status);

// Runs `request` so that it ends with "AI operation cancelled." within one period of the flag; a
// flag raised before it starts means nothing is sent. Only reads the flag.
[[nodiscard]] Result<json::Value> await_cancellable_request(
    const std::atomic<bool>& cancelled, std::chrono::milliseconds period,
    const std::function<Result<json::Value>(const RequestWatch&)>& request);

// Meeting transcription's chat completion with one audio chunk: the caller's whole body, 180 s,
// 512 KiB, the key kept by the caller, at the 100 ms period. The parsed answer is the caller's to read.
[[nodiscard]] Result<json::Value> post_meeting_speech_completion(const std::atomic<bool>& cancelled,
                                                                 std::string_view key, const json::Value& body);

}  // namespace vx::ai
