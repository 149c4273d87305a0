/*
 * Reads a command's arguments from a JSON payload by a list of rules, and supplies the basic
 * readers that record readers build on. For each rule read_arguments finds the key, settles what
 * an absent or null value means on the channel, and hands the value to convert, which picks a
 * reader by kind and wraps the result in std::any. The wrapped type must be the one the command
 * later names in Arguments::get. Reader messages travel up unchanged until read_arguments puts the
 * channel's fixed words in front.
 */
#include "commands/arguments.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/ai_settings_argument.hpp"
#include "meetings/transcript.hpp"
#include "store/settings.hpp"

namespace vx::commands {
namespace {

// What a value is, in the readers' messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string unexpected(const json::Value& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float: {
      const double number = value.get<double>();
      std::string text = fmt::format("{}", number);
      // A whole number such as 2.0 may print as "2", which would read like an integer in the
      // message, so it becomes "2.0". Text with a point or exponent is left alone, and so are
      // infinities and NaN, where ".0" would make no sense.
      if (std::isfinite(number) && text.find_first_of(".eE") == std::string::npos) text += ".0";
      return fmt::format("floating point `{}`", text);
    }
    case nlohmann::json::value_t::string: return "string " + json::write_compact(value);
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  if (names.empty()) return "no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", names[i]);
  return out;
}

// In these three lists the position of a name is cast to the enumeration in convert, so the order
// must follow the enumerators. "bug" is at index 1 of kReportKindNames, which is ReportKind::bug.
constexpr std::array<std::string_view, 4> kProfileNames = {"accurate", "balanced", "light", "custom"};
constexpr std::array<std::string_view, 6> kPresetNames = {"summary", "tasks",  "speakers",
                                                          "brief",   "formattedTranscript", "custom"};
constexpr std::array<std::string_view, 2> kReportKindNames = {"crash", "bug"};

// Only whether the read succeeded.
template <typename T>
Result<> checked(Result<T> read) {
  if (!read) return fail(std::move(read).error());
  return {};
}

// An array of objects, each checked by `element`; the first failing element ends the reading.
template <typename Check>
Result<json::Value> object_list(const json::Value& value, std::string_view record, Check&& element) {
  if (!value.is_array()) return fail(reader::invalid_type(value, "a sequence"));
  for (const json::Value& item : value) {
    if (!item.is_object()) return fail(reader::invalid_type(item, fmt::format("struct {}", record)));
    VX_RETURN_IF_ERROR(element(item));
  }
  // The whole input is returned, not a rebuilt list, so keys that `element` did not look at stay
  // in the result. An empty array passes.
  return value;
}

// A key of an entry: missing fails when `required`; present values must have their kind.
template <typename Convert>
Result<> entry_field(const json::Value& entry, std::string_view key, bool required, bool nullable, Convert&& convert) {
  const auto it = entry.find(std::string(key));
  if (it == entry.end()) {
    if (required) return fail(fmt::format("missing field `{}`", key));
    return {};
  }
  // Without `nullable` a null goes on to `convert` and fails there by its type, for instance with
  // "invalid type: null, expected a string".
  if (nullable && it->is_null()) return {};
  VX_RETURN_IF_ERROR(convert(*it));
  return {};
}

// Checks the kind and drops the text that was read: the entry itself is what the list reader hands
// on.
Result<> text_field(const json::Value& entry, std::string_view key, bool required, bool nullable = false) {
  return entry_field(entry, key, required, nullable, [](const json::Value& v) { return checked(reader::text(v)); });
}
Result<> bool_field(const json::Value& entry, std::string_view key, bool required) {
  return entry_field(entry, key, required, false, [](const json::Value& v) { return checked(reader::boolean(v)); });
}

// Four keys are required. `scope` may be missing or null, but a present value must be a string.
Result<json::Value> vocabulary_entries(const json::Value& value) {
  return object_list(value, "VocabularyEntry", [](const json::Value& entry) -> Result<> {
    VX_RETURN_IF_ERROR(text_field(entry, "id", true));
    VX_RETURN_IF_ERROR(text_field(entry, "heard", true));
    VX_RETURN_IF_ERROR(text_field(entry, "written", true));
    VX_RETURN_IF_ERROR(bool_field(entry, "enabled", true));
    return text_field(entry, "scope", false, true);
  });
}

