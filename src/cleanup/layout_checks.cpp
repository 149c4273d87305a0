/*
 * Decides whether a laid-out text still says what its input said, and gives the first rule it
 * breaks as a reason. validate_layout_output runs the cheap checks on size, form and symbols
 * first, then cuts both texts into words and aligns them twice with dynamic programming:
 * align_words asks whether the words agree, align_boundaries whether sentence ends and commas
 * survive. Both share one AlignmentFacts, which records where the input holds spoken cues that may
 * vanish and where the texts hold written list numbers. Words carry byte offsets into their text,
 * so the gaps between them can be read back from the same text.
 */
#include "cleanup/layout_checks.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <limits>

#include "common/unicode.hpp"

namespace vx::cleanup {

namespace {

// Indexed by the numeric value of LayoutReason, so the order must match the enum. The assertion
// below catches a missing or extra name but not two that are swapped.
constexpr std::array<std::string_view, 37> kReasonNames = {
    "input_limit",     "empty_output", "markdown",          "dash",       "empty_list_item", "newlines",
    "ellipsis",        "symbols_changed", "words_changed",  "sentence_boundaries", "comma_loss", "sentence_case",
    "cancelled",       "cleanup_stopped", "timeout",        "model_error",
    "as_heard",        "incomplete_recognition", "model_unavailable", "model_busy", "short_text",
    "no_generation_model", "busy", "tokenization_failed", "context_limit", "invalid_classification",
    "missing_logprobs", "invalid_logprobs", "ambiguous_classification", "message", "low_confidence",
    "length_stop",     "incomplete_output", "single_item_list", "paragraphs_only", "unchanged", "applied"};
static_assert(kReasonNames.size() == static_cast<std::size_t>(LayoutReason::Applied) + 1);

// The position gives the value: index 0 is 1 and index 18 is 19. unit_value relies on this order.
constexpr std::array<std::string_view, 19> kUnits = {
    "one",    "two",     "three",    "four",     "five",    "six",       "seven",    "eight",    "nine",   "ten",
    "eleven", "twelve",  "thirteen", "fourteen", "fifteen", "sixteen",   "seventeen", "eighteen", "nineteen"};
// Index 0 stands for 20, so the value is (index + 2) * 10; "forty" at index 2 gives 40.
constexpr std::array<std::string_view, 8> kTens = {"twenty", "thirty", "forty", "fifty",
                                                   "sixty",  "seventy", "eighty", "ninety"};

bool is_word_character(char32_t c) { return text::is_alphanumeric(c); }
bool is_apostrophe(char32_t c) { return c == U'\'' || c == U'\u2019'; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// False for an empty string, which keeps a line holding just "." from passing as a list number
// without text.
bool all_ascii_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_ascii_digit); }

// Digits directly followed by ". " at the start of the (trimmed) text.
bool starts_with_numbered_item(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i;
  return i > 0 && s.substr(i).starts_with(". ");
}

bool holds_whitespace(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const text::Decoded d = text::decode_at(s, i);
    if (text::is_whitespace(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// Searches bytes, so `chars` must be ASCII; such bytes do not occur inside a multi-byte UTF-8
// character.
bool holds_any(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

// Searching from position - 1 leaves out a line feed at `position` itself, so that feed counts as
// the end of the line before it.
std::size_t line_start(std::string_view text, std::size_t position) {
  const std::size_t feed = text.rfind('\n', position == 0 ? 0 : position - 1);
  return position == 0 || feed == std::string_view::npos ? 0 : feed + 1;
}

// Where the white space that runs back from `position` begins (never past a line feed).
std::size_t whitespace_back(std::string_view text, std::size_t position) {
  while (position > 0) {
    const text::Decoded d = text::decode_before(text, position);
    if (d.code_point == U'\n' || !text::is_whitespace(d.code_point)) break;
    position -= d.length;
  }
  return position;
}

// Only white space between the start of the line and `position`. Scans back only over that white
// space, so that a text of one long line costs no more than one of many.
bool only_whitespace_before_on_line(std::string_view text, std::size_t position) {
  const std::size_t from = whitespace_back(text, position);
  return from == 0 || text[from - 1] == '\n';
}

// Yields at least one line: an empty text gives one empty line, and a text that ends in a line
// feed gives an empty last one. The views point into `text`.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', from);
    lines.push_back(text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from));
    if (feed == std::string_view::npos) return lines;
    from = feed + 1;
  }
}

std::optional<std::uint32_t> unit_value(std::string_view word) {
  for (std::size_t i = 0; i < kUnits.size(); ++i) {
    if (kUnits[i] == word) return static_cast<std::uint32_t>(i + 1);
  }
  return std::nullopt;
}

std::optional<std::uint32_t> tens_value(std::string_view word) {
  for (std::size_t i = 0; i < kTens.size(); ++i) {
    if (kTens[i] == word) return static_cast<std::uint32_t>((i + 2) * 10);
  }
  return std::nullopt;
}

// What the input offers at each position for skippable_spoken_cue, worked out once per input.
struct InputCues {
  // Number of words to skip from this position, 0 when no fixed cue starts here. These cues may be
  // dropped whatever the output holds.
  std::vector<std::size_t> fixed;                          // fillers and layout cues
  std::vector<std::optional<SpokenNumberMarker>> markers;  // spoken list numbers
  std::vector<bool> in_a_list;                             // a neighbour marker or a separator before it
};

// A spoken number such as "number two" may also be ordinary speech, so it counts as a list number
// only with support: it opens the text, punctuation or a line feed stands right before it, N - 1
// was spoken earlier, or N + 1 comes later. The forward pass settles all but the last of these,
// the backward pass the last. In "we need number one apples number two pears", "two" is supported
// by the earlier "one" and "one" by the later "two".
InputCues input_cues(std::string_view input, const std::vector<LayoutWord>& words) {
  const std::size_t n = words.size();
  InputCues cues{std::vector<std::size_t>(n, 0), std::vector<std::optional<SpokenNumberMarker>>(n),
                 std::vector<bool>(n, false)};
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = words[i].text;
    const std::string_view next = i + 1 < n ? std::string_view(words[i + 1].text) : std::string_view();
    if (w == "um" || w == "uh") {
      cues.fixed[i] = 1;
    } else if ((w == "bullet" && next == "point") || (w == "next" && next == "bullet") ||
               (w == "new" && (next == "paragraph" || next == "line"))) {
      cues.fixed[i] = 2;
    }
    cues.markers[i] = spoken_number_marker(words, i);
  }
  // Values 0 to 100 so that N - 1 and N + 1 of every marker have a place.
  std::bitset<101> seen;
  for (std::size_t i = 0; i < n; ++i) {
    if (!cues.markers[i]) continue;
    const std::uint32_t value = cues.markers[i]->value;
    const bool separated = i > 0 && holds_any(input.substr(words[i - 1].end, words[i].start - words[i - 1].end),
                                              ":;.!?\n");
    // Values start at 1, so value - 1 is at least 0; seen[0] is never set, and "number one" gets
    // no support from this term.
    cues.in_a_list[i] = i == 0 || seen[value - 1] || separated;
    seen[value] = true;
  }
  seen.reset();
  for (std::size_t i = n; i-- > 0;) {
    if (!cues.markers[i]) continue;
    const std::uint32_t value = cues.markers[i]->value;
    // The largest spoken value is 99, so value + 1 stays within the 101 places. Raising the range
    // of spoken_number_marker means enlarging the bitset.
    if (seen[value + 1]) cues.in_a_list[i] = true;
    seen[value] = true;
  }
  return cues;
}

// Number of input words that may be skipped at `i` when output word `j` comes next. A spoken
// number goes only if that output word carries the same written number: "number two eggs" may
// become "2. Eggs", but not "3. Eggs" or plain "Eggs". At the end of the output, j equals the word
// count and only fixed cues can be skipped.
std::size_t cue_at(const InputCues& cues, std::size_t i, const std::vector<std::optional<std::uint32_t>>& output_numbers,
                   std::size_t j) {
  if (cues.fixed[i] > 0) return cues.fixed[i];
  const auto& marker = cues.markers[i];
  if (!marker || j >= output_numbers.size() || output_numbers[j] != marker->value || !cues.in_a_list[i]) return 0;
  return marker->words;
}

// Everything the alignments look up per word, worked out once.
struct AlignmentFacts {
  InputCues cues;
  // One entry per input word, parallel to the word list; the two vectors below are parallel to the
  // output words in the same way.
  std::vector<std::optional<std::string>> input_markers;
  std::vector<std::optional<std::string>> output_markers;
  std::vector<std::optional<std::uint32_t>> output_numbers;
};

AlignmentFacts alignment_facts(std::string_view input, std::string_view output,
                               const std::vector<LayoutWord>& input_words,
                               const std::vector<LayoutWord>& output_words) {
  AlignmentFacts facts{input_cues(input, input_words), {}, {}, {}};
  for (const LayoutWord& w : input_words) facts.input_markers.push_back(list_marker_before(input, w.start));
  for (const LayoutWord& w : output_words) {
    facts.output_markers.push_back(list_marker_before(output, w.start));
    facts.output_numbers.push_back(list_marker_number(output, w.start));
  }
  return facts;
}

// A written number in the input must come back unchanged before the same word. The test is
// one-sided: where the input has no number, the output may add one, which is how a new numbered
// list gets through.
bool words_match(const AlignmentFacts& facts, const std::vector<LayoutWord>& input_words,
                 const std::vector<LayoutWord>& output_words, std::size_t i, std::size_t j) {
  if (input_words[i].text != output_words[j].text) return false;
  return !facts.input_markers[i] || facts.input_markers[i] == facts.output_markers[j];
}

// The cells of a row that may be reachable, inclusive; empty while low > high.
struct Band {
  std::size_t low = std::numeric_limits<std::size_t>::max();
  std::size_t high = 0;
  bool empty() const { return low > high; }
  void add(std::size_t i) {
    low = std::min(low, i);
    high = std::max(high, i);
  }
};

// row[i] says that the first i input words can be accounted for by the first j output words.
// Within a row, a cue moves from i to i + k without using an output word; a matching pair moves to
// i + 1 in the next row. So words may disappear only as cues, and none may be added or reordered.
// For "um buy milk" and "Buy milk", cell 0 reaches cell 1 by the cue, then "buy" and "milk" lead
// to cell 3, which is n.
std::optional<LayoutReason> align_words(const AlignmentFacts& facts, const std::vector<LayoutWord>& input_words,
                                        const std::vector<LayoutWord>& output_words,
                                        const GenerationControl& control) {
  const std::size_t n = input_words.size();
  const std::size_t m = output_words.size();
  std::vector<unsigned char> row(n + 1, 0);
  std::vector<unsigned char> next(n + 1, 0);
  row[0] = 1;
  // Reachable cells of a row lie in [low, high]; only that band is visited, so an output that
  // follows its input closely costs little more than one pass.
  Band band{0, 0};
  // The extra turn at j == m matches nothing but still skips cues, so that a trailing "um" can be
  // dropped.
  for (std::size_t j = 0; j <= m; ++j) {
    // Asked once per output word, so a stop, cancel or deadline ends a long comparison early and
    // is returned in place of a verdict on the text.
    if (auto stop = layout_stop_reason(control)) return stop;
    Band reached_next;
    // band.high is read afresh on each turn because a skipped cue can raise it; the cell it
    // reaches is then visited in this same row, which lets several cues in a row be dropped. Cell
    // n has no input word left to handle.
    for (std::size_t i = band.low; i <= band.high && i < n; ++i) {
      if (row[i] == 0) continue;
      if (const std::size_t k = cue_at(facts.cues, i, facts.output_numbers, j); k > 0) {
        row[i + k] = 1;
        band.add(i + k);
      }
      if (j < m && words_match(facts, input_words, output_words, i, j)) {
        next[i + 1] = 1;
        reached_next.add(i + 1);
      }
    }
    if (j == m) break;
    if (reached_next.empty()) return LayoutReason::WordsChanged;
    // Clears the whole band, including cells added by cues, because this vector becomes `next`
    // after the swap and must start empty. A leftover 1 would count as a match that was not made.
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(band.low), row.begin() + static_cast<std::ptrdiff_t>(band.high) + 1, 0);
    std::swap(row, next);
    band = reached_next;
  }
  return row[n] != 0 ? std::nullopt : std::optional(LayoutReason::WordsChanged);
}

