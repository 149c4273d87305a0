/*
 * Turns a saved or pasted transcript into blocks with a speaker label, a side, an optional time
 * and text. The parser tries JSON first, then a tab-separated table of two tracks, then paragraphs
 * divided by blank lines. It gives no value when JSON or paragraphs show neither a label nor a
 * time. Lines and cells are views into the caller's text, which must outlive them; the blocks own
 * their strings. A separate formatter writes a block back as one line.
 */
#include "meetings/blocks.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "meetings/transcript.hpp"

namespace vx::meetings {

// Returns views, not copies. "a\r\n\nb" gives "a", "" and "b"; a final newline adds no empty line,
// and a carriage return is dropped only before a newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

namespace {

constexpr std::string_view kOtherSpeakers = "Other speakers";
constexpr std::string_view kYou = "You";
// Counted in bytes, so names with non-ASCII letters reach the limit with fewer characters.
constexpr std::size_t kMaxNameLabelBytes = 48;
constexpr std::size_t kMaxNameLabelWords = 4;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // The trimmed view points into the same text, so the distance between the two starts is the
  // length of the leading blanks. Trailing blanks stay.
  return trimmed.empty() ? trimmed : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// Keeps empty parts, unlike split_lines at the end of its text: "a::b" gives three parts, and
// empty text gives one empty part. Callers may therefore take the first part without a test.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t pos = 0;;) {
    const std::size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(pos));
      return parts;
    }
    parts.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
}

// True for an empty list as well, so emptiness has to be tested separately where it matters.
bool carries_no_structure(const std::vector<TranscriptBlock>& blocks) {
  return std::all_of(blocks.begin(), blocks.end(),
                     [](const TranscriptBlock& b) { return b.label == kPlainTranscriptLabel && !b.time; });
}

// Accepts an array, or an object with an array under "segments". Elements that are no usable
// segment are skipped. If none remains there is no value, and the text is tried in the other
// formats.
std::optional<std::vector<TranscriptBlock>> read_json(std::string_view transcript) {
  const auto document = json::parse_strict(transcript);
  if (!document) return std::nullopt;
  const json::Value* list = nullptr;
  if (document->is_array()) {
    list = &*document;
  } else if (document->is_object()) {
    const auto it = document->find("segments");
    if (it != document->end() && it->is_array()) list = &*it;
  }
  if (list == nullptr) return std::nullopt;
  std::vector<TranscriptBlock> blocks;
  for (const json::Value& element : *list) {
    if (auto block = block_from_json_segment(element)) blocks.push_back(std::move(*block));
  }
  if (blocks.empty()) return std::nullopt;
  return blocks;
}

// A pasted export of two tracks: "Time", "Other speakers", "Microphone" columns.
std::vector<TranscriptBlock> read_table(const std::vector<std::string_view>& lines) {
  if (lines.empty()) return {};
  const std::vector<std::string_view> header = split(lines.front(), '\t');
  const std::string_view expected[] = {"time", "other speakers", "microphone"};
  if (header.size() != 3) return {};
  for (std::size_t i = 0; i < 3; ++i) {
    // Headings are compared trimmed and in lower case, and all three must match in this order;
    // otherwise the empty result sends the parser on to paragraphs.
    if (text::ascii_lower(text::trim(header[i])) != expected[i]) return {};
  }
  std::vector<TranscriptBlock> blocks;
  for (std::size_t row = 1; row < lines.size(); ++row) {
    const std::vector<std::string_view> cells = split(lines[row], '\t');
    const std::string_view time = text::trim(cells.front());
    // Column 0 holds the time. When a row has speech in both other columns, the other speakers
    // come first and both blocks get the same time.
    const std::pair<std::size_t, std::string_view> speech[] = {{1, kOtherSpeakers}, {2, kYou}};
    for (const auto& [column, label] : speech) {
      // A row may have fewer cells than the header.
      if (column >= cells.size()) continue;
      const std::string_view said = text::trim(cells[column]);
      if (said.empty()) continue;
      // Consecutive speech by one side becomes one block with the time of its first row: "0:01,
      // Hi" and "0:02, there" in the same column give "Hi there" at 0:01.
      if (!blocks.empty() && blocks.back().label == label) {
        blocks.back().text += ' ';
        blocks.back().text += said;
        continue;
      }
      blocks.push_back({std::string(label), std::string(said),
                        is_transcript_timecode(time) ? std::optional<std::string>(time) : std::nullopt,
                        classify_speaker_side(label)});
    }
  }
  return blocks;
}

