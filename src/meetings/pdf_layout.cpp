/*
 * Lays out paragraphs, gaps and tables on A4 pages and writes them as a PDF through cairo. Text is
 * first made displayable, then wrapped into measured lines, and then drawn from a vertical
 * position that moves down the page and starts a new one when the next line or table row does not
 * fit. Measuring and drawing share one font cache, so the widths used for wrapping are those used
 * for placement. Coordinates are points from the top-left corner. Each element is placed once, in
 * order; the last page is emitted and the surface finished before the bytes are complete.
 */
#include "meetings/pdf_layout.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include <cairo-ft.h>
#include <cairo-pdf.h>
#include <cairo.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <fmt/format.h>

#include "common/unicode.hpp"

namespace vx::meetings::pdf {

namespace {

// A face with the FreeType library and the file bytes it lives on; cairo keeps its font faces in
// caches past our last reference, so the face goes when cairo lets go of it.
struct FaceHolder {
  // FaceHolder has no destructor, so the two FreeType handles must be released through
  // destroy_face_holder; a plain delete would leak them.
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // FreeType reads from this buffer for as long as the face is open and makes no copy of it.
  std::string bytes;
};

void destroy_face_holder(void* data) noexcept {
  auto* holder = static_cast<FaceHolder*>(data);
  // The order matters: the face needs its library, and both may still use the bytes, which go last
  // with the holder.
  if (holder->face) FT_Done_Face(holder->face);
  if (holder->library) FT_Done_FreeType(holder->library);
  delete holder;
}

// Its address is the key; the contents are not used.
const cairo_user_data_key_t kFaceHolderKey{};

// Returns a font face whose reference the caller must drop, or null on failure. The bytes are
// copied, so the view need not outlive the call.
cairo_font_face_t* load_face(std::string_view bytes) {
  auto holder = std::make_unique<FaceHolder>();
  holder->bytes.assign(bytes);
  if (FT_Init_FreeType(&holder->library) != 0) {
    holder->library = nullptr;
    return nullptr;
  }
  if (holder->bytes.empty() ||
      FT_New_Memory_Face(holder->library, reinterpret_cast<const FT_Byte*>(holder->bytes.data()),
                         static_cast<FT_Long>(holder->bytes.size()), 0, &holder->face) != 0) {
    // Makes sure that the cleanup does not try to close a face that was not opened.
    holder->face = nullptr;
    destroy_face_holder(holder.release());
    return nullptr;
  }
  cairo_font_face_t* face = cairo_ft_font_face_create_for_ft_face(holder->face, 0);
  // Until the user data is attached, cairo knows nothing of the holder, so a failure here has to
  // free both by hand, the cairo face first because it refers to the FreeType one.
  if (cairo_font_face_status(face) != CAIRO_STATUS_SUCCESS ||
      cairo_font_face_set_user_data(face, &kFaceHolderKey, holder.get(), destroy_face_holder) != CAIRO_STATUS_SUCCESS) {
    cairo_font_face_destroy(face);
    destroy_face_holder(holder.release());
    return nullptr;
  }
  // From here on cairo owns the holder and calls destroy_face_holder when it drops the face.
  holder.release();
  return face;
}

}  // namespace

struct PdfFonts::Impl {
  cairo_font_face_t* regular = nullptr;
  cairo_font_face_t* bold = nullptr;
  FT_Face regular_ft = nullptr;  // owned through `regular`

