#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "cleanup/generation_control.hpp"
#include "cleanup/smart.hpp"

// The smart pass's own requests to the local text engine: the token count and any JSON exchange,
// every failure reduced to a SmartStatus ("timeout", "cancelled", "cleanup_stopped" or
// "model_error").
namespace vx::cleanup {

class TextServerProcess;

// GET `path`, or POST `body` as JSON when given; the parsed answer or the status.
SmartResult<nlohmann::ordered_json> send_smart_request(std::string_view base_url, std::string_view api_key,
                                                       std::string_view path, const nlohmann::ordered_json* body,
                                                       const GenerationControl& control);

// The number of tokens the running server makes of `text` ("/tokenize").
SmartResult<std::uint64_t> count_smart_tokens(const TextServerProcess& server, std::string_view text,
                                              const GenerationControl& control);

}  // namespace vx::cleanup