// A word of a personal name: an uppercase letter first, then letters, apostrophes, hyphens, periods.
bool is_name_word(std::string_view word) {
  // An empty word comes from two spaces in a row, so "Ann  Lee" with a double space is not taken
  // as a name.
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size();) {
    const text::Decoded d = text::decode_at(word, i);
    const char32_t c = d.code_point;
    const bool ascii = c < 0x80;
    if (i == 0) {
      // Outside ASCII the first character must be both uppercase and alphabetic, which leaves out
      // uppercase symbols that are not letters.
      const bool upper = ascii ? (c >= 'A' && c <= 'Z') : text::is_uppercase(c) && text::is_alphabetic(c);
      if (!upper) return false;
    } else {
      const bool letter = ascii ? ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) : text::is_alphabetic(c);
      if (!letter && c != '\'' && c != U'\u2019' && c != '-' && c != '.') return false;
    }
    // Advances by the bytes of the decoded character, so a multi-byte letter is judged once as a
    // whole.
    i += d.length;
  }
  return true;
}

// One or two digits are required: "Speaker 12" matches, "Speaker 123" and "speaker " do not.
bool is_numbered_speaker(std::string_view candidate) {
  const std::string lower = text::ascii_lower(candidate);
  constexpr std::string_view kPrefix = "speaker ";
  if (!std::string_view(lower).starts_with(kPrefix)) return false;
  const std::string_view digits = std::string_view(lower).substr(kPrefix.size());
  return !digits.empty() && digits.size() <= 2 && std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

// Known labels and numbered speakers count with or without a time. Other names need one: "[0:05]
// Mary Smith: Hi" has a speaker, while "Mary Smith: Hi" stays plain text.
bool is_speaker_label(std::string_view candidate, bool has_time) {
  if (classify_speaker_side(candidate) != SpeakerSide::unknown) return true;
  if (is_numbered_speaker(candidate)) return true;
  // Names are only trusted after a time, where a line of prose with a colon is unlikely.
  if (!has_time || candidate.empty() || candidate.size() > kMaxNameLabelBytes) return false;
  const std::vector<std::string_view> words = split(candidate, ' ');
  return words.size() <= kMaxNameLabelWords && std::all_of(words.begin(), words.end(), is_name_word);
}

// "[12:30] You: hello" is read as time 12:30, label "You", text "hello" and side you. Each part is
// optional, and whatever is not recognised stays in the text.
TranscriptBlock read_paragraph(std::string_view paragraph) {
  TranscriptBlock block;
  std::string_view rest = paragraph;
  if (paragraph.starts_with('[')) {
    const std::size_t close = paragraph.find(']');
    // Brackets around anything but a timecode, as in "[laughs] Yes", are left in place.
    if (close != std::string_view::npos && is_transcript_timecode(paragraph.substr(1, close - 1))) {
      block.time = std::string(paragraph.substr(1, close - 1));
      rest = trim_start(paragraph.substr(close + 1));
    }
  }
  const std::size_t colon = rest.find(':');
  // Only the text before the first colon can be a label. If it is refused, the whole remainder is
  // kept, colon included.
  if (colon != std::string_view::npos && is_speaker_label(rest.substr(0, colon), block.time.has_value())) {
    block.label = std::string(rest.substr(0, colon));
    block.text = std::string(text::trim(rest.substr(colon + 1)));
  } else {
    block.label = std::string(kPlainTranscriptLabel);
    block.text = std::string(rest);
  }
  block.side = classify_speaker_side(block.label);
  return block;
}

std::vector<TranscriptBlock> read_paragraphs(const std::vector<std::string_view>& lines) {
  std::vector<std::string> paragraphs;
  std::optional<std::string> current;
  for (std::string_view line : lines) {
    if (is_blank(line)) {
      if (current) paragraphs.push_back(std::move(*current));
      // Moving out of an optional leaves it engaged, so without this reset the next line would
      // join the old paragraph. It also makes several blank lines in a row act as one.
      current.reset();
    } else if (current) {
      *current += '\n';
      *current += line;
    } else {
      current = std::string(line);
    }
  }
  if (current) paragraphs.push_back(std::move(*current));
  std::vector<TranscriptBlock> blocks;
  for (const std::string& p : paragraphs) blocks.push_back(read_paragraph(text::trim(p)));
  return blocks;
}

}  // namespace

