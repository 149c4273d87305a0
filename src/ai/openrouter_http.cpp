/*
 * Turns a described request into a single HTTPS exchange and reduces the outcome to parsed JSON or
 * one sentence for the user. A client copies its settings and time-out into each request it makes,
 * the caller adds headers, key and body, and send_openrouter_request joins them, watches for a
 * cancel and reads the answer under a size limit. A 2xx body goes through the capped reader and
 * the strict parser; any other status goes through the error reader and is mapped to a sentence.
 * The authorization value stays apart from the ordinary headers and joins them only in the copy
 * made for sending.
 */
#include "ai/openrouter_http.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ai/addresses.hpp"
#include "ai/cancellation.hpp"
#include "common/unicode.hpp"

namespace vx::ai {

namespace {

// Body reads ask for at most this much at a time.
constexpr std::size_t kReadPiece = 64 * 1024;

Result<json::Value> failure(std::string_view sentence) { return fail(std::string(sentence)); }

std::string_view send_failure_sentence(HttpFailure kind) {
  switch (kind) {
    case HttpFailure::TimedOut:
    case HttpFailure::DeadlinePassed: return kOpenRouterTimedOut;
    case HttpFailure::Cancelled: return kAiCancelled;
    case HttpFailure::Unprepared: return kCannotPrepareConnection;
    // Leaves the switch for the general sentence below, as a kind without a case of its own would.
    case HttpFailure::Failed: break;
  }
  return kCannotReachOpenRouter;
}

// A Content-Length that is one plain decimal number.
std::optional<std::uint64_t> declared_length(const HttpResponse& response) {
  const std::optional<std::string> text = response.header("Content-Length");
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [at, error] = std::from_chars(text->data(), end, value);
  // The whole text has to be consumed: "12, 12" stops at the comma and a number too large for 64
  // bits sets the error. Both count as no declared length, which leaves the limit to the read
  // loop.
  if (error != std::errc() || at != end) return std::nullopt;
  return value;
}

// The 2xx body, refused as soon as it would pass the limit.
Result<std::string> read_capped_body(HttpResponse& response, std::size_t limit) {
  // Refuses before a single body byte is read. A missing or understated length is still caught in
  // the loop.
  if (const auto length = declared_length(response); length && *length > limit) {
    return fail(std::string(kOpenRouterTooMuchData));
  }
  std::string body;
  std::vector<std::byte> buffer;
  while (true) {
    // One byte past the room left is enough to tell an answer that is too long.
    const std::size_t room = limit - body.size();
    // With a limit of 100 the first read asks for 101 bytes. Once exactly 100 are held, room is 0
    // and the read asks for one byte: getting none means the body fits, getting one means it is
    // too long.
    buffer.resize(std::min(kReadPiece, room + 1));
    auto got = response.read(buffer);
    if (!got) {
      if (got.error().kind == HttpFailure::Cancelled) return fail(std::string(kAiCancelled));
      return fail(std::string(kOpenRouterInterrupted));
    }
    if (*got == 0) return body;
    // Checked before the append, so body never grows past the limit and the subtraction that gives
    // room cannot wrap.
    if (*got > room) return fail(std::string(kOpenRouterTooMuchData));
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// At most kErrorBodyLimit bytes of an error answer; a read that fails only ends the reading, unless
// it was a cancel.
Result<std::string> read_error_body(HttpResponse& response) {
  std::string body;
  std::vector<std::byte> buffer(kErrorBodyLimit);
  while (body.size() < kErrorBodyLimit) {
    // The loop condition keeps this span at one byte or more, so a read of 0 means the end of the
    // body and not a full buffer.
    auto got = response.read(std::span<std::byte>(buffer).first(kErrorBodyLimit - body.size()));
    if (!got) {
      if (got.error().kind == HttpFailure::Cancelled) return fail(std::string(kAiCancelled));
      // The status is already known, so whatever was read so far is enough to choose a sentence.
      break;
    }
    if (*got == 0) break;
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  return body;
}

bool mentions_data_policy(std::string_view message) {
  const std::string lower = text::to_lower(message);
  return lower.find("data collection") != std::string::npos || lower.find("data_collection") != std::string::npos ||
         lower.find("data policy") != std::string::npos;
}

// The sentence for a 400 or 404 answer, decided by its (possibly cut) body.
std::string route_error_sentence(int status, std::string_view body) {
  // A body cut at the limit will usually not parse; the status alone then picks the sentence at
  // the end.
  const auto parsed = json::parse_strict(body);
  if (parsed) {
    // Searches the whole document written back as text, so the code is found wherever it sits.
    // This comes before the message check because a message that also mentions the data policy
    // would otherwise give the other sentence.
    if (json::write_compact(*parsed).find(kTrainingViolationCode) != std::string::npos) {
      return training_blocked_sentence();
    }
    const json::Value& document = *parsed;
    const json::Value::json_pointer pointer("/error/message");
    const json::Value* message = nullptr;
    // The test comes first because at() throws on a missing path. An /error/message that exists
    // but is not a string also rules out the top-level "message".
    if (document.contains(pointer)) {
      message = &document.at(pointer);
    } else if (document.is_object()) {
      if (auto it = document.find("message"); it != document.end()) message = &*it;
    }
    if (message != nullptr && message->is_string() && mentions_data_policy(message->get_ref<const std::string&>())) {
      return std::string(kNoDataCollectionRoute);
    }
  }
  return std::string(status == 404 ? kNoProviderRoute : kRequestRejected);
}

// Only 400 and 404 depend on the body; for every other status the number decides.
std::string error_status_sentence(int status, std::string_view body) {
  switch (status) {
    case 400:
    case 404: return route_error_sentence(status, body);
    case 401:
    case 403: return std::string(kOpenRouterNotAccepted);
    case 402: return std::string(kOpenRouterNeedsCredit);
    case 429: return std::string(kOpenRouterRateLimited);
    case 503: return std::string(kProvidersUnavailable);
    default: return std::string(kOpenRouterCouldNotComplete);
  }
}

void wipe(std::string& text) {
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimized
  // away. The string keeps its length.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::string training_blocked_sentence() {
  return fmt::format(
      "OpenRouter account privacy settings block this training-tier model. Choose another model or review {}.",
      kOpenRouterPrivacyPage);
}

OpenRouterRequest::OpenRouterRequest(HttpSettings settings, std::chrono::milliseconds timeout, std::string method,
                                     std::string url)
    : settings_(std::move(settings)), timeout_(timeout) {
  http_.method = std::move(method);
  http_.url = std::move(url);
}

// Appends without looking for an equal name, so adding a header twice sends it twice.
void OpenRouterRequest::add_header(std::string name, std::string value) {
  http_.headers.emplace_back(std::move(name), std::move(value));
}

void OpenRouterRequest::set_authorization(platform::SecretBytes value) { authorization_ = std::move(value); }

// Call once per request: a second call replaces the body but adds another Content-Type header.
void OpenRouterRequest::set_json_body(const json::Value& body) {
  http_.body = json::write_compact(body);
  add_header("Content-Type", "application/json");
}

OpenRouterRequest OpenRouterClient::request(std::string method, std::string url) const {
  // The request gets its own copy of the settings, so it may outlive the client, which is often a
  // temporary.
  return OpenRouterRequest(settings_, timeout_, std::move(method), std::move(url));
}

OpenRouterClient openrouter_http_client(std::chrono::milliseconds timeout) {
  // Proxies stay libcurl's default (the usual environment variables), as for any internet service.
  HttpSettings settings = with_test_seam(HttpSettings{});
  // These assignments come after the test seam and override whatever it put in the same fields.
  settings.connect_timeout = kOpenRouterConnectTimeout;
  settings.response_timeout = timeout;
  settings.user_agent = std::string(kOpenRouterUserAgent);
  return OpenRouterClient(std::move(settings), timeout);
}

void add_openrouter_headers(OpenRouterRequest& request) {
  request.add_header("HTTP-Referer", std::string(kMakerSite));
  request.add_header("X-OpenRouter-Title", std::string(kOpenRouterTitle));
}

void set_bearer_auth(OpenRouterRequest& request, std::string_view key) {
  std::string value = "Bearer ";
  // The key goes in with one append, so if the string has to grow, the buffer it gives up held
  // only the prefix.
  value.append(key);
  request.set_authorization(platform::SecretBytes(value));
  wipe(value);
}

void set_bearer_auth(OpenRouterRequest& request, platform::SecretBytes key) {
  set_bearer_auth(request, key.view());
  // `key` is wiped here, the moment the header value exists.
}

Result<json::Value> send_openrouter_request(const OpenRouterRequest& request, std::size_t limit,
                                            const RequestWatch& watch, std::optional<int>& failed_status) {
  // Cleared first, so a variable reused across calls cannot keep the status of an earlier answer.
  failed_status.reset();
  // HTTPS only: nothing leaves for any other scheme.
  const auto url = parse_url(request.http_.url);
  if (!url || url->scheme != "https") return failure(kCannotReachOpenRouter);

  HttpSettings settings = request.settings_;
  // The time-out counts from here, not from when the client or request was created.
  settings.deadline = HttpClock::now() + request.timeout_;
  settings.poll_interval = watch.period;
  CancelCheck cancelled;
  if (watch.cancelled != nullptr || watch.ended) {
    // The flag is held by pointer and must outlive the exchange, body reads included; the end
    // condition is copied.
    cancelled = [flag = watch.cancelled, ended = watch.ended] {
      return (flag != nullptr && flag->load(std::memory_order_acquire)) || (ended && ended());
    };
  }

  HttpRequest http = request.http_;
  // Added last, so that back() finds it for wiping after the send.
  if (request.authorization_) http.headers.emplace_back("Authorization", std::string(request.authorization_->view()));
  auto response = http_send(settings, http, follow_no_redirect, cancelled);
  // Runs before the result is examined, so a failed send wipes the value too. Without the
  // condition it would blank an ordinary header.
  if (request.authorization_) wipe(http.headers.back().second);
  if (!response) return failure(send_failure_sentence(response.error().kind));

  const int status = response->status();
  // Redirects are not followed, so a 302 takes the error path and gets the general "could not
  // complete" sentence.
  if (status >= 200 && status <= 299) {
    VX_ASSIGN_OR_RETURN(const std::string body, read_capped_body(*response, limit));
    auto parsed = json::parse_strict(body);
    if (!parsed) return failure(kOpenRouterInvalidResponse);
    return std::move(*parsed);
  }
  // Set before the body is read, so the caller learns the status even when a cancel interrupts
  // that read.
  failed_status = status;
  VX_ASSIGN_OR_RETURN(const std::string body, read_error_body(*response));
  return fail(error_status_sentence(status, body));
}

Result<json::Value> send_openrouter_request(const OpenRouterRequest& request, std::size_t limit,
                                            const RequestWatch& watch) {
  std::optional<int> failed_status;
  return send_openrouter_request(request, limit, watch, failed_status);
}

Result<json::Value> await_cancellable_request(const std::atomic<bool>& cancelled, std::chrono::milliseconds period,
                                              const std::function<Result<json::Value>(const RequestWatch&)>& request) {
  // The first look is immediate: a flag raised already means no connection at all.
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  // There is no waiting here: a later cancel is noticed only if the callback hands this watch on
  // to the sender.
  return request(RequestWatch{&cancelled, period});
}

Result<json::Value> post_meeting_speech_completion(const std::atomic<bool>& cancelled, std::string_view key,
                                                   const json::Value& body) {
  return await_cancellable_request(cancelled, kAiPollPeriod, [&](const RequestWatch& watch) {
    // Built inside the callback, so a flag raised beforehand means the key is never copied into a
    // header.
    OpenRouterRequest request =
        openrouter_http_client(kMeetingSpeechTimeout).request("POST", std::string(kChatCompletionsUrl));
    add_openrouter_headers(request);
    set_bearer_auth(request, key);
    request.set_json_body(body);
    return send_openrouter_request(request, kChatResponseLimit, watch);
  });
}

}  // namespace vx::ai
