#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

// One recognised piece of a model name after its family word.
struct ModelItem {
  enum class Kind { Version, Tier, Size };
  Kind kind = Kind::Version;
  std::string text;         // Version: "5.5", "K2.6", "v3", "3n". Size: the number ("30", "1.7").
  std::size_t tier = 0;     // Tier: position in the family's tiers.
  std::string size_prefix;  // Size: "", "A" or "E".

  friend bool operator==(const ModelItem&, const ModelItem&) = default;
};

// What a span says as a model name: the pieces, the family, and the text kept around them.
struct ParsedModelName {
  std::vector<ModelItem> items;
  std::string lead;  // "TypeSafe " and/or " model" as typed
  std::string tail;  // the effort phrase after the name, with its leading space
  std::size_t family = 0;
  bool tier_alone = false;  // begun with a tier word and written without the family word

  // Tails compare without regard to case.
  friend bool operator==(const ParsedModelName& a, const ParsedModelName& b);
};

// The written form of a spoken model name ("gpt five point five pro" gives "GPT-5.5 Pro"), or
// nothing. The contexts are the texts on either side (empty when absent).
std::optional<std::string> render_model_name(std::string_view span, std::string_view before, std::string_view after);
// The acceptance check for model spans: does `written` name the same product, or parse to the
// same model name, as `span`?
bool model_name_reads_back(std::string_view span, std::string_view written, std::string_view before,
                           std::string_view after);
// Whether a lexicon word may stand in a model name or a product's name: a word of a to z that no
// lexicon form, version, size or kept tail holds gives none.
bool may_be_model_word(std::string_view word);
// render_model_name's answer when model_name_reads_back holds for it, else nothing.
std::optional<std::string> convert_model_name(std::string_view span, std::string_view before, std::string_view after);
// The model name a span parses to, or nothing.
std::optional<ParsedModelName> parse_model_name(std::string_view span);
// Spoken version words as digits ("five point five" gives "5.5"); with `decimal_pair`, two
// single digits read as a decimal ("four seven" gives "4.7").
std::optional<std::string> version_words(Words words, bool decimal_pair);

}  // namespace vx::punctuation::written_form
