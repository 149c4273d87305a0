#include "cleanup/local_exchange.hpp"

#include <array>
#include <chrono>
#include <cstddef>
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
constexpr std::size_t kReadPiece = 16'384;

bool header_safe(std::string_view value) { return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A failure of the client under the control: the control's sentence when it ended the wait, the
// deadline's for a time-out, else the caller's own sentence.
std::string failure_text(const HttpError& error, const GenerationControl& control, std::string_view otherwise) {
  if (error.kind == HttpFailure::Cancelled) {
    if (auto checked = check_generation_control(control); !checked) return checked.error();
  }
  if (error.kind == HttpFailure::TimedOut || error.kind == HttpFailure::DeadlinePassed) {
    return std::string(kCleanupDeadlineReached);
  }
  return std::string(otherwise);
}

}  // namespace

Result<nlohmann::ordered_json> exchange_local_json(std::string_view base_url, std::string_view api_key,
                                                   std::string_view path, const nlohmann::ordered_json* body,
                                                   const GenerationControl& control,
                                                   const LocalExchangeWording& wording, LocalExchangeTrace* trace) {
  VX_RETURN_IF_ERROR(check_generation_control(control));

  HttpRequest request;
  request.url = std::string(base_url) + std::string(path);
  if (!parse_url(request.url) || !header_safe(api_key)) return fail(std::string(wording.request_failed));
  request.headers = {{"Authorization", "Bearer " + std::string(api_key)}, {"Connection", "close"}};
  if (body != nullptr) {
    request.method = "POST";
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }

  HttpSettings settings;
  settings.no_proxy = true;
  settings.connect_timeout = kConnectTimeout;
  settings.poll_interval = kControlInterval;
  settings.response_timeout = kNoTimeLimit;
  VX_RETURN_IF_ERROR(check_generation_control(control));
  if (control.deadline) {
    VX_ASSIGN_OR_RETURN(const auto left, deadline_remaining(*control.deadline));
    settings.response_timeout = std::chrono::ceil<std::chrono::milliseconds>(left);
    settings.deadline = HttpClock::now() + left;
  }

  const CancelCheck stopped = [&control] { return !check_generation_control(control).has_value(); };
  auto response = http_send(settings, request, follow_no_redirect, stopped);
  if (!response) {
    if (response.error().kind == HttpFailure::Unprepared) return fail(std::string(wording.client_failed));
    return fail(failure_text(response.error(), control, wording.send_failed));
  }
  if (trace != nullptr) trace->http_status = response->status();
  if (response->status() < 200 || response->status() > 299) return fail(wording.http_error(response->status()));

  if (const auto announced = response->header("Content-Length")) {
    std::size_t length = 0;
    bool digits = !announced->empty() && announced->size() <= 19;
    for (char ch : *announced) {
      digits = digits && ch >= '0' && ch <= '9';
      if (digits) length = length * 10 + static_cast<std::size_t>(ch - '0');
    }
    if (digits && length > kLocalAnswerLimitBytes) return fail(std::string(wording.too_large));
  }

  std::string answer;
  std::array<std::byte, kReadPiece> piece;
  for (;;) {
    const auto got = response->read(piece);
    if (!got) return fail(failure_text(got.error(), control, wording.read_failed));
    if (*got == 0) break;
    if (answer.size() + *got > kLocalAnswerLimitBytes) return fail(std::string(wording.too_large));
    answer.append(reinterpret_cast<const char*>(piece.data()), *got);
  }
  VX_RETURN_IF_ERROR(check_generation_control(control));
  auto parsed = json::parse_strict(answer);
  if (!parsed) return fail(std::string(wording.json_error));
  return std::move(*parsed);
}

}  // namespace vx::cleanup
