/*
 * Turns a raw recognizer answer into a transcript plus a decision on whether to keep, shorten,
 * drop or flag it. parse_qwen_output strips an accepted header first, then scans the remaining
 * text into lower-cased words with byte offsets, finds back-to-back repeats among them and weighs
 * these against the token count and the audio length. The offsets lead from the words back to the
 * text, so a collapse cuts the original spelling. The splitting helpers return views into the
 * caller's text, which must outlive them.
 */
#include "engines/qwen_output.hpp"

#include <algorithm>
#include <array>

#include "common/unicode.hpp"

namespace vx::engines {

namespace {

// "None" belongs here so that "language None<asr_text>" passes as a header; parse_qwen_output
// later takes it as an explanation for an empty transcript.
constexpr std::array<std::string_view, 31> kLanguageNames = {
    "Chinese", "English",    "Cantonese", "Arabic",  "German",   "French",  "Spanish", "Portuguese",
    "Indonesian", "Italian", "Korean",    "Russian", "Thai",     "Vietnamese", "Japanese", "Turkish",
    "Hindi",   "Malay",      "Dutch",     "Swedish", "Danish",   "Finnish", "Polish",  "Czech",
    "Filipino", "Persian",   "Greek",     "Romanian", "Hungarian", "Macedonian", "None"};
constexpr std::array<std::string_view, 4> kHeaderWords = {"language", "langue", "lingua", "l\u00EDngua"};

constexpr std::string_view kUnterminated = "unterminated angle-prefixed output is indistinguishable from literal speech";
constexpr std::string_view kNoSpeech = "protocol header contained no speech on substantial audio";

bool is_language_name(std::string_view word) {
  return std::any_of(kLanguageNames.begin(), kLanguageNames.end(),
                     [word](std::string_view name) { return text::equals_ascii_ci(word, name); });
}

}  // namespace

bool is_asr_header_word(std::string_view word) {
  const std::string lower = text::to_lower(word);
  return std::find(kHeaderWords.begin(), kHeaderWords.end(), lower) != kHeaderWords.end();
}

std::vector<std::string_view> split_at_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  std::size_t start = std::string_view::npos;
  while (at < text.size()) {
    const text::Decoded d = text::decode_at(text, at);
    if (text::is_whitespace(d.code_point)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
    at += d.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

namespace {

std::string_view trim_start(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const text::Decoded d = text::decode_at(text, at);
    if (!text::is_whitespace(d.code_point)) break;
    at += d.length;
  }
  return text.substr(at);
}

bool blank(std::string_view text) { return trim_start(text).empty(); }

struct Word {
  std::string text;
  std::size_t offset = 0;
};

bool word_character(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

void append_lower(std::string& out, char32_t c) {
  // Both apostrophes fold to one, so the two spellings of "don't" compare equal in the loop
  // search.
  if (c == U'\u2019') {
    out.push_back('\'');
  } else if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
  } else {
    out += text::to_lower(text::encode_utf8(c));
  }
}

std::vector<Word> scan_words(std::string_view text) {
  std::vector<char32_t> points;
  std::vector<std::size_t> offsets;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    points.push_back(d.code_point);
    offsets.push_back(at);
    at += d.length;
  }
  const auto at_is = [&](std::size_t i, auto test) { return i < points.size() && test(points[i]); };
  std::vector<Word> words;
  std::optional<Word> current;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const char32_t c = points[i];
    bool keep = word_character(c);
    if (!keep && current) {
      // An apostrophe stays only between word characters: "don't" is one word, while "dogs'" ends
      // before it.
      if (c == U'\'' || c == U'\u2019') {
        keep = at_is(i + 1, word_character);
      } else if (c == U',' || c == U'-' || c == U'.' || c == U'/' || c == U':') {
        // These marks join digits only: "3.14" and "10:30" are one word each, "well-known" is two.
        keep = i > 0 && text::is_numeric(points[i - 1]) && at_is(i + 1, text::is_numeric);
      }
    }
    if (!keep) {
      if (current) words.push_back(std::move(*current));
      current.reset();
      continue;
    }
    if (!current) current = Word{{}, offsets[i]};
    append_lower(current->text, c);
  }
  if (current) words.push_back(std::move(*current));
  return words;
}

// Does no bounds check; both runs of n words must lie inside `words`.
bool same_words(const std::vector<Word>& words, std::size_t a, std::size_t b, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) {
    if (words[a + k].text != words[b + k].text) return false;
  }
  return true;
}

