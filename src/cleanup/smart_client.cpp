/*
 * Sends JSON requests to a local server and turns the outcome into either a parsed value or a
 * status. Token counting goes through the general request function, so both share its control
 * check, wording table and error mapping.
 */
#include "cleanup/smart_client.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cleanup/local_exchange.hpp"
#include "cleanup/text_engine.hpp"

namespace vx::cleanup {

namespace {

// The status code is ignored, so each HTTP error gives the same text.
std::string smart_http_error(int /*status*/) { return "Local smart HTTP error."; }

constexpr LocalExchangeWording kSmartWording{
    .client_failed = "Local smart connection failed.",
    .request_failed = "Local smart request failed.",
    .send_failed = "Local smart request failed.",
    .http_error = &smart_http_error,
    .too_large = "Local smart response too large.",
    .read_failed = "Local smart response failed.",
    .json_error = "Local smart JSON error.",
};

}  // namespace

SmartResult<nlohmann::ordered_json> send_smart_request(std::string_view base_url, std::string_view api_key,
                                                       std::string_view path, const nlohmann::ordered_json* body,
                                                       const GenerationControl& control) {
  if (auto status = check_smart_control(control)) return std::unexpected(*status);
  // The exchange reports failure as one of the texts above, which the next line maps to a status.
  auto answer = exchange_local_json(base_url, api_key, path, body, control, kSmartWording);
  if (!answer) return std::unexpected(smart_status_for_text(answer.error()));
  return std::move(*answer);
}

SmartResult<std::uint64_t> count_smart_tokens(const TextServerProcess& server, std::string_view text,
                                              const GenerationControl& control) {
  const nlohmann::ordered_json body = {{"content", std::string(text)}};
  const auto answer =
      send_smart_request(server.fields().base_url, server.fields().api_key, "/tokenize", &body, control);
  if (!answer) return std::unexpected(answer.error());
  if (!answer->is_object()) return std::unexpected(SmartStatus::ModelError);
  const auto tokens = answer->find("tokens");
  // A reply of another shape is a model error, while an empty array is a valid count of 0. For
  // {"tokens": [5, 6, 7]} the result is 3.
  if (tokens == answer->end() || !tokens->is_array()) return std::unexpected(SmartStatus::ModelError);
  return static_cast<std::uint64_t>(tokens->size());
}

}  // namespace vx::cleanup
