/*
 * Turns one label per word into new text between the words, then joins words and gaps with
 * sentence casing. place_punctuation_marks makes one piece per word, the new gap after it, and
 * hands the pieces to assemble_punctuated_text, which can also be called directly with gaps made
 * elsewhere. Casing runs second because it looks at the finished piece before a word. Gaps that
 * touch protected spans are rebuilt only in their unprotected part, and a gap the rules cannot
 * handle is returned byte for byte. Cancellation is checked once per word in both passes.
 */
#include "punctuation/placement.hpp"

#include <algorithm>

#include "common/unicode.hpp"
#include "punctuation/marks.hpp"
#include "punctuation/rules.hpp"

namespace vx::punctuation {

namespace {

bool is_quote_or_bracket(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'(': case U')': case U'[': case U']': case U'{': case U'}':
    case U'\u2018': case U'\u2019': case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
}

// White space, punctuation marks, quotes and brackets can be rearranged by rebuild_separator; one
// character of another kind makes piece_for_word keep the whole gap.
bool holds_other_content(std::string_view editable) {
  for (std::size_t i = 0; i < editable.size();) {
    const text::Decoded d = text::decode_at(editable, i);
    const char32_t c = d.code_point;
    if (!text::is_whitespace(c) && !is_punctuation_mark(c) && !is_quote_or_bracket(c)) return true;
    i += d.length;
  }
  return false;
}

// The merged protected span with start <= point < end, if any.
const ByteRange* covering_span(const std::vector<ByteRange>& spans, std::size_t point) {
  // The spans must be sorted by start and must not overlap, as only the last one starting at or
  // before the point is tested. The end is exclusive: with a span 5 to 9, point 8 is covered and
  // point 9 is not.
  auto it = std::upper_bound(spans.begin(), spans.end(), point,
                             [](std::size_t p, const ByteRange& r) { return p < r.start; });
  if (it == spans.begin()) return nullptr;
  --it;
  return point < it->end ? &*it : nullptr;
}

bool span_inside(const std::vector<ByteRange>& spans, std::size_t from, std::size_t to) {
  return std::any_of(spans.begin(), spans.end(),
                     [&](const ByteRange& r) { return r.start < r.end && r.start >= from && r.end <= to; });
}

// None and values outside the listed labels give an empty mark, so the gap is rebuilt without
// punctuation.
std::string_view mark_of(std::uint8_t label) {
  switch (static_cast<PunctuationLabel>(label)) {
    case PunctuationLabel::Period: return ".";
    case PunctuationLabel::Comma: return ",";
    case PunctuationLabel::Question: return "?";
    case PunctuationLabel::Semicolon: return ";";
    case PunctuationLabel::None: break;
  }
  return "";
}

// The new gap after word i; the source gap unchanged whenever a rule says keep.
std::string piece_for_word(const SourceWords& words, std::size_t i, std::uint8_t label) {
  const std::string_view text = words.text;
  const bool is_last = i + 1 == words.words.size();
  const std::size_t gap_start = words.words[i].end;
  const std::size_t gap_end = is_last ? text.size() : words.words[i + 1].start;
  const std::string_view gap = text.substr(gap_start, gap_end - gap_start);
  const std::string keep(gap);

  // Between two words, a gap without white space or a dash may hold them together, so it stays as
  // it is. The last word is exempt because its gap is often empty and may still need a closing
  // mark.
  if (!is_last && (gap.empty() || (!holds_whitespace(gap) && !is_dash_gap(gap)) || is_abbreviation_period(words, i))) {
    return keep;
  }
  // A protected span can run past the end of the word. Its bytes are cut off the front of the
  // editable part here, and those of a span reaching into the next word are cut off the back
  // below.
  std::size_t e_start = gap_start;
  if (const ByteRange* span = covering_span(words.protected_spans, gap_start)) e_start = std::min(span->end, gap_end);
  std::size_t e_end = gap_end;
  if (const ByteRange* span = covering_span(words.protected_spans, gap_end)) e_end = std::max(span->start, gap_start);
  // One span covering the whole gap pushes e_start to gap_end and e_end back to gap_start, so the
  // bounds cross and nothing is left to edit.
  if (e_end < e_start) return keep;
  const std::string_view editable = text.substr(e_start, e_end - e_start);
  if (!is_last && (editable.empty() || (!holds_whitespace(editable) && !is_dash_gap(editable)))) return keep;
  // A span lying wholly within the editable part touches neither end, so the trimming above misses
  // it and rebuilding would break it up.
  if (span_inside(words.protected_spans, e_start, e_end)) return keep;

  const std::string_view protected_prefix = text.substr(gap_start, e_start - gap_start);
  label = adjust_label(words, i, label, editable, protected_prefix);
  if (holds_other_content(editable)) return keep;
  label = apply_dash_and_ellipsis(label, editable, is_last);
  if (label == kKeepGap) return keep;

  // The protected bytes on both sides go back unchanged; only the middle is new.
  std::string piece(protected_prefix);
  piece += rebuild_separator(editable, mark_of(label), is_last);
  piece += text.substr(e_end, gap_end - e_end);
  return piece;
}

// Cuts by the byte length of the first code point, so a letter of several bytes is raised whole
// and the rest of the word keeps its case.
std::string capitalised(std::string_view word) {
  const text::Decoded first = text::decode_at(word, 0);
  std::string out = text::to_upper(word.substr(0, first.length));
  out += word.substr(first.length);
  return out;
}

}  // namespace

// The part before the first white space belongs to the word on the left, and what follows mostly
// to the word on the right. For example, the gap `.") (` with mark `?` gives `?") (`: the old
// period goes, the quote and bracket stay behind the new mark, and the opening bracket moves to
// `rest`, after the single space.
std::string rebuild_separator(std::string_view editable, std::string_view mark, bool is_last_word) {
  std::size_t v = 0;
  while (v < editable.size()) {
    const text::Decoded d = text::decode_at(editable, v);
    if (text::is_whitespace(d.code_point)) break;
    v += d.length;
  }
  std::string before;
  std::string after;
  std::string rest;
  bool mark_seen = false;
  for (std::size_t i = 0; i < v;) {
    const text::Decoded d = text::decode_at(editable, i);
    const std::string_view c = editable.substr(i, d.length);
    if (is_punctuation_mark(d.code_point)) {
      mark_seen = true;
    } else {
      (mark_seen ? after : before) += c;
    }
    i += d.length;
  }
  // After white space, only unmistakable closers still join the left word. A straight quote here
  // may open the next word's quotation, so it goes to `rest`.
  for (std::size_t i = v; i < editable.size();) {
    const text::Decoded d = text::decode_at(editable, i);
    const std::string_view c = editable.substr(i, d.length);
    const char32_t cp = d.code_point;
    if (is_punctuation_mark(cp)) {
      mark_seen = true;
    } else if (text::is_whitespace(cp)) {
      // dropped: all white space becomes one space
    } else if (cp == U')' || cp == U']' || cp == U'}' || cp == U'\u201D') {
      (mark_seen ? after : before) += c;
    } else {
      rest += c;
    }
    i += d.length;
  }
  std::string separator = std::move(before);
  separator += mark;
  separator += after;
  if (!is_last_word) separator += ' ';
  separator += rest;
  return separator;
}

PunctuationResult<std::string> place_punctuation_marks(const SourceWords& words,
                                                       std::optional<std::span<const PunctuationLabel>> labels,
                                                       const CancelFlag& cancel, bool casing_switch) {
  if (labels && labels->size() != words.words.size()) return std::unexpected(PunctuationFailure::Output);
  if (words.words.empty()) return words.text;
  std::vector<std::string> pieces;
  pieces.reserve(words.words.size());
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    // Without labels each word starts from kKeepGap, and adjust_label and apply_dash_and_ellipsis
    // may still turn that into a mark.
    const std::uint8_t label = labels ? static_cast<std::uint8_t>((*labels)[i]) : kKeepGap;
    pieces.push_back(piece_for_word(words, i, label));
  }
  return assemble_punctuated_text(words, pieces, labels, cancel, casing_switch);
}

