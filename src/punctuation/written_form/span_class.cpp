/*
 * Converts a span class to its name and back through one table, where a name's position is the
 * class's numeric value.
 */
#include "punctuation/written_form/span_class.hpp"

#include <array>

namespace vx::punctuation::written_form {

namespace {

constexpr std::array<std::string_view, 13> kSpanClassNames = {
    "CARDINAL", "DECIMAL", "MONEY", "PERCENT", "MAGNITUDE", "YEAR", "DATE",
    "TIME",     "ORDINAL", "MEASURE", "VERSION", "MODEL",   "AMP",
};

}  // namespace

std::string_view span_class_name(SpanClass span_class) {
  const auto index = static_cast<std::size_t>(span_class);
  // A value outside the table, which a cast can produce, gives an empty view instead of reading
  // past the end.
  return index < kSpanClassNames.size() ? kSpanClassNames[index] : std::string_view{};
}

std::optional<SpanClass> span_class_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kSpanClassNames.size(); ++i) {
    if (kSpanClassNames[i] == name) return static_cast<SpanClass>(i);
  }
  return std::nullopt;
}

}  // namespace vx::punctuation::written_form
