/*
 * Builds the text, Markdown or HTML string of a meeting and holds the escaping that these formats
 * rely on. Control starts in render_meeting_document, which checks the format, has the outage
 * notes merged into a copy of the meeting and assembles the output from that copy, so the formats
 * show the same transcript. The merged transcript is plain text again and is parsed into blocks a
 * second time by whichever renderer follows. The functions share no mutable state; the HTML page
 * additionally needs the embedded font and paper.
 */
#include "meetings/export_documents.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/embedded.hpp"
#include "engines/qwen_section.hpp"
#include "meetings/blocks.hpp"
#include "meetings/library.hpp"
#include "meetings/notes_markdown.hpp"
#include "meetings/transcript.hpp"

namespace vx::meetings {

namespace {

// The separator goes between pieces only, so an empty list gives an empty string, while an empty
// piece still keeps the separators around it.
std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += separator;
    out += pieces[i];
  }
  return out;
}

// Only the text of the spans survives; whatever formatting they carry is dropped.
std::string span_text(const std::vector<NoteSpan>& spans) {
  std::string out;
  for (const NoteSpan& span : spans) out += span.text;
  return out;
}

// The notes as the text document shows them: blocks as their text, tables as " | " rows.
std::string notes_as_text(std::string_view notes) {
  std::vector<std::string> pieces;
  for (const NoteBlock& block : parse_notes_markdown(notes)) {
    if (const auto* text = std::get_if<NoteTextBlock>(&block)) {
      pieces.push_back(span_text(text->spans));
      continue;
    }
    std::vector<std::string> rows;
    // std::get throws when the block holds anything but a table, so a further kind of block needs
    // its own branch before this point.
    for (const NoteRow& row : std::get<NoteTable>(block).rows) {
      std::vector<std::string> cells;
      for (const NoteCell& cell : row) cells.push_back(span_text(cell));
      rows.push_back(join(cells, " | "));
    }
    // A table's rows are joined by single line feeds and count as one piece, so the blank lines of
    // the final join separate whole blocks and do not split a table.
    pieces.push_back(join(rows, "\n"));
  }
  return join(pieces, "\n\n");
}

// The page's 13 lines hold no line feed of their own: a line feed of inserted text or of the
// rendered notes becomes its character reference, which the page reads as the same white space
// (between tags, in paragraphs and in preformatted text alike).
std::string line_feeds_as_references(std::string_view text) {
  // page_text runs this after escape_html. In the opposite order the "&" of an inserted "&#10;"
  // would itself be escaped, and the page would show "&#10;" as text.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\n') {
      out += "&#10;";
    } else {
      out += c;
    }
  }
  return out;
}

// escape_html for text inside the page.
std::string page_text(std::string_view text) { return line_feeds_as_references(escape_html(text)); }

// The rendered notes on one line, without the renderer's final line feed.
std::string notes_html_line(std::string_view html) {
  // At most one line feed is removed; a second one at the end would be kept as a reference.
  if (html.ends_with('\n')) html.remove_suffix(1);
  return line_feeds_as_references(html);
}

// A transcript that cannot be split into blocks is shown whole in a "pre" element; otherwise each
// block becomes a section with an optional header and one paragraph.
std::string transcript_html(std::string_view transcript) {
  const auto blocks = parse_transcript_blocks(transcript);
  if (!blocks) return "<pre>" + page_text(transcript) + "</pre>";
  std::string out = "<div class=\"transcript\">";
  for (const TranscriptBlock& block : *blocks) {
    // The side's name becomes a CSS class. The style sheet in html_page has rules for "you"
    // (right-aligned) and "unknown" (full width), so the names and those selectors must change
    // together.
    out += fmt::format("<section class=\"transcript-block {}\">", speaker_side_name(block.side));
    // The header is left out only when the block has the plain label and no time. A plain block
    // with a time still gets a header, with the label in it.
    if (block.label != kPlainTranscriptLabel || block.time) {
      out += "<header><strong>" + page_text(block.label) + "</strong>";
      if (block.time) out += "<span class=\"timecode\">" + page_text(*block.time) + "</span>";
      out += "</header>";
    }
    // The style sheet gives these paragraphs "pre-wrap", which is what makes the line feeds inside
    // a block's text visible as line breaks.
    out += "<p>" + page_text(block.text) + "</p></section>";
  }
  return out + "</div>";
}

}  // namespace

std::string duration_minutes(double seconds) {
  const double minutes = std::nearbyint(seconds / 60.0);
  // Infinity and NaN become "0". The comparison with zero also catches negative zero, which would
  // otherwise print as "-0": -20 seconds round to it.
  if (!std::isfinite(minutes) || minutes == 0) return "0";
  return fmt::format("{:.0f}", minutes);
}

