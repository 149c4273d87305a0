/*
 * Searches front to back through entries the caller owns; an entry without a heard text or scope
 * is passed over, even when the wanted one is empty.
 */
#include "dictation/learned_entry.hpp"

#include "common/unicode.hpp"

namespace vx::dictation {

const LearnedEntry* find_entry_by_heard_scope(std::span<const LearnedEntry> entries, std::string_view heard,
                                              std::string_view scope) {
  for (const LearnedEntry& entry : entries) {
    if (entry.kind != "correction" || !entry.heard || !entry.scope) continue;
    if (text::equals_ascii_ci(*entry.heard, heard) && text::equals_ascii_ci(*entry.scope, scope)) return &entry;
  }
  return nullptr;
}

}  // namespace vx::dictation