// Covers more ranges than is_cjk_char, such as 0x1100 to 0x11FF, and serves only the token-rate
// exemption.
bool cjk(char32_t c) {
  constexpr std::array<std::pair<char32_t, char32_t>, 11> kRanges = {{
      {0x1100, 0x11FF}, {0x3040, 0x30FF}, {0x3130, 0x318F}, {0x31F0, 0x31FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
      {0xA960, 0xA97F}, {0xAC00, 0xD7FF}, {0xF900, 0xFAFF}, {0xFF66, 0xFF9F}, {0x20000, 0x323AF},
  }};
  return std::any_of(kRanges.begin(), kRanges.end(), [c](const auto& r) { return c >= r.first && c <= r.second; });
}

std::string_view trim(std::string_view text) { return text::trim(text); }

}  // namespace

AsrHeader recognise_asr_header(std::string_view text) {
  const std::size_t marker = text.find(kAsrMarker);
  if (marker == std::string_view::npos) return {};
  const std::string_view after = text.substr(marker + kAsrMarker.size());
  const std::vector<std::string_view> words = split_at_white_space(text.substr(0, marker));
  if (words.empty()) return {AsrHeader::Kind::BareMarker, after};
  if (words.size() == 1 && is_language_name(words[0])) return {AsrHeader::Kind::Language, after};
  if (words.size() == 2 && is_asr_header_word(words[0]) && is_language_name(words[1])) {
    return {AsrHeader::Kind::Language, after};
  }
  return {};
}

