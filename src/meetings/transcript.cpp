/*
 * Turns recognised segments into "[m:ss] label: text" paragraphs and takes such lines apart again.
 * The renderer picks one of three forms; both speaker forms go through one grouping function,
 * which gets its pieces from the white space and clock helpers. Collecting and renaming labels
 * rest on a single line parser, so the format the grouping writes and the one the parser accepts
 * must change together. The functions share no mutable state. The names of the notes presets are
 * mapped to and from their enum here as well.
 */
#include "meetings/transcript.hpp"

#include <array>
#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"

namespace vx::meetings {

namespace {

constexpr std::string_view kOtherSpeakers = "Other speakers";
constexpr std::string_view kYou = "You";
// Turns of one speaker closer than this are one paragraph.
constexpr float kMergeGapSeconds = 2.0F;
// Counted in bytes, so a label with multi-byte characters reaches the limit before 64 characters.
constexpr std::size_t kMaxLineLabelBytes = 64;

// An entry's position is the NotesPreset ordinal and is cast in both directions:
// "formattedTranscript" at index 4 is formatted_transcript. Reordering one list without the other
// would swap presets silently.
constexpr std::array<std::string_view, 6> kPresetNames = {"summary", "tasks",  "speakers",
                                                          "brief",   "formattedTranscript", "custom"};

bool is_blank(std::string_view text) { return text::trim(text).empty(); }

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "Speaker " with an optional "+" and digits worth at most 255, as a byte count would be read.
bool is_numbered_speaker_label(std::string_view label) {
  constexpr std::string_view kPrefix = "Speaker ";
  if (!label.starts_with(kPrefix)) return false;
  std::string_view number = label.substr(kPrefix.size());
  // One sign is dropped: "Speaker +3" passes, "Speaker ++3" fails at the digit check and "Speaker
  // +" at the empty check.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return false;
  unsigned value = 0;
  for (char c : number) {
    if (!is_ascii_digit(c)) return false;
    // Saturate well above the limit so that long runs of digits cannot wrap.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000U);
  }
  return value <= 255;
}

// Runs of white space inside the line become one space; none is kept at either end.
void append_collapsed(std::string& out, std::string_view line) {
  bool pending_space = false;
  bool any = false;
  for (std::size_t i = 0; i < line.size();) {
    const text::Decoded d = text::decode_at(line, i);
    if (text::is_whitespace(d.code_point)) {
      // `any` is false before the first visible character, so leading white space leaves nothing
      // pending; trailing white space stays pending and is never written.
      pending_space = any;
    } else {
      if (pending_space) out.push_back(' ');
      pending_space = false;
      any = true;
      out.append(line.substr(i, d.length));
    }
    i += d.length;
  }
}

// The trimmed view points into `text`, so the distance between the two data pointers is the number
// of leading bytes to skip.
std::string_view trim_start(std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  return trimmed.empty() ? trimmed : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

struct SpeakerGroup {
  std::string label;
  float start = 0;
  float end = 0;
  std::string text;
};

}  // namespace

std::string render_transcript_with_speakers(const RecognitionResult& result, bool labels_on) {
  // One numbered speaker is not enough here; such a result falls through to the "You" test and
  // then to the plain text.
  if (labels_on && count_speaker_labels(result.segments) >= 2) return render_speaker_groups(result.segments);
  const bool has_local_user = std::any_of(result.segments.begin(), result.segments.end(),
                                          [](const Segment& s) { return s.speaker == kYou; });
  if (has_local_user) {
    std::vector<Segment> sides = result.segments;
    for (Segment& s : sides) {
      // An empty speaker also differs from "You", so unlabelled segments join the other side.
      if (s.speaker != kYou) s.speaker = std::string(kOtherSpeakers);
    }
    return render_speaker_groups(sides);
  }
  return normalize_line_whitespace(result.text);
}

std::size_t count_speaker_labels(std::span<const Segment> segments) {
  std::set<std::string_view> labels;
  for (const Segment& s : segments) {
    // Labels are compared as text, so "Speaker 7" and "Speaker 07" count as two.
    if (s.speaker && !is_blank(s.text) && is_numbered_speaker_label(*s.speaker)) labels.insert(*s.speaker);
  }
  return labels.size();
}

std::string render_speaker_groups(std::span<const Segment> segments) {
  std::vector<SpeakerGroup> groups;
  for (const Segment& s : segments) {
    if (is_blank(s.text)) continue;
    const float start = std::isfinite(s.start_seconds) ? std::max(s.start_seconds, 0.0F) : 0.0F;
    // An end that is missing, not finite or before the start becomes the start, so a group never
    // has a negative length.
    const float end =
        s.end_seconds && std::isfinite(*s.end_seconds) && !(*s.end_seconds < start) ? *s.end_seconds : start;
    const std::string_view label = s.speaker ? std::string_view(*s.speaker) : kOtherSpeakers;
    // Just the last group is tried, so another speaker in between starts a new paragraph. With a
    // group ending at 4.0 s, the same speaker at 5.9 s joins it and at 6.0 s does not; overlapping
    // segments give a negative gap and join.
    if (!groups.empty() && groups.back().label == label && start - groups.back().end < kMergeGapSeconds) {
      SpeakerGroup& group = groups.back();
      // A short segment inside a longer one must not pull the end back, or the next gap would be
      // measured from too early a time.
      group.end = std::max(group.end, end);
      group.text += ' ';
      group.text += normalize_line_whitespace(s.text);
    } else {
      groups.push_back({std::string(label), start, end, normalize_line_whitespace(s.text)});
    }
  }
  std::string out;
  for (const SpeakerGroup& g : groups) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("[{}] {}: {}", format_clock_time(g.start), g.label, g.text);
  }
  return out;
}

std::string normalize_line_whitespace(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t end = text.find('\n', pos);
    // Each line is collapsed on its own so that line breaks survive: " a  b \n c" becomes "a
    // b\nc".
    append_collapsed(out, text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    out.push_back('\n');
    pos = end + 1;
  }
  return std::string(text::trim(out));
}

double latest_segment_time(std::span<const Segment> segments, double duration_seconds) {
  double latest = 0;
  for (const Segment& s : segments) {
    // A segment whose end is present but not finite is skipped; its start is not used instead.
    const double t = s.end_seconds ? *s.end_seconds : s.start_seconds;
    if (std::isfinite(t)) latest = std::max(latest, t);
  }
  // With a NaN duration, fmin returns the other argument, so the latest time is then left
  // unlimited.
  return std::fmin(latest, duration_seconds);
}

std::string format_clock_time(double seconds) {
  // NaN and negative times read as 0; times past the 64-bit range saturate.
  const double clamped = seconds > 0 ? std::floor(seconds) : 0.0;
  // The constant is 2^64; converting a double that large to 64 bits would be undefined behaviour.
  const std::uint64_t total = clamped >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(clamped);
  const std::uint64_t hours = total / 3600;
  const std::uint64_t minutes = total % 3600 / 60;
  const std::uint64_t secs = total % 60;
  // 65.9 s gives "1:05" and 3661 s gives "1:01:01".
  if (hours == 0) return fmt::format("{}:{:02}", minutes, secs);
  return fmt::format("{}:{:02}:{:02}", hours, minutes, secs);
}

std::optional<std::string> transcript_line_speaker(std::string_view line) {
  if (!line.starts_with('[')) return std::nullopt;
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos || close == 1) return std::nullopt;
  const std::string_view time = line.substr(1, close - 1);
  // Bracketed words are not a time, so "[note] Ann: hi" has no label.
  if (!std::all_of(time.begin(), time.end(), [](char c) { return is_ascii_digit(c) || c == ':'; })) {
    return std::nullopt;
  }
  const std::string_view rest = trim_start(line.substr(close + 1));
  // The search begins after the bracket, so the colons of the time are not seen, and the spoken
  // text may hold more colons.
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view label = text::trim(rest.substr(0, colon));
  if (label.empty() || label.size() > kMaxLineLabelBytes) return std::nullopt;
  return std::string(label);
}