  // The null tests let a half-filled Impl be destroyed, as happens when the bold font fails to
  // load after the regular one.
  ~Impl() {
    if (regular) cairo_font_face_destroy(regular);
    if (bold) cairo_font_face_destroy(bold);
  }
};

PdfFonts::PdfFonts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here and not in the header because destroying the unique_ptr needs the complete Impl.
PdfFonts::PdfFonts(PdfFonts&&) noexcept = default;
PdfFonts& PdfFonts::operator=(PdfFonts&&) noexcept = default;
PdfFonts::~PdfFonts() = default;

// The regular font is tried first, so when both are bad the failure names the regular one.
std::expected<PdfFonts, PdfFonts::Failure> PdfFonts::load(std::string_view regular, std::string_view bold) {
  auto impl = std::make_unique<Impl>();
  impl->regular = load_face(regular);
  if (!impl->regular) return std::unexpected(Failure::regular);
  // The raw face is borrowed from the holder for glyph lookups; it stays valid as long as the
  // reference in `regular`.
  impl->regular_ft =
      static_cast<FaceHolder*>(cairo_font_face_get_user_data(impl->regular, &kFaceHolderKey))->face;
  impl->bold = load_face(bold);
  if (!impl->bold) return std::unexpected(Failure::bold);
  return PdfFonts(std::move(impl));
}

namespace {

using ScaledFont = std::unique_ptr<cairo_scaled_font_t, decltype(&cairo_scaled_font_destroy)>;

// Scaled fonts by weight and size, with linear metrics so that measured widths add up.
class FontCache {
 public:
  explicit FontCache(const PdfFonts::Impl& fonts) : fonts_(fonts) {
    options_ = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options_, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options_, CAIRO_HINT_STYLE_NONE);
  }
  ~FontCache() { cairo_font_options_destroy(options_); }
  FontCache(const FontCache&) = delete;
  FontCache& operator=(const FontCache&) = delete;

  // The pointer belongs to the cache. Map nodes do not move, so it stays valid while other styles
  // are added. Colour is left out of the key, so styles that differ just in colour share one font.
  cairo_scaled_font_t* get(const TextStyle& style) {
    const auto key = std::make_pair(style.bold, style.size);
    auto found = fonts_by_style_.find(key);
    if (found == fonts_by_style_.end()) {
      cairo_matrix_t font_matrix;
      cairo_matrix_t identity;
      // The size goes into the font matrix and the device matrix is the identity, so extents come
      // back in points.
      cairo_matrix_init_scale(&font_matrix, style.size, style.size);
      cairo_matrix_init_identity(&identity);
      ScaledFont font(cairo_scaled_font_create(style.bold ? fonts_.bold : fonts_.regular, &font_matrix, &identity, options_),
                      &cairo_scaled_font_destroy);
      found = fonts_by_style_.emplace(key, std::move(font)).first;
    }
    return found->second.get();
  }

  double width(const TextStyle& style, const std::string& text) {
    if (text.empty()) return 0;
    cairo_text_extents_t extents;
    cairo_scaled_font_text_extents(get(style), text.c_str(), &extents);
    // The advance, not the inked width: it includes spaces at the ends, which the next piece has
    // to start after.
    return extents.x_advance;
  }

  double ascent(const TextStyle& style) {
    cairo_font_extents_t extents;
    cairo_scaled_font_extents(get(style), &extents);
    return extents.ascent;
  }

  bool has_glyph(char32_t c) const { return FT_Get_Char_Index(fonts_.regular_ft, c) != 0; }

 private:
  const PdfFonts::Impl& fonts_;
  cairo_font_options_t* options_ = nullptr;
  std::map<std::pair<bool, double>, ScaledFont> fonts_by_style_;
};

// The width must be that of the text as it stands, since draw_line moves on by it; code that
// changes the text measures or adds up again.
struct Piece {
  TextStyle style;
  std::string text;
  double width = 0;
};

struct Line {
  std::vector<Piece> pieces;
  double width = 0;
  double height = 0;
  double size = 0;  // the largest size on the line
};

// Valid UTF-8 in which a white-space character the font cannot show is a plain space: the check
// before layout lets white space through, and a missing glyph would print as a box.
std::string displayable(std::string_view text, const FontCache& fonts) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = text::decode_at(text, at);
    // Tested before white space, because a newline has to survive for the wrapper to split on; the
    // next branch could turn it into a space.
    if (decoded.code_point == U'\n') {
      out += '\n';
    } else if (text::is_whitespace(decoded.code_point) && !fonts.has_glyph(decoded.code_point)) {
      out += ' ';
    } else {
      text::append_utf8(out, decoded.code_point);
    }
    at += decoded.length;
  }
  return out;
}

// A half-open byte range of the joined text: runs "ab" and "cde" give [0, 2) and [2, 5). The style
// points into the paragraph, which must outlive the span.
struct StyledSpan {
  std::size_t start;
  std::size_t end;
  const TextStyle* style;
};