PunctuationResult<std::string> assemble_punctuated_text(const SourceWords& words, std::span<const std::string> pieces,
                                                        std::optional<std::span<const PunctuationLabel>> labels,
                                                        const CancelFlag& cancel, bool casing_switch) {
  if (words.words.empty()) return words.text;
  if (pieces.size() != words.words.size() || (labels && labels->size() != words.words.size())) {
    return std::unexpected(PunctuationFailure::Output);
  }
  std::string out = words.text.substr(0, words.words.front().start);
  out.reserve(words.text.size() + words.words.size());
  for (std::size_t i = 0; i < words.words.size(); ++i) {
    if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
    const std::string_view word = words.word_text(i);
    if (words.words[i].is_protected) {
      out += word;
    } else {
      // The piece before word i is pieces[i - 1]. The first word has none and gets an empty view
      // with kKeepGap.
      const std::string_view previous_piece = i > 0 ? std::string_view(pieces[i - 1]) : std::string_view();
      const std::uint8_t previous_label = (i > 0 && labels) ? static_cast<std::uint8_t>((*labels)[i - 1]) : kKeepGap;
      std::string form;
      switch (casing_decision(words, i, previous_piece, previous_label, casing_switch, labels.has_value())) {
        case WordCase::Capitalise: form = capitalised(word); break;
        case WordCase::Lower: form = lowercase_word(word); break;
        case WordCase::Keep: form = std::string(word); break;
      }
      // A change of case can alter letters as well as their case; if same_words no longer matches,
      // the source form is used.
      if (form != word && !same_words(form, word)) form = std::string(word);
      out += form;
    }
    out += pieces[i];
  }
  // Catches a cancel that arrives during the last word, so a finished text is not returned after
  // the flag is seen.
  if (is_cancelled(cancel)) return std::unexpected(PunctuationFailure::Cancelled);
  return out;
}

}  // namespace vx::punctuation
