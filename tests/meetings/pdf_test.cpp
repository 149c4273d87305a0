/*
 * Checks the PDF renderer in process, mostly by the exact sentence it gives when it refuses a
 * meeting. Each test builds a MeetingDetail, calls render_meeting_pdf and looks at either the
 * bytes or the error. Where a test needs an asset to be missing or damaged, it passes a lookup
 * function that replaces that one name and leaves the rest to embedded_document. Since only one
 * thing is wrong at a time, or the input holds two faults in a known order, the sentence also
 * shows which check ran first.
 */
#include "meetings/pdf.hpp"

#include <gtest/gtest.h>

#include <map>

#include "common/embedded.hpp"
#include "meetings/export_documents.hpp"

namespace vx::meetings {
namespace {

// 512 KiB, the figure named in the refusal.
constexpr std::size_t kLimit = 524'288;

MeetingDetail meeting(std::string title, std::string notes, std::string transcript) {
  MeetingDetail d;
  d.summary.id = "m1";
  d.summary.title = std::move(title);
  d.summary.created_at = "2026-01-02T03:04:05Z";
  d.summary.duration_seconds = 150;
  d.notes = std::move(notes);
  d.transcript = std::move(transcript);
  return d;
}

// `bytes` of words and line ends, so the layout has ordinary lines to wrap.
std::string prose(std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += out.size() % 400 == 0 ? "\n" : "notes ";
  // The loop can overshoot by a few bytes. Cutting to the exact size matters because the limit
  // test turns on a single byte, and the text is ASCII, so no character is split.
  out.resize(bytes);
  return out;
}

bool is_pdf(const Result<std::string>& bytes) { return bytes && bytes->starts_with("%PDF-") && bytes->find("%%EOF") != std::string::npos; }

TEST(MeetingPdf, TheTextLimitCountsNotesAndTheMergedTranscript) {
  const std::string refused =
      "PDF export is limited to 512 KiB of text. Export this large meeting as HTML, Markdown, or text.";
  // 300,000 + 224,288 is exactly 524,288 and still passes. The four bytes of the title are
  // evidently not counted, and one more byte of transcript is refused.
  auto at_limit = render_meeting_pdf(meeting("Long", prose(300'000), prose(224'288)));
  EXPECT_TRUE(is_pdf(at_limit)) << (at_limit ? "" : at_limit.error());

  auto over = render_meeting_pdf(meeting("Long", prose(300'000), prose(224'289)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), refused);

  // Within the limit as stored, over it once the outage note is merged in.
  MeetingDetail outage = meeting("Long", prose(300'000), "");
  outage.audio_outages = {{"microphone", 5, 9, "device lost"}};
  outage.transcript = "[0:10] You: hi";
  // Measures what merging adds with a short transcript, so the test doesn't depend on the wording
  // of the note.
  const std::size_t note = merge_outage_notes(outage).transcript.size() - outage.transcript.size();
  ASSERT_GT(note, 0u);
  // The prefix is 12 bytes, so the stored transcript is 224,289 - note bytes. Merging brings it to
  // 224,289, one byte over the limit together with the notes.
  outage.transcript = "[0:10] You: " + std::string(kLimit - 300'000 - 12 - note + 1, 'a');
  ASSERT_LE(outage.notes.size() + outage.transcript.size(), kLimit);
  auto merged = render_meeting_pdf(outage);
  ASSERT_FALSE(merged);
  EXPECT_EQ(merged.error(), refused);
}

TEST(MeetingPdf, TheFirstCharacterWithoutAGlyphIsNamedBeforeAnyLayout) {
  struct Case {
    MeetingDetail detail;
    std::string error;  // empty: exported
  };
  MeetingDetail stamped = meeting("Plain", "", "");
  stamped.summary.created_at = "2026-01-02\u2603\U0001F600";
  // Cases with two unsupported characters fix the order of the check: title before notes, notes
  // before transcript, and the first one within a field.
  const std::vector<Case> cases = {
      {meeting("Party \U0001F600", "中", ""),
       "The PDF font does not contain U+1F600. Export as HTML or text to preserve every character."},
      {meeting("Plain", "Notes in 中文", "\U0001F600"),
       "The PDF font does not contain U+4E2D. Export as HTML or text to preserve every character."},
      {meeting("Plain", "", "[0:01] You: \x01"),
       "The PDF font does not contain U+0001. Export as HTML or text to preserve every character."},
      {stamped, "The PDF font does not contain U+2603. Export as HTML or text to preserve every character."},
      // White space is not checked; the ideographic space has no glyph here and prints as a space.
      {meeting("No\u00A0break\u3000wide\u2028line", "caf\u00E9\u205F", "[0:01] You: a\u3000b"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail.summary.title + " " + c.detail.notes);
    // The character check comes before the paper is even decoded.
    auto bytes = render_meeting_pdf(c.detail, [](std::string_view name) -> std::optional<std::string_view> {
      // Withholding only the paper makes the order visible: if it were decoded first, each case
      // would report the paper instead of the character.
      if (name == kPaperAsset) return std::nullopt;
      return embedded_document(name);
    });
    ASSERT_FALSE(bytes);
    if (c.error.empty()) {
      // Reaching the paper error proves that the text passed the character check; the second call,
      // with the real assets, proves that it also renders.
      EXPECT_TRUE(bytes.error().starts_with("Cannot decode the bundled paper for PDF: ")) << bytes.error();
      EXPECT_TRUE(is_pdf(render_meeting_pdf(c.detail)));
    } else {
      EXPECT_EQ(bytes.error(), c.error);
    }
  }
}

TEST(MeetingPdf, BrokenEmbeddedAssetsAreRefusedWithTheirOwnSentence) {
  // A real PNG beginning that breaks off, so the decoder meets a valid signature before it fails.
  const std::string png_start = std::string(embedded_document(kPaperAsset).value().substr(0, 64));
  struct Case {
    std::string_view asset;
    std::string bytes;
    std::string error;
    bool prefix = false;
  };
  const std::vector<Case> cases = {
      {kPdfRegularFontAsset, "not a font", "The embedded PDF font could not be read."},
      {kPdfRegularFontAsset, "", "The embedded PDF font could not be read."},
      {kPdfBoldFontAsset, "not a font", "Cannot load the embedded PDF heading font."},
      {kPaperAsset, "not a png", "Cannot decode the bundled paper for PDF: ", true},
      {kPaperAsset, png_start, "Cannot decode the bundled paper for PDF: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.asset) + " " + c.error);
    auto bytes = render_meeting_pdf(meeting("Assets", "", ""), [&](std::string_view name) -> std::optional<std::string_view> {
      // The view points into the case's own string, which outlives the call.
      if (name == c.asset) return std::string_view(c.bytes);
      return embedded_document(name);
    });
    ASSERT_FALSE(bytes);
    if (c.prefix) {
      EXPECT_TRUE(bytes.error().starts_with(c.error)) << bytes.error();
      EXPECT_GT(bytes.error().size(), c.error.size()) << "the decoder's reason follows";
    } else {
      EXPECT_EQ(bytes.error(), c.error);
    }
  }
}

TEST(MeetingPdf, ANotesTableRowTallerThanAPageIsRefused) {
  std::string cell;
  // 3000 characters in one cell are far below the text limit, so only the row's height can cause
  // the refusal.
  for (int i = 0; i < 600; ++i) cell += "word ";
  auto bytes = render_meeting_pdf(meeting("Table", "| a | b |\n|---|---|\n| " + cell + " | x |\n", ""));
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("Cannot lay out a notes table: ")) << bytes.error();
}

}  // namespace
}  // namespace vx::meetings