QwenOutputParse parse_qwen_output(const QwenSectionResult& result, double duration_seconds) {
  QwenOutputParse parse;
  const std::string& raw = result.text;

  AsrHeader header = recognise_asr_header(raw);
  if (header.kind != AsrHeader::Kind::None && result.token_pieces && !result.token_pieces->empty()) {
    // The pieces must show the marker as its own token with at most two words in front of it.
    const auto& pieces = *result.token_pieces;
    const auto marker = std::find_if(pieces.begin(), pieces.end(),
                                     [](const std::string& piece) { return trim(piece) == kAsrMarker; });
    std::string before;
    for (auto it = pieces.begin(); it != marker && it != pieces.end(); ++it) before += *it;
    // A marker pieced together from several tokens is not accepted, and the raw answer then stays
    // whole, marker included. With absent or empty pieces the text alone decides.
    if (marker == pieces.end() || split_at_white_space(before).size() > 2) header = {};
  }

  if (header.kind != AsrHeader::Kind::None) {
    parse.parsed_text = std::string(trim_start(header.after_marker));
    parse.protocol = header.kind == AsrHeader::Kind::Language ? "header_stripped" : "bare_marker_stripped";
    const std::vector<std::string_view> before = split_at_white_space(std::string_view(raw).substr(0, raw.find(kAsrMarker)));
    // Saying "none" before the marker explains an empty transcript; any other blank transcript
    // after a header is flagged when the audio is longer than one second. A bare marker has no
    // words in front, hence the empty check before back().
    const bool said_none = !before.empty() && text::equals_ascii_ci(before.back(), "none");
    if (!said_none && blank(parse.parsed_text) && duration_seconds > 1.0) parse.review_reason = std::string(kNoSpeech);
  } else {
    parse.parsed_text = raw;
    const std::string_view lead = trim_start(raw);
    if (lead.starts_with('<') && lead.find('>') == std::string_view::npos) {
      parse.review_reason = std::string(kUnterminated);
    }
  }
  // This reference follows parsed_text, so `collapsed` and the character count below must be
  // finished before the text is moved out at the end.
  const std::string& parsed = parse.parsed_text;

  const std::vector<Word> words = scan_words(parsed);
  const std::size_t count = words.size();
  parse.word_count = count;
  std::vector<QwenLoop> loops;
  for (std::size_t i = 0; i < count;) {
    // A sequence must fit four times into what is left and is at most six words long: with 10
    // words left, n stops at 2.
    const std::size_t most = std::min<std::size_t>((count - i) / 4, 6);
    std::optional<std::pair<std::size_t, std::size_t>> taken;  // (n, end)
    for (std::size_t n = 1; n <= most; ++n) {
      std::size_t end = i + n;
      while (end + n <= count && same_words(words, i, end, n)) end += n;
      // The sequence reaching furthest wins, and a tie stays with the shorter one. Eight times
      // "no" is thus one word repeated 8 times, not two words repeated 4 times.
      if ((end - i) / n >= 4 && (!taken || end > taken->second)) taken = std::pair{n, end};
    }
    if (!taken) {
      ++i;
      continue;
    }
    const auto [n, end] = *taken;
    loops.push_back({i, n, (end - i) / n});
    // Counts every copy, the first included; moving `i` to the end keeps loops from overlapping.
    parse.repeated_words += end - i;
    i = end;
  }
  parse.non_loop_words = parse.word_count - parse.repeated_words;

  std::string collapsed;
  std::size_t cursor = 0;
  for (const QwenLoop& loop : loops) {
    // The first copy is kept up to where the second begins, with its punctuation and spacing; at
    // least four repetitions guarantee that this word exists. "go, go, go, go, now" becomes "go,
    // now".
    const std::size_t keep_end = words[loop.start_word + loop.ngram_words].offset;
    collapsed.append(parsed, cursor, keep_end - cursor);
    const std::size_t end_word = loop.start_word + loop.ngram_words * loop.repetitions;
    cursor = end_word < count ? words[end_word].offset : parsed.size();
  }
  collapsed.append(parsed, cursor, std::string::npos);

  // A finish reason marks a server result, whose own count is used; otherwise a zero recognizer
  // count means unknown. Without a count the rate cannot be exceeded.
  if (!result.finish_reason) {
    if (result.token_count > 0) parse.token_count = result.token_count;
  } else if (result.completion_token_count && *result.completion_token_count >= 0) {
    parse.token_count = static_cast<std::uint64_t>(*result.completion_token_count);
  }
  // 10 seconds of audio allow 232 tokens, and only the 233rd exceeds that.
  parse.rate_token_allowance = duration_seconds * 20.0 + 32.0;
  parse.rate_exceeded = parse.token_count && static_cast<double>(*parse.token_count) > parse.rate_token_allowance;

  bool has_cjk = false;
  std::size_t visible = 0;
  for (std::size_t at = 0; at < parsed.size();) {
    const text::Decoded d = text::decode_at(parsed, at);
    has_cjk = has_cjk || cjk(d.code_point);
    if (!text::is_whitespace(d.code_point)) ++visible;
    at += d.length;
  }
  // The exemption holds back only the review for token rate; loops are acted on regardless.
  if (has_cjk) {
    parse.rate_exemption = "cjk_text";
  } else if (parse.word_count < 4 && visible <= 64) {
    parse.rate_exemption = "short_response";
  }

  // Four fifths is tested without division: 16 repeated words of 20 pass (80 against 80), while 15
  // do not (75 against 80) and leave five words outside, so neither test holds.
  const bool most_repeated =
      parse.non_loop_words < 4 || parse.repeated_words * 5 >= parse.word_count * 4;
  const bool long_loop = std::any_of(loops.begin(), loops.end(), [](const QwenLoop& l) { return l.repetitions >= 8; });
  const bool fast = duration_seconds > 0.0 && static_cast<double>(parse.word_count) / duration_seconds > 4.5;
  // Case order matters: a loop in an answer that ended with "length" is dropped even when most
  // words lie outside it. A loop that meets none of the cases is still listed but leaves the text
  // alone.
  if (!loops.empty() && result.finish_reason == "length") {
    parse.action = "drop";
    parse.reason = "repetition_at_token_limit";
  } else if (!loops.empty() && most_repeated) {
    parse.action = "drop";
    parse.reason = "mostly_repetition";
  } else if (!loops.empty() && (long_loop || fast)) {
    parse.action = "collapse";
    parse.reason = "consecutive_repetition";
  } else if (loops.empty() && parse.rate_exceeded && !parse.rate_exemption) {
    parse.action = "review";
    parse.reason = "extreme_token_rate";
  }
  parse.loops = std::move(loops);

  // The counts and loops keep describing the text before this step; a review leaves the transcript
  // unchanged.
  if (parse.action == "drop") {
    parse.original_text = std::move(parse.parsed_text);
    parse.parsed_text.clear();
  } else if (parse.action == "collapse") {
    parse.original_text = std::move(parse.parsed_text);
    parse.parsed_text = std::string(trim(collapsed));
  }
  return parse;
}

}  // namespace vx::engines
