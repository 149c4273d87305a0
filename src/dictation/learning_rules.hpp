#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/learning.hpp"

// The text tests around learned corrections: whether a heard and a written form differ only as a
// short spelling fix, which correction an edit of a dictation teaches, and whether a learned entry
// bears on a newly dictated text. Pure functions of their inputs.
namespace vx::dictation {

// The pair an edit teaches: the words heard and how they are written.
struct DerivedCorrection {
  std::string heard;
  std::string written;

  friend bool operator==(const DerivedCorrection&, const DerivedCorrection&) = default;
};

// The words of a text (the pieces between runs of Unicode white space), each without its leading
// and trailing characters that are neither letters nor digits; a word of only such characters
// stays in its place as an empty one.
std::vector<std::string> edit_words(std::string_view text);

// Both sides at most 64 bytes and 3 words of letters and spaces, none of them a quantity,
// instruction, position or time word, each with at least 3 letters, and their lower-cased letters
// within a small edit distance of each other (1 up to 5 letters, 2 up to 8, else 3).
bool is_short_spelling_correction(std::string_view heard, std::string_view written);

// The trimmed pair is a change worth learning: not only letter case, single-line, at most 120
// characters and 3 words each, no digit, and a short spelling correction.
bool is_learnable_edit(std::string_view heard, std::string_view written);

// The changed middle words of a single-line edit, anchored by at least two unchanged words, when
// they are learnable; none otherwise.
std::optional<DerivedCorrection> derive_correction_from_edit(std::string_view published, std::string_view edited);

// A valid enabled correction or canonical entry with a scope bears on the text: its phrase occurs
// and every occurrence has the scope's words (or, for the scope "ai model discussion", a word
// about models) among the four words either side within its sentence.
bool learned_entry_applies(std::string_view text, const LearnedEntry& entry);

}  // namespace vx::dictation
