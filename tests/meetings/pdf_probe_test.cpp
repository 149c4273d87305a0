// The PDF export through meeting_task_probe, read back by poppler and qpdf.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "meetings/library_fixture.hpp"
#include "platform/process_output.hpp"
#include "support/task_probe.hpp"

namespace vx::meetings::test {
namespace {

using namespace std::chrono_literals;

constexpr double kMm = 72.0 / 25.4;
constexpr double kLeft = 20 * kMm;
constexpr double kRight = 595.28 - 20 * kMm;

// One word from pdftotext -bbox. Coordinates are in points from the top left corner, so a larger y
// is further down the page. Pages count from 1.
struct Word {
  int page;
  double x_min, y_min, x_max, y_max;
  std::string text;
};

// Poppler rebuilds the spaces between words from the gaps, so runs of spaces read back as one.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Only spaces collapse; line ends stay, and the footer search depends on them. Expected
    // strings with double spaces must go through this function too, or they can't match.
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}

struct Tool {
  // Stays -1 when run_tool gets no result or no exit status, so a tool that could not be run fails
  // each comparison with 0.
  int code = -1;
  std::string out;
  std::string err;
};

Tool run_tool(const std::string& program, std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  auto done = platform::run_collecting_output(command, 60s, 64 << 20);
  if (!done || !done->status) return {};
  return {done->status->code, done->out, done->err};
}

// Reads the output a line at a time and raises the page number at each opening page tag, so a word
// belongs to the last page opened before it. Text after the final line end is not read.
std::vector<Word> words_of(const std::string& bbox) {
  std::vector<Word> words;
  int page = 0;
  // Groups 1 to 4 are the box and group 5 is the text, which is kept as the tool wrote it, with
  // entities not decoded. The pattern is static so that it is compiled once.
  static const std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
  std::size_t start = 0;
  for (std::size_t end; (end = bbox.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = bbox.substr(start, end - start);
    if (line.find("<page ") != std::string::npos) ++page;
    std::smatch m;
    if (std::regex_search(line, m, word)) {
      words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), m[5]});
    }
  }
  return words;
}

// Matches whole words exactly and keeps document order, so element 0 is the first occurrence. An
// empty result is possible, so callers check the size before indexing.
std::vector<Word> find_words(const std::vector<Word>& words, std::string_view text) {
  std::vector<Word> found;
  for (const Word& w : words) {
    if (w.text == text) found.push_back(w);
  }
  return found;
}

// A binary PPM (P6) as rows of RGB bytes.
struct Picture {
  int width = 0;
  int height = 0;
  std::string rgb;
  // Rows are packed without padding, three bytes a pixel: at width 397, pixel (0, 1) starts at
  // byte 1191. The caller must keep x and y inside the picture, which is why the tests assert its
  // size first.
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

Picture read_ppm(const fs::path& path) {
  const std::string bytes = read_text_file(path);
  Picture picture;
  int max = 0;
  int consumed = 0;
  // The %n conversion stores the header length but is not counted in the return value, so 3 means
  // that width, height and maximum were all read. A failed parse gives a picture of width 0, which
  // the size assertions in the tests catch before any pixel is read.
  if (std::sscanf(bytes.c_str(), "P6 %d %d %d%n", &picture.width, &picture.height, &max, &consumed) != 3) return {};
  // Exactly one whitespace byte separates the header from the pixels. Skipping more could swallow
  // pixel bytes that happen to look like white space.
  picture.rgb = bytes.substr(static_cast<std::size_t>(consumed) + 1);
  return picture;
}

// Gives each test its own data, output and home directories under one temporary root. A test
// stores a meeting, exports it with the probe, then reads the PDF with outside tools.
class MeetingPdfProbe : public ::testing::Test {
 protected:
  MeetingPdfProbe() {
    // store() writes its file directly, so the meetings directory has to exist before the first
    // call.
    fs::create_directories(data() / "meetings");
    fs::create_directories(out());
    options_.home = temp_ / "home";
  }
  // Writes the record where the probe will look it up by id. The title, date and 150 second
  // duration are fixed because the tests search for them in the exported pages.
  void store(const std::string& id, const std::string& notes, const std::string& transcript) {
    MeetingRecord r;
    r.detail.summary = {id, "Quarterly review", "2026-01-02T03:04:05Z", 150.0, "transcribed", false, true};
    r.detail.source = "microphone";
    r.detail.notes = notes;
    r.detail.transcript = transcript;
    write_text_file(data() / "meetings" / (id + ".json"), *write_meeting_record(r));
  }
  fs::path export_pdf(const std::string& id) {
    const fs::path path = out() / (id + ".pdf");
    const auto run = vx::test::run_task_probe(
        data(), "export_meeting", nlohmann::json({{"id", id}, {"path", path.string()}, {"format", "pdf"}}).dump(), options_);
    // These are EXPECT checks because gtest's ASSERT macros return without a value and can't be
    // used in a function that returns a path. After a failed export the test goes on, and the
    // reading tool's exit code is checked next.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "null\n");
    return path;
  }
  fs::path data() const { return temp_ / "data"; }
  fs::path out() const { return temp_ / "out"; }