// The line-break opportunities of a UTF-8 text, as byte offsets after 0 (the last is the size).
std::vector<std::size_t> line_breaks(std::string_view text) {
  std::vector<std::size_t> breaks;
  UErrorCode status = U_ZERO_ERROR;
  // Opened as UTF-8 so that ICU reports byte offsets, which can be used on the string without
  // conversion.
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> iterator(icu::BreakIterator::createLineInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) {
    iterator->setText(utext, status);
    for (int32_t at = iterator->next(); U_SUCCESS(status) && at != icu::BreakIterator::DONE; at = iterator->next()) {
      breaks.push_back(static_cast<std::size_t>(at));
    }
  }
  utext_close(utext);
  // If ICU fails, the whole text becomes one unbreakable stretch, which the wrapper can still
  // split by grapheme cluster. "to be" gives 3 and 5; an empty text gives a single 0.
  if (breaks.empty() || breaks.back() != text.size()) breaks.push_back(text.size());
  return breaks;
}

// Fills lines greedily: current_ collects pieces for the line being built, append adds to it and
// emit closes it into lines_.
class Wrapper {
 public:
  Wrapper(FontCache& fonts, double available) : fonts_(fonts), available_(available) {}

  // The lines of one paragraph at the available width.
  std::vector<Line> wrap(const Paragraph& paragraph) {
    std::string text;
    std::vector<StyledSpan> spans;
    // The runs are joined before breaks are sought, so a word that is partly bold is not split at
    // the change of style.
    for (const Run& run : paragraph.runs) {
      const std::string shown = displayable(run.text, fonts_);
      spans.push_back({text.size(), text.size() + shown.size(), &run.style});
      text += shown;
    }
    first_size_ = paragraph.runs.empty() ? kDefaultSize : paragraph.runs.front().style.size;
    lines_.clear();
    // Each newline ends a line, even at the end of the text: "a\n" gives two lines, the second
    // blank, and an empty paragraph gives one blank line.
    for (std::size_t start = 0;;) {
      const std::size_t end = std::min(text.find('\n', start), text.size());
      wrap_hard_line(text, spans, start, end);
      if (end >= text.size()) break;
      start = end + 1;
    }
    return std::move(lines_);
  }

 private:
  // Pieces of [start, end) by style.
  std::vector<Piece> pieces_of(const std::string& text, const std::vector<StyledSpan>& spans, std::size_t start,
                               std::size_t end) {
    std::vector<Piece> pieces;
    for (const StyledSpan& span : spans) {
      // The overlap of the span and the range: with spans [0, 2) and [2, 5), the range [1, 4)
      // yields [1, 2) and [2, 4).
      const std::size_t from = std::max(start, span.start);
      const std::size_t to = std::min(end, span.end);
      if (from >= to) continue;
      Piece piece{*span.style, text.substr(from, to - from), 0};
      piece.width = fonts_.width(piece.style, piece.text);
      pieces.push_back(std::move(piece));
    }
    return pieces;
  }

  static double width_of(const std::vector<Piece>& pieces) {
    double width = 0;
    for (const Piece& piece : pieces) width += piece.width;
    return width;
  }

  // The pieces without their trailing white space.
  std::vector<Piece> trimmed(std::vector<Piece> pieces) {
    // Works back from the end. A piece that is all white space is dropped and the one before it is
    // looked at; a piece cut in part is measured again, because its width included the spaces.
    while (!pieces.empty()) {
      Piece& last = pieces.back();
      std::size_t keep = last.text.size();
      while (keep > 0) {
        const auto decoded = text::decode_before(last.text, keep);
        if (!text::is_whitespace(decoded.code_point)) break;
        keep -= decoded.length;
      }
      if (keep == last.text.size()) break;
      if (keep == 0) {
        pieces.pop_back();
        continue;
      }
      last.text.resize(keep);
      last.width = fonts_.width(last.style, last.text);
      break;
    }
    return pieces;
  }

  void emit() {
    Line line;
    line.pieces = trimmed(std::move(current_));
    line.width = width_of(line.pieces);
    line.size = 0;
    // Sizes come from current_sizes_ and not from the trimmed pieces, so white space that was
    // trimmed away still counts towards the line's height. A line that had no pieces falls back to
    // the paragraph's first size.
    for (const Piece& piece : current_sizes_) line.size = std::max(line.size, piece.style.size);
    if (line.size == 0) line.size = first_size_;
    line.height = line.size * kLineSpacing;
    lines_.push_back(std::move(line));
    current_.clear();
    current_sizes_.clear();
    current_width_ = 0;
  }

