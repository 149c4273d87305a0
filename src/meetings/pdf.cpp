/*
 * Turns one meeting into PDF bytes: it merges and measures the text, checks its characters against
 * the regular font, prepares the paper background and hands a flat list of elements to the layout
 * code. The refusals come first, so an oversized or unprintable meeting costs no image work or
 * page drawing. The element list is built in reading order, with parsed notes and transcript
 * blocks turned into paragraphs, tables and gaps. For the background, a bundled PNG is decoded,
 * resized to a square tile and repeated over a page-sized pixel buffer. Failures come back as
 * message text in the Result.
 */
#include "meetings/pdf.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

#include <fmt/format.h>

#include "common/embedded.hpp"
#include "common/unicode.hpp"
#include "meetings/blocks.hpp"
#include "meetings/export_documents.hpp"
#include "meetings/notes_markdown.hpp"
#include "meetings/pdf_layout.hpp"

namespace vx::meetings {

namespace {

using pdf::Align;
using pdf::Element;
using pdf::Paragraph;
using pdf::TextStyle;

// Sizes are in points and colours are 0xRRGGBB, the order in which the layout's set_colour unpacks
// them.
constexpr TextStyle kTitle{23, true, 0x000000};
constexpr TextStyle kMeta{10, false, 0x5a5a5a};
constexpr TextStyle kSectionHeading{15, true, 0x000000};
constexpr TextStyle kSmallGrey{9, false, 0x5b6052};
constexpr TextStyle kBody{11, false, 0x28352c};
constexpr TextStyle kLabel{11, true, 0x28352c};
constexpr TextStyle kEmptyNote{11, false, 0x6e6e6e};
// In pixels at kPaperDpi: 310 / 48 * 72 = 465 pt, so on an A4 page about 595 pt wide a second,
// cut-off column of tiles begins.
constexpr int kTileSize = 310;
constexpr double kPaperDpi = 48;
constexpr double kSidePadding = 24 * pdf::kPointsPerMm;
constexpr double kCellPadding = 2 * pdf::kPointsPerMm;

std::string missing_glyph(char32_t c) {
  return fmt::format("The PDF font does not contain U+{:04X}. Export as HTML or text to preserve every character.",
                     static_cast<std::uint32_t>(c));
}

// The first character outside white space that the face has no glyph for.
std::optional<char32_t> first_missing(FT_Face face, std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = text::decode_at(text, at);
    at += decoded.length;
    if (text::is_whitespace(decoded.code_point)) continue;
    // Index 0 is FreeType's answer for a character that the face does not map.
    if (FT_Get_Char_Index(face, decoded.code_point) == 0) return decoded.code_point;
  }
  return std::nullopt;
}

// Opens the font just for this check and closes it on return; PdfFonts::load later opens its own
// copy. The texts are searched in the order given, and the first character without a glyph ends
// the search.
Result<> check_characters(std::string_view font, std::initializer_list<std::string_view> texts) {
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return fail(std::string("The embedded PDF font could not be read."));
  // Declared before the face's owner so that it is destroyed after it: FT_Done_FreeType also frees
  // the library's open faces, and a later FT_Done_Face would then touch freed memory.
  std::unique_ptr<FT_LibraryRec_, decltype(&FT_Done_FreeType)> library_owner(library, &FT_Done_FreeType);
  FT_Face face = nullptr;
  if (font.empty() || FT_New_Memory_Face(library, reinterpret_cast<const FT_Byte*>(font.data()),
                                         static_cast<FT_Long>(font.size()), 0, &face) != 0) {
    return fail(std::string("The embedded PDF font could not be read."));
  }
  std::unique_ptr<FT_FaceRec_, decltype(&FT_Done_Face)> face_owner(face, &FT_Done_Face);
  for (std::string_view text : texts) {
    if (auto missing = first_missing(face, text)) return fail(missing_glyph(*missing));
  }
  return {};
}

// Rows from the top, with channels from 0 to 255 kept as floats so that nothing is rounded to
// whole levels between the two resize passes.
struct Rgb {
  std::vector<float> values;  // 3 per pixel
  int width = 0;
  int height = 0;
};

Result<Rgb> decode_png(std::string_view bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return fail(fmt::format("Cannot decode the bundled paper for PDF: {}", image.message));
  }
  // Set between the two libpng calls: the first fills in the file's own format, and this asks for
  // 3 bytes per pixel instead. The buffer size below and the indexing in resize depend on it.
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    // Copied out first, so that the error text does not depend on what the release leaves in the
    // struct.
    const std::string message = image.message;
    png_image_free(&image);
    return fail(fmt::format("Cannot decode the bundled paper for PDF: {}", message));
  }
  Rgb rgb{std::vector<float>(pixels.begin(), pixels.end()), static_cast<int>(image.width),
          static_cast<int>(image.height)};
  return rgb;
}

