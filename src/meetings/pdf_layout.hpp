#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

// A small page layout over cairo's PDF surface: paragraphs of styled runs wrapped at the line
// breaks Unicode allows, vertical breaks, padding, framed tables of equal columns, and a paper
// background with a page header on every page. Sizes are in points.
namespace vx::meetings::pdf {

inline constexpr double kPointsPerMm = 72.0 / 25.4;
inline constexpr double kLineSpacing = 1.35;
inline constexpr double kDefaultSize = 11.0;

struct TextStyle {
  double size = kDefaultSize;
  bool bold = false;
  std::uint32_t rgb = 0x000000;
};

struct Run {
  std::string text;  // a line feed ends a line
  TextStyle style;
};

enum class Align { left, right };

struct Paragraph {
  std::vector<Run> runs;
  Align align = Align::left;
  double pad_left = 0;
  double pad_right = 0;
};

// Vertical space of `lines` lines of the default style.
struct Break {
  double lines = 1;
};

struct Table {
  std::size_t columns = 0;
  std::vector<std::vector<Paragraph>> rows;  // every row holds `columns` cells
  double padding = 0;                        // inside every cell, on every side
};

using Element = std::variant<Paragraph, Break, Table>;

// The regular and the bold face of the document's family (italic uses them too).
class PdfFonts {
 public:
  enum class Failure { regular, bold };
  // Faces over copies of the font files; which face could not be loaded.
  static std::expected<PdfFonts, Failure> load(std::string_view regular, std::string_view bold);
  PdfFonts(PdfFonts&&) noexcept;
  PdfFonts& operator=(PdfFonts&&) noexcept;
  ~PdfFonts();

  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  explicit PdfFonts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A page-sized background of 0x00RRGGBB pixels, placed at `dpi` from the page's top-left corner.
struct PageImage {
  int width = 0;
  int height = 0;
  double dpi = 72;
  std::vector<std::uint32_t> pixels;
};

// Margins, the counter and the header of every page, drawn before its content.
struct PaperPageDecorator {
  PageImage paper;
  double margin = 20 * kPointsPerMm;
  int page = 0;
};

struct RenderFailure {
  enum class Kind { table_row, paper, writer } kind;
  std::string detail;
};

inline constexpr double kA4Width = 595.28;
inline constexpr double kA4Height = 841.89;

// The A4 document with `title` as its metadata title.
std::expected<std::string, RenderFailure> render_document(const PdfFonts& fonts, PaperPageDecorator decorator,
                                                          std::string_view title, const std::vector<Element>& content);

}  // namespace vx::meetings::pdf
