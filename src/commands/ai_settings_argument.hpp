#pragma once

#include "ai/settings.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

// The `settings` argument of `save_ai_settings`, for both channels: an object with the keys
// `backend`, `model`, `speechModel`, `quickModels`, or the array of those values in that order.
// Quick models that are not given are derived from the two models, the text model first.
namespace vx::commands {

// The record, or the reader's message ("invalid type: …", "invalid length …", "missing field …",
// "unknown field …", "unknown variant …").
[[nodiscard]] Result<ai::AiSettings> read_ai_settings_value(const json::Value& value);

}  // namespace vx::commands
