#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one HTTP client: HTTP and HTTPS requests whose redirects are decided by the caller, whose
// body is read in caller-sized pieces, and which stop within one poll interval (100 ms unless the
// settings say otherwise) of a cancel or a time limit.
// The TLS peer is always verified, against the system's store or the settings' CA file.
namespace vx {

using HttpClock = std::chrono::steady_clock;

struct HttpSettings {
  // Trusted instead of the system store when set.
  std::optional<std::filesystem::path> ca_file;
  // libcurl CONNECT_TO entries "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT"; names and
  // certificates stay those of the address.
  std::vector<std::string> connect_to;
  // Reaching the server, TLS handshake included.
  std::chrono::milliseconds connect_timeout{30'000};
  // Waiting for the response head, and for each read of the body.
  std::chrono::milliseconds response_timeout{3'600'000};
  // The whole exchange ends here when set.
  std::optional<HttpClock::time_point> deadline;
  // The longest the client waits without looking at its cancel check and limits.
  std::chrono::milliseconds poll_interval{100};
  std::string user_agent;
  std::vector<std::pair<std::string, std::string>> headers;
  // True sends straight to the address, whatever proxy the environment names.
  bool no_proxy = false;
};

// Unprepared: the transfer could not be set up, so nothing was sent.
enum class HttpFailure { Failed, TimedOut, DeadlinePassed, Cancelled, Unprepared };

struct HttpError {
  HttpFailure kind = HttpFailure::Failed;
  // The client's own description ("Could not resolve host: example.invalid").
  std::string text;
};

template <typename T = void>
using HttpResult = std::expected<T, HttpError>;

// An absolute URL as libcurl parses it.
struct ParsedUrl {
  std::string url;     // normalised full text
  std::string scheme;  // lower case
  std::string host;    // as written in the URL, brackets of an IPv6 literal kept
  // A user name or a password is written into it.
  bool credentials = false;
};

// The standard reason phrase of a status code ("Not Found"), empty for a code without one.
std::string_view http_reason_phrase(int status);

// Parses an absolute http or https URL; the parser's text when it is not one.
[[nodiscard]] HttpResult<ParsedUrl> parse_url(std::string_view url);
// `location` (absolute or relative) resolved against `base`; none when the result is not a URL.
std::optional<ParsedUrl> resolve_location(std::string_view base, std::string_view location);

// Asked before each redirect with its target and the number of addresses requested so far (the
// first request counts as one); true follows it, false makes the redirect the final response.
using RedirectPolicy = std::function<bool(const ParsedUrl& target, std::size_t requested)>;
// Polled at least once per poll interval while the client waits; true stops the exchange.
using CancelCheck = std::function<bool()>;

// A policy that never follows.
bool follow_no_redirect(const ParsedUrl& target, std::size_t requested);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the settings' headers
  std::optional<std::string> body;
};

class HttpResponse {
 public:
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // The address that gave this response (the last one of a followed chain).
  const std::string& url() const;
  // The first header of that name, any case, without surrounding blanks; none when absent.
  std::optional<std::string> header(std::string_view name) const;
  // "HTTP status 404 Not Found for https://host/path": the status and the address.
  std::string status_text() const;

  // Up to buffer.size() body bytes, 0 at the end of the body. Waits at most the response time-out
  // for the first byte; stops on the deadline or a cancel.
  [[nodiscard]] HttpResult<std::size_t> read(std::span<std::byte> buffer);
  // Moves the deadline of the remaining reads.
  void set_deadline(std::optional<HttpClock::time_point> deadline);
  // Replaces the cancel check of the remaining reads.
  void set_cancel_check(CancelCheck cancelled);

  struct Impl;

 private:
  friend HttpResult<HttpResponse> http_send(const HttpSettings&, const HttpRequest&, const RedirectPolicy&,
                                            const CancelCheck&);
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sends the request and follows the redirects the policy accepts; the response head of the last
// address, with its body still to read. Fails only before a response head arrived.
[[nodiscard]] HttpResult<HttpResponse> http_send(const HttpSettings& settings, const HttpRequest& request,
                                                 const RedirectPolicy& redirects = follow_no_redirect,
                                                 const CancelCheck& cancelled = {});

// The text percent-encoded as one path segment by libcurl (everything but letters, digits and
// "-._~", so a "/" inside becomes %2F); none when libcurl cannot encode it.
std::optional<std::string> escape_url_segment(std::string_view segment);

// True when this build honours the test seam (the VOXTANE_TEST_* variables).
bool test_seam_compiled_in();
// The variable's value when the test seam is compiled in and it is set; its first use in the
// process is written to standard error.
std::optional<std::string> test_seam_value(std::string_view name);
// `settings` with VOXTANE_TEST_CA_FILE as its CA file and VOXTANE_TEST_CONNECT_TO (entries
// separated by commas) added to its connect-to entries, where the test seam is compiled in.
HttpSettings with_test_seam(HttpSettings settings);

}  // namespace vx
