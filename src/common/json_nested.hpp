#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace vx::json {

// parse_object_members for documents holding maps keyed by names, in which a name given twice
// keeps its later value: a key given twice inside the members' values is left for the caller's own
// reading of those values instead of being an error. The members themselves keep their duplicates.
std::expected<std::vector<RawMember>, ParseError> parse_object_members_allowing_nested_duplicates(
    std::string_view text);

}  // namespace vx::json
