#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/source_tokens.hpp"
#include "punctuation/types.hpp"

// Spoken web and e-mail addresses ("email me at john dot smith at example dot com"):
// recognised after a lead-in phrase, parsed token by token, and judged by how they end
// and by whether their sentence hedges or asks for literal text.
namespace vx::cleanup {

using punctuation::SourceToken;
using punctuation::tokenize_source_words;

enum class SpokenAddressKind : std::uint8_t { Email, Web };

struct PhraseMatch {
  SpokenAddressKind kind = SpokenAddressKind::Web;
  std::size_t first_address_token = 0;  // the token after the lead-in phrase
};

// One piece of an address and what it becomes; the gap between two address tokens is a
// "whitespace" component written as nothing.
struct EditComponent {
  std::string source;
  std::string written;
  std::string label;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The state of one parse. Create with `at`; components, written text and position reflect
// everything consumed, also after a failed parse.
struct SpokenAddressCursor {
  std::vector<EditComponent> components;
  std::string written;
  std::string_view source;
  std::span<const SourceToken> tokens;
  std::size_t start = 0;
  std::size_t position = 0;

  static SpokenAddressCursor at(std::string_view source, std::span<const SourceToken> tokens, std::size_t start) {
    SpokenAddressCursor cursor;
    cursor.source = source;
    cursor.tokens = tokens;
    cursor.start = start;
    cursor.position = start;
    return cursor;
  }
};

// Tokens i and i + 1 are joined when only spaces and tabs (at least one) lie between their cores.
bool tokens_joined(std::string_view source, std::span<const SourceToken> tokens, std::size_t i);

// The lead-in phrase of the two built-in tables that begins at token i, if any.
std::optional<PhraseMatch> match_spoken_phrase_tables(std::string_view source, std::span<const SourceToken> tokens,
                                                      std::size_t i);
// True when a complete web address (scheme, host, path, query, fragment) was read.
bool parse_spoken_url(SpokenAddressCursor& cursor);
// True when a complete e-mail address (local part, optional plus tag, "at", host) was read.
bool parse_spoken_email(SpokenAddressCursor& cursor);
// After a successful parse: true when the address ends at a clean boundary (the end of the
// text, a mark, a line break, a conjunction or a time word) and no symbol word follows.
bool spoken_symbol_word_at(const SpokenAddressCursor& cursor);
// True when the context of the address (lead-in at `phrase_start`, address ending before
// token `address_end`) hedges or asks for literal text.
bool span_has_spoken_address(std::string_view source, std::span<const SourceToken> tokens, std::size_t phrase_start,
                             std::size_t address_end);

// The spoken addresses that punctuation must leave byte for byte: those that stay spoken
// (an unclean end, a hedge, a literal request, or an e-mail that broke off after "at"),
// from the lead-in's first token to the address's last. This is the finder the clean-up
// pipeline hands to the punctuation stage.
[[nodiscard]] punctuation::PunctuationResult<std::vector<punctuation::ByteRange>> spoken_address_protected_spans(
    std::string_view source, std::span<const SourceToken> tokens, const punctuation::CancelFlag& cancel);

}  // namespace vx::cleanup
