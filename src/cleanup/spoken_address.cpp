/*
 * Finds e-mail and web addresses that were dictated as words and returns the byte ranges that must
 * stay as spoken. The scan tries the lead-in phrases at each token it reaches; after a match, a
 * cursor starts behind the phrase and the parsers consume words into it, building components and
 * written text. The parsers do not backtrack, so a failed cursor still shows how far it came, and
 * the scan relies on that for e-mails that already hold an "@". A complete address is then judged
 * by how it ends and by the sentences and clauses around it.
 */
#include "cleanup/spoken_address.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

using WordList = std::initializer_list<std::string_view>;

struct Phrase {
  SpokenAddressKind kind;
  WordList words;
};

// Tried in this order; the first match wins, so longer phrases come first.
const std::array<Phrase, 20> kPhrases = {{
    {SpokenAddressKind::Email, {"email", "address", "is"}},
    {SpokenAddressKind::Email, {"email", "address"}},
    {SpokenAddressKind::Email, {"email", "me", "at"}},
    {SpokenAddressKind::Email, {"email", "us", "at"}},
    {SpokenAddressKind::Email, {"email", "him", "at"}},
    {SpokenAddressKind::Email, {"email", "her", "at"}},
    {SpokenAddressKind::Email, {"email", "them", "at"}},
    {SpokenAddressKind::Email, {"email", "is"}},
    {SpokenAddressKind::Email, {"email", "to"}},
    {SpokenAddressKind::Email, {"email"}},
    {SpokenAddressKind::Email, {"contact"}},
    {SpokenAddressKind::Email, {"send", "it", "to"}},
    {SpokenAddressKind::Web, {"go", "to"}},
    {SpokenAddressKind::Web, {"visit"}},
    {SpokenAddressKind::Web, {"open"}},
    {SpokenAddressKind::Web, {"url", "is"}},
    {SpokenAddressKind::Web, {"url"}},
    {SpokenAddressKind::Web, {"website", "is"}},
    {SpokenAddressKind::Web, {"website"}},
    {SpokenAddressKind::Web, {"web", "address", "is"}},
}};

// "contact" is a lead-in only when used as a verb: "contact details" is ruled out by the word
// after it, and "my contact" by the word before it in the next list.
const WordList kContactNotBefore = {"lens", "lenses", "details", "information", "form",
                                        "list", "page",   "number",  "tracing"};
const WordList kContactNotAfter = {"a", "the", "my", "our", "your", "his", "her", "their"};
// These words are reserved, so they cannot stand as plain text inside an address. One of them
// right after a parsed address also means that its end is not clean.
const WordList kSymbolWords = {"at",     "dot",      "plus",   "hyphen",  "dash",     "underscore", "digit",
                                   "slash",  "colon",    "question", "mark",  "equals",   "ampersand",  "hash",
                                   "hashtag", "percent", "port",   "http",    "https",    "space",      "double",
                                   "number", "symbol",   "period", "forward", "backslash"};
