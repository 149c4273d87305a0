/*
 * Checks how a dictated address is found, parsed and, when in doubt, left as spoken. The text is
 * split into tokens, a phrase table finds a lead-in such as "email me at", and a cursor set on the
 * first token after it is advanced by the web or email parser. The cursor gathers both the written
 * form and the components that explain it, and its final position decides whether the address ends
 * cleanly. Tokens and cursor refer to positions in the text, so the same text has to be used
 * throughout.
 */
#include "cleanup/spoken_address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vx::cleanup {
namespace {

// A failed EXPECT does not end the test, so a failure returns an empty list here instead of
// dereferencing a missing result.
std::vector<SourceToken> tokens_of(std::string_view text) {
  static const punctuation::CancelFlag never{false};
  auto tokens = tokenize_source_words(text, never);
  EXPECT_TRUE(tokens.has_value());
  return tokens ? *tokens : std::vector<SourceToken>{};
}

// What the recogniser makes of the first lead-in phrase of a text.
struct Reading {
  std::optional<SpokenAddressKind> kind;  // none: no lead-in phrase
  bool parsed = false;
  std::string written;
  bool clean = false;
  bool hedged = false;
  std::vector<std::string> protected_spans;  // texts punctuation must leave alone
};

// Takes a text through lead-in, cursor and parser in that order and records what each step gives.
// The fields clean and hedged stay false when parsing fails, so false there can also mean that
// they were not asked.
Reading read(std::string_view text) {
  const std::vector<SourceToken> tokens = tokens_of(text);
  Reading r;
  static const punctuation::CancelFlag never{false};
  // The protected spans come from a separate scan of the whole text, so they are filled even when
  // the loop below finds no lead-in or the parse fails.
  auto spans = spoken_address_protected_spans(text, tokens, never);
  EXPECT_TRUE(spans.has_value());
  for (const punctuation::ByteRange& s : *spans) r.protected_spans.emplace_back(text.substr(s.start, s.end - s.start));
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    // Tries each token as the start of a lead-in. The first match ends the loop whether or not its
    // address parses, so later addresses are not looked at.
    const auto match = match_spoken_phrase_tables(text, tokens, k);
    if (!match) continue;
    r.kind = match->kind;
    // Starting after the lead-in keeps words such as "email me at" out of the written form.
    SpokenAddressCursor cursor = SpokenAddressCursor::at(text, tokens, match->first_address_token);
    r.parsed = match->kind == SpokenAddressKind::Web ? parse_spoken_url(cursor) : parse_spoken_email(cursor);
    // Copied before success is checked, so a failed parse still shows how far it came: "visit
    // example dot foo" leaves "example.foo".
    r.written = cursor.written;
    if (r.parsed) {
      // Asks whether the address may end where the parser stopped. In the table this holds at the
      // end of the text, before a comma and before "and", but not when "maybe" or "slash" follows
      // directly.
      r.clean = spoken_symbol_word_at(cursor);
      // The span runs from the lead-in token to where the parser stopped, so this has to come
      // after parsing.
      r.hedged = span_has_spoken_address(text, tokens, k, cursor.position);
    }
    break;
  }
  return r;
}

constexpr auto Web = SpokenAddressKind::Web;
constexpr auto Email = SpokenAddressKind::Email;

// The expected fields stand in the order of Reading, so a row can be read against what read()
// returns.
struct Case {
  std::string_view text;
  std::optional<SpokenAddressKind> kind;
  bool parsed;
  std::string_view written;
  bool clean;
  bool hedged;
  std::vector<std::string> protected_spans;
};

