#pragma once

#include <string>

namespace vx::store {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx": a random version-4 UUID in lower case, for the names
// that carry a UUID in its hyphenated form (a record identifier is the simple form).
std::string new_hyphenated_uuid();

}  // namespace vx::store