// One axis of a triangle filter whose support widens with the reduction, so that every source
// pixel counts when shrinking.
struct Taps {
  // The source index that weights[0] applies to; the other weights follow without gaps.
  int first;
  std::vector<float> weights;
};

std::vector<Taps> triangle_taps(int from, int to) {
  // Example, 4 pixels to 2: scale and support are 2, and output 0 has its centre at 0.5. Inputs 0,
  // 1 and 2 weigh 0.75, 0.75 and 0.25, which become about 0.43, 0.43 and 0.14 after division by
  // 1.75. When enlarging, support stays 1, which gives plain linear interpolation.
  const double scale = static_cast<double>(from) / to;
  const double support = std::max(1.0, scale);
  std::vector<Taps> taps;
  for (int out = 0; out < to; ++out) {
    const double centre = (out + 0.5) * scale - 0.5;
    const int first = static_cast<int>(std::floor(centre - support)) + 1;
    const int last = static_cast<int>(std::ceil(centre + support)) - 1;
    Taps tap{std::max(first, 0), {}};
    double total = 0;
    for (int in = tap.first; in <= std::min(last, from - 1); ++in) {
      const double weight = std::max(0.0, 1.0 - std::abs(in - centre) / support);
      tap.weights.push_back(static_cast<float>(weight));
      total += weight;
    }
    // Inputs beyond the image edge were left out above, so dividing by the actual total is what
    // keeps border pixels from turning darker.
    for (float& weight : tap.weights) weight = static_cast<float>(weight / total);
    taps.push_back(std::move(tap));
  }
  return taps;
}

// Filters along the rows first and then down the columns. Halving both sides takes about 4 + 4
// weights per value this way, where a single pass over the square would take 16. The intermediate
// image already has the new width but still the old height.
Rgb resize(const Rgb& source, int width, int height) {
  const auto columns = triangle_taps(source.width, width);
  const auto rows = triangle_taps(source.height, height);
  Rgb across{std::vector<float>(static_cast<std::size_t>(width) * source.height * 3), width, source.height};
  for (int y = 0; y < source.height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < columns[x].weights.size(); ++k) {
          sum += columns[x].weights[k] * source.values[(static_cast<std::size_t>(y) * source.width + columns[x].first + k) * 3 + c];
        }
        across.values[(static_cast<std::size_t>(y) * width + x) * 3 + c] = sum;
      }
    }
  }
  Rgb out{std::vector<float>(static_cast<std::size_t>(width) * height * 3), width, height};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        float sum = 0;
        for (std::size_t k = 0; k < rows[y].weights.size(); ++k) {
          sum += rows[y].weights[k] * across.values[((rows[y].first + k) * width + x) * 3 + c];
        }
        out.values[(static_cast<std::size_t>(y) * width + x) * 3 + c] = sum;
      }
    }
  }
  return out;
}

// The tile laid from the page's top-left corner, repeated while a tile starts on the page, as one
// page-sized image at the paper's resolution.
pdf::PageImage paper_page(const Rgb& tile) {
  pdf::PageImage page;
  page.dpi = kPaperDpi;
  page.width = static_cast<int>(std::ceil(pdf::kA4Width / 72.0 * kPaperDpi));
  page.height = static_cast<int>(std::ceil(pdf::kA4Height / 72.0 * kPaperDpi));
  page.pixels.resize(static_cast<std::size_t>(page.width) * page.height);
  // Rounds to the nearest level, so 200.6 becomes 201, and clamps so that a stray value cannot
  // spill into the neighbouring channel when the three are packed.
  auto channel = [](float value) { return static_cast<std::uint32_t>(std::clamp(std::lround(value), 0L, 255L)); };
  for (int y = 0; y < page.height; ++y) {
    for (int x = 0; x < page.width; ++x) {
      // The remainders restart the tile at its left and top edges: page column 310 reads tile
      // column 0 again.
      const float* p = &tile.values[(static_cast<std::size_t>(y % tile.height) * tile.width + x % tile.width) * 3];
      page.pixels[static_cast<std::size_t>(y) * page.width + x] = channel(p[0]) << 16 | channel(p[1]) << 8 | channel(p[2]);
    }
  }
  return page;
}