// The order matters: parse_spoken_digit takes the position in this list as the digit's value.
const WordList kNumberWords = {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
// A host must end in one of these labels, otherwise parse_spoken_domain fails and with it the
// whole address.
const WordList kTopLevelLabels = {"com", "org", "net", "edu", "gov",  "mil",  "int",    "io",     "dev",   "app",
                                      "ai",  "co",  "uk",  "us",  "ca",   "de",   "fr",     "au",     "nz",    "jp",
                                      "info", "biz", "me", "tv",  "tech", "studio", "online", "site", "cloud", "xyz"};
const WordList kConjunctions = {"and", "then", "please", "for", "so", "to",
                                    "when", "with", "before", "after", "because", "but"};
// Time words mark a clean end but are not reserved, so in "example dot com slash today" the last
// word is still read as the path.
const WordList kTimeWords = {"yet",   "now",      "again",   "instead",   "still",  "first", "later",
                                 "today", "tomorrow", "tonight", "yesterday", "though", "anyway"};
const WordList kHedgeWords = {"uncertain", "unsure", "maybe", "perhaps", "probably", "might",
                                  "guess",     "guessing", "think", "or",    "whether"};
const WordList kLiteralWords = {"literal", "literally", "verbatim", "word",      "words",  "quote",
                                    "quoted",  "code",      "string",   "snippet",   "unchanged", "spell",
                                    "spelled", "spelling",  "phrase",   "exact",     "exactly"};
const WordList kKeepVerbs = {"say", "write", "keep", "preserve", "repeat", "copy", "leave"};
const WordList kNegations = {"not", "never", "don't", "don\u2019t", "cannot"};
const WordList kDemonstratives = {"that", "this", "those", "these", "the", "previous"};
const WordList kReferenceNouns = {
    "it",    "its",   "that",      "this",          "those",    "these",     "them",  "the",   "a",
    "an",    "address", "addresses", "email",       "emails",   "word",      "words", "phrase", "phrases",
    "string", "strings", "text",     "name",          "names",    "spelling",  "pronunciation", "sentence",
    "sentences", "line", "lines",    "part",          "parts",    "one",       "version", "versions",
    "everything", "all"};
const WordList kSpellingVerbs = {"spelled", "spelt", "spelling", "written", "pronounced",
                                     "named",   "called", "capitalized", "capitalised"};
const WordList kForwardReferences = {"following", "next", "below"};
const WordList kBackwardReferences = {"those", "these", "that", "previous", "above", "it",
                                          "its",   "them",  "address", "addresses", "text"};
const WordList kInstructionStarts = {"but", "and", "then"};
const WordList kInstructionVerbs = {"deploy", "compile", "build", "test", "call"};

using Connector = std::pair<std::string_view, std::string_view>;
const std::initializer_list<Connector> kPathConnectors = {
    {"dot", "."}, {"hyphen", "-"}, {"dash", "-"}, {"underscore", "_"}, {"plus", "+"}};
// "plus" is left out here because parse_spoken_email handles it itself, as the start of the plus
// tag.
const std::initializer_list<Connector> kLocalConnectors = {
    {"dot", "."}, {"hyphen", "-"}, {"dash", "-"}, {"underscore", "_"}};
// "dot" is left out because parse_spoken_domain splits on it, to count the labels and measure each
// one.
const std::initializer_list<Connector> kDomainConnectors = {{"hyphen", "-"}, {"dash", "-"}};

constexpr std::size_t kMaxWordBytes = 128;
constexpr std::size_t kMaxAddressTokens = 256;
constexpr std::size_t kMaxLabelBytes = 63;
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLocalBytes = 64;

bool in(std::string_view word, WordList list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return text::equals_ascii_ci(word, w); });
}

bool is_reserved(std::string_view word) {
  return in(word, kConjunctions) || in(word, kLiteralWords) || in(word, kHedgeWords) || in(word, kNegations) ||
         in(word, kSymbolWords);
}