// The host is lower-cased while the path keeps its case, so "Docs dot Example dot com slash Guide"
// gives "docs.example.com/Guide". The word "digit" takes a single digit: "digit seven" is written
// as 7, while "digit seventy" fails and leaves "agent". Parsing and protection are separate
// results: "john at example" does not parse and is still protected.
TEST(SpokenAddress, RecognisesWebAndEmailAddresses) {
  const Case cases[] = {
      // Spelled-out letters are separate host labels, so "w w w" never forms a host.
      {"go to w w w dot example dot com slash docs", Web, false, "w", false, false, {}},
      {"go to www dot example dot com slash docs", Web, true, "www.example.com/docs", true, false, {}},
      {"email me at john dot smith at example dot org", Email, true, "john.smith@example.org", true, false, {}},
      {"email me at john dot smith plus news at example dot org", Email, true, "john.smith+news@example.org", true,
       false, {}},
      {"email me at mary underscore jones at my hyphen site dot com", Email, true, "mary_jones@my-site.com", true,
       false, {}},
      {"visit docs dash portal dot example dot io slash user underscore guide", Web, true,
       "docs-portal.example.io/user_guide", true, false, {}},
      {"go to https colon slash slash Docs dot Example dot com slash Guide and then deploy", Web, true,
       "https://docs.example.com/Guide", true, false, {}},
      {"visit example dot com slash search question mark q equals cats ampersand page equals digit two hash top",
       Web, true, "example.com/search?q=cats&page=2#top", true, false, {}},
      {"visit example dot org slash", Web, true, "example.org/", true, false, {}},
      {"email me at agent digit seven at example dot io", Email, true, "agent7@example.io", true, false, {}},
      {"email: john at example dot com", Email, true, "john@example.com", true, false, {}},
      // looks like an address, is not one
      {"visit example dot foo", Web, false, "example.foo", false, false, {}},
      {"visit example", Web, false, "example", false, false, {}},
      {"go to the store and buy milk", Web, false, "the", false, false, {}},
      {"email me at agent digit seventy at example dot io", Email, false, "agent", false, false, {}},
      {"my contact details are here", std::nullopt, false, "", false, false, {}},
      {"buy a contact lens", std::nullopt, false, "", false, false, {}},
      {"email:john at example dot com", std::nullopt, false, "", false, false, {}},
      {"\"email me at john at example dot com\"", std::nullopt, false, "", false, false, {}},
      {"notes\n    email me at john at example dot com", std::nullopt, false, "", false, false, {}},
      {"> email me at john at example dot com", std::nullopt, false, "", false, false, {}},
      // addresses that stay spoken and are protected
      {"email me at john at example dot com, maybe", Email, true, "john@example.com", true, true,
       {"email me at john at example dot com"}},
      {"email me at john at example dot com maybe", Email, true, "john@example.com", false, true,
       {"email me at john at example dot com"}},
      {"email me at john at example dot com slash docs", Email, true, "john@example.com", false, false,
       {"email me at john at example dot com"}},
      {"email me at john at example dot com dot", Email, false, "john@example.com.", false, false,
       {"email me at john at example dot com dot"}},
      {"email me at john at example", Email, false, "john@example", false, false, {"email me at john at example"}},
      {"quote it exactly: email me at john at example dot com.", Email, true, "john@example.com", true, true,
       {"email me at john at example dot com"}},
      {"Keep the next line literal. Email me at john at example dot com.", Email, true, "john@example.com", true,
       true, {"Email me at john at example dot com"}},
  };
  for (const Case& c : cases) {
    const Reading r = read(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.parsed, c.parsed) << c.text;
    EXPECT_EQ(r.written, c.written) << c.text;
    EXPECT_EQ(r.clean, c.clean) << c.text;
    EXPECT_EQ(r.hedged, c.hedged) << c.text;
    // A protected span begins at the lead-in, not at the address, and ends with the last address
    // word, so a following comma or "maybe" stays outside it.
    EXPECT_EQ(r.protected_spans, c.protected_spans) << c.text;
  }
}

