#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "punctuation/written_form/span_class.hpp"

namespace vx::punctuation::written_form {

// Spans longer than this are never converted.
inline constexpr std::size_t kMaxSpanBytes = 2048;

// The written form of one spoken span of `span_class` ("(twenty five dollars)." gives
// "($25)."), or nothing when it must stay as spoken. The contexts are the up to three words on
// either side (empty when absent); they are read, never part of the answer. The span's outer
// punctuation is kept, and the answer is given only when it reads back as the spoken span.
std::optional<std::string> convert_written_form_span(std::string_view text, SpanClass span_class,
                                                     std::string_view left_context, std::string_view right_context);

// The word is exactly "to".
bool is_word_to(std::string_view word);

}  // namespace vx::punctuation::written_form