namespace {

// Assembles the page as a list of lines that are joined at the end. Text from the meeting has to
// pass through page_text or notes_html_line on its way in, which keeps its line feeds from adding
// lines. Without the font or the paper there is no page, only an error.
Result<std::string> html_page(const MeetingDetail& detail) {
  const auto font = embedded_document(kExportFontAsset);
  const auto paper = embedded_document(kPaperAsset);
  if (!font || !paper) return fail(std::string("The export page's font and paper are missing from this build."));
  const std::string title = page_text(detail.summary.title);
  // Each element is one line of the page. Neighbouring string literals without a comma form a
  // single element, so a comma added between them would split a line. The content policy admits
  // inline styles and "data:" fonts and images but nothing external, which is why the font and the
  // paper are embedded as base64.
  std::vector<std::string> lines = {
      "<!doctype html>",
      R"(<html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">)",
      R"(<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; font-src data:; img-src data:; base-uri 'none'; form-action 'none'">)",
      "<title>" + title + "</title><style>",
      "@font-face{font-family:Stationery;src:url(data:font/woff2;base64," + engines::encode_base64(*font) +
          ") format(\"woff2\");font-weight:200 900}",
      "*{box-sizing:border-box}html{background:#e5e5db;color:#28352c}"
      "body{margin:0;font:18px/1.55 Stationery,Georgia,serif}",
      "main{max-width:860px;margin:36px auto;padding:44px 52px 60px;background:#f9f7ef url(data:image/png;base64," +
          engines::encode_base64(*paper) +
          ") left top/620px 620px repeat;box-shadow:0 1px 2px #28352c38,0 10px 32px #28352c12}",
      ".brand{font-size:14px;font-weight:650;letter-spacing:.04em;color:#34432e}"
      "h1{font-size:34px;line-height:1.18;margin:22px 0 14px;font-weight:650}"
      "h2{font-size:24px;margin:32px 0 14px}"
      "h3,h4,h5,h6{font-size:20px;margin:22px 0 10px}"
      "p,ul,ol,pre,table{margin:12px 0}"
      ".meta,.notice{color:#5b6052;font-size:14px}"
      ".section-title{border-top:1px solid #79816955;padding-top:24px}"
      "pre{white-space:pre-wrap;font:inherit;overflow-wrap:anywhere}"
      "code{font-size:.93em}"
      "table{border-collapse:collapse;width:100%;font-size:16px}"
      "th,td{text-align:left;vertical-align:top;padding:9px 12px;border:1px solid #79816955}"
      "th{font-weight:650}"
      "blockquote{border-left:3px solid #748267;padding-left:18px;margin-left:0}"
      "li{margin:5px 0}"
      ".notes{overflow-wrap:anywhere}",
      ".transcript-block{width:86%;margin:22px 0;overflow-wrap:anywhere}"
      ".transcript-block.you{margin-left:auto;text-align:right}"
      ".transcript-block.unknown{width:100%}"
      ".transcript-block header{break-after:avoid}"
      ".transcript-block strong{font-weight:650}"
      ".timecode{display:block;font-size:14px;color:#5b6052}"
      ".transcript-block p{white-space:pre-wrap;margin:8px 0}",
      "@media (max-width:650px){main{margin:0;padding:24px}}"
      "@media print{@page{size:A4;margin:15mm}html{background:white}"
      "main{max-width:none;margin:0;padding:0;box-shadow:none;-webkit-print-color-adjust:exact;print-color-adjust:exact}"
      "h1,h2,h3,h4{break-after:avoid}tr{break-inside:avoid}}",
      R"(</style></head><body><main><div class="brand">Voxtane</div><h1>)" + title + R"(</h1><p class="meta">)" +
          page_text(detail.summary.created_at) + " &nbsp; / &nbsp; " + duration_minutes(detail.summary.duration_seconds) +
          " min</p>",
      R"(<h2 class="section-title">Notes</h2><p class="notice">)" + std::string(kNotesNotice) + R"(</p><div class="notes">)" +
          notes_html_line(render_notes_html(detail.notes)) + "</div>",
      R"(<h2 class="section-title">Transcript</h2>)" + transcript_html(detail.transcript) + "</main></body></html>",
  };
  return join(lines, "\n");
}

}  // namespace

// Only the recognition source reads "Transcription missing"; any other source falls under "Audio
// missing".
std::string format_outage_note(const AudioOutage& outage) {
  const std::string_view label = outage.source == outage_source::kRecognition ? "Transcription missing" : "Audio missing";
  // NaN differs from everything, itself included, so such a note shows a range.
  if (outage.start_seconds == outage.end_seconds) {
    return fmt::format("[{} around {}] {}", label, format_clock_time(outage.start_seconds), outage.reason);
  }
  return fmt::format("[{} {}\u2013{}] {}", label, format_clock_time(outage.start_seconds),
                     format_clock_time(outage.end_seconds), outage.reason);
}

