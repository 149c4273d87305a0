/*
 * Reads Markdown notes with cmark-gfm and puts the tree to three uses: a flat list of styled text
 * blocks and tables, a cleaned copy of the Markdown, and HTML. All three parse with the same
 * extensions. The block list is built from the tree's enter and exit events in document order. The
 * cleaned copy edits the source text, so nodes are mapped back to byte ranges: blocks by the
 * parser's line and column, inline nodes by searching forward through their block. The HTML path
 * changes the tree itself and then renders it.
 */
#include "meetings/notes_markdown.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "meetings/export_documents.hpp"

// The node types of the table extension; the extensions library exports them without declaring them.
extern "C" {
// These are variables that get their values when the extensions are registered, not constants.
// They cannot be case labels, which is why BlockBuilder tests them with `if` ahead of its
// switches.
extern cmark_node_type CMARK_NODE_TABLE;
extern cmark_node_type CMARK_NODE_TABLE_ROW;
extern cmark_node_type CMARK_NODE_TABLE_CELL;
}

namespace vx::meetings {
namespace {

// Marks "no match". As the largest value it also serves as the upper key in in_code's search.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

struct ParserDeleter {
  void operator()(cmark_parser* parser) const { cmark_parser_free(parser); }
};
struct NodeDeleter {
  void operator()(cmark_node* node) const { cmark_node_free(node); }
};
struct IterDeleter {
  void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
};
using ParserHandle = std::unique_ptr<cmark_parser, ParserDeleter>;
using NodeHandle = std::unique_ptr<cmark_node, NodeDeleter>;
using IterHandle = std::unique_ptr<cmark_iter, IterDeleter>;

// Keeps the parser with its tree because the HTML renderer is given the parser's extension list.
// Members are destroyed in reverse order, so the tree goes before the parser.
struct ParsedNotes {
  ParserHandle parser;
  NodeHandle document;
};

ParsedNotes parse_commonmark(std::string_view notes) {
  // The registration writes a process-wide list without a lock of its own.
  static std::once_flag registered;
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  ParserHandle parser(cmark_parser_new(CMARK_OPT_DEFAULT));
  // Bare web addresses stay plain text, as the autolink extension is not attached; "<url>" is core
  // syntax and still becomes a link.
  for (const char* name : {"table", "strikethrough", "tasklist"}) {
    if (cmark_syntax_extension* extension = cmark_find_syntax_extension(name)) {
      cmark_parser_attach_syntax_extension(parser.get(), extension);
    }
  }
  cmark_parser_feed(parser.get(), notes.data(), notes.size());
  NodeHandle document(cmark_parser_finish(parser.get()));
  return {std::move(parser), std::move(document)};
}

// The view points into the node and is valid only as long as the node and its literal are left
// alone. Nodes without a literal give an empty view.
std::string_view literal_of(cmark_node* node) {
  const char* literal = cmark_node_get_literal(node);
  return literal == nullptr ? std::string_view() : std::string_view(literal);
}

// A task item keeps the node type of an ordinary list item; only the type name supplied by the
// extension tells them apart.
bool is_task_item(cmark_node* node) {
  const char* type = cmark_node_get_type_string(node);
  return type != nullptr && std::strcmp(type, "tasklist") == 0;
}

// The blocks of parse_notes_markdown, fed the tree's events in document order.
class BlockBuilder {
 public:
  void enter(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TABLE) {
      // Text gathered so far becomes a block of its own; otherwise it would end up in the table's
      // first cell.
      flush();
      in_table_ = true;
      rows_.clear();
      return;
    }
    switch (type) {
      case CMARK_NODE_HEADING:
        // Flushed before the level is set, so earlier text does not take on the heading's level.
        flush();
        heading_ = cmark_node_get_heading_level(node);
        break;
      case CMARK_NODE_LIST:
        // Flushed before the list is pushed, so the text of an enclosing item keeps its own,
        // smaller depth.
        flush();
        lists_.push_back({cmark_node_get_list_type(node) == CMARK_ORDERED_LIST, cmark_node_get_list_start(node)});
        break;
      case CMARK_NODE_ITEM:
        flush();
        if (!lists_.empty() && lists_.back().ordered) {
          // Numbers are counted from the list's start, whatever the later items say in the source:
          // a list starting at 3 shows "3. " and then "4. ".
          add(std::to_string(lists_.back().next++) + ". ", false);
        } else {
          add("\u2022 ", false);
        }
        if (is_task_item(node)) add(cmark_gfm_extensions_get_tasklist_item_checked(node) ? "[x] " : "[ ] ", false);
        break;
      case CMARK_NODE_STRONG:
        // A counter and not a flag, because strong emphasis can be nested and the inner end must
        // not switch off the outer one.
        ++strong_;
        break;
      case CMARK_NODE_TEXT:
      case CMARK_NODE_CODE:
      case CMARK_NODE_HTML_INLINE:
      case CMARK_NODE_HTML_BLOCK:
        add(std::string(literal_of(node)), strong_ > 0);
        break;
      case CMARK_NODE_CODE_BLOCK:
        // A leaf here: its text, then the end of the block.
        add(std::string(literal_of(node)), strong_ > 0);
        if (!in_table_) flush();
        break;
      case CMARK_NODE_SOFTBREAK:
      case CMARK_NODE_LINEBREAK:
        // A break stays inside the current block as a newline; it does not begin a new one.
        add("\n", false);
        break;
      case CMARK_NODE_THEMATIC_BREAK:
        flush();
        break;
      default:
        break;
    }
  }