  void append(std::vector<Piece> pieces) {
    for (Piece& piece : pieces) {
      current_width_ += piece.width;
      current_sizes_.push_back(Piece{piece.style, {}, 0});
      // Neighbours in the same style are joined, so a line of ten plain words is drawn with one
      // call. Adding the widths is exact enough because the fonts use unhinted metrics.
      if (!current_.empty() && current_.back().style.bold == piece.style.bold &&
          current_.back().style.size == piece.style.size && current_.back().style.rgb == piece.style.rgb) {
        current_.back().text += piece.text;
        current_.back().width += piece.width;
      } else {
        current_.push_back(std::move(piece));
      }
    }
  }

  void wrap_hard_line(const std::string& text, const std::vector<StyledSpan>& spans, std::size_t start, std::size_t end) {
    const std::string_view line(text.data() + start, end - start);
    std::size_t from = 0;
    for (const std::size_t to : line_breaks(line)) {
      if (to <= from) continue;
      auto pieces = pieces_of(text, spans, start + from, start + to);
      // Just the visible part has to fit, as trailing spaces vanish at a line end. With 100
      // available and 80 used, a word of 15 plus a space of 5 fits at 95 and fills the line to
      // 100; the next word starts a new one.
      const double visible = width_of(trimmed(pieces));
      if (!current_.empty() && current_width_ + visible > available_) emit();
      // Reached with an empty line either from the start or after the emit above, so a word is cut
      // up only when a whole line cannot hold it.
      if (current_.empty() && visible > available_) {
        wrap_long_word(text, spans, start + from, start + to);
      } else {
        append(std::move(pieces));
      }
      from = to;
    }
    // Runs even if nothing was added, which is how an empty line gets its height.
    emit();
  }

  // A word wider than the line, broken between its grapheme clusters.
  void wrap_long_word(const std::string& text, const std::vector<StyledSpan>& spans, std::size_t start, std::size_t end) {
    const std::string_view word(text.data() + start, end - start);
    std::size_t from = 0;
    for (const std::size_t to : text::grapheme_ends(word)) {
      auto cluster = pieces_of(text, spans, start + from, start + to);
      const double width = width_of(cluster);
      // A cluster on an empty line is accepted whatever its width, so the loop moves forward even
      // in a very narrow column. The last part stays in current_, and the next word can follow it
      // on the same line.
      if (!current_.empty() && current_width_ + width > available_) emit();
      append(std::move(cluster));
      from = to;
    }
  }

  FontCache& fonts_;
  double available_;
  double first_size_ = kDefaultSize;
  std::vector<Line> lines_;
  std::vector<Piece> current_;
  std::vector<Piece> current_sizes_;
  double current_width_ = 0;
};

double lines_height(const std::vector<Line>& lines) {
  double height = 0;
  for (const Line& line : lines) height += line.height;
  return height;
}

cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) noexcept {
  // An exception must not travel through cairo's C code. The error status ends up on the surface,
  // where render_document finds it.
  try {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  } catch (...) {
    return CAIRO_STATUS_WRITE_ERROR;
  }
}

void set_colour(cairo_t* cr, std::uint32_t rgb) {
  // 0x28352c, for example, becomes 40/255, 53/255 and 44/255.
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
}

class Renderer {
 public:
  Renderer(cairo_t* cr, FontCache& fonts, PaperPageDecorator& decorator, cairo_surface_t* paper)
      : cr_(cr), fonts_(fonts), decorator_(decorator), paper_(paper) {
    left_ = decorator_.margin;
    right_ = kA4Width - decorator_.margin;
    bottom_ = kA4Height - decorator_.margin;
    // The first page is begun here, so place has a page to draw on from its first call.
    start_page();
  }

  std::expected<void, RenderFailure> place(const Element& element) {
    if (const auto* paragraph = std::get_if<Paragraph>(&element)) {
      place_paragraph(*paragraph);
    } else if (const auto* gap = std::get_if<Break>(&element)) {
      y_ += gap->lines * kDefaultSize * kLineSpacing;
      // A gap that runs off the page ends there; the rest of it is not carried over to the next
      // one.
      if (y_ > bottom_) new_page();
    } else {
      return place_table(std::get<Table>(element));
    }
    return {};
  }

