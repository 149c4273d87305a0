#pragma once

#include <optional>
#include <string>

namespace vx::dictation {

// One learned correction of "learning.json", with the fields the store's matching reads;
// the learned-corrections store adds the rest of the record.
struct LearnedEntry {
  std::string kind;  // "correction" for a word correction
  std::optional<std::string> heard;
  std::optional<std::string> scope;
};

}  // namespace vx::dictation
