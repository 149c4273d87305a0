#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// Meeting notes are Markdown (CommonMark with tables, strikethrough and task lists) written by the
// notes feature or the user. Exports read them three ways: as plain blocks of styled text, as the
// Markdown itself with its unsafe parts defused, and as HTML without raw HTML or links.
namespace vx::meetings {

struct NoteSpan {
  std::string text;
  bool strong = false;  // inside strong emphasis

  friend bool operator==(const NoteSpan&, const NoteSpan&) = default;
};

struct NoteTextBlock {
  std::vector<NoteSpan> spans;  // never empty
  std::size_t depth = 0;        // lists open around the block
  int heading = 0;              // heading level 1 to 6, 0 for an ordinary block

  friend bool operator==(const NoteTextBlock&, const NoteTextBlock&) = default;
};

using NoteCell = std::vector<NoteSpan>;
using NoteRow = std::vector<NoteCell>;

struct NoteTable {
  std::vector<NoteRow> rows;  // the head row first

  friend bool operator==(const NoteTable&, const NoteTable&) = default;
};

using NoteBlock = std::variant<NoteTextBlock, NoteTable>;

// The notes as blocks: list items start with "N. " or "• ", task items carry "[x] " or "[ ] ", line
// breaks are spans of one line feed; emphasis other than strong, links and images keep only their text.
std::vector<NoteBlock> parse_notes_markdown(std::string_view notes);

// The notes text with every raw HTML source range replaced by its HTML-escaped text and every link
// or image whose destination is not a safe link replaced by its Markdown-escaped source; all other
// bytes unchanged.
std::string sanitize_notes_markdown(std::string_view notes);

// The notes rendered as HTML: raw HTML shown as text, links and images as emphasis around their text.
std::string render_notes_html(std::string_view notes);

}  // namespace vx::meetings