  vx::test::TempDir temp_;
  vx::test::ProbeOptions options_;
};

// The table's body row has two cells for three columns on purpose, to test short rows. Words such
// as top, nested, H1 and c1 occur once, so that looking them up gives a single position.
const std::string kNotes =
    "# Plan\n\n- top\n  - nested\n\n| H1 | H2 | H3 |\n|---|---|---|\n| c1 | c2 |\n\nA **bold** close.\n";

std::string long_transcript() {
  std::string transcript;
  // Thirty rounds give stamps 0:10 to 0:39, which need no zero padding, and 1200 words for each
  // side, enough to need more than one page.
  for (int i = 0; i < 30; ++i) {
    std::string you;
    std::string other;
    for (int w = 0; w < 40; ++w) {
      you += " alpha";
      other += " beta";
    }
    transcript += "[0:" + std::to_string(10 + i) + "] You:" + you + "\n\n";
    transcript += "[0:" + std::to_string(10 + i) + "] Remote speaker:" + other + "\n\n";
  }
  return transcript;
}

// The page count from pdfinfo is the yardstick for the later checks: the image list and the
// footers must both agree with it.
TEST_F(MeetingPdfProbe, TheDocumentReadsBackAsPaginatedA4WithEmbeddedFontsAndOnePaperImage) {
  store("m1", kNotes, long_transcript());
  const fs::path pdf = export_pdf("m1");

  const Tool info = run_tool("pdfinfo", {pdf.string()});
  ASSERT_EQ(info.code, 0) << info.err;
  EXPECT_NE(info.out.find("Title:           Quarterly review\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Page size:       595.28 x 841.89 pts (A4)"), std::string::npos) << info.out;
  std::smatch pages_match;
  ASSERT_TRUE(std::regex_search(info.out, pages_match, std::regex(R"(Pages:\s+(\d+))")));
  const int pages = std::stoi(pages_match[1]);
  EXPECT_GE(pages, 2);

  const Tool fonts = run_tool("pdffonts", {pdf.string()});
  ASSERT_EQ(fonts.code, 0) << fonts.err;
  std::set<std::string> embedded;
  // Group 1 is the font name after the subset tag and its plus sign. Groups 3 to 5 are the
  // embedded, subset and Unicode columns, so a row counts only when group 3 is yes.
  static const std::regex font_row(R"(^\S+\+(DejaVuSerif(-Bold)?)\s.*\s(yes|no)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+$)");
  std::istringstream font_lines(fonts.out);
  for (std::string line; std::getline(font_lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, font_row) && m[3] == "yes") embedded.insert(m[1]);
  }
  EXPECT_EQ(embedded, (std::set<std::string>{"DejaVuSerif", "DejaVuSerif-Bold"})) << fonts.out;

  const Tool images = run_tool("pdfimages", {"-list", pdf.string()});
  ASSERT_EQ(images.code, 0) << images.err;
  std::map<int, int> per_page;
  std::set<std::string> objects;
  std::istringstream image_lines(images.out);
  for (std::string line; std::getline(image_lines, line);) {
    std::istringstream row(line);
    int page = 0;
    std::string num, type, width, height, color, comp, bpc, enc, interp, object, id, x_ppi, y_ppi;
    // The heading and the dashed rule don't start with a number, so extraction fails and they are
    // skipped.
    if (!(row >> page >> num >> type >> width >> height >> color >> comp >> bpc >> enc >> interp >> object >> id >> x_ppi >> y_ppi)) continue;
    ++per_page[page];
    // Object number and generation together identify the image. One distinct pair over all rows
    // means that the pages share a single copy.
    objects.insert(object + " " + id);
    // At 48 pixels per inch A4 measures 396.85 by 561.26 pixels, so 397 by 562 is the size rounded
    // up to cover the whole page.
    EXPECT_EQ(width + "x" + height + " " + x_ppi + "x" + y_ppi, "397x562 48x48") << line;
  }
  EXPECT_EQ(static_cast<int>(per_page.size()), pages) << images.out;
  for (const auto& [page, count] : per_page) EXPECT_EQ(count, 1) << "page " << page;
  EXPECT_EQ(objects.size(), 1u) << images.out;

