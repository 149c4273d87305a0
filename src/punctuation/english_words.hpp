#pragma once

#include <span>
#include <string_view>

namespace vx::punctuation {

// The embedded list of common English words: lower case, sorted by byte value, one per
// line; split once on first use and shared by every thread.
std::span<const std::string_view> english_word_list();

// Yes when the lowercased word, with "’" read as "'", is in the list. The caller lowercases.
bool is_common_english_word(std::string_view lowercased_word);

}  // namespace vx::punctuation