  void exit(cmark_node* node) {
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_TABLE_CELL) {
      // The spans gathered since the last cell become this cell. Clearing after the move is needed
      // because a moved-from vector has no specified content.
      row_.push_back(std::move(spans_));
      spans_.clear();
      return;
    }
    if (type == CMARK_NODE_TABLE_ROW) {
      rows_.push_back(std::move(row_));
      row_.clear();
      return;
    }
    if (type == CMARK_NODE_TABLE) {
      // The header row is an ordinary row to the parser, so it is the first entry of the table.
      blocks_.emplace_back(NoteTable{std::move(rows_)});
      rows_.clear();
      in_table_ = false;
      return;
    }
    switch (type) {
      case CMARK_NODE_HEADING:
        // Flushed while the level is still set; reset first, the heading would come out as plain
        // text.
        flush();
        heading_ = 0;
        break;
      case CMARK_NODE_LIST:
        // Flushed before the pop, so that the last item's text still counts this list in its
        // depth.
        flush();
        if (!lists_.empty()) lists_.pop_back();
        break;
      case CMARK_NODE_ITEM:
        flush();
        break;
      case CMARK_NODE_PARAGRAPH:
      case CMARK_NODE_BLOCK_QUOTE:
        if (!in_table_) flush();
        break;
      case CMARK_NODE_STRONG:
        if (strong_ > 0) --strong_;
        break;
      default:
        break;
    }
  }

  std::vector<NoteBlock> finish() {
    flush();
    return std::move(blocks_);
  }

 private:
  struct OpenList {
    bool ordered = false;
    int next = 1;
  };

  void add(std::string text, bool strong) { spans_.push_back({std::move(text), strong}); }
  // Turns the gathered spans into one block with the current list depth (0 outside lists, 2 in a
  // list within a list) and heading level. Doing nothing when there are no spans lets enter and
  // exit both call it without producing empty blocks.
  void flush() {
    if (spans_.empty()) return;
    blocks_.emplace_back(NoteTextBlock{std::move(spans_), lists_.size(), heading_});
    spans_.clear();
  }

  std::vector<NoteBlock> blocks_;
  std::vector<NoteSpan> spans_;
  // 0 outside a heading.
  int heading_ = 0;
  int strong_ = 0;
  // The innermost list is last; its size is the depth given to a block.
  std::vector<OpenList> lists_;
  bool in_table_ = false;
  NoteRow row_;
  std::vector<NoteRow> rows_;
};

