#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"
#include "meetings/record.hpp"

// The text, Markdown and HTML documents a meeting is exported as, and the pieces the other export
// formats share with them: the outage notes merged into the transcript and the escapes.
namespace vx::meetings {

inline constexpr std::string_view kNotesNotice =
    "Notes may include AI-generated text and user edits. Check details against the full transcript.";
inline constexpr std::string_view kChooseExportFormat = "Choose text, markdown, html, or pdf export.";

// The embedded assets of the HTML page (and the paper of the PDF).
inline constexpr std::string_view kExportFontAsset = "meetings/stationery.woff2";
inline constexpr std::string_view kPaperAsset = "meetings/paper.png";

// "[Audio missing 1:05–1:30] reason", "[Transcription missing around 0:12] reason".
std::string format_outage_note(const AudioOutage& outage);
// A copy whose transcript carries a note for each audio outage, in time order, before the first
// transcript block whose time is at or after the outage's start (or after everything).
MeetingDetail merge_outage_notes(const MeetingDetail& detail);

// Whole minutes of a duration in seconds, halves to the even neighbour ("2" for 150).
std::string duration_minutes(double seconds);

// The transcript's blocks as "[time] Label: text" paragraphs, or as Markdown with bold labels; a
// transcript without structure as it is (escaped as a whole for Markdown).
std::string render_transcript_text(std::string_view transcript, bool markdown);

// The document of the meeting in "text", "markdown" or "html" (the outage notes merged first);
// any other format: "Choose text, markdown, html, or pdf export.".
[[nodiscard]] Result<std::string> render_meeting_document(const MeetingDetail& detail, std::string_view format);

// A backslash before each of \ ` * _ { } [ ] ( ) # + - . ! | >, "&" as "&amp;" and "<" as "&lt;".
std::string escape_markdown(std::string_view text);
// & < > " ' as their HTML references.
std::string escape_html(std::string_view text);
// No control character, and (ASCII case aside) starting "https://", "http://" or "mailto:".
bool is_safe_link(std::string_view destination);

}  // namespace vx::meetings