// Merges two sequences, the transcript's blocks and the outages sorted by start, by walking the
// blocks once and advancing through the outages alongside. The argument stays unchanged; the
// result goes into the copy's transcript.
MeetingDetail merge_outage_notes(const MeetingDetail& detail) {
  MeetingDetail merged = detail;
  if (detail.audio_outages.empty()) return merged;
  std::vector<AudioOutage> outages = detail.audio_outages;
  // The stable sort keeps outages with the same start in their stored order.
  std::stable_sort(outages.begin(), outages.end(),
                   [](const AudioOutage& a, const AudioOutage& b) { return a.start_seconds < b.start_seconds; });
  std::vector<std::string> pieces;
  // Index of the first outage not yet written. The block loop and the loop after it share it, so
  // an outage is written exactly once. With outages at 5 and 40 seconds and blocks at 0:10 and
  // 0:30, the first note precedes the first block and the second follows the last block.
  std::size_t next = 0;
  const auto blocks = parse_transcript_blocks(detail.transcript);
  if (!blocks) {
    // An unstructured transcript offers no times to place notes by, so it stays in one piece with
    // the notes after it. An empty one is not added, as it would put a blank line before the first
    // note.
    if (!detail.transcript.empty()) pieces.push_back(detail.transcript);
  } else {
    for (const TranscriptBlock& block : *blocks) {
      // A block without a readable time places no notes; those still pending wait for the next
      // block that has one.
      if (block.time) {
        if (const auto at = parse_clock_seconds(*block.time)) {
          for (; next < outages.size() && outages[next].start_seconds <= static_cast<double>(*at); ++next) {
            pieces.push_back(format_outage_note(outages[next]));
          }
        }
      }
      pieces.push_back(format_block_line(block));
    }
  }
  for (; next < outages.size(); ++next) pieces.push_back(format_outage_note(outages[next]));
  merged.transcript = join(pieces, "\n\n");
  return merged;
}

// Both forms separate blocks by a blank line. The plain form reuses format_block_line, while the
// Markdown form escapes label and text separately so that its own bold markers remain markup.
std::string render_transcript_text(std::string_view transcript, bool markdown) {
  const auto blocks = parse_transcript_blocks(transcript);
  if (!blocks) return markdown ? escape_markdown(transcript) : std::string(transcript);
  std::vector<std::string> pieces;
  for (const TranscriptBlock& block : *blocks) {
    if (!markdown) {
      pieces.push_back(format_block_line(block));
    } else if (block.label == kPlainTranscriptLabel) {
      // In Markdown the plain label is not shown; a time, if there is one, stands on its own line
      // above the text.
      pieces.push_back((block.time ? *block.time + "\n" : std::string()) + escape_markdown(block.text));
    } else {
      // Label "You", time "0:12" and text "1. Hi" give "**You** · 0:12" and on the next line "1\.
      // Hi", which Markdown does not take for a list item.
      pieces.push_back("**" + escape_markdown(block.label) + "**" + (block.time ? " \u00b7 " + *block.time : std::string()) +
                       "\n" + escape_markdown(block.text));
    }
  }
  return join(pieces, "\n\n");
}

Result<std::string> render_meeting_document(const MeetingDetail& original, std::string_view format) {
  // Checked before any work. It leaves three formats, so the last return can take HTML without
  // testing for it.
  if (format != "text" && format != "markdown" && format != "html") return fail(std::string(kChooseExportFormat));
  const MeetingDetail detail = merge_outage_notes(original);
  const MeetingSummary& summary = detail.summary;
  if (format == "text") {
    return summary.title + "\n" + summary.created_at + "\n\nNOTES\n" + std::string(kNotesNotice) + "\n\n" +
           notes_as_text(detail.notes) + "\n\nTRANSCRIPT\n" + render_transcript_text(detail.transcript, false) + "\n";
  }
  if (format == "markdown") {
    // The notes are Markdown already and go through sanitize_notes_markdown; escape_markdown would
    // turn their headings and lists into literal characters.
    return "# " + escape_markdown(summary.title) + "\n\n" + escape_markdown(summary.created_at) + "\n\n## Notes\n\n" +
           std::string(kNotesNotice) + "\n\n" + sanitize_notes_markdown(detail.notes) + "\n\n## Transcript\n\n" +
           render_transcript_text(detail.transcript, true) + "\n";
  }
  return html_page(detail);
}

// One pass over the bytes, so the "&" and ";" it inserts are not escaped again: "a_b < c" becomes
// "a\_b &lt; c". Multi-byte UTF-8 passes through unchanged because only ASCII characters are
// matched.
std::string escape_markdown(std::string_view text) {
  static constexpr std::string_view kEscaped = "\\`*_{}[]()#+-.!|>";
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else {
      if (kEscaped.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

// Working character by character keeps inserted references intact: "<b>" gives "&lt;b&gt;".
// Replacing "&" in a later pass would damage them.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool is_safe_link(std::string_view destination) {
  for (std::size_t i = 0; i < destination.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and make every
    // link with non-ASCII text fail.
    const auto byte = static_cast<unsigned char>(destination[i]);
    if (byte < 0x20 || byte == 0x7F) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < destination.size()) {
      const auto next = static_cast<unsigned char>(destination[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  std::string head(destination.substr(0, 8));
  std::transform(head.begin(), head.end(), head.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  const std::string_view lowered = head;
  return lowered.starts_with("https://") || lowered.starts_with("http://") || lowered.starts_with("mailto:");
}

}  // namespace vx::meetings
