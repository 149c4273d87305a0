#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "punctuation/written_form/words.hpp"

namespace vx::punctuation::written_form {

// One normalised word sequence a name may be heard as.
using LexiconForm = std::vector<std::string>;

// A named product, or a tier (variant or size word) of a model family.
struct LexiconName {
  std::string canonical;
  std::vector<std::string> spoken;
  std::vector<std::string> misheard;
  std::optional<std::string> join;  // separator written before a tier; none means one space
  bool ambiguous = false;
  std::vector<LexiconForm> forms;   // spoken, then misheard, then canonical

  // A size pattern ("{n}B", "A{n}B") rather than a literal tier.
  bool is_size_pattern() const { return canonical.find("{n}") != std::string::npos; }
};

struct LexiconFamily {
  std::string id;
  std::string canonical;
  std::vector<std::string> spoken;
  std::vector<std::string> misheard;
  bool ambiguous = false;
  std::string version_join;
  std::string version_format;
  std::vector<LexiconName> tiers;
  bool tier_alone_anchor = false;
  std::vector<LexiconForm> forms;
};

// The model-name lexicon: families and products in document order.
struct Lexicon {
  std::vector<LexiconFamily> families;
  std::vector<LexiconName> products;
};

// Reads a lexicon document; the error names the faulty field ("missing field `products`").
[[nodiscard]] Result<Lexicon> parse_lexicon(std::string_view document);
// As parse_lexicon, but a document that does not load stops the process with
// "embedded model lexicon": the lexicon ships inside the program, so this is a build defect.
Lexicon load_lexicon_or_stop(std::string_view document);
// The embedded lexicon, loaded once on first use and shared read-only afterwards.
const Lexicon& model_lexicon();

// The words every lexicon comparison works on: hyphens and underscores as spaces, letters and
// digits separated ("Qwen3" gives qwen, 3), then the written-form words.
std::vector<std::string> lexicon_words(std::string_view text);
// The length of the longest form that equals the first words of `words`; 0 when none does.
std::size_t longest_form_prefix(Words words, const std::vector<LexiconForm>& forms);
// Whether `words` begin with a form of a family, of a tier of a family that may stand alone,
// or of a product (ambiguous products included).
bool begins_with_model_name(Words words);
// Whether some form of `begins_with_model_name` begins with this word; when not, no words that
// begin with it begin a model name.
bool may_begin_model_name(std::string_view first_word);

}  // namespace vx::punctuation::written_form