// No key is required here, so `[{}]` passes. A key that is present must have its kind, and only
// `heard` and `scope` may be null.
Result<json::Value> learned_entries(const json::Value& value) {
  static constexpr std::array<std::string_view, 4> kKinds = {"correction", "canonical", "context", "style"};
  return object_list(value, "LearnedEntry", [](const json::Value& entry) -> Result<> {
    VX_RETURN_IF_ERROR(text_field(entry, "id", false));
    VX_RETURN_IF_ERROR(entry_field(entry, "kind", false, false, [](const json::Value& v) -> Result<> {
      // The index is not kept. The last argument is false, so a kind is accepted as a string only,
      // not as an object with one key.
      VX_RETURN_IF_ERROR(reader::enumeration(v, "enum LearnedKind", kKinds, false));
      return {};
    }));
    VX_RETURN_IF_ERROR(text_field(entry, "text", false));
    VX_RETURN_IF_ERROR(text_field(entry, "heard", false, true));
    VX_RETURN_IF_ERROR(text_field(entry, "scope", false, true));
    VX_RETURN_IF_ERROR(entry_field(entry, "sourceIds", false, false,
                                   [](const json::Value& v) { return checked(reader::texts(v)); }));
    VX_RETURN_IF_ERROR(text_field(entry, "sourceType", false));
    VX_RETURN_IF_ERROR(bool_field(entry, "enabled", false));
    return bool_field(entry, "userPinned", false);
  });
}

// Both keys are required and must be strings: `[{"id": "a"}]` fails with "missing field
// `version`".
Result<json::Value> acknowledgments(const json::Value& value) {
  return object_list(value, "Acknowledgment", [](const json::Value& entry) -> Result<> {
    VX_RETURN_IF_ERROR(text_field(entry, "id", true));
    return text_field(entry, "version", true);
  });
}