// Byte offsets of the parser's line and column positions, counting lines as the parser does.
class LineOffsets {
 public:
  explicit LineOffsets(std::string_view text) : size_(text.size()) {
    starts_.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i) {
      // A carriage return with its line feed is one line ending: "a\r\nb" has line starts 0 and 3.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      if (text[i] == '\n' || text[i] == '\r') starts_.push_back(i + 1);
    }
  }
  // The offset of a 1-based line and column, within the text.
  std::size_t at(int line, int column) const {
    // Positions outside the text are clamped: a line below 1 gives the start, a line past the last
    // gives the end.
    if (line < 1) return 0;
    if (static_cast<std::size_t>(line) > starts_.size()) return size_;
    return std::min(size_, starts_[static_cast<std::size_t>(line) - 1] + static_cast<std::size_t>(std::max(column, 1)) - 1);
  }
  // [start, end) of a node's block position.
  std::pair<std::size_t, std::size_t> range_of(cmark_node* node) const {
    const std::size_t start = at(cmark_node_get_start_line(node), cmark_node_get_start_column(node));
    // The parser's end column is the last byte of the node, so one is added for the half-open
    // range. The maximum below keeps the length from going negative, which BlockSource relies on
    // when it sizes its table.
    const std::size_t end = std::min(size_, at(cmark_node_get_end_line(node), cmark_node_get_end_column(node)) + 1);
    return {start, std::max(start, end)};
  }

 private:
  std::size_t size_;
  std::vector<std::size_t> starts_;
};