// A tab becomes four spaces wherever it stands, not a jump to a tab stop. Left alone, it could
// shrink to one space in the layout. Working on bytes is enough, as a tab byte cannot occur inside
// a multi-byte UTF-8 character.
std::string spaced_tabs(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\t') {
      out += "    ";
    } else {
      out += c;
    }
  }
  return out;
}

Paragraph paragraph(std::string_view text, TextStyle style, Align align = Align::left, double pad_left = 0,
                    double pad_right = 0) {
  return Paragraph{{{spaced_tabs(text), style}}, align, pad_left, pad_right};
}

Paragraph spans_paragraph(const std::vector<NoteSpan>& spans, TextStyle style, std::size_t depth) {
  Paragraph out;
  // Depths 0 and 1 get no indent and depth 3 gets 8 spaces; the test also keeps depth - 1 from
  // wrapping round at 0. The indent is ordinary text, so it moves the first line and not the
  // wrapped ones.
  if (depth > 1) out.runs.push_back({std::string(4 * (depth - 1), ' '), style});
  for (const NoteSpan& span : spans) {
    TextStyle span_style = style;
    if (span.strong) span_style.bold = true;
    out.runs.push_back({spaced_tabs(span.text), span_style});
  }
  return out;
}

void add_notes(std::vector<Element>& content, std::string_view notes) {
  for (const NoteBlock& block : parse_notes_markdown(notes)) {
    if (const auto* text = std::get_if<NoteTextBlock>(&block)) {
      TextStyle style = kBody;
      if (text->heading > 0) style = TextStyle{text->heading <= 2 ? 14.0 : 12.0, true, 0x28352c};
      content.push_back(spans_paragraph(text->spans, style, text->depth));
      content.push_back(pdf::Break{text->heading > 0 ? 0.4 : 0.25});
      continue;
    }
    const auto& table = std::get<NoteTable>(block);
    pdf::Table out;
    // The widest row sets the column count; shorter rows are filled up below so that the grid has
    // no holes. A table without any cells is skipped.
    for (const NoteRow& row : table.rows) out.columns = std::max(out.columns, row.size());
    if (out.columns == 0) continue;
    out.padding = kCellPadding;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
      const TextStyle cell_style{10, r == 0, 0x000000};
      std::vector<Paragraph> cells;
      for (std::size_t c = 0; c < out.columns; ++c) {
        // An empty cell still holds one run, from which the wrapper takes the height of its blank
        // line.
        cells.push_back(c < table.rows[r].size() ? spans_paragraph(table.rows[r][c], cell_style, 0)
                                                 : Paragraph{{{"", cell_style}}});
      }
      out.rows.push_back(std::move(cells));
    }
    content.push_back(std::move(out));
    content.push_back(pdf::Break{0.5});
  }
}

bool blank(std::string_view line) { return text::trim(line).empty(); }

void add_transcript(std::vector<Element>& content, std::string_view transcript) {
  const auto blocks = parse_transcript_blocks(transcript);
  // Text that does not parse into speaker blocks is set line by line, without labels or sides.
  if (!blocks) {
    for (std::string_view line : split_lines(transcript)) {
      if (blank(line)) {
        content.push_back(pdf::Break{0.65});
      } else {
        content.push_back(paragraph(line, kBody));
      }
    }
    return;
  }
  for (const TranscriptBlock& block : *blocks) {
    Align align = Align::left;
    double pad_left = 0;
    double pad_right = 0;
    // Padding goes on the side opposite the speaker: `you` is set to the right with space on the
    // left, `other` the reverse. Blocks with any other side use the full width.
    if (block.side == SpeakerSide::you) {
      align = Align::right;
      pad_left = kSidePadding;
    } else if (block.side == SpeakerSide::other) {
      pad_right = kSidePadding;
    }
    // An untimed block under the plain label prints just its text; a time alone is enough to bring
    // the header back.
    if (block.label != kPlainTranscriptLabel || block.time) {
      Paragraph header{{{block.label, kLabel}}, align, pad_left, pad_right};
      if (block.time) header.runs.push_back({"  " + *block.time, kSmallGrey});
      content.push_back(std::move(header));
      content.push_back(pdf::Break{0.25});
    }
    for (std::string_view line : split_lines(block.text)) {
      if (blank(line)) {
        content.push_back(pdf::Break{0.4});
      } else {
        content.push_back(paragraph(line, kBody, align, pad_left, pad_right));
      }
    }
    content.push_back(pdf::Break{0.8});
  }
}

