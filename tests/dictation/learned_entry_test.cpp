/*
 * Checks the lookup of a correction by what was heard and its scope, which returns a pointer into
 * the caller's list, or null when nothing fits.
 */
#include "dictation/learned_entry.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vx::dictation {
namespace {

TEST(LearnedEntry, FindEntryByHeardScope) {
  using dictation::LearnedEntry;
  const std::vector<LearnedEntry> entries = {
      {"vocabulary", "kube", "Code"},
      {"correction", std::nullopt, "code"},
      {"correction", "kube", std::nullopt},
      {"correction", "Kube", "CODE"},
      {"correction", "kube", "code"},
      {"correction", "\xC3\x9C" "ber", "code"},
  };
  // Entries 3 and 4 both match and the earlier one wins. Entries 0 to 2 are passed over for their
  // kind, missing heard text and missing scope.
  EXPECT_EQ(find_entry_by_heard_scope(entries, "KUBE", "code"), &entries[3]);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kube", "Code"), &entries[3]);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kube", "other"), nullptr);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "kubes", "code"), nullptr);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "\xC3\x9C" "BER", "code"), &entries[5]);
  EXPECT_EQ(find_entry_by_heard_scope(entries, "\xC3\xBC" "ber", "code"), nullptr);  // ASCII case only
  EXPECT_EQ(find_entry_by_heard_scope({}, "kube", "code"), nullptr);
}

}  // namespace
}  // namespace vx::dictation