std::size_t commas_in(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), ',')); }

// Looks at each word that follows a sentence end, not at the first word of the output. A period
// counts only with white space in the gap, so "3.5" starts no sentence, while "!" and "?" count
// without it.
std::optional<LayoutReason> check_sentence_case(std::string_view output, const std::vector<LayoutWord>& words) {
  for (std::size_t w = 0; w + 1 < words.size(); ++w) {
    std::string_view gap = output.substr(words[w].end, words[w + 1].start - words[w].end);
    if (list_marker_number(output, words[w + 1].start)) {
      const std::size_t feed = gap.rfind('\n');
      // Cuts off the list number, whose own period would look like a sentence end. In "milk\n2.
      // eggs" the gap shrinks to nothing, so the item may start in lower case; the line feed goes
      // too, so "milk.\n2. eggs" leaves just "." and passes as well.
      if (feed != std::string_view::npos) gap = gap.substr(0, feed);
    }
    if (!holds_any(gap, "!?") && !(holds_any(gap, ".") && holds_whitespace(gap))) continue;
    const char32_t first = text::decode_at(output, words[w + 1].start).code_point;
    if ((first >= U'a' && first <= U'z') || text::is_lowercase(first)) return LayoutReason::SentenceCase;
  }
  return std::nullopt;
}