  const Tool check = run_tool("qpdf", {"--check", pdf.string()});
  EXPECT_EQ(check.code, 0) << check.out << check.err;
  EXPECT_EQ(check.out.find("WARNING"), std::string::npos) << check.out;
  EXPECT_EQ(check.err, "");

  const Tool layout = run_tool("pdftotext", {"-layout", pdf.string(), "-"});
  ASSERT_EQ(layout.code, 0) << layout.err;
  const std::string text = squeezed(layout.out);
  const std::vector<std::string> expectations = {
      "Quarterly review", squeezed("2026-01-02T03:04:05Z  |  2 min"),
      "Notes may include AI-generated text and user edits. Check details against the full transcript.", "Transcript"};
  for (const std::string& expected : expectations) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  std::size_t previous = 0;
  for (int page = 1; page <= pages; ++page) {
    // The line end after the number keeps page 1 from matching the footer of page 10. Each search
    // starts at the beginning, so comparing with the previous position is what proves the order.
    const std::size_t at = text.find(squeezed("Voxtane  /  " + std::to_string(page)) + "\n");
    ASSERT_NE(at, std::string::npos) << "page " << page;
    EXPECT_GE(at, previous) << "page " << page;
    previous = at;
  }
}

TEST_F(MeetingPdfProbe, SidesIndentsAndTableColumnsSitWhereTheLayoutPutsThem) {
  store("m1", kNotes, long_transcript());
  const fs::path pdf = export_pdf("m1");
  const Tool bbox = run_tool("pdftotext", {"-bbox", pdf.string(), "-"});
  ASSERT_EQ(bbox.code, 0) << bbox.err;
  const auto words = words_of(bbox.out);

  // "You" lines end at the right edge of the content and keep 24 mm clear on the left.
  const auto alpha = find_words(words, "alpha");
  // Without this check the loop below would pass on an empty list.
  ASSERT_GT(alpha.size(), 100u);
  // Words on one line share a page and a rounded top, so this key groups them and the value
  // becomes the line's right end.
  std::map<std::pair<int, long>, double> line_ends;
  for (const Word& w : alpha) {
    EXPECT_GE(w.x_min, kLeft + 24 * kMm - 0.5);
    auto& end = line_ends[{w.page, std::lround(w.y_min)}];
    end = std::max(end, w.x_max);
  }
  for (const auto& [line, end] : line_ends) EXPECT_NEAR(end, kRight, 1.0) << "page " << line.first << " y " << line.second;

  // The other side starts at the left margin and stops 24 mm short of the right one.
  const auto beta = find_words(words, "beta");
  ASSERT_GT(beta.size(), 100u);
  double leftmost = 1e9;
  for (const Word& w : beta) {
    leftmost = std::min(leftmost, w.x_min);
    // The limit is 538.59 - 68.03 + 0.5, about 471.06 points.
    EXPECT_LE(w.x_max, kRight - 24 * kMm + 0.5);
  }
  EXPECT_NEAR(leftmost, kLeft, 1.0);

  const auto top = find_words(words, "top");
  const auto nested = find_words(words, "nested");
  ASSERT_EQ(top.size(), 1u);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_GT(nested[0].x_min, top[0].x_min + 10);

  // Three equal columns; the short row's cells start where the header's do.
  const double column = (kRight - kLeft) / 3;
  // Each column is about 160.63 points wide and its text is inset by 2 mm, so the headers should
  // start near 62.36, 222.99 and 383.62.
  for (int i = 0; i < 3; ++i) {
    const auto header = find_words(words, "H" + std::to_string(i + 1));
    ASSERT_EQ(header.size(), 1u);
    EXPECT_NEAR(header[0].x_min, kLeft + column * i + 2 * kMm, 1.0) << i;
    if (i < 2) {
      const auto cell = find_words(words, "c" + std::to_string(i + 1));
      ASSERT_EQ(cell.size(), 1u);
      EXPECT_NEAR(cell[0].x_min, header[0].x_min, 0.5) << i;
      EXPECT_GT(cell[0].y_min, header[0].y_max);
    }
  }

  // At 72 DPI one pixel is one point: the table's frame is drawn, and the paper is painted to the
  // corners and repeats every 310 pixels at 48 DPI.
  const fs::path picture72 = out() / "page72";
  // With -singlefile the tool adds only the extension to the name, without a page number, so the
  // path read below is known in advance.
  ASSERT_EQ(run_tool("pdftoppm", {"-r", "72", "-f", "1", "-l", "1", "-singlefile", pdf.string(), picture72.string()}).code, 0);
  const Picture page = read_ppm(picture72.string() + ".ppm");
  ASSERT_GE(page.width, 595);
  const auto h1 = find_words(words, "H1")[0];
  const auto c1 = find_words(words, "c1")[0];
  int dark = 0;
  const int frame_x = static_cast<int>(std::lround(kLeft));
  // Counts pixel rows, not pixels: the break stops after the first dark pixel in a row. The line
  // at 56.69 may land on a neighbouring pixel, so columns 56 to 58 are all tried.
  for (int y = static_cast<int>(h1.y_min); y <= static_cast<int>(c1.y_max); ++y) {
    for (int x = frame_x - 1; x <= frame_x + 1; ++x) {
      const unsigned char* p = page.at(x, y);
      if (p[0] + p[1] + p[2] < 3 * 160) {
        ++dark;
        break;
      }
    }
  }
  EXPECT_GE(dark, static_cast<int>(c1.y_max - h1.y_min) - 2) << "the left frame line of the table";

  // The pages as pictures to look at.
  fs::create_directories(VX_ARTEFACTS_DIR "/meeting-pdf");
  EXPECT_EQ(run_tool("pdftoppm", {"-r", "72", "-png", pdf.string(), VX_ARTEFACTS_DIR "/meeting-pdf/page"}).code, 0);

  const fs::path picture48 = out() / "page48";
  // 48 DPI is the paper image's own resolution, so page pixels and image pixels are the same size.
  ASSERT_EQ(run_tool("pdftoppm", {"-r", "48", "-f", "1", "-l", "1", "-singlefile", pdf.string(), picture48.string()}).code, 0);
  const Picture paper = read_ppm(picture48.string() + ".ppm");
  ASSERT_EQ(paper.width, 397);
  ASSERT_EQ(paper.height, 562);
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{396, 0}, std::pair{0, 561}, std::pair{396, 561}}) {
    const unsigned char* p = paper.at(x, y);
    // Pure white sums to 765, and a corner must come to 758 or less.
    EXPECT_LT(p[0] + p[1] + p[2], 3 * 255 - 6) << "corner " << x << "," << y << " is paper, not white";
  }
  int differing = 0;
  int total = 0;
  int varied = 0;
  for (int y = 530; y < 562; ++y) {  // the bottom margin holds no text
    // Stops at column 86 so that x + 310 stays within the last column, 396. With 32 rows that
    // makes 2784 comparisons, of which more than 139 must differ from their right neighbour.
    for (int x = 0; x < 397 - 310; ++x) {
      const unsigned char* a = paper.at(x, y);
      const unsigned char* b = paper.at(x + 310, y);
      for (int c = 0; c < 3; ++c) differing += std::abs(a[c] - b[c]) > 2;
      varied += a[0] != paper.at(x + 1, y)[0];
      ++total;
    }
  }
  EXPECT_EQ(differing, 0) << "of " << total;
  EXPECT_GT(varied, total / 20) << "the texture is not flat";
}

