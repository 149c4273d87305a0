#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cleanup/generation_control.hpp"
#include "common/result.hpp"

// One JSON exchange with the local text server under a generation control: a fresh connection
// that ignores proxies, follows no redirect and is closed after the answer, 100 ms to connect,
// the time left as its limit, the control checked before, every 25 ms during and after it, and a
// capped answer. Each caller names its failures with its own wording.
namespace vx::cleanup {

inline constexpr std::size_t kLocalAnswerLimitBytes = 131'072;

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

// GET `path` of the server, or POST `body` as JSON when given; the parsed answer or a sentence.
[[nodiscard]] Result<nlohmann::ordered_json> exchange_local_json(std::string_view base_url, std::string_view api_key,
                                                                 std::string_view path,
                                                                 const nlohmann::ordered_json* body,
                                                                 const GenerationControl& control,
                                                                 const LocalExchangeWording& wording,
                                                                 LocalExchangeTrace* trace = nullptr);

}  // namespace vx::cleanup