// The characters a backslash can escape in CommonMark; before any other character the backslash
// stands for itself.
bool is_ascii_punctuation(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

// The end of `literal` matched at p (before `end`), where a line ending of the literal also takes
// the indentation and quote markers the parser removed from the next line.
std::optional<std::size_t> match_literal(std::string_view text, std::size_t p, std::size_t end, std::string_view literal) {
  std::size_t i = p;
  for (std::size_t j = 0; j < literal.size();) {
    if (literal[j] == '\n' || literal[j] == '\r') {
      // Any line ending matches any other, so a "\n" in the literal also accepts "\r\n" in the
      // notes.
      j += (literal[j] == '\r' && j + 1 < literal.size() && literal[j + 1] == '\n') ? 2 : 1;
      if (i >= end || (text[i] != '\n' && text[i] != '\r')) return std::nullopt;
      i += (text[i] == '\r' && i + 1 < end && text[i + 1] == '\n') ? 2 : 1;
      // Skipping stops at the literal's own next character, so indentation or a ">" that belongs
      // to the literal is not swallowed. For the literal "<!--\nx-->" in a quote, the source line
      // "> x-->" is skipped up to the "x".
      const char next = j < literal.size() ? literal[j] : '\0';
      while (i < end && text[i] != next && (text[i] == ' ' || text[i] == '\t' || text[i] == '>')) ++i;
      continue;
    }
    if (i >= end || text[i] != literal[j]) return std::nullopt;
    ++i;
    ++j;
  }
  return i;
}

// The source of one block whose inline positions the parser reports unreliably (continuation
// lines, breaks, table cells): its code spans and its matching brackets and parentheses, found
// once, and how far the walk through its inline nodes has come.
class BlockSource {
 public:
  // Needs begin <= end within `text`, and `text` must outlive the object. The table has one slot
  // for each byte of the block.
  BlockSource(std::string_view text, std::size_t begin, std::size_t end)
      : text_(text), begin_(begin), end_(end), cursor_(begin), match_(end - begin, kNone) {
    scan();
  }

  // The source range of a link (or image) whose destination is `url`: an inline link with that
  // destination, an autolink of it, else the first link-shaped text.
  std::optional<std::pair<std::size_t, std::size_t>> find_link(bool image, std::string_view url) {
    // The first pass wants the destination itself to agree. The second takes any link shape, for
    // reference links, whose destination stands elsewhere, and for destinations written
    // differently from the parser's url.
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t p = cursor_; p < end_; ++p) {
        if (in_code(p) || escaped(p)) continue;
        const char c = text_[p];
        std::optional<std::pair<std::size_t, std::size_t>> found;
        std::optional<std::string> destination;
        if (image ? (c == '!' && p + 1 < end_ && text_[p + 1] == '[') : (c == '[' && !opens_image(p))) {
          found = link_at(p, image, destination);
          if (found && pass == 0 && destination != url) found.reset();
        } else if (!image && c == '<' && pass == 0) {
          found = autolink_at(p, url);
        }
        if (found) {
          // Moves just past the opening character, not past the whole link, so that an element
          // inside the link text can still be found: in "[![a](x)](y)" the link is found at 0 and
          // then the image at 1.
          cursor_ = p + 1;
          return found;
        }
      }
    }
    return std::nullopt;
  }

  // Where a raw HTML literal stands, outside code spans, from the walk's position on.
  std::optional<std::pair<std::size_t, std::size_t>> find_literal(std::string_view literal) {
    if (literal.empty()) return std::nullopt;
    for (std::size_t p = cursor_; p < end_; ++p) {
      if (text_[p] != literal[0] || in_code(p)) continue;
      if (auto stop = match_literal(text_, p, end_, literal)) {
        // Moves past the match, so a repeated tag gets its own place: in "<b>x<b>" the first is
        // found at 0 and the second at 4.
        cursor_ = *stop;
        return std::pair{p, *stop};
      }
    }
    return std::nullopt;
  }

 private:
  // An odd number of backslashes in front means escaped: "\[" is, "\\[" is not, since there the
  // first backslash escapes the second.
  bool escaped(std::size_t p) const {
    std::size_t backslashes = 0;
    while (p > begin_ + backslashes && text_[p - backslashes - 1] == '\\') ++backslashes;
    return backslashes % 2 == 1;
  }
  // With an escaped "!" in front, the bracket opens an ordinary link.
  bool opens_image(std::size_t p) const { return p > begin_ && text_[p - 1] == '!' && !escaped(p - 1); }
  bool in_code(std::size_t p) const {
    // Finds the first code span that starts after p; the one before it is the sole candidate, as
    // the spans are sorted and do not overlap.
    auto it = std::upper_bound(code_.begin(), code_.end(), std::pair{p, kNone});
    if (it == code_.begin()) return false;
    --it;
    return p >= it->first && p < it->second;
  }
  // Takes and returns offsets into the whole text, or kNone where nothing closes the bracket; p
  // has to lie inside the block.
  std::size_t match_of(std::size_t p) const { return match_[p - begin_]; }

  void scan() {
    // Backtick runs first, so that a code span's brackets are not counted.
    struct Run {
      std::size_t at, length;
    };
    std::vector<Run> runs;
    for (std::size_t p = begin_; p < end_;) {
      if (text_[p] == '\\') {
        p += 2;
        continue;
      }
      if (text_[p] != '`') {
        ++p;
        continue;
      }
      std::size_t q = p;
      while (q < end_ && text_[q] == '`') ++q;
      runs.push_back({p, q - p});
      p = q;
    }
    // Going backwards, the map holds the nearest later run of each length, so every opener learns
    // its closer in one walk without rescanning.
    std::vector<std::size_t> next_same(runs.size(), kNone);
    std::unordered_map<std::size_t, std::size_t> last_by_length;
    for (std::size_t k = runs.size(); k-- > 0;) {
      auto it = last_by_length.find(runs[k].length);
      if (it != last_by_length.end()) next_same[k] = it->second;
      last_by_length[runs[k].length] = k;
    }
    // For runs of lengths 1, 2, 1 the first pairs with the third, and the run between is code
    // content; jumping to the closer skips it. A run without a partner is left as plain text.
    for (std::size_t k = 0; k < runs.size(); ++k) {
      if (next_same[k] == kNone) continue;
      const Run& close = runs[next_same[k]];
      code_.emplace_back(runs[k].at, close.at + close.length);
      k = next_same[k];
    }

    // Two separate stacks, so an unbalanced parenthesis in a link's text does not upset its
    // brackets. In "[a](b)" slot 0 gets 2 and slot 3 gets 5; an opener that is never closed keeps
    // kNone.
    std::vector<std::size_t> brackets;
    std::vector<std::size_t> parens;
    for (std::size_t p = begin_; p < end_; ++p) {
      // Tested before the backslash, because inside a code span a backslash escapes nothing.
      if (in_code(p)) continue;
      const char c = text_[p];
      if (c == '\\') {
        ++p;
      } else if (c == '[') {
        brackets.push_back(p);
      } else if (c == ']' && !brackets.empty()) {
        match_[brackets.back() - begin_] = p;
        brackets.pop_back();
      } else if (c == '(') {
        parens.push_back(p);
      } else if (c == ')' && !parens.empty()) {
        match_[parens.back() - begin_] = p;
        parens.pop_back();
      }
    }
  }

  // "[text](destination)", "[text][label]" or "[text]" at p (after "!" for an image).
  std::optional<std::pair<std::size_t, std::size_t>> link_at(std::size_t p, bool image,
                                                             std::optional<std::string>& destination) const {
    // Tries the longer forms first. "[a](b)" gives the range 0 to 6 and sets the destination; the
    // two reference forms leave it unset, which makes find_link's first pass reject them.
    const std::size_t open = image ? p + 1 : p;
    const std::size_t close = match_of(open);
    if (close == kNone) return std::nullopt;
    const std::size_t after = close + 1;
    if (after < end_ && text_[after] == '(' && match_of(after) != kNone) {
      destination = destination_in(after + 1, match_of(after));
      return std::pair{p, match_of(after) + 1};
    }
    if (after < end_ && text_[after] == '[' && match_of(after) != kNone) return std::pair{p, match_of(after) + 1};
    return std::pair{p, after};
  }

  // The destination of an inline link, its backslash escapes undone.
  std::string destination_in(std::size_t from, std::size_t to) const {
    std::size_t p = from;
    while (p < to && (text_[p] == ' ' || text_[p] == '\t' || text_[p] == '\n' || text_[p] == '\r')) ++p;
    const bool angled = p < to && text_[p] == '<';
    if (angled) ++p;
    std::string out;
    // Lets balanced parentheses be part of a bare destination: "a(b)c" is kept whole, and a
    // closing one without an opener ends it. Bare destinations also end at white space, which
    // leaves out a title; those in angle brackets run to the ">".
    int depth = 0;
    for (; p < to; ++p) {
      const char c = text_[p];
      if (c == '\\' && p + 1 < to && is_ascii_punctuation(text_[p + 1])) {
        out += text_[++p];
        continue;
      }
      if (angled ? c == '>' : (c == ' ' || c == '\t' || c == '\n' || c == '\r')) break;
      if (!angled && c == '(') ++depth;
      if (!angled && c == ')' && depth-- == 0) break;
      out += c;
    }
    return out;
  }

  // "<url>" at p when it names `url` (an e-mail autolink names it with "mailto:").
  std::optional<std::pair<std::size_t, std::size_t>> autolink_at(std::size_t p, std::string_view url) const {
    // Spaces, control characters and "<" end the attempt, as an autolink cannot contain them. The
    // cast keeps non-ASCII bytes, negative where char is signed, from counting as control
    // characters.
    std::size_t q = p + 1;
    while (q < end_ && text_[q] != '>' && text_[q] != '<' && static_cast<unsigned char>(text_[q]) > ' ') ++q;
    if (q >= end_ || text_[q] != '>') return std::nullopt;
    const std::string_view inside = text_.substr(p + 1, q - p - 1);
    if (inside == url || (url.starts_with("mailto:") && url.substr(7) == inside)) return std::pair{p, q + 1};
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t begin_;
  std::size_t end_;
  // Where the next search starts. It only moves forward, so nodes of a block have to be looked up
  // in document order.
  std::size_t cursor_;
  std::vector<std::pair<std::size_t, std::size_t>> code_;  // [start, end), in order
  std::vector<std::size_t> match_;                        // by offset from begin_: the closing bracket or parenthesis
};

