#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Semantic versions (semver.org 2.0.0) as the release feed writes them, and their order.
namespace vx::reports {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]" exactly: no leading zeros in numbers, no "v", no blanks;
// build metadata is checked and dropped. None when the text is not one.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: the three numbers, then a pre-release below its release, identifiers in turn
// (numeric ones as numbers and below alphanumeric ones, which compare as ASCII), the shorter list
// first when all else is equal.
std::strong_ordering compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace vx::reports
