#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "meetings/transcript.hpp"
#include "store/settings.hpp"

// Readers that take one key out of a request's `args`. Only an object supplies keys; a key that
// is missing or null is absent. A value that does not convert fails with "Argument `{key}`: {why}".
namespace vx::cli_server {

// The key's value, or null when `args` is not an object or does not hold it.
const json::Value& argument_value(const json::Value& args, std::string_view key);

// "Argument `{key}`: {message}".
std::string argument_error(std::string_view key, std::string_view message);

[[nodiscard]] Result<std::string> decode_string_argument(const json::Value& args, std::string_view key);
[[nodiscard]] Result<bool> decode_bool_argument(const json::Value& args, std::string_view key);
// Absent gives none.
[[nodiscard]] Result<std::optional<std::string>> decode_optional_string_argument(const json::Value& args,
                                                                               std::string_view key);
[[nodiscard]] Result<std::optional<bool>> decode_optional_bool_argument(const json::Value& args, std::string_view key);
// `resultSessionId`, required.
[[nodiscard]] Result<std::uint64_t> decode_session_id_argument(const json::Value& args);
// `resultSessionId`, absent gives none.
[[nodiscard]] Result<std::optional<std::uint64_t>> decode_result_session_id(const json::Value& args);
// `limit`, absent gives none (the command applies its default).
[[nodiscard]] Result<std::optional<std::uint64_t>> decode_limit_argument(const json::Value& args);
// `ids`: an array of texts, possibly empty.
[[nodiscard]] Result<std::vector<std::string>> decode_ids_argument(const json::Value& args);
// `profile`: "accurate", "balanced", "light" or "custom", exactly.
[[nodiscard]] Result<store::SetupProfile> decode_profile_argument(const json::Value& args);
// `preset`: a notes preset name.
[[nodiscard]] Result<meetings::NotesPreset> decode_preset_argument(const json::Value& args);
// `settings`: a whole settings record, read as the `settings` object of "settings.json" is.
[[nodiscard]] Result<store::Settings> decode_settings_argument(const json::Value& args);

}  // namespace vx::cli_server