// Converts one present value by its kind.
Result<std::any> convert(ArgumentKind kind, const json::Value& value, Channel channel) {
  // The console names its enumerations by text only, except the notes preset it has always read
  // in both forms.
  const bool object_form = channel == Channel::page;
  switch (kind) {
    // In these paired cases the reader is shared and only the wrapping differs. The optional kind
    // must be stored as std::optional, or Arguments::get with that type would throw. A null for an
    // optional kind does not get this far, because read_arguments answers it with none_of.
    case ArgumentKind::text:
    case ArgumentKind::optional_text: {
      VX_ASSIGN_OR_RETURN(std::string text, reader::text(value));
      if (kind == ArgumentKind::text) return std::any(std::move(text));
      return std::any(std::optional<std::string>(std::move(text)));
    }
    case ArgumentKind::boolean:
    case ArgumentKind::optional_boolean: {
      VX_ASSIGN_OR_RETURN(bool flag, reader::boolean(value));
      if (kind == ArgumentKind::boolean) return std::any(flag);
      return std::any(std::optional<bool>(flag));
    }
    case ArgumentKind::count:
    case ArgumentKind::optional_count: {
      VX_ASSIGN_OR_RETURN(std::uint64_t n, reader::count(value));
      if (kind == ArgumentKind::count) return std::any(n);
      return std::any(std::optional<std::uint64_t>(n));
    }
    case ArgumentKind::texts:
    case ArgumentKind::optional_texts: {
      VX_ASSIGN_OR_RETURN(std::vector<std::string> list, reader::texts(value));
      if (kind == ArgumentKind::texts) return std::any(std::move(list));
      return std::any(std::optional<std::vector<std::string>>(std::move(list)));
    }
    case ArgumentKind::setup_profile: {
      // A page may also send `{"light": null}`, which gives index 2 just as "light" does; on the
      // console that object fails as a wrong type.
      VX_ASSIGN_OR_RETURN(std::size_t index, reader::enumeration(value, "enum SetupProfile", kProfileNames, object_form));
      return std::any(static_cast<store::SetupProfile>(index));
    }
    case ArgumentKind::notes_preset: {
      VX_ASSIGN_OR_RETURN(std::size_t index, reader::enumeration(value, "enum NotesPreset", kPresetNames, true));
      return std::any(static_cast<meetings::NotesPreset>(index));
    }
    case ArgumentKind::report_kind: {
      VX_ASSIGN_OR_RETURN(std::size_t index, reader::enumeration(value, "enum ReportKind", kReportKindNames, object_form));
      return std::any(static_cast<ReportKind>(index));
    }
    case ArgumentKind::settings: {
      VX_ASSIGN_OR_RETURN(store::Settings settings, store::deserialize_settings(value));
      return std::any(std::move(settings));
    }
    case ArgumentKind::ai_settings: {
      // The channel is not passed on, so pages and the console can both use the object form and
      // the array form.
      VX_ASSIGN_OR_RETURN(ai::AiSettings settings, read_ai_settings_value(value));
      return std::any(std::move(settings));
    }
    case ArgumentKind::report: {
      // Only the outer shape is checked; the report's own fields go to the command as they came.
      if (!value.is_object()) return fail(reader::invalid_type(value, "struct Report"));
      return std::any(value);
    }
    case ArgumentKind::vocabulary_entries: {
      VX_ASSIGN_OR_RETURN(json::Value list, vocabulary_entries(value));
      return std::any(std::move(list));
    }
    case ArgumentKind::learned_entries: {
      VX_ASSIGN_OR_RETURN(json::Value list, learned_entries(value));
      return std::any(std::move(list));
    }
    case ArgumentKind::acknowledgments: {
      VX_ASSIGN_OR_RETURN(json::Value list, acknowledgments(value));
      return std::any(std::move(list));
    }
    // read_arguments skips these kinds before calling convert. They are listed so that the switch
    // names each kind, and would give an empty std::any.
    case ArgumentKind::runtime:
    case ArgumentKind::crash_reports:
    case ArgumentKind::calling_window: break;
  }
  return std::any();
}

// Must agree with none_of: a new optional kind needs an entry here and a case there, or an absent
// value would be stored with the type of an optional list.
bool optional_kind(ArgumentKind kind) {
  return kind == ArgumentKind::optional_text || kind == ArgumentKind::optional_boolean ||
         kind == ArgumentKind::optional_count || kind == ArgumentKind::optional_texts;
}

// An empty optional of the exact type that convert would store for the kind, so a command can call
// Arguments::get the same way whether or not the value was given. The default case stands for
// optional_texts, the one kind left that optional_kind lets through.
std::any none_of(ArgumentKind kind) {
  switch (kind) {
    case ArgumentKind::optional_text: return std::optional<std::string>();
    case ArgumentKind::optional_boolean: return std::optional<bool>();
    case ArgumentKind::optional_count: return std::optional<std::uint64_t>();
    default: return std::optional<std::vector<std::string>>();
  }
}

}  // namespace

std::string argument_failure(Channel channel, std::string_view command, std::string_view key, std::string_view message) {
  if (channel == Channel::console) return fmt::format("Argument `{}`: {}", key, message);
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
}

