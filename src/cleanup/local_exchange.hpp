#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "cleanup/generation_control.hpp"
#include "common/http.hpp"
#include "common/result.hpp"

// One JSON exchange with the local text server under a generation control: a fresh connection
// that ignores proxies, follows no redirect and is closed after the answer, 100 ms to connect,
// the time left as its limit, the control checked before, every 25 ms during and after it, and a
// capped answer. Each caller names its failures with its own wording.
namespace vx::cleanup {

inline constexpr std::size_t kLocalAnswerLimit = 131'072;

// The sentences of one caller, by where the exchange failed. The control's own sentences and
// "Local cleanup reached its deadline." for a time-out are common to every caller.
struct LocalExchangeWording {
  std::string_view client_failed;   // the connection could not be prepared
  std::string_view request_failed;  // the request could not be built
  std::string_view send_failed;     // no answer head arrived
  std::string (*http_error)(int status) = nullptr;  // a status outside 200 to 299
  std::string_view too_large;       // an answer past the limit, announced or read
  std::string_view read_failed;     // the answer broke off
  std::string_view json_error;      // the answer is not JSON
};

// What the exchange saw, for a caller that records it.
struct LocalExchangeTrace {
  std::optional<int> http_status;
};

// An answer body past the reader's limit.
struct BodyTooLarge {};
using CappedBody = std::expected<std::string, std::variant<HttpError, BodyTooLarge>>;

// The body, read piece by piece; more than `limit` bytes is refused as soon as it shows.
[[nodiscard]] CappedBody read_capped_body(HttpResponse& response, std::size_t limit);

// Adds "Authorization: Bearer KEY".
void set_local_bearer_auth(HttpRequest& request, std::string_view api_key);
// Adds "Connection: close".
void set_connection_close(HttpRequest& request);
// The control's check, then none without a deadline, else the time left to it.
[[nodiscard]] Result<std::optional<std::chrono::nanoseconds>> request_time_left(const GenerationControl& control);

// GET `path` of the server, or POST `body` as JSON when given; the parsed answer or a sentence.
[[nodiscard]] Result<nlohmann::ordered_json> exchange_local_json(std::string_view base_url, std::string_view api_key,
                                                                 std::string_view path,
                                                                 const nlohmann::ordered_json* body,
                                                                 const GenerationControl& control,
                                                                 const LocalExchangeWording& wording,
                                                                 LocalExchangeTrace* trace = nullptr);

}  // namespace vx::cleanup