std::vector<std::string> collect_transcript_speakers(std::span<const std::string_view> lines) {
  std::vector<std::string> labels;
  for (std::string_view line : lines) {
    if (auto label = transcript_line_speaker(line)) labels.push_back(std::move(*label));
  }
  return labels;
}

RenamedSpeakerLines rename_speaker_lines(std::string_view transcript, std::string_view old_label,
                                         std::string_view new_label) {
  RenamedSpeakerLines out;
  for (std::size_t pos = 0;;) {
    const std::size_t end = transcript.find('\n', pos);
    const std::string_view line =
        transcript.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    std::string_view tested = line;
    while (tested.ends_with('\r')) tested.remove_suffix(1);
    // A line without a label compares unequal to any string, an empty `old_label` included.
    if (transcript_line_speaker(tested) == old_label) {
      // A label was found, so both the "]" and a ":" after it exist.
      const std::size_t close = line.find(']');
      // Positions are taken in `line`, which still has its "\r". Spaces around the old label are
      // not kept: "[0:42]  Ann : hi" becomes "[0:42] Bob: hi".
      const std::size_t colon = line.find(':', close + 1);
      out.transcript += line.substr(0, close);
      out.transcript += "] ";
      out.transcript += new_label;
      out.transcript += ':';
      out.transcript += line.substr(colon + 1);
      ++out.renamed;
    } else {
      out.transcript += line;
    }
    if (end == std::string_view::npos) break;
    // A break is written back where one was found, so a missing final newline stays missing.
    out.transcript += '\n';
    pos = end + 1;
  }
  return out;
}

std::string_view notes_preset_name(NotesPreset preset) { return kPresetNames[static_cast<std::size_t>(preset)]; }

Result<NotesPreset> notes_preset_from_value(const json::Value& value) {
  if (value.is_string()) {
    VX_ASSIGN_OR_RETURN(const std::size_t index, json::to_enum(value, "preset", kPresetNames));
    return static_cast<NotesPreset>(index);
  }
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    // The key goes through the same lookup as a plain string: {"tasks": null} and "tasks" both
    // give index 1.
    VX_ASSIGN_OR_RETURN(const std::size_t index, json::to_enum(json::Value(value.begin().key()), "preset", kPresetNames));
    return static_cast<NotesPreset>(index);
  }
  return fail("invalid type for `preset`: expected a notes preset name");
}

}  // namespace vx::meetings
