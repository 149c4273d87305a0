/*
 * Pins the embedded cleanup prompts and the fingerprints that identify a policy together with the
 * prompts it uses. The tests rebuild the fingerprint text by hand, hash it, and compare it with
 * the result for each kind of version; they also change one flag or prompt at a time to see
 * whether the fingerprint moves. The last test covers the choice of a copy-edit prompt from
 * version and mode, where versions are matched exactly.
 */
#include "cleanup/policies.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/digest.hpp"

namespace vx::cleanup {
namespace {

// Worked out by hand with sha256sum over the fingerprint texts built from the prompt files.
constexpr std::string_view kConservativeFingerprint = "0701d2238a9948aa068ac5b0da845919bbe715d3f82d8bc84bcae0c85e7ed4bc";
// Expected from conservative_policy_fingerprint(), which is not a shorthand for
// cleanup_policy_fingerprint(conservative_policy()): that call gives the other constant.
constexpr std::string_view kSmartFingerprint = "7101d5f1fdce2293b1ac96caecb40a25060f8cefa0a7455701ef0afcc94b1553";

// The shape of a SHA-256 digest in hex, 64 digits; upper-case digits are refused.
bool is_fingerprint(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The size counts bytes, so together with the first and last words it catches a line feed added at
// the end or a character stored in a longer encoding. The prompts other than "smart" must also be
// a single line.
TEST(CleanupPolicies, PromptsAreEmbeddedByteForByte) {
  const CleanupPrompts& p = cleanup_prompts();
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t bytes;
    std::string_view starts;
    std::string_view ends;
  };
  const Case cases[] = {
      {"clean", p.clean, 1136, "You are an English copyeditor. Clean an ASR", "without any explanation."},
      {"boundary", p.boundary, 607, "You are an English copyeditor. Fix sentence", "without any explanation."},
      {"format", p.format, 850, "You are an English copyeditor. Improve", "without any explanation."},
      {"anchored edit", p.anchored_edit, 984, "Edit the supplied transcript", "return an empty edits list."},
      {"smart", p.smart, 1020, "You clean up Lumenquill dictation.", "blank lines at the start or end."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_TRUE(c.text.starts_with(c.starts));
    EXPECT_TRUE(c.text.ends_with(c.ends));
    if (c.name != "smart") {
      EXPECT_EQ(c.text.find('\n'), std::string_view::npos);
    }
  }
  // Seventeen lines, the second empty.
  EXPECT_EQ(std::count(p.smart.begin(), p.smart.end(), '\n'), 16);
  EXPECT_NE(p.smart.find("text.\n\nRules:\n- Return"), std::string_view::npos);
}

TEST(CleanupPolicies, PinnedFingerprints) {
  EXPECT_EQ(cleanup_policy_fingerprint(conservative_policy()), kConservativeFingerprint);
  EXPECT_EQ(conservative_policy_fingerprint(), kSmartFingerprint);
}

// Each row changes one thing against the conservative policy. A flag, the version or the clean or
// format prompt moves the fingerprint, even by the one space added in edited. The boundary prompt
// does not, since this policy's fingerprint covers only the clean and format prompts. "daily-v8"
// moves it with the same prompts, because the version is part of the hashed text.
TEST(CleanupPolicies, WhatMovesTheConservativeFingerprint) {
  const CleanupPrompts& embedded = cleanup_prompts();
  const std::string edited = std::string(embedded.clean) + " ";
  const std::string base = cleanup_policy_fingerprint(conservative_policy(), embedded);
  struct Case {
    std::string label;
    CleanupPolicy policy;
    CleanupPrompts prompts;
    bool moves;
  };
  // Returns a changed copy, so no row sees another row's change.
  const auto with = [&](auto change) {
    CleanupPolicy policy = conservative_policy();
    change(policy);
    return policy;
  };
  const auto prompts_with = [&](auto change) {
    CleanupPrompts prompts = embedded;
    change(prompts);
    return prompts;
  };
  const std::vector<Case> cases = {
      {"structured", with([](CleanupPolicy& p) { p.structured = false; }), embedded, true},
      {"input punctuation", with([](CleanupPolicy& p) { p.preserve_input_punctuation = false; }), embedded, true},
      {"terminal punctuation", with([](CleanupPolicy& p) { p.preserve_terminal_punctuation = false; }), embedded,
       true},
      {"force rejection", with([](CleanupPolicy& p) { p.force_rejection = true; }), embedded, true},
      {"clean prompt", conservative_policy(), prompts_with([&](CleanupPrompts& p) { p.clean = edited; }), true},
      {"format prompt", conservative_policy(), prompts_with([&](CleanupPrompts& p) { p.format = p.clean; }), true},
      {"boundary prompt", conservative_policy(), prompts_with([&](CleanupPrompts& p) { p.boundary = p.clean; }),
       false},
      {"daily-v8", with([](CleanupPolicy& p) { p.version = "daily-v8"; }), embedded, true},
  };
  for (const Case& c : cases) {
    const std::string fingerprint = cleanup_policy_fingerprint(c.policy, c.prompts);
    EXPECT_TRUE(is_fingerprint(fingerprint)) << c.label;
    EXPECT_EQ(fingerprint != base, c.moves) << c.label;
  }
}

TEST(CleanupPolicies, FingerprintTextsByVersion) {
  const CleanupPrompts& p = cleanup_prompts();
  // The exact text that gets hashed, so the order of the fields and the separators matter. The
  // flag values are spelled out here and must agree with the ones that the policy lambda below
  // sets.
  const auto text = [](std::string_view version, std::string_view system) {
    return "voxtane-cleanup-policy|version:" + std::string(version) +
           "|structured:false|preserve_input_punctuation:true|preserve_terminal_punctuation:false"
           "|force_rejection:true|system:" +
           std::string(system);
  };
  const auto policy = [](std::string_view version) { return CleanupPolicy{std::string(version), true, false, true, false}; };
  struct Case {
    std::string_view version;
    std::string system;
  };
  // The system part depends on the version: both daily versions hash the clean and format prompts,
  // "targeted-v1" puts the anchored-edit prompt in the clean place and adds a schema name, and
  // "house-v2" and the empty version use the bare hash of the boundary prompt.
  const Case cases[] = {
      {"conservative-v1", "daily(clean:" + sha256_hex(p.clean) + ",format:" + sha256_hex(p.format) + ")"},
      {"daily-v8", "daily(clean:" + sha256_hex(p.clean) + ",format:" + sha256_hex(p.format) + ")"},
      {"targeted-v1",
       "targeted(clean:" + sha256_hex(p.anchored_edit) + ",format:" + sha256_hex(p.format) + ",schema:anchored-v1)"},
      {"house-v2", sha256_hex(p.boundary)},
      {"", sha256_hex(p.boundary)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanup_policy_fingerprint(policy(c.version)), sha256_hex(text(c.version, c.system))) << c.version;
  }
  // A version outside the table follows the boundary prompt alone.
  CleanupPrompts other = p;
  other.clean = p.format;
  other.anchored_edit = p.format;
  EXPECT_EQ(cleanup_policy_fingerprint(policy("house-v2"), other), cleanup_policy_fingerprint(policy("house-v2")));
  other.boundary = p.format;
  EXPECT_NE(cleanup_policy_fingerprint(policy("house-v2"), other), cleanup_policy_fingerprint(policy("house-v2")));
}

TEST(CleanupPolicies, CopyEditPromptByVersionAndMode) {
  const CleanupPrompts& p = cleanup_prompts();
  struct Case {
    std::string_view version;
    CleanupMode mode;
    std::string_view prompt;
  };
  const Case cases[] = {
      {"conservative-v1", CleanupMode::Clean, p.clean},   {"conservative-v1", CleanupMode::Original, p.boundary},
      {"conservative-v1", CleanupMode::Format, p.format}, {"daily-v8", CleanupMode::Clean, p.clean},
      {"daily-v8", CleanupMode::Format, p.format},        {"targeted-v1", CleanupMode::Clean, p.anchored_edit},
      {"targeted-v1", CleanupMode::Original, p.boundary}, {"targeted-v1", CleanupMode::Format, p.format},
      {"house-v2", CleanupMode::Clean, p.boundary},       {"smart-v1", CleanupMode::Format, p.boundary},
  };
  for (const Case& c : cases) {
    // Compares addresses, not characters: the function must return the embedded prompt itself, and
    // an equal copy would fail.
    EXPECT_EQ(copy_edit_system_prompt(c.version, c.mode).data(), c.prompt.data())
        << c.version << " " << static_cast<int>(c.mode);
  }
  EXPECT_TRUE(is_daily_policy("conservative-v1"));
  EXPECT_TRUE(is_daily_policy("daily-v8"));
  // The near misses, a capital C and a trailing space, show that the version is neither
  // case-folded nor trimmed.
  for (std::string_view other : {"targeted-v1", "smart-v1", "Conservative-v1", "daily-v8 ", ""}) {
    EXPECT_FALSE(is_daily_policy(other)) << other;
  }
}

}  // namespace
}  // namespace vx::cleanup