// The plain-text checks on the output alone, before any word is compared.
std::optional<LayoutReason> check_output_form(std::string_view output) {
  if (holds_any(output, "#*`") || output.find("__") != std::string_view::npos) return LayoutReason::Markdown;
  const std::vector<std::string_view> lines = lines_of(output);
  for (std::string_view line : lines) {
    if (text::trim(line).starts_with('>')) return LayoutReason::Markdown;
  }
  if (output.find("\u2013") != std::string_view::npos || output.find("\u2014") != std::string_view::npos) {
    return LayoutReason::Dash;
  }
  for (std::string_view line : lines) {
    const std::string_view trimmed = text::trim(line);
    // Trimming turns "- " into "-", so a bullet with no text behind it is caught as well as a line
    // holding only "3.".
    if (trimmed == "-" || (trimmed.ends_with('.') && all_ascii_digits(trimmed.substr(0, trimmed.size() - 1)))) {
      return LayoutReason::EmptyListItem;
    }
  }
  // One pass in text order: runs of line feeds, doubled periods and stray hyphens.
  std::size_t feeds = 0;
  bool period = false;
  for (std::size_t i = 0; i < output.size();) {
    const text::Decoded d = text::decode_at(output, i);
    const char32_t c = d.code_point;
    if (c == U'\n') {
      // White space between line feeds does not reset the count, so lines of blanks cannot hide a
      // run. Three feeds pass, the fourth fails.
      if (++feeds > 3) return LayoutReason::Newlines;
    } else if (text::is_whitespace(c)) {
    } else if (c == U'.') {
      // Neither white space nor a line feed clears `period`, so ". ." is refused just like "..".
      if (period) return LayoutReason::Ellipsis;
      period = true;
      feeds = 0;
    } else if (c == U'\u2026') {
      return LayoutReason::Ellipsis;
    } else if (c == U'-') {
      feeds = 0;
      period = false;
      const std::size_t after = i + d.length;
      // A hyphen is accepted as a bullet at the start of a line with a space after it, or between
      // two word characters as in "well-known". "a - b" and a leading "-5" are both refused as
      // dashes.
      const bool bullet = only_whitespace_before_on_line(output, i) && after < output.size() && output[after] == ' ';
      const bool inside_word = i > 0 && after < output.size() &&
                               is_word_character(text::decode_before(output, i).code_point) &&
                               is_word_character(text::decode_at(output, after).code_point);
      if (!bullet && !inside_word) return LayoutReason::Dash;
    } else {
      feeds = 0;
      period = false;
    }
    i += d.length;
  }
  return std::nullopt;
}

}  // namespace