// An empty string and one of white space alone must read the same, once under the notes and once
// under the transcript.
TEST_F(MeetingPdfProbe, EmptyNotesAndABlankTranscriptSayNoSavedText) {
  store("m2", "", " \n\t\n");
  const fs::path pdf = export_pdf("m2");
  const Tool layout = run_tool("pdftotext", {"-layout", pdf.string(), "-"});
  ASSERT_EQ(layout.code, 0) << layout.err;
  const std::string text = squeezed(layout.out);
  const std::size_t notice = text.find("Notes may include AI-generated text");
  const std::size_t first = text.find("No saved text.");
  // The search is case-sensitive, so it passes over the lower-case "transcript" in the notice and
  // finds the heading.
  const std::size_t transcript = text.find("Transcript");
  ASSERT_NE(notice, std::string::npos);
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(transcript, std::string::npos);
  EXPECT_LT(notice, first);
  EXPECT_LT(first, transcript);
  EXPECT_NE(text.find("No saved text.", transcript), std::string::npos);
  EXPECT_NE(text.find(squeezed("Voxtane  /  1")), std::string::npos);
  // No second footer means that the whole document fits on one page.
  EXPECT_EQ(text.find(squeezed("Voxtane  /  2")), std::string::npos);
}

}  // namespace
}  // namespace vx::meetings::test
