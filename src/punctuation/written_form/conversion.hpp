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

// Whether two neighbouring source words, joined by a space inside a span, keep that span from
// converting as a model name: a bracket, quote or clause mark parts them, and each word holds
// something besides white space and the marks a span's edges shed.
bool parts_model_spans(std::string_view left, std::string_view right);

}  // namespace vx::punctuation::written_form
