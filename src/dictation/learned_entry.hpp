#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vx::dictation {

// One learned correction of "learning.json", with the fields the store's matching reads;
// the learned-corrections store adds the rest of the record.
struct LearnedEntry {
  std::string kind;  // "correction" for a word correction
  std::optional<std::string> heard;
  std::optional<std::string> scope;
  std::string text{};  // the written form
  std::vector<std::string> sourceIds{};
  bool userPinned = false;
};

// The first entry of kind "correction" whose heard text and scope equal the given ones ignoring
// ASCII case; nullptr when none does.
const LearnedEntry* find_entry_by_heard_scope(std::span<const LearnedEntry> entries, std::string_view heard,
                                              std::string_view scope);

}  // namespace vx::dictation