std::string_view layout_reason_name(LayoutReason reason) {
  const auto index = static_cast<std::size_t>(reason);
  // A value outside the table still gets a usable name instead of a read past its end.
  return index < kReasonNames.size() ? kReasonNames[index] : "model_error";
}

std::optional<LayoutReason> layout_stop_reason(const GenerationControl& control) {
  if (auto checked = check_generation_control(control); !checked) return layout_failure_reason(checked.error());
  return std::nullopt;
}

// Matches whole sentences exactly; a sentence with anything added to it falls through to
// ModelError.
LayoutReason layout_failure_reason(std::string_view sentence) {
  if (sentence == kCleanupStopped) return LayoutReason::CleanupStopped;
  if (sentence == kGenerationCancelled) return LayoutReason::Cancelled;
  if (sentence == kCleanupDeadlineReached) return LayoutReason::Timeout;
  return LayoutReason::ModelError;
}

// A word is a run of letters and digits, with an apostrophe kept when a word character follows, so
// "don't" is one word and "well-known" two. The text is lowered for comparison, but start and end
// refer to the original bytes. Written list numbers are left out so that adding or removing
// numbering does not count as a changed word; list_marker_before reads them separately.
std::expected<std::vector<LayoutWord>, LayoutReason> layout_words(std::string_view text) {
  std::vector<LayoutWord> words;
  std::size_t i = 0;
  while (i < text.size()) {
    const text::Decoded d = text::decode_at(text, i);
    if (!is_word_character(d.code_point)) {
      i += d.length;
      continue;
    }
    const std::size_t start = i;
    i += d.length;
    while (i < text.size()) {
      const text::Decoded c = text::decode_at(text, i);
      if (is_word_character(c.code_point)) {
        i += c.length;
      } else if (is_apostrophe(c.code_point) && i + c.length < text.size() &&
                 is_word_character(text::decode_at(text, i + c.length).code_point)) {
        i += c.length;
      } else {
        break;
      }
    }
    const std::string_view piece = text.substr(start, i - start);
    // All three conditions matter: "3.5" at a line start keeps its "3" because no space follows
    // the period, and "in 2020. Then" keeps "2020" because other text precedes it on the line.
    if (all_ascii_digits(piece) && text.substr(i).starts_with(". ") && only_whitespace_before_on_line(text, start)) {
      continue;  // a written list number
    }
    // Checked before the insertion, so a text of exactly the limit passes and the next word fails.
    if (words.size() == kLayoutWordLimit) return std::unexpected(LayoutReason::InputLimit);
    words.push_back({text::to_lower(piece), start, i});
  }
  return words;
}

