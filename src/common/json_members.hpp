#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

// Reading the answers of servers, whose members may be missing or of another type.
namespace vx::json {

// The member `key` of an object; null for a null pointer, a value that is no object, or a missing member.
const Value* find_member(const Value* object, std::string_view key);

// The member `key` when it is a text; none otherwise.
std::optional<std::string> text_member(const Value* object, std::string_view key);

// A whole number not below zero, however the document holds it; none for anything else or null.
std::optional<std::uint64_t> non_negative_integer(const Value* value);

}  // namespace vx::json