// The nearest block around an inline node whose source holds it whole.
cmark_node* source_block_of(cmark_node* node) {
  // For a node in a table cell this is the whole table and not the cell.
  for (cmark_node* up = cmark_node_parent(node); up != nullptr; up = cmark_node_parent(up)) {
    const cmark_node_type type = cmark_node_get_type(up);
    if (type == CMARK_NODE_PARAGRAPH || type == CMARK_NODE_HEADING || type == CMARK_NODE_TABLE) return up;
  }
  return nullptr;
}

// An HTML block from its start to the end of its text (the parser's end position of a block
// closed on its first line is not usable), its final line ending left out.
std::optional<std::pair<std::size_t, std::size_t>> html_block_range(std::string_view notes, const LineOffsets& offsets,
                                                                    cmark_node* node) {
  // The trailing line endings are dropped here so that the replaced range leaves the line ending
  // after the block in place.
  std::string_view literal = literal_of(node);
  while (!literal.empty() && (literal.back() == '\n' || literal.back() == '\r')) literal.remove_suffix(1);
  const std::size_t start = offsets.range_of(node).first;
  if (auto stop = match_literal(notes, start, notes.size(), literal)) return std::pair{start, *stop};
  return std::nullopt;
}

// A half-open byte range of the original notes and what to put there.
struct Replacement {
  std::size_t start = 0;
  std::size_t end = 0;
  std::string text;
};

