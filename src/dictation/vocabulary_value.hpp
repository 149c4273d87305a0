#pragma once

#include "common/json.hpp"
#include "dictation/vocabulary.hpp"

// The JSON form of one vocabulary entry, shared by the vocabulary file and the commands' replies.
namespace vx::dictation {

// The entry with its five members in order, an absent scope as null.
json::Value vocabulary_entry_value(const VocabularyEntry& entry);

}  // namespace vx::dictation
