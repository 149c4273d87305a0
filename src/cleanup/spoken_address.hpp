#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cleanup/types.hpp"
#include "common/result.hpp"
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

  friend bool operator==(const EditComponent&, const EditComponent&) = default;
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

// The spoken addresses every clean-up pass leaves byte-identical, in increasing order: an
// address that stays spoken from the lead-in's first token to its last token, and an e-mail
// that broke off after "at" from its first address token. Fails with "Scan cancelled."
// when the stop check reports a stop.
[[nodiscard]] Result<std::vector<punctuation::ByteRange>> find_preserved_address_spans(std::string_view source,
                                                                                      const StopCheck& stop);

// A spoken address written out by a host rule. Its components partition [start, end) and
// their written texts concatenate to the replacement.
struct AddressEdit {
  std::string source_revision;
  std::string source;
  std::string replacement;
  std::string rule_id;  // "host.spoken_url.v1" or "host.spoken_email.v1"
  std::vector<EditComponent> components;
  std::size_t start = 0;
  std::size_t end = 0;

  friend bool operator==(const AddressEdit&, const AddressEdit&) = default;
};

// Why a structured derivation made no edits: the cancel flag was seen, or an accounting
// sentence.
struct DerivationStop {
  bool cancelled = false;
  std::string error;
};
template <typename T>
using Derivation = std::expected<T, DerivationStop>;

// Success, "Component accounting does not partition the exact source span." or
// "Component accounting does not reproduce the entire edit.".
[[nodiscard]] Result<> check_component_accounting(std::string_view source, const AddressEdit& edit);

// The host-rule edits of a source: every complete, cleanly ending, unhedged address after a
// lead-in phrase (the phrase itself stays), stamped with `revision`. Each edit passes the
// component accounting, or the whole operation fails with its sentence.
[[nodiscard]] Derivation<std::vector<AddressEdit>> propose_address_edits(std::string_view source,
                                                                        std::string_view revision,
                                                                        const punctuation::CancelFlag& cancel);

// Structure shared with the vocabulary edits of the structured pass.
bool is_spoken_symbol_word(std::string_view word);
// The token range [first, end) of the clause around an address (lead-in at `phrase_start`,
// address ending before `address_end`), cut at instruction clauses ("and then deploy").
std::pair<std::size_t, std::size_t> address_clause_range(std::string_view source, std::span<const SourceToken> tokens,
                                                         std::size_t phrase_start, std::size_t address_end);
// A ".", "!", "?" or ";" in token i's trailing marks, a line break after it, or the last token.
bool sentence_boundary_after(std::string_view source, std::span<const SourceToken> tokens, std::size_t i);
// A literal-request word at token i joined to a protected or non-letter neighbour.
bool literal_word_is_glued(std::string_view source, std::span<const SourceToken> tokens, std::size_t i);
// The sentence before token t's announces literal text (a keep verb, a literal word and a
// forward reference) or the sentence after it refers back so, without talking about spelling.
bool neighbour_sentence_keeps_literal(std::string_view source, std::span<const SourceToken> tokens, std::size_t t);

}  // namespace vx::cleanup