// Components have to cover the source span without gap or overlap, blanks included, so that an
// edit can be accounted for byte by byte.
TEST(SpokenAddress, ComponentsPartitionTheAddress) {
  const std::string_view text = "email me at john dot smith at example dot com.";
  const std::vector<SourceToken> tokens = tokens_of(text);
  const auto match = match_spoken_phrase_tables(text, tokens, 0);
  ASSERT_TRUE(match.has_value());
  SpokenAddressCursor cursor = SpokenAddressCursor::at(text, tokens, match->first_address_token);
  ASSERT_TRUE(parse_spoken_email(cursor));
  EXPECT_TRUE(spoken_symbol_word_at(cursor));
  std::vector<std::string> labels;
  std::string written;
  // Holds where the next component must start. The successful parse asserted above comes first
  // because front() needs a non-empty list.
  std::size_t at = cursor.components.front().start;
  for (const EditComponent& c : cursor.components) {
    labels.push_back(c.label);
    written += c.written;
    EXPECT_EQ(c.start, at);
    EXPECT_EQ(text.substr(c.start, c.end - c.start), c.source);
    at = c.end;
  }
  EXPECT_EQ(text.substr(cursor.components.front().start, at - cursor.components.front().start),
            "john dot smith at example dot com");
  // Blanks are components too, so this match shows that they are written as nothing.
  EXPECT_EQ(written, "john.smith@example.com");
  // The label of "dot" depends on its place: before "at" it belongs to the local part, after it it
  // is a domain separator.
  EXPECT_EQ(labels, (std::vector<std::string>{"local_part", "whitespace", "local_part", "whitespace", "local_part",
                                              "whitespace", "email_separator", "whitespace", "domain_label",
                                              "whitespace", "domain_separator", "whitespace", "domain_label"}));
}

// The core leaves out surrounding marks while the raw range keeps them. In "(yes)," the core
// starts at byte 1, after the bracket, and the raw end is 6, after the comma.
TEST(SpokenAddress, TokensCarryCoresAndProtection) {
  const std::string_view text = "(yes), 'quoted words' it's\n\tindented";
  const std::vector<SourceToken> tokens = tokens_of(text);
  ASSERT_EQ(tokens.size(), 5u);
  EXPECT_EQ(tokens[0].word, "yes");
  EXPECT_EQ(tokens[0].core_start, 1u);
  EXPECT_EQ(tokens[0].raw_end, 6u);
  EXPECT_TRUE(tokens[1].is_protected);
  EXPECT_TRUE(tokens[2].is_protected);
  EXPECT_FALSE(tokens[3].is_protected);  // an apostrophe after a letter opens nothing
  EXPECT_TRUE(tokens[4].is_protected);   // a line indented by a tab
  EXPECT_FALSE(tokens_joined(text, tokens, 0));  // a mark separates
  EXPECT_TRUE(tokens_joined(text, tokens, 1));

  punctuation::CancelFlag cancel{true};
  EXPECT_EQ(tokenize_source_words(text, cancel).error(), punctuation::PunctuationFailure::Cancelled);
  // Reuses the tokens made with an unset flag, so this failure comes from the span scan's own
  // check.
  EXPECT_EQ(spoken_address_protected_spans(text, tokens, cancel).error(), punctuation::PunctuationFailure::Cancelled);
}

// Ranges are half-open byte offsets and include the quotation marks themselves.
TEST(SpokenAddress, QuotationSpansFollowEscapesAndBacktickRuns) {
  static const punctuation::CancelFlag never{false};
  using punctuation::ByteRange;
  struct Case {
    std::string_view text;
    std::vector<ByteRange> spans;
  };
  // In the first row the quotes sit at bytes 4 and 7, giving {4, 8}. An escaped quote does not
  // close a span, a run of two backticks is closed by another run of two, and an unclosed quote
  // runs to the end of the text. Curly quotes take three bytes each in UTF-8, so the first span
  // there is 3 + 2 + 3 = 8 bytes long.
  const Case cases[] = {
      {"say \"hi\" now", {{4, 8}}},
      {"a \"b \\\" c\" d", {{2, 10}}},
      {"``a ` b`` c", {{0, 9}}},
      {"\\\"not a quote", {}},
      {"it's 'open", {{5, 10}}},
      {"\u201chi\u201d and \u2018yo\u2019", {{0, 8}, {13, 21}}},
  };
  for (const Case& c : cases) {
    auto spans = punctuation::quotation_spans(c.text, never);
    ASSERT_TRUE(spans.has_value());
    EXPECT_EQ(*spans, c.spans) << c.text;
  }
}

}  // namespace
}  // namespace vx::cleanup
