#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vx::punctuation::written_form {

// The class of a written-form span. The numbering is shared by the punctuation model's span
// labels, the rule-based span finder and the span conversion, so the values are fixed.
enum class SpanClass : std::uint8_t {
  CARDINAL = 0,
  DECIMAL = 1,
  MONEY = 2,
  PERCENT = 3,
  MAGNITUDE = 4,
  YEAR = 5,
  DATE = 6,
  TIME = 7,
  ORDINAL = 8,
  MEASURE = 9,
  VERSION = 10,
  MODEL = 11,
  AMP = 12,
};

// The class's name as the model's `span_classes` spell it ("CARDINAL" ... "AMP").
std::string_view span_class_name(SpanClass span_class);
// The class for a name spelled exactly as above, or nothing.
std::optional<SpanClass> span_class_from_name(std::string_view name);

}  // namespace vx::punctuation::written_form