 private:
  void start_page() {
    ++decorator_.page;
    if (paper_) {
      cairo_save(cr_);
      // Paper pixels become points: at 48 dpi one pixel is 1.5 pt, and 397 pixels reach 595.5 pt,
      // just past the A4 width. The restore puts the scale back to points for the text.
      cairo_scale(cr_, 72.0 / decorator_.paper.dpi, 72.0 / decorator_.paper.dpi);
      cairo_set_source_surface(cr_, paper_, 0, 0);
      cairo_paint(cr_);
      cairo_restore(cr_);
    }
    y_ = decorator_.margin;
    Paragraph header;
    header.runs.push_back({fmt::format("Voxtane  /  {}", decorator_.page), TextStyle{9, false, 0x5b6052}});
    // The margin must leave room for this line, or place_paragraph would ask for another page from
    // within this one.
    place_paragraph(header);
    y_ += kDefaultSize * kLineSpacing;
    // Marks where a fresh page's content begins. The page-break test and the largest allowed table
    // row are both based on it.
    content_top_ = y_;
  }

  void new_page() {
    cairo_show_page(cr_);
    start_page();
  }

  void draw_line(const Line& line, double x, double top) {
    const TextStyle tallest{line.size, false, 0};
    const double baseline = top + (line.height - line.size) / 2 + fonts_.ascent(tallest);
    for (const Piece& piece : line.pieces) {
      cairo_scaled_font_t* font = fonts_.get(piece.style);
      cairo_glyph_t* glyphs = nullptr;
      int glyph_count = 0;
      cairo_text_cluster_t* clusters = nullptr;
      int cluster_count = 0;
      cairo_text_cluster_flags_t flags{};
      if (cairo_scaled_font_text_to_glyphs(font, x, baseline, piece.text.data(), static_cast<int>(piece.text.size()),
                                           &glyphs, &glyph_count, &clusters, &cluster_count,
                                           &flags) == CAIRO_STATUS_SUCCESS) {
        cairo_set_scaled_font(cr_, font);
        set_colour(cr_, piece.style.rgb);
        // Passing the text and clusters along with the glyphs lets the PDF map glyphs back to
        // characters, so its text can be searched and copied.
        cairo_show_text_glyphs(cr_, piece.text.data(), static_cast<int>(piece.text.size()), glyphs, glyph_count,
                               clusters, cluster_count, flags);
      }
      cairo_glyph_free(glyphs);
      cairo_text_cluster_free(clusters);
      x += piece.width;
    }
  }

  void place_paragraph(const Paragraph& paragraph) {
    const double left = left_ + paragraph.pad_left;
    // At least 1 pt, so that large paddings cannot give the wrapper a zero or negative width.
    const double available = std::max(1.0, right_ - left_ - paragraph.pad_left - paragraph.pad_right);
    for (const Line& line : Wrapper(fonts_, available).wrap(paragraph)) {
      // Tested per line, so a paragraph may run over several pages. The second condition keeps a
      // line too tall for any page from leaving a fresh page empty.
      if (y_ + line.height > bottom_ && y_ > content_top_) new_page();
      const double x = paragraph.align == Align::right ? left + available - line.width : left;
      draw_line(line, x, y_);
      y_ += line.height;
    }
  }

