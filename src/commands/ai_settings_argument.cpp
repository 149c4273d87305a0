/*
 * Turns one JSON value into AI settings, taking the record either as an object with named keys or
 * as an array of values by position. Both forms hand each value to read_field, which chooses the
 * reader by position in kFieldKeys, so a field accepts the same values in either form. The first
 * failure ends the reading and its message goes back unchanged. When the given fields are read and
 * the required ones are present, ai::settings_from_fields builds the result.
 */
#include "commands/ai_settings_argument.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/arguments.hpp"

namespace vx::commands {
namespace {

// The order is part of the format: an index here is both the array position and the case number in
// read_field. So `["local", "m"]` reads as backend "local" and model "m".
constexpr std::array<std::string_view, 4> kFieldKeys = {"backend", "model", "speechModel", "quickModels"};
constexpr std::array<std::string_view, 2> kQuickModelKeys = {"id", "role"};
// The index of a name is cast straight to ai::AiBackend, so the order must follow that
// enumeration; kRoleNames is tied to ai::AiModelRole in the same way.
constexpr std::array<std::string_view, 2> kBackendNames = {"local", "openrouter"};
constexpr std::array<std::string_view, 2> kRoleNames = {"text", "speech"};

std::string too_few(std::size_t count, std::string_view record, std::size_t fields) {
  return fmt::format("invalid length {}, expected struct {} with {} elements", count, record, fields);
}
std::string too_many(std::size_t count) {
  return fmt::format("invalid length {}, expected fewer elements in array", count);
}

Result<ai::AiModelRole> read_role(const json::Value& value) {
  VX_ASSIGN_OR_RETURN(std::size_t index, reader::enumeration(value, "enum AiModelRole", kRoleNames, true));
  return static_cast<ai::AiModelRole>(index);
}

Result<ai::AiQuickModel> read_quick_model(const json::Value& value) {
  ai::AiQuickModel model;
  if (value.is_array()) {
    // The array form needs both values: `["x"]` gives "invalid length 1, expected struct
    // AiQuickModel with 2 elements".
    if (value.size() < 2) return fail(too_few(value.size(), "AiQuickModel", 2));
    if (value.size() > 2) return fail(too_many(value.size()));
    VX_ASSIGN_OR_RETURN(model.id, reader::text(value[0]));
    VX_ASSIGN_OR_RETURN(model.role, read_role(value[1]));
    return model;
  }
  if (!value.is_object()) return fail(reader::invalid_type(value, "struct AiQuickModel"));
  bool has_id = false;
  bool has_role = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "id") {
      VX_ASSIGN_OR_RETURN(model.id, reader::text(it.value()));
      has_id = true;
    } else if (it.key() == "role") {
      VX_ASSIGN_OR_RETURN(model.role, read_role(it.value()));
      has_role = true;
    } else {
      return fail(reader::unknown_field(it.key(), kQuickModelKeys));
    }
  }
  // An absent key leaves its member at the initial value, so only the flags can tell "not given"
  // from "given".
  if (!has_id) return fail("missing field `id`");
  if (!has_role) return fail("missing field `role`");
  return model;
}

Result<std::vector<ai::AiQuickModel>> read_quick_models(const json::Value& value) {
  if (!value.is_array()) return fail(reader::invalid_type(value, "a sequence"));
  std::vector<ai::AiQuickModel> models;
  for (const json::Value& element : value) {
    VX_ASSIGN_OR_RETURN(ai::AiQuickModel model, read_quick_model(element));
    models.push_back(std::move(model));
  }
  return models;
}

// Reads the value of field `index` (in the order of kFieldKeys) into `fields`.
Result<> read_field(std::size_t index, const json::Value& value, ai::Fields& fields) {
  switch (index) {
    case 0: {
      VX_ASSIGN_OR_RETURN(std::size_t backend, reader::enumeration(value, "enum AiBackend", kBackendNames, true));
      fields.backend = static_cast<ai::AiBackend>(backend);
      return {};
    }
    case 1: {
      VX_ASSIGN_OR_RETURN(fields.model, reader::text(value));
      return {};
    }
    case 2: {
      VX_ASSIGN_OR_RETURN(std::string speech, reader::text(value));
      fields.speechModel = std::move(speech);
      return {};
    }
    // Index 3, the last one: both callers pass indexes below kFieldKeys.size().
    default: {
      VX_ASSIGN_OR_RETURN(std::vector<ai::AiQuickModel> models, read_quick_models(value));
      fields.quickModels = std::move(models);
      return {};
    }
  }
}

}  // namespace

Result<ai::AiSettings> read_ai_settings_value(const json::Value& value) {
  ai::Fields fields;
  if (value.is_array()) {
    // Lengths 2 to 4 pass. Trailing fields may be left off but not skipped with a null: `["local",
    // "m", null]` fails in reader::text at position 2.
    if (value.size() < 2) return fail(too_few(value.size(), "Fields", kFieldKeys.size()));
    if (value.size() > kFieldKeys.size()) return fail(too_many(value.size()));
    for (std::size_t i = 0; i < value.size(); ++i) VX_RETURN_IF_ERROR(read_field(i, value[i], fields));
    return ai::settings_from_fields(std::move(fields));
  }
  if (!value.is_object()) return fail(reader::invalid_type(value, "struct Fields"));
  std::array<bool, kFieldKeys.size()> seen{};
  for (auto it = value.begin(); it != value.end(); ++it) {
    std::size_t index = 0;
    while (index < kFieldKeys.size() && kFieldKeys[index] != it.key()) ++index;
    // The search ran off the end of kFieldKeys, so no field has this key.
    if (index == kFieldKeys.size()) return fail(reader::unknown_field(it.key(), kFieldKeys));
    VX_RETURN_IF_ERROR(read_field(index, it.value(), fields));
    seen[index] = true;
  }
  if (!seen[0]) return fail("missing field `backend`");
  if (!seen[1]) return fail("missing field `model`");
  return ai::settings_from_fields(std::move(fields));
}

}  // namespace vx::commands