std::vector<Element> meeting_content(const MeetingDetail& detail) {
  std::vector<Element> content;
  content.push_back(paragraph(detail.summary.title, kTitle));
  content.push_back(pdf::Break{0.5});
  content.push_back(paragraph(
      detail.summary.created_at + "  |  " + duration_minutes(detail.summary.duration_seconds) + " min", kMeta));
  // Notes first, then transcript. Both headings appear even when their text is blank, and the
  // notice stands under the notes heading in either case.
  for (const bool notes : {true, false}) {
    const std::string& text = notes ? detail.notes : detail.transcript;
    content.push_back(pdf::Break{1.2});
    content.push_back(paragraph(notes ? "Notes" : "Transcript", kSectionHeading));
    content.push_back(pdf::Break{0.4});
    if (notes) {
      content.push_back(paragraph(kNotesNotice, kSmallGrey));
      content.push_back(pdf::Break{0.5});
    }
    if (blank(text)) {
      content.push_back(paragraph("No saved text.", kEmptyNote));
    } else if (notes) {
      add_notes(content, text);
    } else {
      add_transcript(content, text);
    }
  }
  return content;
}

}  // namespace

Result<std::string> render_meeting_pdf(const MeetingDetail& detail) {
  return render_meeting_pdf(detail, [](std::string_view name) { return embedded_document(name); });
}

Result<std::string> render_meeting_pdf(const MeetingDetail& original, const PdfAssets& assets) {
  // The merged copy is what is measured, checked and laid out below, so text added by the merge
  // counts towards the limit. The limit is in bytes, not characters, and leaves the title out.
  const MeetingDetail detail = merge_outage_notes(original);
  if (detail.notes.size() + detail.transcript.size() > kPdfTextLimit) {
    return fail(std::string("PDF export is limited to 512 KiB of text. Export this large meeting as HTML, Markdown, or text."));
  }
  // A missing asset becomes an empty view, which the font and PNG loaders reject with their own
  // error text.
  const std::string_view regular = assets(kPdfRegularFontAsset).value_or("");
  const std::string_view bold = assets(kPdfBoldFontAsset).value_or("");
  VX_RETURN_IF_ERROR(check_characters(
      regular, {detail.summary.title, detail.summary.created_at, detail.notes, detail.transcript}));

  auto fonts = pdf::PdfFonts::load(regular, bold);
  if (!fonts) {
    return fail(std::string(fonts.error() == pdf::PdfFonts::Failure::regular ? "Cannot load the embedded PDF font."
                                                                             : "Cannot load the embedded PDF heading font."));
  }

  VX_ASSIGN_OR_RETURN(const Rgb source, decode_png(assets(kPaperAsset).value_or("")));
  pdf::PaperPageDecorator decorator;
  decorator.paper = paper_page(resize(source, kTileSize, kTileSize));

  auto rendered = pdf::render_document(*fonts, std::move(decorator), detail.summary.title, meeting_content(detail));
  if (!rendered) {
    if (rendered.error().kind == pdf::RenderFailure::Kind::table_row) {
      return fail("Cannot lay out a notes table: " + rendered.error().detail);
    }
    if (rendered.error().kind == pdf::RenderFailure::Kind::paper) {
      return fail("Cannot load the bundled paper for PDF: " + rendered.error().detail);
    }
    return fail("Cannot render this meeting as PDF: " + rendered.error().detail +
                ". HTML or text export preserves the complete text.");
  }
  // The value sits inside the expected, so without the move the whole PDF would be copied.
  return std::move(*rendered);
}

}  // namespace vx::meetings