  std::expected<void, RenderFailure> place_table(const Table& table) {
    if (table.columns == 0) return {};
    const double column = (right_ - left_) / static_cast<double>(table.columns);
    const double inner = std::max(1.0, column - 2 * table.padding);
    for (const auto& row : table.rows) {
      // All cells are wrapped before anything is drawn, because the tallest one sets the row's
      // height and decides whether the row moves to the next page.
      std::vector<std::vector<Line>> cells;
      double height = 0;
      for (const Paragraph& cell : row) {
        cells.push_back(Wrapper(fonts_, inner).wrap(cell));
        height = std::max(height, lines_height(cells.back()) + 2 * table.padding);
      }
      // Rows are not split, so one taller than an empty page can be placed nowhere and ends the
      // rendering.
      if (height > bottom_ - content_top_) {
        return std::unexpected(RenderFailure{RenderFailure::Kind::table_row,
                                             fmt::format("a row is {:.0f} pt tall, more than the {:.0f} pt of a page",
                                                         height, bottom_ - content_top_)});
      }
      if (y_ + height > bottom_) new_page();
      for (std::size_t i = 0; i < cells.size(); ++i) {
        const double x = left_ + column * static_cast<double>(i);
        double top = y_ + table.padding;
        for (const Line& line : cells[i]) {
          const double line_x = row[i].align == Align::right ? x + table.padding + inner - line.width : x + table.padding;
          draw_line(line, line_x, top);
          top += line.height;
        }
        // Set again for each cell because drawing the text changed the colour. The box takes the
        // row's full height, so short cells line up with tall ones.
        set_colour(cr_, 0x28352c);
        cairo_set_line_width(cr_, 0.75);
        cairo_rectangle(cr_, x, y_, column, height);
        cairo_stroke(cr_);
      }
      y_ += height;
    }
    return {};
  }

  cairo_t* cr_;
  FontCache& fonts_;
  PaperPageDecorator& decorator_;
  cairo_surface_t* paper_;
  double left_ = 0;
  double right_ = 0;
  double bottom_ = 0;
  double content_top_ = 0;
  double y_ = 0;
};

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

}  // namespace

std::expected<std::string, RenderFailure> render_document(const PdfFonts& fonts, PaperPageDecorator decorator,
                                                          std::string_view title, const std::vector<Element>& content) {
  // Declared before the surface so that it outlives it: cairo may still write to it when an early
  // return destroys the surface.
  std::string bytes;
  Surface surface(cairo_pdf_surface_create_for_stream(append_to_string, &bytes, kA4Width, kA4Height),
                  &cairo_surface_destroy);
  const std::string metadata_title = text::to_valid_utf8(title);
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, metadata_title.c_str());
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Voxtane");

  // One page-sized image, shared by every page: cairo names an image twice in a page's resources
  // when it is painted twice there.
  Surface paper(nullptr, &cairo_surface_destroy);
  if (decorator.paper.width > 0 && decorator.paper.height > 0) {
    paper.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, decorator.paper.width, decorator.paper.height));
    if (cairo_surface_status(paper.get()) != CAIRO_STATUS_SUCCESS) {
      return std::unexpected(RenderFailure{RenderFailure::Kind::paper, cairo_status_to_string(cairo_surface_status(paper.get()))});
    }
    // Cairo requires a flush before its pixels are touched directly and a dirty mark afterwards.
    cairo_surface_flush(paper.get());
    unsigned char* data = cairo_image_surface_get_data(paper.get());
    const int stride = cairo_image_surface_get_stride(paper.get());
    for (int y = 0; y < decorator.paper.height; ++y) {
      // Copied row by row because cairo's stride may be wider than the pixels. The packed 0xRRGGBB
      // values already have the layout of RGB24, whose top byte is unused.
      auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      std::copy_n(decorator.paper.pixels.begin() + static_cast<std::ptrdiff_t>(y) * decorator.paper.width,
                  decorator.paper.width, row);
    }
    cairo_surface_mark_dirty(paper.get());
  }

  Context cr(cairo_create(surface.get()), &cairo_destroy);
  FontCache cache(fonts.impl());
  {
    Renderer renderer(cr.get(), cache, decorator, paper.get());
    for (const Element& element : content) {
      if (auto placed = renderer.place(element); !placed) return std::unexpected(std::move(placed.error()));
    }
  }
  // The renderer shows a page when it starts the next one, so the last page is still open here.
  cairo_show_page(cr.get());
  // Cairo keeps the first error on the context, so one check covers the drawing calls above; it
  // has to be read before the context is released.
  const cairo_status_t drawn = cairo_status(cr.get());
  cr.reset();
  // Writes the closing parts of the PDF through the callback. The surface's status is read after
  // this so that a failed write at the very end is noticed too.
  cairo_surface_finish(surface.get());
  const cairo_status_t status = drawn != CAIRO_STATUS_SUCCESS ? drawn : cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) {
    return std::unexpected(RenderFailure{RenderFailure::Kind::writer, cairo_status_to_string(status)});
  }
  return bytes;
}

}  // namespace vx::meetings::pdf