std::string_view speaker_side_name(SpeakerSide side) {
  switch (side) {
    case SpeakerSide::you: return "you";
    case SpeakerSide::other: return "other";
    case SpeakerSide::unknown: break;
  }
  return "unknown";
}

std::optional<std::vector<TranscriptBlock>> parse_transcript_blocks(std::string_view transcript) {
  if (auto blocks = read_json(transcript)) {
    // Valid JSON with segments but no labels or times ends the search here; it is not read again
    // as paragraphs, which would show raw JSON as speech.
    if (carries_no_structure(*blocks)) return std::nullopt;
    return blocks;
  }
  const std::vector<std::string_view> lines = split_lines(transcript);
  // Any non-empty table is accepted as it is, because each of its blocks already names a speaker.
  if (std::vector<TranscriptBlock> table = read_table(lines); !table.empty()) return table;
  std::vector<TranscriptBlock> blocks = read_paragraphs(lines);
  if (blocks.empty() || carries_no_structure(blocks)) return std::nullopt;
  return blocks;
}

// The whole label must match, ignoring ASCII case but not blanks: "YOU" is the local side, "You "
// is unknown.
SpeakerSide classify_speaker_side(std::string_view label) {
  const std::string lower = text::ascii_lower(label);
  if (lower == "me" || lower == "you" || lower == "microphone" || lower == "local speaker") return SpeakerSide::you;
  if (lower == "system audio" || lower == "other speaker" || lower == "other speakers" || lower == "remote speaker") {
    return SpeakerSide::other;
  }
  return SpeakerSide::unknown;
}

// Checks the shape, not the range of the values. The first part has one to three digits, the
// others exactly two: "5:07", "125:30" and "1:02:03" pass, "5:7" does not.
bool is_transcript_timecode(std::string_view text) {
  const std::vector<std::string_view> parts = split(text, ':');
  if (parts.size() != 2 && parts.size() != 3) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool length_ok = i == 0 ? !part.empty() && part.size() <= 3 : part.size() == 2;
    if (!length_ok || !std::all_of(part.begin(), part.end(), is_ascii_digit)) return false;
  }
  return true;
}

// Only "text" is required. Other fields that are absent or of the wrong type fall back to
// defaults, so one odd field does not lose the speech.
std::optional<TranscriptBlock> block_from_json_segment(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const auto text = value.find("text");
  if (text == value.end()) return std::nullopt;
  TranscriptBlock block;
  const auto speaker = value.find("speaker");
  block.label = speaker != value.end() && speaker->is_string() ? speaker->get<std::string>()
                                                                : std::string(kPlainTranscriptLabel);
  const auto timecode = value.find("timecode");
  const auto start = value.find("startSeconds");
  // A well-formed timecode wins over the start in seconds. With neither usable, the block has no
  // time.
  if (timecode != value.end() && timecode->is_string() &&
      is_transcript_timecode(timecode->get_ref<const std::string&>())) {
    block.time = timecode->get<std::string>();
  } else if (start != value.end() && start->is_number() && std::isfinite(start->get<double>())) {
    block.time = format_clock_time(start->get<double>());
  }
  const auto side = value.find("side");
  // An explicit side outranks the label; any value other than "other" or "you" falls back to the
  // label.
  if (side != value.end() && *side == "other") {
    block.side = SpeakerSide::other;
  } else if (side != value.end() && *side == "you") {
    block.side = SpeakerSide::you;
  } else {
    block.side = classify_speaker_side(block.label);
  }
  // Text that is not a string is kept as compact JSON, so the number 42 becomes "42".
  block.text = text->is_string() ? text->get<std::string>() : json::write_compact(*text);
  return block;
}

// Time 0:05, label "You" and text "Hi" give "[0:05] You: Hi", a form that read_paragraph takes
// apart again. The plain label is left out.
std::string format_block_line(const TranscriptBlock& block) {
  std::string line;
  if (block.time) line += "[" + *block.time + "] ";
  if (block.label != kPlainTranscriptLabel) line += block.label + ": ";
  line += block.text;
  return line;
}

}  // namespace vx::meetings
