/*
 * Reads single keys out of a request's argument value and turns each into a typed result. The
 * public readers pass a conversion to `decode`, which looks the key up through `argument_value`,
 * runs the conversion and prefixes a failure with the key. Absence travels as a null value, so it
 * is the conversion that settles whether a missing key is an error or an empty optional. The one
 * shared state is a constant null that stands in for missing keys.
 */
#include "cli_server/arguments.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vx::cli_server {
namespace {

// Static so that `argument_value` can return a reference for a missing key without it dangling
// once the call ends.
const json::Value& null_value() {
  static const json::Value null;
  return null;
}

// Runs one conversion on the key's value and puts the argument prefix on its failure.
template <typename Convert>
auto decode(const json::Value& args, std::string_view key, Convert&& convert)
    -> std::invoke_result_t<Convert, const json::Value&> {
  // The conversion also runs for a missing key and then sees null, so required readers leave the
  // refusal of null to it.
  auto converted = convert(argument_value(args, key));
  if (!converted) return fail(argument_error(key, converted.error()));
  return converted;
}

Result<std::optional<std::uint64_t>> decode_optional_count(const json::Value& args, std::string_view key) {
  return decode(args, key, [&](const json::Value& v) -> Result<std::optional<std::uint64_t>> {
    // Null is settled before `to_u64`, so a missing count gives none while a present value that
    // does not convert still fails.
    if (v.is_null()) return std::nullopt;
    VX_ASSIGN_OR_RETURN(std::uint64_t count, json::to_u64(v, key));
    return count;
  });
}

}  // namespace

const json::Value& argument_value(const json::Value& args, std::string_view key) {
  if (!args.is_object()) return null_value();
  // The result refers into `args`, so it stays usable only while the caller keeps that value alive
  // and unchanged.
  const auto it = args.find(std::string(key));
  return it == args.end() ? null_value() : *it;
}

std::string argument_error(std::string_view key, std::string_view message) {
  return fmt::format("Argument `{}`: {}", key, message);
}

Result<std::string> decode_string_argument(const json::Value& args, std::string_view key) {
  return decode(args, key, [&](const json::Value& v) { return json::to_string(v, key); });
}

Result<bool> decode_bool_argument(const json::Value& args, std::string_view key) {
  return decode(args, key, [&](const json::Value& v) { return json::to_bool(v, key); });
}

Result<std::optional<std::string>> decode_optional_string_argument(const json::Value& args, std::string_view key) {
  return decode(args, key, [&](const json::Value& v) { return json::to_optional_string(v, key); });
}

Result<std::optional<bool>> decode_optional_bool_argument(const json::Value& args, std::string_view key) {
  return decode(args, key, [&](const json::Value& v) -> Result<std::optional<bool>> {
    // Three outcomes stay apart here: null gives none, a boolean gives its value, and a value that
    // does not convert gives the prefixed error.
    if (v.is_null()) return std::nullopt;
    VX_ASSIGN_OR_RETURN(bool flag, json::to_bool(v, key));
    return flag;
  });
}

Result<std::uint64_t> decode_session_id_argument(const json::Value& args) {
  constexpr std::string_view key = "resultSessionId";
  return decode(args, key, [&](const json::Value& v) { return json::to_u64(v, key); });
}

Result<std::optional<std::uint64_t>> decode_result_session_id(const json::Value& args) {
  return decode_optional_count(args, "resultSessionId");
}

Result<std::optional<std::uint64_t>> decode_limit_argument(const json::Value& args) {
  return decode_optional_count(args, "limit");
}

Result<std::vector<std::string>> decode_ids_argument(const json::Value& args) {
  constexpr std::string_view key = "ids";
  return decode(args, key, [&](const json::Value& v) { return json::to_string_list(v, key); });
}

Result<store::SetupProfile> decode_profile_argument(const json::Value& args) {
  constexpr std::string_view key = "profile";
  static constexpr std::array kProfiles = {store::SetupProfile::Accurate, store::SetupProfile::Balanced,
                                           store::SetupProfile::Light, store::SetupProfile::Custom};
  // Each name is built from the profile at the same position, because the matched index is used to
  // pick from `kProfiles`. A match on the text of `Light` gives index 2, and `kProfiles[2]` is
  // `Light` again. A profile added to one array has to be added to the other at the same place.
  static const std::array<std::string_view, kProfiles.size()> kNames = {
      store::setup_profile_text(kProfiles[0]), store::setup_profile_text(kProfiles[1]),
      store::setup_profile_text(kProfiles[2]), store::setup_profile_text(kProfiles[3])};
  return decode(args, key, [&](const json::Value& v) -> Result<store::SetupProfile> {
    VX_ASSIGN_OR_RETURN(std::size_t index, json::to_enum(v, key, kNames));
    return kProfiles[index];
  });
}

Result<meetings::NotesPreset> decode_preset_argument(const json::Value& args) {
  // This conversion is not told the key, so the prefix added by `decode` is what names the
  // argument in the error.
  return decode(args, "preset", [](const json::Value& v) { return meetings::notes_preset_from_value(v); });
}

Result<store::Settings> decode_settings_argument(const json::Value& args) {
  return decode(args, "settings", [](const json::Value& v) { return store::deserialize_settings(v); });
}

}  // namespace vx::cli_server