Result<Arguments> read_arguments(Channel channel, std::string_view command, std::span<const ArgumentRule> rules,
                                 const json::Value& payload) {
  static const json::Value kNull;
  Arguments arguments;
  for (const ArgumentRule& argument : rules) {
    // Skipped kinds are not added, so Arguments::get on a key such as "state" of kind runtime
    // throws, and size() leaves them out.
    if (!read_from_payload(argument.kind)) continue;
    const json::Value* value = nullptr;
    if (payload.is_object()) {
      const auto it = payload.find(std::string(argument.key));
      if (it != payload.end()) value = &*it;
    }
    // The console never tells a null key from a missing one.
    if (channel == Channel::console && value != nullptr && value->is_null()) value = nullptr;
    // Declared outside the branch below because `value` may point to it until convert has run.
    json::Value fallback;
    if (value == nullptr && channel == Channel::console && !argument.fallback.empty()) {
      // Fallback text that does not parse becomes null and is then treated like an absent value:
      // an optional kind gets its empty optional, another kind goes to its reader as null.
      fallback = json::parse_strict(argument.fallback).value_or(json::Value());
      value = &fallback;
    }
    // Absent and null mean the same for an optional kind on both channels. This has to come before
    // the page's missing-key test, which would otherwise reject a page call for leaving out an
    // optional argument.
    if ((value == nullptr || value->is_null()) && optional_kind(argument.kind)) {
      arguments.add(argument.key, none_of(argument.kind));
      continue;
    }
    // A page that sends the key with a null passes this test and fails in convert by type instead.
    // The command name appears twice in the full text: "invalid args `id` for command
    // `get_meeting`: command get_meeting missing required key id".
    if (value == nullptr && channel == Channel::page) {
      return fail(argument_failure(channel, command, argument.key,
                                   fmt::format("command {} missing required key {}", command, argument.key)));
    }
    // Only the console can arrive here without a value. Reading a null in its place lets the
    // kind's own reader word the failure, as in "Argument `id`: invalid type: null, expected a
    // string".
    auto converted = convert(argument.kind, value == nullptr ? kNull : *value, channel);
    if (!converted) return fail(argument_failure(channel, command, argument.key, converted.error()));
    arguments.add(argument.key, std::move(*converted));
  }
  return arguments;
}

namespace reader {

std::string invalid_type(const json::Value& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

Result<std::string> text(const json::Value& value) {
  if (!value.is_string()) return fail(invalid_type(value, "a string"));
  return value.get<std::string>();
}

// Nothing is converted between kinds: the string "true" and the number 1 both fail.
Result<bool> boolean(const json::Value& value) {
  if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
  return value.get<bool>();
}

Result<std::uint64_t> count(const json::Value& value) {
  // The unsigned test must come first, since is_number_integer also holds for unsigned numbers.
  // The parser stores 5 as unsigned, so it passes; -1 is a signed integer and gives "invalid
  // value: integer `-1`, expected u64"; 5.0 is a float and fails as a wrong type.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) return fail(fmt::format("invalid value: {}, expected u64", unexpected(value)));
  return fail(invalid_type(value, "u64"));
}

// The first element that is not a string ends the reading, and the message does not say at which
// position. An empty array gives an empty list.
Result<std::vector<std::string>> texts(const json::Value& value) {
  if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const json::Value& element : value) {
    VX_ASSIGN_OR_RETURN(std::string item, text(element));
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::size_t> enumeration(const json::Value& value, std::string_view type, std::span<const std::string_view> names,
                                bool object_form) {
  const auto lookup = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The match is exact, including case: "Light" is not "light" and is reported as an unknown
      // variant.
      if (names[i] == name) return i;
    }
    return fail(fmt::format("unknown variant `{}`, expected {}", name, expected_names(names)));
  };
  if (value.is_string()) return lookup(value.get<std::string>());
  if (object_form && value.is_object()) {
    // Tested first because begin() below has no element to point to in an empty object.
    if (value.size() != 1) return fail(fmt::format("invalid value: {}, expected map with a single key", unexpected(value)));
    // The name is looked up before its value is examined, so `{"other": 1}` is reported as an
    // unknown variant and not as a wrong value type.
    VX_ASSIGN_OR_RETURN(std::size_t index, lookup(value.begin().key()));
    if (!value.begin().value().is_null()) return fail(invalid_type(value.begin().value(), "unit variant"));
    return index;
  }
  return fail(invalid_type(value, type));
}

// For a quick model with the key "name" this gives "unknown field `name`, expected `id` or
// `role`".
std::string unknown_field(std::string_view key, std::span<const std::string_view> keys) {
  return fmt::format("unknown field `{}`, expected {}", key, expected_names(keys));
}

}  // namespace reader

}  // namespace vx::commands