// Gathers, in order, the characters that neither the word comparison nor the punctuation rules
// cover, such as an emoji or a currency sign outside ASCII. Since validate_layout_output compares
// the two strings, losing, adding or reordering one is a change. ASCII punctuation and the listed
// marks are left out because a layout may alter them.
std::string collect_symbols(std::string_view text) {
  std::string symbols;
  for (std::size_t i = 0; i < text.size();) {
    const text::Decoded d = text::decode_at(text, i);
    const char32_t c = d.code_point;
    const bool ascii_punctuation = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) ||
                                   (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
    bool common_mark = false;
    switch (c) {
      case U'\u00A1': case U'\u00BF': case U'\u00AB': case U'\u00BB': case U'\u2039': case U'\u203A':
      case U'\u2013': case U'\u2014': case U'\u2018': case U'\u2019': case U'\u201C': case U'\u201D':
      case U'\u2026': case U'\uFF01': case U'\uFF08': case U'\uFF09': case U'\uFF0C': case U'\uFF1A':
      case U'\uFF1B': case U'\uFF1F': case U'\u3001': case U'\u3002':
        common_mark = true;
        break;
      default:
        common_mark = c >= U'\u300A' && c <= U'\u3011';
    }
    if (!is_word_character(c) && !text::is_whitespace(c) && !ascii_punctuation && !common_mark) {
      symbols.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  return symbols;
}

// Reads "number" plus one to nineteen, or a tens word with an optional unit, giving values 1 to
// 99. "number twenty one" gives 21 over 3 words; in "number twenty eleven" the 11 is above 9, so
// the result is 20 over 2 words. The word count lies within the list, which keeps i + k in the
// alignments at or below n.
std::optional<SpokenNumberMarker> spoken_number_marker(const std::vector<LayoutWord>& words, std::size_t position) {
  if (position + 1 >= words.size() || words[position].text != "number") return std::nullopt;
  const std::string& word = words[position + 1].text;
  if (const auto unit = unit_value(word)) return SpokenNumberMarker{*unit, 2};
  const auto tens = tens_value(word);
  if (!tens) return std::nullopt;
  if (position + 2 < words.size()) {
    if (const auto unit = unit_value(words[position + 2].text); unit && *unit <= 9) {
      return SpokenNumberMarker{*tens + *unit, 3};
    }
  }
  return SpokenNumberMarker{*tens, 2};
}

// Works out the cues and output numbers of both texts on every call. The alignments avoid that
// cost by calling cue_at on their shared facts.
std::size_t skippable_spoken_cue(std::string_view input, const std::vector<LayoutWord>& input_words, std::size_t i,
                                 std::string_view output, const std::vector<LayoutWord>& output_words,
                                 std::size_t j) {
  if (i >= input_words.size()) return 0;
  const InputCues cues = input_cues(input, input_words);
  std::vector<std::optional<std::uint32_t>> numbers;
  for (const LayoutWord& w : output_words) numbers.push_back(list_marker_number(output, w.start));
  return cue_at(cues, i, numbers, j);
}

// Returns the digits with their period, for example "12." for the word after "12. ", or none when
// anything but white space precedes the digits on the line.
std::optional<std::string> list_marker_before(std::string_view text, std::size_t word_start) {
  // Read backwards: white space, ".", digits, then only white space back to the line start.
  const std::size_t period = whitespace_back(text, word_start);
  if (period == 0 || text[period - 1] != '.') return std::nullopt;
  std::size_t first_digit = period - 1;
  while (first_digit > 0 && is_ascii_digit(text[first_digit - 1])) --first_digit;
  if (first_digit == period - 1 || !only_whitespace_before_on_line(text, first_digit)) return std::nullopt;
  return std::string(text.substr(first_digit, period - first_digit));
}

std::optional<std::uint32_t> list_marker_number(std::string_view text, std::size_t word_start) {
  const auto marker = list_marker_before(text, word_start);
  if (!marker) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : std::string_view(*marker).substr(0, marker->size() - 1)) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after every digit, so the 64-bit value cannot overflow however long the number is.
    // 4294967295 is accepted; anything larger counts as no number.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The text between this word and the next, or up to the end for the last word. `position` must be
// a valid index.
std::string_view gap_after_word(std::string_view text, const std::vector<LayoutWord>& words, std::size_t position) {
  const std::size_t from = words[position].end;
  if (position + 1 >= words.size()) return text.substr(from);
  std::string_view gap = text.substr(from, words[position + 1].start - from);
  if (list_marker_before(text, words[position + 1].start)) {
    const std::size_t feed = gap.rfind('\n');
    // Drops the next item's number, whose period would pass for a sentence end, but keeps the line
    // feed, which align_boundaries accepts in place of one. For "milk\n2. Eggs" the gap after
    // "milk" is "\n".
    if (feed != std::string_view::npos) gap = gap.substr(0, feed + 1);
  }
  return gap;
}

// A period needs white space after it or the end of the text, so the gap inside "3.5" ends
// nothing. "!" and "?" count anywhere in the gap.
bool is_sentence_end(std::string_view gap, bool last) {
  if (gap.empty()) return false;
  return holds_any(gap, "!?") || (holds_any(gap, ".") && (last || holds_whitespace(gap)));
}

// Takes everything from the start of the line holding `position` to the end of the text, so it
// describes the last line when given the last word's start.
bool last_line_is_list_or_heading(std::string_view text, std::size_t position) {
  const std::string_view rest = text::trim(text.substr(line_start(text, position)));
  return rest.ends_with(':') || rest.starts_with("- ") || starts_with_numbered_item(rest);
}

namespace {

struct Cell {
  bool reached = false;
  // Fewest commas lost on any path to this cell; meaningless while `reached` is false.
  std::size_t cost = 0;
};

// Several paths can meet in a cell, as when one of two "um"s is dropped, and the cheaper one must
// win so that a text is not refused for a comma another reading keeps.
void reach(Cell& cell, std::size_t cost) {
  if (!cell.reached || cost < cell.cost) cell = {true, cost};
}

// Walks the same grid as align_words, but a step also needs the input's sentence ends to be kept,
// and each cell carries the commas lost so far. A failed walk is reported as SentenceBoundaries
// even if the words differ, so validate_layout_output runs align_words first to give that case its
// own reason.
std::optional<LayoutReason> align_boundaries(std::string_view input, std::string_view output,
                                             const std::vector<LayoutWord>& input_words,
                                             const std::vector<LayoutWord>& output_words,
                                             const AlignmentFacts& facts, const GenerationControl& control) {
  const std::size_t n = input_words.size();
  const std::size_t m = output_words.size();
  std::vector<std::string_view> input_gaps;
  std::vector<bool> input_ends;
  for (std::size_t t = 0; t < n; ++t) {
    input_gaps.push_back(gap_after_word(input, input_words, t));
    input_ends.push_back(is_sentence_end(input_gaps.back(), t + 1 == n));
  }
  std::vector<std::string_view> output_gaps;
  std::vector<bool> output_ends;
  std::vector<bool> output_tail_is_list;
  for (std::size_t t = 0; t < m; ++t) {
    output_gaps.push_back(gap_after_word(output, output_words, t));
    output_ends.push_back(is_sentence_end(output_gaps.back(), t + 1 == m));
    output_tail_is_list.push_back(t + 1 == m && last_line_is_list_or_heading(output, output_words[t].start));
  }
  auto feed_in = [](std::string_view gap) { return gap.find('\n') != std::string_view::npos; };
  auto strong_end = [](std::string_view gap) { return holds_any(gap, "!?"); };
  // An input sentence end after word t is kept by output gap b (after output word b_index).
  auto end_kept = [&](std::size_t t, std::size_t b) {
    if (!input_ends[t] || output_ends[b]) return true;
    if (b + 1 < m) return feed_in(output_gaps[b]);
    return !strong_end(input_gaps[t]) && output_tail_is_list[b];
  };

  std::vector<Cell> row(n + 1);
  std::vector<Cell> next(n + 1);
  row[0] = {true, 0};
  Band band{0, 0};
  for (std::size_t j = 0; j <= m; ++j) {
    if (auto stop = layout_stop_reason(control)) return stop;
    Band reached_next;
    for (std::size_t i = band.low; i <= band.high && i < n; ++i) {
      if (!row[i].reached) continue;
      const std::size_t cost = row[i].cost;
      if (const std::size_t k = cue_at(facts.cues, i, facts.output_numbers, j); k > 0) {
        bool allowed = true;
        // The dropped words have no output gap of their own, so their sentence ends must be kept
        // by the gap after the previous output word: for "milk. Um. Then", the period after "milk"
        // covers both. Before the first output word there is nothing to keep.
        for (std::size_t t = i; allowed && j > 0 && t < i + k; ++t) allowed = end_kept(t, j - 1);
        if (allowed) {
          reach(row[i + k], cost);
          band.add(i + k);
        }
      }
      if (j < m && words_match(facts, input_words, output_words, i, j) && end_kept(i, j)) {
        // A comma may give way to a line break or to the end of a closing list item or heading at
        // no cost, since the layout itself now separates the parts.
        const bool free = (j + 1 < m && feed_in(output_gaps[j])) || output_tail_is_list[j];
        const std::size_t had = commas_in(input_gaps[i]);
        const std::size_t kept = commas_in(output_gaps[j]);
        // Extra commas elsewhere do not make up for a loss, and the test on `kept` prevents the
        // unsigned subtraction from wrapping.
        const std::size_t lost_here = free || kept >= had ? 0 : had - kept;
        reach(next[i + 1], cost + lost_here);
        reached_next.add(i + 1);
      }
    }
    if (j == m) break;
    if (reached_next.empty()) return LayoutReason::SentenceBoundaries;
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(band.low), row.begin() + static_cast<std::ptrdiff_t>(band.high) + 1,
              Cell{});
    std::swap(row, next);
    band = reached_next;
  }
  if (!row[n].reached) return LayoutReason::SentenceBoundaries;
  // Whole-number division sets the limit: of 5 commas 2 may be lost and a third fails, while a
  // single comma may not be lost at all. The total also counts commas beside dropped cues, which
  // add no cost themselves.
  if (row[n].cost > commas_in(input) / 2) return LayoutReason::CommaLoss;
  return std::nullopt;
}

}  // namespace

std::optional<LayoutReason> guard_boundaries_and_commas(std::string_view input, std::string_view output,
                                                        const std::vector<LayoutWord>& input_words,
                                                        const std::vector<LayoutWord>& output_words,
                                                        const GenerationControl& control) {
  return align_boundaries(input, output, input_words, output_words,
                          alignment_facts(input, output, input_words, output_words), control);
}

// Returns none when the output may replace the input. The order decides which reason is given when
// several rules are broken, and the size limits come first to bound the work of everything after
// them.
std::optional<LayoutReason> validate_layout_output(std::string_view input, std::string_view output,
                                                   const GenerationControl& control) {
  if (input.size() > kLayoutInputLimitBytes || output.size() > kLayoutOutputLimitBytes) return LayoutReason::InputLimit;
  if (text::trim(output).empty()) return LayoutReason::EmptyOutput;
  if (auto form = check_output_form(output)) return form;
  if (collect_symbols(input) != collect_symbols(output)) return LayoutReason::SymbolsChanged;
  const auto input_words = layout_words(input);
  if (!input_words) return input_words.error();
  const auto output_words = layout_words(output);
  if (!output_words) return output_words.error();
  // Catches an output such as "!", which is not blank and passes the form check but holds no
  // words.
  if (output_words->empty()) return LayoutReason::EmptyOutput;
  const AlignmentFacts facts = alignment_facts(input, output, *input_words, *output_words);
  if (auto words = align_words(facts, *input_words, *output_words, control)) return words;
  if (auto boundaries = align_boundaries(input, output, *input_words, *output_words, facts, control)) {
    return boundaries;
  }
  if (output_words->size() >= 2) return check_sentence_case(output, *output_words);
  return std::nullopt;
}

// Recognises the same "- " and "1. " forms as last_line_is_list_or_heading, after any indentation;
// a "-" without a space behind it is not counted.
std::size_t count_list_item_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view line : lines_of(text)) {
    std::size_t i = 0;
    while (i < line.size()) {
      const text::Decoded d = text::decode_at(line, i);
      if (!text::is_whitespace(d.code_point)) break;
      i += d.length;
    }
    const std::string_view rest = line.substr(i);
    if (rest.starts_with("- ") || starts_with_numbered_item(rest)) ++count;
  }
  return count;
}

// Counts lines that end in a colon once trimmed, wherever they stand; a colon in the middle of a
// line does not count.
std::size_t count_colon_lines(std::string_view text) {
  std::size_t count = 0;
  for (std::string_view line : lines_of(text)) {
    if (text::trim(line).ends_with(':')) ++count;
  }
  return count;
}

}  // namespace vx::cleanup