// Leaf nodes send an enter event and no exit. The visitor must not free nodes, since the iterator
// still stands on them.
void for_each_event(cmark_node* document, const auto& visit) {
  IterHandle iter(cmark_iter_new(document));
  for (cmark_event_type event; (event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE;) {
    visit(event, cmark_iter_get_node(iter.get()));
  }
}

}  // namespace

// The blocks own their text, so the tree can be freed on return. "- [x] a" gives one block of
// depth 1 with the spans bullet, "[x] " and "a".
std::vector<NoteBlock> parse_notes_markdown(std::string_view notes) {
  ParsedNotes parsed = parse_commonmark(notes);
  BlockBuilder builder;
  for_each_event(parsed.document.get(), [&](cmark_event_type event, cmark_node* node) {
    if (event == CMARK_EVENT_ENTER) {
      builder.enter(node);
    } else if (event == CMARK_EVENT_EXIT) {
      builder.exit(node);
    }
  });
  return builder.finish();
}

std::string sanitize_notes_markdown(std::string_view notes) {
  ParsedNotes parsed = parse_commonmark(notes);
  const LineOffsets offsets(notes);
  // One entry per block, so the scan runs once and the cursor carries over from node to node.
  // References into the map stay valid while it grows.
  std::unordered_map<cmark_node*, BlockSource> sources;
  auto source_for = [&](cmark_node* node) -> BlockSource& {
    cmark_node* block = source_block_of(node);
    auto it = sources.find(block);
    if (it == sources.end()) {
      // A node without a paragraph, heading or table around it is searched for in the whole notes,
      // under the null key.
      const auto [start, end] = block == nullptr ? std::pair<std::size_t, std::size_t>{0, notes.size()} : offsets.range_of(block);
      it = sources.emplace(block, BlockSource(notes, start, end)).first;
    }
    return it->second;
  };

  std::vector<Replacement> replacements;
  for_each_event(parsed.document.get(), [&](cmark_event_type event, cmark_node* node) {
    if (event != CMARK_EVENT_ENTER) return;
    const cmark_node_type type = cmark_node_get_type(node);
    std::optional<std::pair<std::size_t, std::size_t>> range;
    bool html = false;
    if (type == CMARK_NODE_HTML_BLOCK) {
      range = html_block_range(notes, offsets, node);
      html = true;
    } else if (type == CMARK_NODE_HTML_INLINE) {
      range = source_for(node).find_literal(literal_of(node));
      html = true;
    } else if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
      const char* url = cmark_node_get_url(node);
      // Looked up for accepted links too, and dropped on the next line: the search moves the
      // cursor past them, so a later link with the same text is not matched to the earlier one.
      range = source_for(node).find_link(type == CMARK_NODE_IMAGE, url == nullptr ? "" : url);
      if (is_safe_link(url == nullptr ? "" : url)) range.reset();
    }
    if (!range) return;
    const std::string_view source = notes.substr(range->first, range->second - range->first);
    replacements.push_back({range->first, range->second, html ? escape_html(source) : escape_markdown(source)});
  });

  // The sweep below needs ascending starts. Equal starts keep document order, in which an
  // enclosing element comes before its content.
  std::stable_sort(replacements.begin(), replacements.end(),
                   [](const Replacement& a, const Replacement& b) { return a.start < b.start; });
  std::string out;
  out.reserve(notes.size());
  // How far the source has been dealt with. A replacement within an escaped link starts before
  // this point, and its text is already part of the outer one.
  std::size_t copied = 0;
  for (const Replacement& replacement : replacements) {
    // One that starts inside the previous is dropped.
    if (replacement.start < copied) continue;
    out.append(notes.substr(copied, replacement.start - copied));
    out += replacement.text;
    copied = replacement.end;
  }
  out.append(notes.substr(copied));
  return out;
}

