/*
 * Checks how a stored meeting becomes an exported document, from the single text steps up to the
 * file on disk. The first tests pass one in-memory meeting through the renderer and compare the
 * result with golden files or with numbered lines of the HTML page. Escaping, the notes sanitizer,
 * the notes parser and the placing of outage notes are then checked alone on short literals. The
 * last group stores a real record in a temporary library and runs the whole export, so that
 * destination checks, format errors and the written file are seen together. Expected strings are
 * exact, so a change of wording or spacing in the exporter has to be repeated here.
 */
#include "meetings/export.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "meetings/export_documents.hpp"
#include "meetings/library_fixture.hpp"
#include "meetings/notes_markdown.hpp"

namespace vx::meetings::test {
namespace {

// Holds both the inputs (notes.md, transcript.txt) and the golden outputs, so a change to an input
// needs new golden files and perhaps new HTML expectations.
const fs::path kExportFixtures = fs::path(VX_FIXTURES_DIR) / "meetings" / "export";

// The fixture meeting of the golden documents: structured notes and a line-form transcript with
// three outages (one before the second block, one before the third, one after everything).
MeetingDetail release_sync() {
  MeetingDetail d;
  d.summary.id = "release-sync";
  d.summary.title = "Release sync";
  d.summary.created_at = "2026-03-04T05:06:07Z";
  // 150 seconds is exactly 2.5 minutes, a tie, which the HTML test below expects to be shown as 2
  // min.
  d.summary.duration_seconds = 150;
  d.summary.status = "transcribed";
  d.notes = read_text_file(kExportFixtures / "notes.md");
  d.transcript = read_text_file(kExportFixtures / "transcript.txt");
  // The starts are out of order (200, 65, 140), so the placement described above holds only if the
  // merge goes by time and not by list position. The last entry has equal start and end, which is
  // a case of its own in the note's wording.
  d.audio_outages = {{"system", 200, 210, "loopback ended"},
                     {"microphone", 65, 90, "device lost"},
                     {"recognition", 140, 140, "engine restarted"}};
  return d;
}

// Keeps the text after the last line feed as a line even when it is empty: "a\n" gives "a" and "".
// A page of 13 lines therefore holds exactly 12 line feeds.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  lines.push_back(text.substr(start));
  return lines;
}

std::size_t count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(MeetingExportDocuments, TextAndMarkdownMatchTheirGoldenFiles) {
  for (const auto& [format, golden] : {std::pair{"text", "release-sync.txt"}, std::pair{"markdown", "release-sync.md"}}) {
    SCOPED_TRACE(format);
    auto document = render_meeting_document(release_sync(), format);
    ASSERT_TRUE(document) << document.error();
    // The whole text is compared, so blank lines and the final line feed matter as well.
    EXPECT_EQ(*document, read_text_file(kExportFixtures / golden));
  }
}

TEST(MeetingExportDocuments, TheHtmlPageIsThirteenLinesWithItsPolicyAndNoActiveNotes) {
  auto page = render_meeting_document(release_sync(), "html");
  ASSERT_TRUE(page) << page.error();
  const std::vector<std::string> lines = lines_of(*page);
  // Has to stop the test on a mismatch, because the checks below index fixed lines up to 12.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "<!doctype html>");
  // With default-src 'none' a browser fetches nothing from elsewhere for this page, so the font
  // and the image checked below have to be embedded as data URLs and the styles have to be inline.
  EXPECT_EQ(lines[2],
            "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
            "font-src data:; img-src data:; base-uri 'none'; form-action 'none'\">");
  EXPECT_EQ(lines[3], "<title>Release sync</title><style>");
  EXPECT_TRUE(lines[4].starts_with("@font-face{font-family:Stationery;src:url(data:font/woff2;base64,d09GMg"));
  EXPECT_NE(lines[4].find("font-weight:200 900"), std::string::npos);
  EXPECT_NE(lines[6].find("url(data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_TRUE(lines[10].ends_with("<p class=\"meta\">2026-03-04T05:06:07Z &nbsp; / &nbsp; 2 min</p>")) << lines[10];
  EXPECT_TRUE(lines[12].ends_with("</main></body></html>"));

  // The whole Notes section sits on one line, whatever line feeds the source had, which is what
  // lets the searches below work on a single string.
  const std::string& notes = lines[11];
  EXPECT_TRUE(notes.starts_with("<h2 class=\"section-title\">Notes</h2><p class=\"notice\">Notes may include AI-generated "
                                "text and user edits. Check details against the full transcript.</p><div class=\"notes\">"));
  // Script tags are counted over the whole page, link targets and images over the notes line only.
  // The searches that follow show that the script's text is still readable in escaped form.
  EXPECT_EQ(count(*page, "<script"), 0u);
  EXPECT_EQ(count(notes, "href"), 0u);
  EXPECT_EQ(count(notes, "<img"), 0u);
  EXPECT_NE(notes.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(notes.find("<em>the plan</em>"), std::string::npos);
  EXPECT_NE(notes.find("<em>the site</em>"), std::string::npos);
  EXPECT_NE(notes.find("<em>Diagram</em>"), std::string::npos);
  // The list keeps the number its source began with instead of restarting at 1.
  EXPECT_NE(notes.find("<ol start=\"3\">"), std::string::npos);
  // Task items become real checkboxes, but disabled, so the exported page only displays their
  // state.
  EXPECT_NE(notes.find("<input type=\"checkbox\" checked=\"\" disabled=\"\" /> Book the room"), std::string::npos);
  EXPECT_NE(notes.find("<th>Owner</th>"), std::string::npos);

  // The last line carries the transcript and the closing tags. Its three spoken blocks and three
  // outage notes add up to the six sections counted here.
  const std::string& transcript = lines[12];
  EXPECT_EQ(count(transcript, "<section class=\"transcript-block you\">"), 2u);
  EXPECT_EQ(count(transcript, "<section class=\"transcript-block other\">"), 1u);
  EXPECT_EQ(count(transcript, "<section class=\"transcript-block unknown\">"), 3u);  // the outage notes
  EXPECT_NE(transcript.find("<header><strong>You</strong><span class=\"timecode\">0:05</span></header>"
                            "<p>Good morning, everyone.</p></section>"),
            std::string::npos);
  EXPECT_NE(transcript.find("<p>Yes. Let&#39;s start with the release.</p>"), std::string::npos);
}

TEST(MeetingExportDocuments, TheHtmlMinutesRoundHalvesToEvenAndAProseTranscriptIsPreformatted) {
  // Divided by 60 these give 2.5, 3.5, about 1.48 and 0. Ties go to the even number, so 2.5
  // becomes 2 and 3.5 becomes 4; rounding halves up would give 3 for the first.
  for (const auto& [seconds, minutes] : {std::pair{150.0, " 2 min</p>"}, std::pair{210.0, " 4 min</p>"},
                                         std::pair{89.0, " 1 min</p>"}, std::pair{0.0, " 0 min</p>"}}) {
    MeetingDetail d = release_sync();
    d.summary.duration_seconds = seconds;
    // Without any "[m:ss]" prefix the transcript has no blocks to lay out, so it is expected in a
    // single <pre> element.
    d.transcript = "Just some words\nover two lines & <more>.";
    // Outage notes would otherwise be added to the prose and change the expected last line.
    d.audio_outages.clear();
    auto page = render_meeting_document(d, "html");
    ASSERT_TRUE(page) << page.error();
    const std::vector<std::string> lines = lines_of(*page);
    ASSERT_EQ(lines.size(), 13u) << "a line feed of the text must not break the page's lines";
    EXPECT_TRUE(lines[10].ends_with(minutes)) << lines[10];
    // The line feed is written as the character reference &#10;, which a browser still shows as a
    // break inside <pre> while the page source keeps its 13 lines.
    EXPECT_EQ(lines[12], "<h2 class=\"section-title\">Transcript</h2><pre>Just some words&#10;over two lines &amp; "
                         "&lt;more&gt;.</pre></main></body></html>");
  }
}

TEST(MeetingExportDocuments, AProseTranscriptIsKeptInTextAndEscapedWholeInMarkdown) {
  const std::string prose = "We agreed (mostly) on #1 - see notes.";
  // The second argument selects Markdown: false returns the prose as it was, true puts a backslash
  // before each special character.
  EXPECT_EQ(render_transcript_text(prose, false), prose);
  EXPECT_EQ(render_transcript_text(prose, true), "We agreed \\(mostly\\) on \\#1 \\- see notes\\.");
  // The label "Transcript" names no speaker, so that block shows only its time, while "Speaker 1"
  // is set in bold before its time. The spoken text is escaped in both, hence a\*b.
  EXPECT_EQ(render_transcript_text("[0:05] Transcript: hello\n\n[0:09] Speaker 1: a*b", true),
            "0:05\nhello\n\n**Speaker 1** \u00b7 0:09\na\\*b");
}

TEST(MeetingExportDocuments, UnknownFormatsAreRefused) {
  // Names must match exactly, including case, and an empty name has no default. "pdf" is refused
  // here too although the message offers it, because this function does not render that format.
  for (std::string_view format : {"Markdown", "pdf", "txt", ""}) {
    auto document = render_meeting_document(release_sync(), format);
    ASSERT_FALSE(document) << format;
    EXPECT_EQ(document.error(), "Choose text, markdown, html, or pdf export.");
  }
}

TEST(MeetingExportEscapes, MarkdownHtmlAndLinks) {
  // Ampersand and less-than become entities, the other special characters get a backslash, and
  // letters and spaces pass through.
  EXPECT_EQ(escape_markdown("\\`*_{}[]()#+-.!|> & < plain"),
            "\\\\\\`\\*\\_\\{\\}\\[\\]\\(\\)\\#\\+\\-\\.\\!\\|\\> &amp; &lt; plain");
  EXPECT_EQ(escape_html("a & b < c > \"d\" 'e'"), "a &amp; b &lt; c &gt; &quot;d&quot; &#39;e&#39;");
  // Only http, https and mailto are accepted, in either case. Control characters refuse a link,
  // including U+0085, here the bytes C2 85; the no-break space U+00A0 lies just past that range
  // and is accepted. A leading space or a missing scheme is refused as well.
  const std::vector<std::pair<std::string, bool>> links = {
      {"https://example.com", true},     {"HTTP://EXAMPLE.COM", true}, {"mailto:a@b.c", true},
      {"javascript:alert(1)", false},    {"ftp://x", false},           {"", false},
      {"https://a.com/\x01", false},     {"https://a.com/\x7f", false}, {"https://a.com/\xc2\x85", false},
      {"https://a.com/\xc2\xa0", true},  {" https://a.com", false},    {"/relative", false},
  };
  for (const auto& [link, safe] : links) EXPECT_EQ(is_safe_link(link), safe) << link;
}

struct SanitizeCase {
  std::string name;
  std::string notes;
  std::string sanitized;
};

TEST(MeetingNotesSanitizer, ReplacesRawHtmlAndUnsafeLinksAtTheirSourceRanges) {
  // Text outside the offending range must come back unchanged. Raw HTML is escaped as HTML (<i>
  // becomes &lt;i&gt;), while a refused link is escaped as Markdown, so its brackets and
  // parentheses get backslashes. When ranges overlap, only the outer one is rewritten; handling
  // the inner image again would double its backslashes. For a reference link the use is escaped
  // and the definition line stays.
  const std::vector<SanitizeCase> cases = {
      {"lazy continuation line", "Intro line\n  lazy [bad](javascript:x) end",
       "Intro line\n  lazy \\[bad\\]\\(javascript:x\\) end"},
      {"after a soft break in strikethrough", "~~struck\n[z](javascript:z)~~ tail",
       "~~struck\n\\[z\\]\\(javascript:z\\)~~ tail"},
      {"in a table cell", "| a | b |\n|---|---|\n| [c](javascript:c) | <i>d</i> |",
       "| a | b |\n|---|---|\n| \\[c\\]\\(javascript:c\\) | &lt;i&gt;d&lt;/i&gt; |"},
      {"overlapping: the image inside the link is dropped", "[![i](javascript:i)](javascript:l)",
       "\\[\\!\\[i\\]\\(javascript:i\\)\\]\\(javascript:l\\)"},
      {"safe links kept", "[a](mailto:a@b.c) and [b](https://x.org/(1)) and ![c](http://x.org/c.png)",
       "[a](mailto:a@b.c) and [b](https://x.org/(1)) and ![c](http://x.org/c.png)"},
      {"a code span is not a link", "`[x](javascript:1)` then [y](javascript:1)",
       "`[x](javascript:1)` then \\[y\\]\\(javascript:1\\)"},
      {"a title with parentheses", "[y](javascript:y \"t(1)\").", "\\[y\\]\\(javascript:y \"t\\(1\\)\"\\)."},
      {"an unsafe autolink", "see <javascript:alert(2)> now", "see &lt;javascript:alert\\(2\\)\\> now"},
      {"inline and block HTML", "a <b>x</b>\n\n<script>alert(1)</script>\n\nafter",
       "a &lt;b&gt;x&lt;/b&gt;\n\n&lt;script&gt;alert(1)&lt;/script&gt;\n\nafter"},
      // The block's whole source range, its quote markers too.
      {"HTML in a block quote", "> <div>\n> x\n> </div>", "> &lt;div&gt;\n&gt; x\n&gt; &lt;/div&gt;"},
      {"a reference link", "[r][1]\n\n[1]: javascript:r", "\\[r\\]\\[1\\]\n\n[1]: javascript:r"},
  };
  for (const SanitizeCase& c : cases) EXPECT_EQ(sanitize_notes_markdown(c.notes), c.sanitized) << c.name;
}

TEST(MeetingNotesBlocks, ListsTablesTasksAndStrongSpans) {
  // One input covers the block kinds in sequence, so the expected list also checks their order.
  // The rule "---" leaves no block behind, and the two spaces before the last line feed make a
  // hard break.
  const std::vector<NoteBlock> blocks =
      parse_notes_markdown("# Top\n\n3. **a** b\n4. c\n   - d\n\n| h1 | h2 |\n|---|---|\n| x | **y** |\n\n- [x] t\n\n---\n\n"
                           "line  \nnext");
  // After the spans come the list depth and the heading level: "# Top" is 0, 1, a list item 1, 0
  // and a nested item 2, 0. List and task markers are plain spans in front of the text, and the
  // flag in a span marks strong text.
  const std::vector<NoteBlock> expected = {
      NoteTextBlock{{{"Top", false}}, 0, 1},
      NoteTextBlock{{{"3. ", false}, {"a", true}, {" b", false}}, 1, 0},
      NoteTextBlock{{{"4. ", false}, {"c", false}}, 1, 0},
      NoteTextBlock{{{"\u2022 ", false}, {"d", false}}, 2, 0},
      NoteTable{{{{{"h1", false}}, {{"h2", false}}}, {{{"x", false}}, {{"y", true}}}}},
      NoteTextBlock{{{"\u2022 ", false}, {"[x] ", false}, {"t", false}}, 1, 0},
      NoteTextBlock{{{"line", false}, {"\n", false}, {"next", false}}, 0, 0},
  };
  EXPECT_EQ(blocks, expected);
}

TEST(MeetingOutageNotes, NotesAreLabelledAndPlacedBeforeTheFirstBlockAtOrAfterTheirStart) {
  // "recognition" is worded as missing transcription, the other sources as missing audio. Equal
  // start and end give "around" with one time instead of a range.
  EXPECT_EQ(format_outage_note({"microphone", 65, 90, "device lost"}), "[Audio missing 1:05\u20131:30] device lost");
  EXPECT_EQ(format_outage_note({"recognition", 12, 12, "stopped"}), "[Transcription missing around 0:12] stopped");
  // 3725 seconds is 1 hour, 2 minutes and 5 seconds. The hour appears only when there is one, and
  // the minutes are then padded to two digits.
  EXPECT_EQ(format_outage_note({"recording", 3725, 3730, "x"}), "[Audio missing 1:02:05\u20131:02:10] x");

  MeetingDetail d;
  d.transcript = "[0:10] You: one\n\n[0:30] Speaker 1: two";
  // Starts of 30, 5, 30 and 31 meet blocks at 10 and 30. "a" goes before the first block, "b" and
  // "c" before the second in their list order, since a note starting with a block precedes it, and
  // "d" has no later block and goes last.
  d.audio_outages = {{"system", 30, 35, "b"}, {"microphone", 5, 8, "a"}, {"recognition", 30, 31, "c"},
                     {"microphone", 31, 40, "d"}};
  EXPECT_EQ(merge_outage_notes(d).transcript,
            "[Audio missing 0:05\u20130:08] a\n\n[0:10] You: one\n\n[Audio missing 0:30\u20130:35] b\n\n"
            "[Transcription missing 0:30\u20130:31] c\n\n[0:30] Speaker 1: two\n\n[Audio missing 0:31\u20130:40] d");

  // Prose has no block times to compare with, so all notes follow it in order of their start.
  d.transcript = "No structure here.";
  EXPECT_EQ(merge_outage_notes(d).transcript,
            "No structure here.\n\n[Audio missing 0:05\u20130:08] a\n\n[Audio missing 0:30\u20130:35] b\n\n"
            "[Transcription missing 0:30\u20130:31] c\n\n[Audio missing 0:31\u20130:40] d");
  d.transcript = "";
  // Leaves "b", the first in list order, because the merge did not reorder the outages of its
  // argument. With an empty transcript the note must stand alone, without leading blank lines.
  d.audio_outages.resize(1);
  EXPECT_EQ(merge_outage_notes(d).transcript, "[Audio missing 0:30\u20130:35] b");
  d.audio_outages.clear();
  d.transcript = "[0:10] You: one";
  // Without outages the whole meeting comes back equal, not just its transcript.
  EXPECT_EQ(merge_outage_notes(d), d);
}

// A meeting library with a "migrations" folder, a stored meeting and a folder outside for exports.
class MeetingExportTask : public LibraryFixture {
 protected:
  MeetingExportTask() {
    fs::create_directories(library().store.data_dir() / "migrations");
    fs::create_directories(out());
    MeetingRecord r = record("m1");
    r.detail.transcript = "[0:05] You: hello";
    write_record(r);
  }
  fs::path out() const { return temp_ / "out"; }
  // Exports the meeting "m1" that the constructor stored. Without a version the export does not
  // ask for a particular transcript.
  Result<> run(fs::path path, std::string format = "markdown", std::optional<std::string> version = std::nullopt) {
    return run_meeting_export(library(), {"m1", std::move(path), std::move(format), std::move(version)});
  }
};

struct DestinationCase {
  std::string name;
  std::function<fs::path()> prepare;  // lays out what the case needs; the destination
  std::string error;                                    // empty: the export is written
};

TEST_F(MeetingExportTask, DestinationsAreCheckedBeforeAnythingIsWritten) {
  const fs::path legacy = temp_ / "legacy";
  fs::create_directories(legacy / "inner");
  fs::create_symlink(legacy, temp_ / "legacy-link");
  auto receipt = [&](const std::string& name, const std::string& body) {
    write_text_file(library().store.data_dir() / "migrations" / name, body);
  };
  // Reads the stored record back and changes only its media path. Records are not reset between
  // cases, so the path stays until a later case replaces it.
  auto with_media = [&](const fs::path& media) {
    MeetingRecord r = *parse_meeting_record(read_text_file(meetings() / "m1.json"));
    r.source_media = media.string();
    write_record(r);
  };
  // The table only describes the cases: each prepare function runs later in the loop, just before
  // its own export. An order in the table matters where cases share the stored record.
  const std::vector<DestinationCase> cases = {
      {"inside the data folder, file absent", [this] { return meetings() / "export.md"; },
       "Choose an export destination outside the app data directory."},
      {"a missing parent", [this] { return out() / "none" / "x.md"; },
       "Cannot open export directory: No such file or directory"},
      {"a bare name", [] { return fs::path("x.md"); }, "Cannot open export directory: No such file or directory"},
      {"an empty path", [] { return fs::path(); }, "Choose an export destination."},
      {"a legacy receipt",
       [&] {
         // The path is put into the JSON without escaping, which holds as long as the temporary
         // folder's name has no quote or backslash.
         receipt("legacy-v1-a.json", "{\"sourceRoot\": \"" + legacy.string() + "\"}");
         return legacy / "inner" / "x.md";
       },
       "Choose an export destination outside the original legacy data directory."},
      {"a legacy receipt through a link",
       [&] {
         // The receipt names the link and the destination uses the real folder, so the two match
         // only once the link is resolved.
         receipt("legacy-v1-b.json", "{\"sourceRoot\": \"" + (temp_ / "legacy-link").string() + "\"}");
         return legacy / "x.md";
       },
       "Choose an export destination outside the original legacy data directory."},
      {"a legacy receipt that no longer resolves, by its lexical form",
       [&] {
         fs::create_directories(out() / "inside");
         // "missing" does not exist, so the path cannot be resolved on disk. Reduced as text,
         // missing/../inside/ becomes inside/, and the trailing slash must not prevent the match.
         receipt("legacy-v1-c.json", "{\"sourceRoot\": \"" + (out() / "missing" / ".." / "inside").string() + "/\"}");
         return out() / "inside" / "x.md";
       },
       "Choose an export destination outside the original legacy data directory."},
      {"a receipt that cannot be read",
       [&] {
         // The text is 15 characters long and ends where a value is due, hence column 16 in the
         // message. The destination itself is acceptable: an unreadable receipt alone stops the
         // export.
         receipt("broken.json", "{\"sourceRoot\": ");
         return out() / "x.md";
       },
       "Invalid data in broken.json at line 1, column 16. The original file was preserved."},
      {"other receipt files and shapes are ignored",
       [&] {
         // Three entries that name no folder are present at once: a file that is not .json, an
         // array, and a sourceRoot that is a number.
         receipt("note.txt", "not json");
         receipt("list.json", "[1, 2]");
         receipt("other.json", "{\"sourceRoot\": 5}");
         return out() / "x.md";
       },
       ""},
      {"an existing source media file",
       [&] {
         write_text_file(out() / "talk.mp4", "video");
         with_media(out() / "talk.mp4");
         return out() / "talk.mp4";
       },
       "The export destination is original meeting media. Choose a different filename."},
      {"an absent source media path is never compared",
       [&] {
         // The file does not exist, so there is no media to overwrite. The export is written as
         // Markdown despite the .mp4 name, since the format comes from the request.
         with_media(out() / "gone.mp4");
         return out() / "gone.mp4";
       },
       ""},
  };
  for (const DestinationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Receipts must not reach the next case: broken.json, for one, would refuse the export there
    // as well.
    for (const auto& entry : fs::directory_iterator(library().store.data_dir() / "migrations")) fs::remove(entry.path());
    const fs::path destination = c.prepare();
    // Taken after prepare, which may create the file, and before the export, so that a refusal can
    // be shown to leave the content as it was.
    const std::string before = fs::exists(destination) ? read_text_file(destination) : "";
    auto exported = run(destination);
    if (c.error.empty()) {
      ASSERT_TRUE(exported) << exported.error();
      EXPECT_TRUE(read_text_file(destination).starts_with("# Weekly sync\n\n"));
      // Several cases use the same out()/x.md, so a written file is removed before the next one.
      fs::remove(destination);
    } else {
      ASSERT_FALSE(exported);
      EXPECT_EQ(exported.error(), c.error);
      if (!destination.empty() && fs::exists(destination)) {
        EXPECT_EQ(read_text_file(destination), before);
      }
    }
  }
}

TEST_F(MeetingExportTask, AWrongFormatNameIsReportedOnlyAfterTheChecks) {
  // The same wrong format name is used twice. Inside the data folder the destination error wins;
  // with an acceptable destination the format error appears, and still no file is created.
  auto refused = run(meetings() / "x.md", "Markdown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose an export destination outside the app data directory.");
  refused = run(out() / "x.md", "Markdown");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose text, markdown, html, or pdf export.");
  EXPECT_FALSE(fs::exists(out() / "x.md"));
}

TEST_F(MeetingExportTask, TheTranscriptVersionChoosesTheCleanedTranscript) {
  auto refused = run(out() / "x.txt", "text", "cleaned");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Clean this meeting before exporting its cleaned transcript.");
  // "original" is not an accepted version name; the calls below use "cleaned" and "recognized".
  refused = run(out() / "x.txt", "text", "original");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Choose the cleaned or recognized transcript.");

  MeetingRecord r = *parse_meeting_record(read_text_file(meetings() / "m1.json"));
  // An empty cleaned transcript still counts as present, unlike none at all, so the export
  // succeeds and ends after its heading.
  r.detail.cleaned_transcript = "";
  write_record(r);
  ASSERT_TRUE(run(out() / "x.txt", "text", "cleaned"));
  EXPECT_TRUE(read_text_file(out() / "x.txt").ends_with("\n\nTRANSCRIPT\n\n"));
  ASSERT_TRUE(run(out() / "x.txt", "text", "recognized"));
  EXPECT_TRUE(read_text_file(out() / "x.txt").ends_with("\n\nTRANSCRIPT\n[0:05] You: hello\n"));
  // The second export replaced the first under the same name, and neither left another file beside
  // it.
  EXPECT_EQ(std::count_if(fs::directory_iterator(out()), fs::directory_iterator(), [](const auto&) { return true; }), 1);
}

}  // namespace
}  // namespace vx::meetings::test