// Only ASCII letters and digits pass, so a word with a mark inside it, such as "don't" or
// "example.com", stops a parse.
bool is_plain_word(std::string_view word) {
  if (word.empty() || word.size() > kMaxWordBytes) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

bool holds_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// A reversed pair gives an empty view; without the check, the subtraction would wrap to a huge
// length.
std::string_view between(std::string_view source, std::size_t from, std::size_t to) {
  return from < to ? source.substr(from, to - from) : std::string_view();
}

// --- cursor primitives ---

std::optional<std::string_view> current_spoken_word(const SpokenAddressCursor& c) {
  // Nothing is returned when the address must stop here: at the end of the text, after the token
  // limit, at a protected or non-plain token, or where more than spaces and tabs separate it from
  // the token before. The first token skips that last test because the phrase matcher has already
  // checked the gap in front of it.
  const std::size_t p = c.position;
  if (p >= c.tokens.size() || p - c.start >= kMaxAddressTokens) return std::nullopt;
  const SourceToken& token = c.tokens[p];
  if (token.is_protected || !is_plain_word(token.word)) return std::nullopt;
  if (p > c.start && !tokens_joined(c.source, c.tokens, p - 1)) return std::nullopt;
  return token.word;
}

bool peek_spoken_word(const SpokenAddressCursor& c, std::string_view word) {
  const auto current = current_spoken_word(c);
  return current && text::equals_ascii_ci(*current, word);
}

// Appends the gap before the word and then the word itself, so the components' byte ranges follow
// one another without holes. If no word can be read, the cursor stays unchanged. `written` may be
// empty, for words that are spoken but leave no text.
bool consume_spoken_word(SpokenAddressCursor& c, std::string_view label, std::string_view written) {
  const auto current = current_spoken_word(c);
  if (!current) return false;
  const SourceToken& token = c.tokens[c.position];
  if (c.position > c.start) {
    const SourceToken& previous = c.tokens[c.position - 1];
    c.components.push_back({std::string(between(c.source, previous.core_end, token.core_start)), "", "whitespace",
                            previous.core_end, token.core_start});
  }
  c.components.push_back({std::string(*current), std::string(written), std::string(label), token.core_start,
                          token.core_end});
  c.written += written;
  ++c.position;
  return true;
}

// Reads "digit five" or "digit 5" as "5". The marker is consumed before the value is checked, so a
// failure such as "digit 42" leaves the cursor behind the marker.
bool parse_spoken_digit(SpokenAddressCursor& c, std::string_view label) {
  if (!peek_spoken_word(c, "digit") || !consume_spoken_word(c, "digit_marker", "")) return false;
  const auto next = current_spoken_word(c);
  if (!next) return false;
  if (next->size() == 1 && (*next)[0] >= '0' && (*next)[0] <= '9') return consume_spoken_word(c, label, *next);
  for (std::size_t d = 0; d < kNumberWords.size(); ++d) {
    if (text::equals_ascii_ci(*next, kNumberWords.begin()[d])) {
      const char digit = static_cast<char>('0' + d);
      // The view points at a local character, which is fine because consume_spoken_word copies it
      // into strings before returning.
      return consume_spoken_word(c, label, std::string_view(&digit, 1));
    }
  }
  return false;
}

// One word or spoken digit, with any further spoken digits attached directly: "john digit four
// digit two" becomes "john42". "digit" has to be tested first, since it is also a reserved word
// and would be refused as plain text.
bool parse_spoken_atom(SpokenAddressCursor& c, std::string_view label, bool lower) {
  if (peek_spoken_word(c, "digit")) {
    if (!parse_spoken_digit(c, label)) return false;
  } else {
    const auto word = current_spoken_word(c);
    if (!word || is_reserved(*word)) return false;
    const std::string written = lower ? text::ascii_lower(*word) : std::string(*word);
    consume_spoken_word(c, label, written);
  }
  while (peek_spoken_word(c, "digit")) {
    if (!parse_spoken_digit(c, label)) return false;
  }
  return true;
}

// Reads atoms linked by the given connectors and stops, without consuming it, at the first word
// that is not a connector. "john dot smith at" writes "john.smith" and leaves "at" for the caller.
// After a connector an atom is required, so "john dot at" fails.
bool parse_spoken_segment(SpokenAddressCursor& c, std::string_view label, bool lower,
                          std::initializer_list<Connector> connectors) {
  if (!parse_spoken_atom(c, label, lower)) return false;
  for (;;) {
    const auto word = current_spoken_word(c);
    if (!word) return true;
    const auto connector = std::find_if(connectors.begin(), connectors.end(),
                                        [&](const Connector& k) { return text::equals_ascii_ci(*word, k.first); });
    if (connector == connectors.end()) return true;
    consume_spoken_word(c, label, connector->second);
    if (!parse_spoken_atom(c, label, lower)) return false;
  }
}

bool parse_spoken_domain(SpokenAddressCursor& c) {
  const std::size_t domain_start = c.written.size();
  std::size_t labels = 0;
  std::size_t last_label_start = domain_start;
  for (;;) {
    // Moved forward for each label, so after the loop it marks the last one, which is checked
    // against the known endings.
    last_label_start = c.written.size();
    if (!parse_spoken_segment(c, "domain_label", true, kDomainConnectors)) return false;
    if (c.written.size() - last_label_start > kMaxLabelBytes) return false;
    ++labels;
    if (!peek_spoken_word(c, "dot")) break;
    consume_spoken_word(c, "domain_separator", ".");
  }
  const std::string_view last_label = std::string_view(c.written).substr(last_label_start);
  // At least two labels are needed. "mail dot example dot com" gives three labels and 16 bytes,
  // ending in "com", and passes; a lone "example" fails.
  return c.written.size() - domain_start <= kMaxHostBytes && labels >= 2 && in(last_label, kTopLevelLabels);
}

// --- sentence and clause structure for the context check ---

struct Context {
  std::string_view source;
  std::span<const SourceToken> tokens;

  // Past the end this gives an empty view, so callers can look ahead without a bounds check of
  // their own. unprotected_in below indexes the tokens directly and needs a valid index.
  std::string_view word(std::size_t i) const { return i < tokens.size() ? tokens[i].word : std::string_view(); }
  bool unprotected_in(std::size_t i, WordList list) const { return !tokens[i].is_protected && in(word(i), list); }

  // Looks for the mark only in the characters trailing the token's core, so a dot inside a word
  // does not end a sentence. The last token counts as a boundary.
  bool sentence_boundary_after(std::size_t i) const {
    if (i + 1 >= tokens.size()) return true;
    const std::string_view trailing = between(source, tokens[i].core_end, tokens[i].raw_end);
    return trailing.find_first_of(".!?;") != std::string_view::npos ||
           holds_line_break(between(source, tokens[i].raw_end, tokens[i + 1].raw_start));
  }
  bool clause_boundary_after(std::size_t i) const {
    // The sentence test must come first: it is true for the last token, which keeps the access to
    // token i + 1 in range.
    return sentence_boundary_after(i) ||
           between(source, tokens[i].core_end, tokens[i + 1].core_start).find_first_of(",;") != std::string_view::npos;
  }
  // Returns a half-open token range around `t`. With boundaries after tokens 3 and 8, t = 5 gives
  // {4, 9}: the walk back stops at the boundary after 3, and the walk forward includes token 8.
  template <typename Boundary>
  std::pair<std::size_t, std::size_t> range_of(std::size_t t, Boundary boundary) const {
    std::size_t s = 0;
    for (std::size_t j = t; j > 0; --j) {
      if ((this->*boundary)(j - 1)) {
        s = j;
        break;
      }
    }
    std::size_t e = t;
    while (e < tokens.size() && !(this->*boundary)(e)) ++e;
    return {s, std::min(e + 1, tokens.size())};
  }
  std::pair<std::size_t, std::size_t> sentence_token_range(std::size_t t) const {
    return range_of(t, &Context::sentence_boundary_after);
  }
  std::pair<std::size_t, std::size_t> clause_token_range(std::size_t t) const {
    return range_of(t, &Context::clause_boundary_after);
  }

  // Recognises the start of a separate command, such as "and then please do not deploy". The
  // optional words are skipped in this fixed order only, and the next word must be one of the
  // instruction verbs.
  bool instruction_clause_at(std::size_t t) const {
    if (!in(word(t), kInstructionStarts)) return false;
    std::size_t k = t + 1;
    if (text::equals_ascii_ci(word(k), "then")) ++k;
    if (text::equals_ascii_ci(word(k), "please")) ++k;
    if (text::equals_ascii_ci(word(k), "do") && text::equals_ascii_ci(word(k + 1), "not")) {
      k += 2;
    } else if (in(word(k), {"don't", "don\u2019t", "never"})) {
      ++k;
    }
    return k < tokens.size() && in(word(k), kInstructionVerbs);
  }

  // Cuts commands off the sentence so that a hedge belonging to them does not count against the
  // address. In "maybe wait and deploy it then email ..." the range starts at "and", which drops
  // "maybe". The last command before the lead-in sets the start, and the first one at or after the
  // address's end sets the end.
  std::pair<std::size_t, std::size_t> address_clause_range(std::size_t n, std::size_t a) const {
    const auto [s, e] = sentence_token_range(n);
    if (e < a) return {s, a};
    std::size_t start = s;
    for (std::size_t t = s; t < n; ++t) {
      if (instruction_clause_at(t)) start = t;
    }
    std::size_t end = e;
    for (std::size_t t = a; t < e; ++t) {
      if (instruction_clause_at(t)) {
        end = t;
        break;
      }
    }
    return {start, end};
  }

  bool odd_neighbour(std::size_t i) const {
    const std::string_view w = word(i);
    return tokens[i].is_protected ||
           std::any_of(w.begin(), w.end(), [](char c) { return !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')); });
  }
  // In "code 42" the word "code" belongs to the thing it names and is not a request for literal
  // text. Any joined neighbour that is protected or holds a non-letter has this effect.
  bool literal_word_is_glued(std::size_t i) const {
    return (i > 0 && tokens_joined(source, tokens, i - 1) && odd_neighbour(i - 1)) ||
           (i + 1 < tokens.size() && tokens_joined(source, tokens, i) && odd_neighbour(i + 1));
  }

  // Tells whether a literal request is about how some other word is spelled. "keep Jon spelled
  // exactly" gives true, while "keep it spelled exactly" gives false because "it" may refer to the
  // address. A pair such as "that address" settles it as false at once.
  bool mentions_spelling(std::pair<std::size_t, std::size_t> r) const {
    for (std::size_t i = r.first; i + 1 < r.second; ++i) {
      if (in(word(i), kDemonstratives) && in(word(i + 1), kReferenceNouns)) return false;
    }
    for (std::size_t i = r.first + 1; i < r.second; ++i) {
      const std::string_view before = word(i - 1);
      if (in(word(i), kSpellingVerbs) && tokens_joined(source, tokens, i - 1) && !tokens[i].is_protected &&
          !tokens[i - 1].is_protected && !before.empty() && !in(before, kReferenceNouns) &&
          !in(before, kKeepVerbs) && !in(before, kLiteralWords)) {
        return true;
      }
    }
    return false;
  }

  // The three kinds of word may come in any order and need not be adjacent. "Keep the following
  // text exactly" satisfies all three when `references` is the forward list.
  bool has_keep_instruction(std::pair<std::size_t, std::size_t> r, WordList references) const {
    bool keep = false;
    bool literal = false;
    bool reference = false;
    for (std::size_t i = r.first; i < r.second; ++i) {
      keep = keep || unprotected_in(i, kKeepVerbs);
      literal = literal || unprotected_in(i, kLiteralWords);
      reference = reference || unprotected_in(i, references);
    }
    return keep && literal && reference;
  }
};

}  // namespace

bool tokens_joined(std::string_view source, std::span<const SourceToken> tokens, std::size_t i) {
  if (i + 1 >= tokens.size()) return false;
  // Measured from core to core, so a comma or quote attached to either token breaks the join.
  const std::string_view gap = between(source, tokens[i].core_end, tokens[i + 1].core_start);
  return !gap.empty() && gap.find_first_not_of(" \t") == std::string_view::npos;
}

std::optional<PhraseMatch> match_spoken_phrase_tables(std::string_view source, std::span<const SourceToken> tokens,
                                                      std::size_t i) {
  for (const Phrase& phrase : kPhrases) {
    const std::size_t length = phrase.words.size();
    if (i + length >= tokens.size()) continue;  // a token must follow the phrase
    bool matches = true;
    for (std::size_t j = 0; j < length && matches; ++j) {
      const SourceToken& token = tokens[i + j];
      // Only the second and later words need to be joined to the one before; what stands in front
      // of the phrase does not matter here.
      matches = !token.is_protected && text::equals_ascii_ci(token.word, phrase.words.begin()[j]) &&
                (j == 0 || tokens_joined(source, tokens, i + j - 1));
    }
    if (!matches) continue;
    if (text::equals_ascii_ci(phrase.words.begin()[0], "contact")) {
      if (in(tokens[i + 1].word, kContactNotBefore)) continue;
      if (i > 0 && tokens_joined(source, tokens, i - 1) && in(tokens[i - 1].word, kContactNotAfter)) continue;
    }
    std::string_view gap = between(source, tokens[i + length - 1].core_end, tokens[i + length].core_start);
    // One colon directly after the phrase is allowed, as in "email: john", but a space or tab must
    // still follow. Any other gap rejects this phrase, and the later, shorter ones still get their
    // turn.
    if (gap.starts_with(':')) gap.remove_prefix(1);
    if (gap.empty() || gap.find_first_not_of(" \t") != std::string_view::npos) continue;
    return PhraseMatch{phrase.kind, i + length};
  }
  return std::nullopt;
}

bool parse_spoken_email(SpokenAddressCursor& c) {
  if (!parse_spoken_segment(c, "local_part", false, kLocalConnectors)) return false;
  if (peek_spoken_word(c, "plus")) {
    consume_spoken_word(c, "plus_separator", "+");
    if (!parse_spoken_segment(c, "plus_tag", false, kLocalConnectors)) return false;
  }
  // The limit covers the plus tag as well, and has to be checked before "@" and the host are added
  // to the same string.
  if (c.written.size() > kMaxLocalBytes) return false;
  if (!peek_spoken_word(c, "at")) return false;
  consume_spoken_word(c, "email_separator", "@");
  return parse_spoken_domain(c);
}

bool parse_spoken_url(SpokenAddressCursor& c) {
  if (peek_spoken_word(c, "http") || peek_spoken_word(c, "https")) {
    consume_spoken_word(c, "url_scheme", text::ascii_lower(*current_spoken_word(c)));
    // Once a scheme is spoken, "colon slash slash" must follow in full; without a scheme the
    // address starts at the host.
    for (const auto& [word, written] : {Connector{"colon", ":"}, Connector{"slash", "/"}, Connector{"slash", "/"}}) {
      if (!peek_spoken_word(c, word)) return false;
      consume_spoken_word(c, "scheme_separator", written);
    }
  }
  if (!parse_spoken_domain(c)) return false;
  while (peek_spoken_word(c, "slash")) {
    consume_spoken_word(c, "path_separator", "/");
    const auto word = current_spoken_word(c);
    // A slash may also end the path: in "example dot com slash and" the reserved word stays unread
    // and "example.com/" is kept. "digit" is reserved too, so it needs its own test to begin a
    // path segment.
    if ((word && !is_reserved(*word)) || peek_spoken_word(c, "digit")) {
      if (!parse_spoken_segment(c, "path", false, kPathConnectors)) return false;
    }
  }
  if (peek_spoken_word(c, "question")) {
    consume_spoken_word(c, "query_separator", "?");
    if (!peek_spoken_word(c, "mark")) return false;
    // "question" has already written the "?", so "mark" is consumed with empty text just to keep
    // the components complete.
    consume_spoken_word(c, "query_marker", "");
    // Needs at least one complete key and value. "question mark id equals digit five" writes
    // "?id=5", and each "ampersand" demands another pair.
    for (;;) {
      if (!parse_spoken_segment(c, "query_key", false, kPathConnectors)) return false;
      if (!peek_spoken_word(c, "equals")) return false;
      consume_spoken_word(c, "query_separator", "=");
      if (!parse_spoken_segment(c, "query_value", false, kPathConnectors)) return false;
      if (!peek_spoken_word(c, "ampersand")) break;
      consume_spoken_word(c, "query_separator", "&");
    }
  }
  if (peek_spoken_word(c, "hash") || peek_spoken_word(c, "hashtag")) {
    consume_spoken_word(c, "fragment_separator", "#");
    return parse_spoken_segment(c, "fragment", false, kPathConnectors);
  }
  return true;
}

bool spoken_symbol_word_at(const SpokenAddressCursor& c) {
  const std::size_t p = c.position;
  if (p == 0) return false;
  // Tokens without a word are skipped to find the next real one. If that is a symbol word, as in
  // "example dot com colon", the address seems to go on and the end is not clean.
  for (std::size_t k = p; k < c.tokens.size(); ++k) {
    if (c.tokens[k].word.empty()) continue;
    if (in(c.tokens[k].word, kSymbolWords)) return false;
    break;
  }
  if (p >= c.tokens.size()) return true;
  const SourceToken& last = c.tokens[p - 1];
  const SourceToken& next = c.tokens[p];
  // Marks attached behind the last address token, or in front of the next token, separate the two.
  // With neither these nor a line break, only a conjunction or time word will do, so "example dot
  // com thanks" gives false.
  if (last.core_end < last.raw_end) return true;
  if (holds_line_break(between(c.source, last.raw_end, next.raw_start))) return true;
  if (next.raw_start < next.core_start) return true;
  return in(next.word, kConjunctions) || in(next.word, kTimeWords);
}

// Checks from the nearest context outwards: hedges around the address, then literal words in the
// same sentence, then the sentences directly before and after. The further away the wording is,
// the more evidence it must give.
bool span_has_spoken_address(std::string_view source, std::span<const SourceToken> tokens, std::size_t phrase_start,
                             std::size_t address_end) {
  if (phrase_start >= tokens.size()) return false;
  const Context ctx{source, tokens};
  const auto clause = ctx.address_clause_range(phrase_start, address_end);
  for (std::size_t i = clause.first; i < clause.second && i < tokens.size(); ++i) {
    if (ctx.unprotected_in(i, kHedgeWords)) return true;
  }
  const auto sentence = ctx.sentence_token_range(phrase_start);
  const auto own_clause = ctx.clause_token_range(phrase_start);
  for (std::size_t w = sentence.first; w < sentence.second; ++w) {
    if (!ctx.unprotected_in(w, kLiteralWords) || ctx.literal_word_is_glued(w)) continue;
    // In the lead-in's own clause a literal word is enough by itself. In another clause of the
    // sentence it also needs a keep verb and must not be about the spelling of some other word.
    if (w >= own_clause.first && w < own_clause.second) return true;
    const auto clause_of_w = ctx.clause_token_range(w);
    bool keep_verb = false;
    for (std::size_t k = clause_of_w.first; k < clause_of_w.second; ++k) {
      keep_verb = keep_verb || ctx.unprotected_in(k, kKeepVerbs);
    }
    if (keep_verb && !ctx.mentions_spelling(clause_of_w)) return true;
  }
  // The sentence before must point forward, as in "Keep the following text exactly.", and the one
  // after must point back, as in "Keep that exactly."
  if (sentence.first > 0) {
    const auto before = ctx.sentence_token_range(sentence.first - 1);
    if (ctx.has_keep_instruction(before, kForwardReferences) && !ctx.mentions_spelling(before)) return true;
  }
  if (sentence.second < tokens.size()) {
    const auto after = ctx.sentence_token_range(sentence.second);
    if (ctx.has_keep_instruction(after, kBackwardReferences) && !ctx.mentions_spelling(after)) return true;
  }
  return false;
}

punctuation::PunctuationResult<std::vector<punctuation::ByteRange>> spoken_address_protected_spans(
    std::string_view source, std::span<const SourceToken> tokens, const punctuation::CancelFlag& cancel) {
  std::vector<punctuation::ByteRange> spans;
  std::size_t k = 0;
  while (k < tokens.size()) {
    if (punctuation::is_cancelled(cancel)) return std::unexpected(punctuation::PunctuationFailure::Cancelled);
    const auto match = match_spoken_phrase_tables(source, tokens, k);
    if (!match) {
      ++k;
      continue;
    }
    SpokenAddressCursor cursor = SpokenAddressCursor::at(source, tokens, match->first_address_token);
    bool accepted = false;
    const bool parsed = match->kind == SpokenAddressKind::Web ? parse_spoken_url(cursor) : parse_spoken_email(cursor);
    if (parsed) {
      // A clean, plain address is written out by the host rules; it needs no protection.
      accepted = !spoken_symbol_word_at(cursor) || span_has_spoken_address(source, tokens, k, cursor.position);
    } else {
      // A web address that fails to parse is left alone. An e-mail is protected as soon as its "@"
      // was written, even if the host then failed.
      accepted = match->kind == SpokenAddressKind::Email && cursor.written.find('@') != std::string::npos;
    }
    if (!accepted || cursor.position == 0) {
      // Moves on by a single token, so a lead-in phrase among the words just parsed can still be
      // found.
      ++k;
      continue;
    }
    spans.push_back({tokens[k].core_start, tokens[cursor.position - 1].core_end});
    // Continuing behind the address keeps the ranges in ascending order and free of overlap, and
    // the maximum guarantees that the loop moves forward.
    k = std::max(k + 1, cursor.position);
  }
  return spans;
}

}  // namespace vx::cleanup
