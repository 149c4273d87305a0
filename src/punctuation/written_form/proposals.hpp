#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "common/regex.hpp"
#include "punctuation/written_form/span_class.hpp"

namespace vx::punctuation::written_form {

// A span of words [start, end) that converts as `span_class`.
struct WrittenFormCandidate {
  std::size_t start = 0;
  std::size_t end = 0;
  SpanClass span_class = SpanClass::CARDINAL;

  friend bool operator==(const WrittenFormCandidate&, const WrittenFormCandidate&) = default;
};

// The spans, among the white-space tokens of a text, that the rules find and the span
// conversion converts: ascending, never overlapping, at most 28 words each.
std::vector<WrittenFormCandidate> find_written_form_candidates(std::span<const std::string_view> words);

// A domain name such as "example.com" (case-insensitive); edits keep away from them.
const Regex& domain_name_pattern();

}  // namespace vx::punctuation::written_form
