/*
 * Finds quoted and code spans in a text, then cuts the text into white-space-separated tokens and
 * flags those that touch a span or sit on an indented or ">" line. quotation_spans jumps from each
 * opener to the end span_end reports, so its spans come out in order and do not overlap.
 * tokenize_source_words runs that walk first and passes on its failure. Offsets are bytes into the
 * caller's text, and each token's word is a view, so that text must outlive the tokens.
 */
#include "punctuation/source_tokens.hpp"

#include "common/unicode.hpp"
#include "punctuation/marks.hpp"

namespace vx::punctuation {

namespace {

// Both callers start on a backtick, so the run is at least 1 and their loops move forward.
std::size_t backtick_run(std::string_view text, std::size_t at) {
  std::size_t n = 0;
  while (at + n < text.size() && text[at + n] == '`') ++n;
  return n;
}

// Where the span opened just before `from` ends (exclusive), or the text's end.
PunctuationResult<std::size_t> span_end(std::string_view text, std::size_t from, char32_t closer,
                                        std::size_t ticks, const CancelFlag& cancel) {
  std::size_t i = from;
  while (i < text.size()) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    // A positive ticks selects code mode, where closer is ignored and a backslash escapes nothing.
    // For "``a`b``" the search starts at 2, passes the single backtick at 3 and returns 7.
    if (ticks > 0) {
      if (text[i] == '`') {
        const std::size_t run = backtick_run(text, i);
        if (run == ticks) return i + run;
        // Skips the whole run, so the tail of a longer run cannot pass for a closer.
        i += run;
        continue;
      }
      // Stepping by one byte is enough, since a backtick byte does not occur inside a multi-byte
      // UTF-8 character.
      ++i;
      continue;
    }
    const text::Decoded d = text::decode_at(text, i);
    if (d.code_point == U'\\') {
      i += d.length;
      // The escaped character is skipped with its backslash, so an escaped quote does not close
      // the span.
      if (i < text.size()) i += text::decode_at(text, i).length;
      continue;
    }
    i += d.length;
    if (d.code_point == closer) return i;
  }
  return text.size();
}

}  // namespace

PunctuationResult<std::vector<ByteRange>> quotation_spans(std::string_view text, const CancelFlag& cancel) {
  std::vector<ByteRange> spans;
  std::size_t i = 0;
  // The last character passed tells an apostrophe from an opening quote: in "don't" the quote
  // follows "n" and opens nothing.
  char32_t previous = 0;
  bool has_previous = false;
  while (i < text.size()) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    const text::Decoded d = text::decode_at(text, i);
    const char32_t c = d.code_point;
    char32_t closer = 0;
    std::size_t ticks = 0;
    std::size_t opener_length = d.length;
    if (c == U'\\') {
      // An escaped character opens nothing.
      i += d.length;
      if (i < text.size()) {
        const text::Decoded escaped = text::decode_at(text, i);
        previous = escaped.code_point;
        has_previous = true;
        i += escaped.length;
      }
      continue;
    }
    if (c == U'"') {
      closer = U'"';
    } else if (c == U'\'' && !(has_previous && text::is_alphanumeric(previous))) {
      closer = U'\'';
    } else if (c == U'`') {
      ticks = backtick_run(text, i);
      // The whole run is the opener, so the search for its end must start after all of its
      // backticks.
      opener_length = ticks;
    } else if (c == U'\u2018') {
      closer = U'\u2019';
    } else if (c == U'\u201C') {
      closer = U'\u201D';
    } else {
      previous = c;
      has_previous = true;
      i += d.length;
      continue;
    }
    auto end = span_end(text, i + opener_length, closer, ticks, cancel);
    if (!end) return std::unexpected(end.error());
    spans.push_back({i, *end});
    // Records the closer rather than the span's last letter, so a single quote directly after a
    // span can open another.
    previous = ticks > 0 ? U'`' : closer;
    has_previous = true;
    i = *end;
  }
  return spans;
}

PunctuationResult<std::vector<SourceToken>> tokenize_source_words(std::string_view text, const CancelFlag& cancel) {
  auto quotes = quotation_spans(text, cancel);
  if (!quotes) return std::unexpected(quotes.error());
  std::vector<SourceToken> tokens;
  // Tokens hold no line feed, so the line of a token starts after the last one skipped.
  std::size_t line_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded d = text::decode_at(text, i);
    if (text::is_whitespace(d.code_point)) {
      i += d.length;
      // Only a line feed starts a new line for the indent and ">" tests; other white space leaves
      // line_start alone.
      if (d.code_point == U'\n') line_start = i;
      continue;
    }
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    const std::size_t start = i;
    while (i < text.size()) {
      const text::Decoded e = text::decode_at(text, i);
      if (text::is_whitespace(e.code_point)) break;
      i += e.length;
    }
    const std::string_view raw = text.substr(start, i - start);
    const std::string_view lead_stripped = strip_token_marks_start(raw);
    const std::string_view core = strip_token_marks_end(lead_stripped);
    SourceToken token;
    token.raw_start = start;
    token.raw_end = i;
    // The number of bytes stripped in front shifts the core: a piece at 10 that loses one leading
    // byte has its core at 11.
    token.core_start = start + (raw.size() - lead_stripped.size());
    token.core_end = token.core_start + core.size();
    token.word = core;

    // The line is cut at the token's end, which is enough because the tests below look only at how
    // it begins.
    const std::string_view line = text.substr(line_start, i - line_start);
    bool quoted = false;
    for (const ByteRange& q : *quotes) {
      // Both ranges exclude their end, so a span 0 to 5 does not touch a token starting at 5. A
      // single shared byte protects the whole token.
      if (q.start < token.raw_end && q.end > token.raw_start) {
        quoted = true;
        break;
      }
    }
    std::size_t indent = 0;
    // Any white space before ">" is skipped, so a slightly indented quote line is recognised too.
    while (indent < line.size() && text::is_whitespace(text::decode_at(line, indent).code_point)) {
      indent += text::decode_at(line, indent).length;
    }
    token.is_protected = quoted || line.starts_with("    ") || line.starts_with('\t') ||
                         line.substr(indent).starts_with('>') || raw.starts_with('>');
    tokens.push_back(token);
  }
  return tokens;
}

}  // namespace vx::punctuation
