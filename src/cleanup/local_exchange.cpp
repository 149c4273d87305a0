/*
 * Sends one JSON request to the local text server and returns the parsed reply, or a sentence that
 * says why there is none. exchange_local_json checks the control, builds the request, turns the
 * time left into limits, sends, and reads the reply through read_capped_body before parsing it.
 * The control is asked again along the way because it can stop the work during a wait. Nothing is
 * kept between calls.
 */
#include "cleanup/local_exchange.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <nlohmann/json.hpp>

#include "common/http.hpp"
#include "common/json.hpp"

namespace vx::cleanup {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kConnectTimeout{100};
constexpr std::chrono::milliseconds kControlInterval{25};
// Without a deadline nothing but the control ends the wait for the server.
constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::hours(24 * 365);
// An answer of exactly kLocalAnswerLimit bytes takes at least eight full pieces and one last read
// that finds the end.
constexpr std::size_t kReadPiece = 16'384;

// A line break in the key would end its header line and begin another. The explicit length 3 is
// needed because a view made from the bare literal would stop before the zero byte.
bool header_safe(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A failure of the client under the control: the control's sentence when it ended the wait, the
// deadline's for a time-out, else the caller's own sentence.
std::string failure_text(const HttpError& error, const GenerationControl& control, std::string_view otherwise) {
  // The client reports only that the wait was cancelled; the control knows which sentence applies.
  // If it reports no stop, the caller's own sentence is used.
  if (error.kind == HttpFailure::Cancelled) {
    if (auto checked = check_generation_control(control); !checked) return checked.error();
  }
  // A time-out gets the deadline sentence even when the control has no deadline.
  if (error.kind == HttpFailure::TimedOut || error.kind == HttpFailure::DeadlinePassed) {
    return std::string(kCleanupDeadlineReached);
  }
  return std::string(otherwise);
}

}  // namespace

CappedBody read_capped_body(HttpResponse& response, std::size_t limit) {
  std::string body;
  std::array<std::byte, kReadPiece> buffer;
  // The body never exceeds the limit at this point, so at least one byte is requested and a read
  // of zero can only mean the end. The limit must be below the largest size_t, or adding 1 would
  // wrap to 0.
  for (;;) {
    // One byte past the limit is enough to know the body is too large.
    const std::size_t want = std::min(buffer.size(), limit + 1 - body.size());
    auto got = response.read(std::span(buffer.data(), want));
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    if (body.size() + *got > limit) return std::unexpected(BodyTooLarge{});
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// The key is added unchecked, so the caller must have tested it for line breaks first, as
// exchange_local_json does.
void set_local_bearer_auth(HttpRequest& request, std::string_view api_key) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(api_key));
}

void set_connection_close(HttpRequest& request) { request.headers.emplace_back("Connection", "close"); }

// An empty optional means no time limit; a stop, or a failure to work out the remaining time,
// comes back as an error instead.
Result<std::optional<std::chrono::nanoseconds>> request_time_left(const GenerationControl& control) {
  VX_RETURN_IF_ERROR(check_generation_control(control));
  if (!control.deadline) return std::optional<std::chrono::nanoseconds>();
  VX_ASSIGN_OR_RETURN(const std::chrono::nanoseconds left, deadline_remaining(*control.deadline));
  return std::optional<std::chrono::nanoseconds>(left);
}

Result<nlohmann::ordered_json> exchange_local_json(std::string_view base_url, std::string_view api_key,
                                                   std::string_view path, const nlohmann::ordered_json* body,
                                                   const GenerationControl& control,
                                                   const LocalExchangeWording& wording, LocalExchangeTrace* trace) {
  VX_RETURN_IF_ERROR(check_generation_control(control));

  HttpRequest request;
  request.url = std::string(base_url) + std::string(path);
  // The parsed URL is dropped; only whether it parses matters here. The key is tested before it
  // becomes a header.
  if (!parse_url(request.url) || !header_safe(api_key)) return fail(std::string(wording.request_failed));
  set_local_bearer_auth(request, api_key);
  set_connection_close(request);
  if (body != nullptr) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json::write_compact(*body);
  }

  HttpSettings settings;
  settings.no_proxy = true;
  settings.connect_timeout = kConnectTimeout;
  settings.poll_interval = kControlInterval;
  settings.response_timeout = kNoTimeLimit;
  VX_ASSIGN_OR_RETURN(const std::optional<std::chrono::nanoseconds> left, request_time_left(control));
  if (left) {
    // Rounding up keeps a short remainder from becoming a limit of zero: 0.4 ms gives 1 ms. The
    // deadline below holds the unrounded time.
    settings.response_timeout = std::chrono::ceil<std::chrono::milliseconds>(*left);
    settings.deadline = HttpClock::now() + *left;
  }

  const CancelCheck stopped = [&control] { return !check_generation_control(control).has_value(); };
  auto response = http_send(settings, request, follow_no_redirect, stopped);
  if (!response) {
    // Handled before failure_text, which would report it with the sentence for a failed send.
    if (response.error().kind == HttpFailure::Unprepared) return fail(std::string(wording.client_failed));
    return fail(failure_text(response.error(), control, wording.send_failed));
  }
  // Recorded before the status is judged, so the caller also sees the status of a refused answer,
  // such as 503.
  if (trace != nullptr) trace->http_status = response->status();
  if (response->status() < 200 || response->status() > 299) return fail(wording.http_error(response->status()));

  if (const auto announced = response->header("Content-Length")) {
    std::size_t length = 0;
    // At most 19 digits keep the number below 10^19, which fits an unsigned 64-bit size. A header
    // that is longer or not all digits is ignored, and the capped read decides instead.
    bool digits = !announced->empty() && announced->size() <= 19;
    for (char ch : *announced) {
      digits = digits && ch >= '0' && ch <= '9';
      if (digits) length = length * 10 + static_cast<std::size_t>(ch - '0');
    }
    // An announced 131073 bytes is refused before any of the body is read here.
    if (digits && length > kLocalAnswerLimit) return fail(std::string(wording.too_large));
  }

  auto answer = read_capped_body(*response, kLocalAnswerLimit);
  if (!answer) {
    if (std::holds_alternative<BodyTooLarge>(answer.error())) return fail(std::string(wording.too_large));
    return fail(failure_text(std::get<HttpError>(answer.error()), control, wording.read_failed));
  }
  // A stop that arrives during the last read wins over a complete answer, which is then dropped
  // unparsed.
  VX_RETURN_IF_ERROR(check_generation_control(control));
  auto parsed = json::parse_strict(*answer);
  if (!parsed) return fail(std::string(wording.json_error));
  return std::move(*parsed);
}

}  // namespace vx::cleanup