std::string render_notes_html(std::string_view notes) {
  ParsedNotes parsed = parse_commonmark(notes);
  // Collected first and changed afterwards, because replacing and freeing nodes during the walk
  // would pull them from under the iterator.
  std::vector<cmark_node*> changed;
  for_each_event(parsed.document.get(), [&](cmark_event_type event, cmark_node* node) {
    if (event != CMARK_EVENT_ENTER) return;
    const cmark_node_type type = cmark_node_get_type(node);
    if (type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE || type == CMARK_NODE_LINK ||
        type == CMARK_NODE_IMAGE) {
      changed.push_back(node);
    }
  });
  // In document order, so a link is replaced before the nodes inside it move into its emphasis.
  for (cmark_node* node : changed) {
    const cmark_node_type type = cmark_node_get_type(node);
    cmark_node* replacement = nullptr;
    if (type == CMARK_NODE_HTML_INLINE || type == CMARK_NODE_HTML_BLOCK) {
      std::string text(literal_of(node));
      // With the default options cmark's renderer leaves raw HTML out; as a text node it is shown,
      // with its special characters escaped.
      cmark_node* shown = cmark_node_new(CMARK_NODE_TEXT);
      if (type == CMARK_NODE_HTML_BLOCK) {
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A block position cannot hold a bare text node, so the text is wrapped in a paragraph.
        replacement = cmark_node_new(CMARK_NODE_PARAGRAPH);
        cmark_node_set_literal(shown, text.c_str());
        cmark_node_append_child(replacement, shown);
      } else {
        cmark_node_set_literal(shown, text.c_str());
        replacement = shown;
      }
    } else {
      // Every link and image, whatever its address, becomes emphasis around its own content.
      replacement = cmark_node_new(CMARK_NODE_EMPH);
      while (cmark_node* child = cmark_node_first_child(node)) {
        // Children are moved out because freeing the node would free them as well, and `changed`
        // may still hold pointers to some of them.
        cmark_node_unlink(child);
        cmark_node_append_child(replacement, child);
      }
    }
    // Takes the old node out of the tree without freeing it, hence the free that follows; the
    // replacement now belongs to the tree.
    cmark_node_replace(node, replacement);
    cmark_node_free(node);
  }
  char* rendered = cmark_render_html(parsed.document.get(), CMARK_OPT_DEFAULT,
                                     cmark_parser_get_syntax_extensions(parsed.parser.get()));
  std::string html(rendered == nullptr ? "" : rendered);
  // The buffer comes from cmark's allocator, so it is given back there and not with delete.
  cmark_get_default_mem_allocator()->free(rendered);
  return html;
}

}  // namespace vx::meetings
