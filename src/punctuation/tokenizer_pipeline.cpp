#include "punctuation/tokenizer_pipeline.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>

#include "common/regex.hpp"
#include "common/unicode.hpp"

// Texts are valid UTF-8 here: the worker reads its text from the wire as UTF-8 and the reference
// takes only valid strings. Invalid bytes are outside the format's contract; they decode as
// U+FFFD one byte at a time and are carried along, as they always were.
namespace vx::punctuation::tokenizer {

// ---------------------------------------------------------------------------------------------
// Fields.

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Result<std::string> string_field(const Json& object, std::string_view key, std::optional<std::string> fallback) {
  const Json* v = member(object, key);
  if (v == nullptr || (v->is_null() && fallback)) {
    if (fallback) return *fallback;
    return std::unexpected(fmt::format("missing field `{}`", key));
  }
  if (!v->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return std::unexpected(fmt::format("field `{}` is not a string", key));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> bool_field(const Json& object, std::string_view key, bool fallback) {
  const Json* v = member(object, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return std::unexpected(fmt::format("field `{}` is not a boolean", key));
  return v->get<bool>();
}

Result<std::optional<std::uint64_t>> optional_unsigned(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (!v->is_number_unsigned()) return std::unexpected(fmt::format("field `{}` is not an unsigned integer", key));
  return std::optional<std::uint64_t>(v->get<std::uint64_t>());
}

Result<std::string> type_of(const Json& part, std::string_view what) {
  if (!part.is_object()) return std::unexpected(fmt::format("the {} is not an object", what));
  return string_field(part, "type");
}

// ---------------------------------------------------------------------------------------------
// Aligned texts.

AlignedText AlignedText::of(std::string_view input, bool tracked) {
  AlignedText t;
  t.text.assign(input);
  t.tracked = tracked;
  if (!tracked) return t;
  t.origin.resize(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) t.origin[i] = static_cast<std::uint32_t>(i);
  return t;
}

AlignedText AlignedText::slice(std::size_t from, std::size_t to) const {
  AlignedText piece;
  piece.text = text.substr(from, to - from);
  piece.tracked = tracked;
  if (!tracked) return piece;
  piece.origin.assign(origin.begin() + static_cast<std::ptrdiff_t>(from), origin.begin() + static_cast<std::ptrdiff_t>(to));
  piece.start = from < origin.size() ? origin[from] : start;
  return piece;
}

namespace {

// One character of a rewritten text and how it stands to the old one, as the reference's
// transformations say it: 0 replaces the next old character, 1 is inserted, -n replaces the next
// old character and removes the n after it.
struct Change {
  char32_t c;
  int change;
};

// The text rebuilt from `dest`, after dropping `removed_first` old characters. A replacing
// character keeps the origin of the character it replaces; an inserted one takes the origin of
// the byte before it (the piece's start when there is none).
void apply_changes(AlignedText& t, const std::vector<Change>& dest, std::size_t removed_first) {
  std::string out;
  std::vector<std::uint32_t> origin;
  out.reserve(t.text.size());
  if (t.tracked) origin.reserve(t.text.size());
  std::size_t at = 0;
  auto consume = [&] {
    if (at < t.text.size()) at += text::decode_at(t.text, at).length;
  };
  for (std::size_t i = 0; i < removed_first; ++i) consume();
  for (const Change& d : dest) {
    std::uint32_t align = t.start;
    if (t.tracked && d.change > 0) {
      if (at > 0) align = t.origin[at - 1];
    } else if (t.tracked && at < t.origin.size()) {
      align = t.origin[at];
    } else if (!t.origin.empty()) {
      align = t.origin.back();
    }
    if (d.change <= 0) consume();
    for (int k = 0; k < -d.change; ++k) consume();
    const std::size_t before = out.size();
    text::append_utf8(out, d.c);
    if (t.tracked) origin.insert(origin.end(), out.size() - before, align);
  }
  t.text = std::move(out);
  t.origin = std::move(origin);
}

template <typename Fn>
void for_each_char(std::string_view s, Fn&& fn) {
  for (std::size_t at = 0; at < s.size();) {
    const text::Decoded d = text::decode_at(s, at);
    fn(d.code_point, at, d.length);
    at += d.length;
  }
}

// Keeps the characters `keep(c, index)` accepts; a removed character gives way to the kept one
// before it, or to nothing at the start.
template <typename Keep>
void filter(AlignedText& t, Keep&& keep) {
  std::vector<Change> dest;
  std::size_t removed_first = 0;
  bool changed = false;
  std::size_t index = 0;
  for_each_char(t.text, [&](char32_t c, std::size_t, std::size_t) {
    if (keep(c, index++)) {
      dest.push_back({c, 0});
    } else {
      changed = true;
      if (dest.empty()) {
        ++removed_first;
      } else {
        --dest.back().change;
      }
    }
  });
  if (changed) apply_changes(t, dest, removed_first);
}

template <typename Map>
void map_chars(AlignedText& t, Map&& map) {
  std::vector<Change> dest;
  bool changed = false;
  for_each_char(t.text, [&](char32_t c, std::size_t, std::size_t) {
    const char32_t to = map(c);
    changed = changed || to != c;
    dest.push_back({to, 0});
  });
  if (changed) apply_changes(t, dest, 0);
}

// Each character lowered on its own, as the reference does: a capital sigma ending a word is σ,
// not the final form the whole-string rules would give it.
void lowercase(AlignedText& t) {
  std::vector<Change> dest;
  bool changed = false;
  for_each_char(t.text, [&](char32_t c, std::size_t, std::size_t) {
    if (c < 0x80) {
      const char32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
      changed = changed || lower != c;
      dest.push_back({lower, 0});
      return;
    }
    std::array<UChar, 2> source{};
    int32_t length = 0;
    U16_APPEND_UNSAFE(source.data(), length, static_cast<UChar32>(c));
    std::array<UChar, 8> lowered{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t size = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), source.data(), length, "",
                                      &status);
    if (U_FAILURE(status) || size <= 0) {
      dest.push_back({c, 0});
      return;
    }
    int first = 0;
    for (int32_t i = 0; i < size;) {
      UChar32 out;
      U16_NEXT(lowered.data(), i, size, out);
      changed = changed || static_cast<char32_t>(out) != c || first > 0;
      dest.push_back({static_cast<char32_t>(out), first++ > 0 ? 1 : 0});
    }
  });
  if (changed) apply_changes(t, dest, 0);
}

enum class Form { Nfc, Nfd, Nfkc, Nfkd };

// Unicode normalisation in stretches that normalise on their own: a stretch that changes gives
// all its characters the origin of its first one.
void normalize(AlignedText& t, Form form) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = nullptr;
  switch (form) {
    case Form::Nfc: n = icu::Normalizer2::getNFCInstance(status); break;
    case Form::Nfd: n = icu::Normalizer2::getNFDInstance(status); break;
    case Form::Nfkc: n = icu::Normalizer2::getNFKCInstance(status); break;
    case Form::Nfkd: n = icu::Normalizer2::getNFKDInstance(status); break;
  }
  if (U_FAILURE(status) || n == nullptr) return;
  auto utf16 = [](std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  };
  if (n->isNormalized(utf16(t.text), status) && U_SUCCESS(status)) return;
  std::vector<std::size_t> bounds;
  for_each_char(t.text, [&](char32_t c, std::size_t at, std::size_t) {
    if (at == 0 || n->hasBoundaryBefore(static_cast<UChar32>(c))) bounds.push_back(at);
  });
  bounds.push_back(t.text.size());
  std::string out;
  std::vector<std::uint32_t> origin;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::string_view chunk = std::string_view(t.text).substr(bounds[i], bounds[i + 1] - bounds[i]);
    status = U_ZERO_ERROR;
    std::string normalized;
    n->normalize(utf16(chunk), status).toUTF8String(normalized);
    if (U_FAILURE(status) || normalized == chunk) {
      out += chunk;
      if (t.tracked) {
        origin.insert(origin.end(), t.origin.begin() + static_cast<std::ptrdiff_t>(bounds[i]),
                      t.origin.begin() + static_cast<std::ptrdiff_t>(bounds[i + 1]));
      }
    } else {
      out += normalized;
      if (t.tracked) origin.insert(origin.end(), normalized.size(), t.origin[bounds[i]]);
    }
  }
  t.text = std::move(out);
  t.origin = std::move(origin);
}

bool is_mark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }
bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

// What the BERT cleaning removes: controls, format characters, private use and surrogates other
// than tab, newline and carriage return. Unassigned code points stay (they become the unknown
// token), and so do controls only after they count as white space.
bool is_bert_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

void bert_normalize(AlignedText& t, bool clean, bool chinese, bool strip_accents, bool lower) {
  if (clean) {
    filter(t, [](char32_t c, std::size_t) { return !(c == 0 || c == 0xFFFD || is_bert_control(c)); });
    map_chars(t, [](char32_t c) { return is_white_space(c) ? U' ' : c; });
  }
  if (chinese) {
    std::vector<Change> dest;
    bool changed = false;
    for_each_char(t.text, [&](char32_t c, std::size_t, std::size_t) {
      if (is_chinese_char(c)) {
        changed = true;
        dest.push_back({U' ', 1});
        dest.push_back({c, 0});
        dest.push_back({U' ', 1});
      } else {
        dest.push_back({c, 0});
      }
    });
    if (changed) apply_changes(t, dest, 0);
  }
  if (strip_accents) {
    normalize(t, Form::Nfd);
    filter(t, [](char32_t c, std::size_t) { return !is_nonspacing_mark(c); });
  }
  if (lower) lowercase(t);
}

// ---------------------------------------------------------------------------------------------
// Patterns and splitting, as the reference finds and splits.

using Span = std::pair<std::size_t, std::size_t>;
// The whole text as delimiter and non-delimiter stretches, in order.
using Parts = std::vector<std::pair<Span, bool>>;

// Matches of an expression as the reference iterates them: an empty match is a split point,
// except right where the previous match ended.
Parts regex_parts(const Regex& regex, std::string_view text) {
  if (text.empty()) return {{{0, 0}, false}};
  Parts parts;
  std::size_t previous = 0;
  std::optional<std::size_t> last_end;
  for (const Regex::Match& m : regex.find_all(text)) {
    if (m.start == m.end && last_end == m.end) continue;
    last_end = m.end;
    if (previous != m.start) parts.push_back({{previous, m.start}, false});
    parts.push_back({{m.start, m.end}, true});
    previous = m.end;
  }
  if (previous != text.size()) parts.push_back({{previous, text.size()}, false});
  return parts;
}

// Every character the predicate accepts is a delimiter of its own.
template <typename Pred>
Parts char_parts(std::string_view text, Pred&& is_delimiter) {
  if (text.empty()) return {{{0, 0}, false}};
  Parts parts;
  std::size_t previous = 0;
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t length) {
    if (!is_delimiter(c)) return;
    if (previous < at) parts.push_back({{previous, at}, false});
    parts.push_back({{at, at + length}, true});
    previous = at + length;
  });
  if (previous < text.size()) parts.push_back({{previous, text.size()}, false});
  return parts;
}

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

Result<Behavior> behavior_field(const Json& part, Behavior fallback) {
  const Json* v = member(part, "behavior");
  if (v == nullptr) return fallback;
  static constexpr std::array<std::pair<std::string_view, Behavior>, 5> kNames = {{
      {"Removed", Behavior::Removed},
      {"Isolated", Behavior::Isolated},
      {"MergedWithPrevious", Behavior::MergedWithPrevious},
      {"MergedWithNext", Behavior::MergedWithNext},
      {"Contiguous", Behavior::Contiguous},
  }};
  if (v->is_string()) {
    for (const auto& [name, b] : kNames) {
      if (*v == name) return b;
    }
  }
  return std::unexpected(std::string("field `behavior` is not a known split behaviour"));
}

// The pieces the behaviour keeps of one text's parts; empty ones are dropped.
void split_parts(AlignedText& piece, Parts parts, Behavior behavior, std::vector<AlignedText>& out) {
  std::vector<std::pair<Span, bool>> kept;  // span, removed
  bool previous_match = false;
  switch (behavior) {
    case Behavior::Removed:
      kept = std::move(parts);
      break;
    case Behavior::Isolated:
      for (auto& p : parts) kept.push_back({p.first, false});
      break;
    case Behavior::Contiguous:
      for (const auto& [span, match] : parts) {
        if (match == previous_match && !kept.empty()) {
          kept.back().first.second = span.second;
        } else {
          kept.push_back({span, false});
        }
        previous_match = match;
      }
      break;
    case Behavior::MergedWithPrevious:
      for (const auto& [span, match] : parts) {
        if (match && !previous_match && !kept.empty()) {
          kept.back().first.second = span.second;
        } else {
          kept.push_back({span, false});
        }
        previous_match = match;
      }
      break;
    case Behavior::MergedWithNext:
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        const auto& [span, match] = *it;
        if (match && !previous_match && !kept.empty()) {
          kept.back().first.first = span.first;
        } else {
          kept.push_back({span, false});
        }
        previous_match = match;
      }
      std::reverse(kept.begin(), kept.end());
      break;
  }
  // A piece kept whole is handed on as it is, beginning where its first byte came from.
  if (kept.size() == 1 && !kept[0].second && kept[0].first == Span{0, piece.text.size()} && !piece.text.empty()) {
    if (piece.tracked) piece.start = piece.origin.front();
    out.push_back(std::move(piece));
    return;
  }
  for (const auto& [span, removed] : kept) {
    if (removed || span.first >= span.second) continue;
    out.push_back(piece.slice(span.first, span.second));
  }
}

// The text of a `{"String": ...}` or `{"Regex": ...}` pattern as a compiled expression.
Result<Regex> pattern_field(const Json& object) {
  const Json* pattern = member(object, "pattern");
  if (pattern == nullptr || !pattern->is_object() || pattern->size() != 1) {
    return std::unexpected(std::string("field `pattern` is not {\"String\"} or {\"Regex\"}"));
  }
  // The key and the value are taken through the object's own iterator: the `items()` proxy a
  // structured binding would hold dies at the end of its statement.
  const auto only = pattern->begin();
  const std::string kind = only.key();
  const Json& text = only.value();
  if (!text.is_string()) return std::unexpected(std::string("field `pattern` is not a string"));
  const std::string source = text.get<std::string>();
  if (kind == "Regex") {
    auto compiled = Regex::compile(source);
    if (!compiled) return std::unexpected(fmt::format("pattern does not compile: {}", compiled.error()));
    return compiled;
  }
  if (kind != "String") return std::unexpected(fmt::format("unknown pattern kind `{}`", kind));
  std::string quoted = "\\Q";
  for (std::size_t at = 0; at < source.size();) {
    const std::size_t end = source.find("\\E", at);
    if (end == std::string::npos) {
      quoted += source.substr(at);
      break;
    }
    quoted += source.substr(at, end - at) + "\\E\\\\E\\Q";
    at = end + 2;
  }
  quoted += "\\E";
  return Regex::compile(quoted);
}

// Every match replaced by the content; its characters take the origin of the match's last byte.
void replace(AlignedText& t, const Regex& pattern, std::string_view content) {
  const Parts parts = regex_parts(pattern, t.text);
  bool any = false;
  for (const auto& part : parts) any = any || part.second;
  if (!any) return;
  std::string out;
  std::vector<std::uint32_t> origin;
  for (const auto& [span, match] : parts) {
    if (!match) {
      out.append(t.text, span.first, span.second - span.first);
      if (t.tracked) {
        origin.insert(origin.end(), t.origin.begin() + static_cast<std::ptrdiff_t>(span.first),
                      t.origin.begin() + static_cast<std::ptrdiff_t>(span.second));
      }
      continue;
    }
    out.append(content);
    if (t.tracked) origin.insert(origin.end(), content.size(), span.second > 0 ? t.origin[span.second - 1] : t.start);
  }
  t.text = std::move(out);
  t.origin = std::move(origin);
}

// The prefix before the first character, which keeps that character's origin.
void prepend(AlignedText& t, std::string_view prefix) {
  if (t.text.empty()) return;
  t.text.insert(0, prefix);
  if (t.tracked) {
    const std::uint32_t align = t.origin.front();
    t.origin.insert(t.origin.begin(), prefix.size(), align);
  }
}

// ---------------------------------------------------------------------------------------------
// The SentencePiece character map.

struct Precompiled {
  std::vector<std::uint32_t> units;
  std::string normalized;

  // The normalized text of the shortest entry that begins the chunk, as the reference does.
  std::optional<std::string_view> transform(std::string_view chunk) const {
    if (units.empty()) return std::nullopt;
    std::size_t node = offset(units[0]);
    for (const char ch : chunk) {
      const auto byte = static_cast<unsigned char>(ch);
      node ^= byte;
      if (node >= units.size()) return std::nullopt;
      const std::uint32_t unit = units[node];
      if ((unit & ((1u << 31) | 0xFFu)) != byte) return std::nullopt;
      node ^= offset(unit);
      if (node >= units.size()) return std::nullopt;
      if (((unit >> 8) & 1u) == 1u) {
        const std::size_t start = units[node] & ((1u << 31) - 1);
        if (start >= normalized.size()) return std::nullopt;
        const std::size_t end = normalized.find('\0', start);
        return std::string_view(normalized).substr(start, (end == std::string::npos ? normalized.size() : end) - start);
      }
    }
    return std::nullopt;
  }
  static std::size_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

  // Graphemes of fewer than six bytes are looked up whole, others one character at a time. The
  // changes are counted as the reference counts them, so the origins follow its alignments.
  void apply(AlignedText& t) const {
    std::vector<Change> dest;
    bool modified = false;
    auto replace_part = [&](std::string_view old_part, std::string_view new_part) {
      modified = true;
      const auto old_count = static_cast<std::ptrdiff_t>(text::count_code_points(old_part));
      const auto new_count = static_cast<std::ptrdiff_t>(text::count_code_points(new_part));
      for_each_char(new_part, [&](char32_t c, std::size_t, std::size_t) { dest.push_back({c, 0}); });
      const std::ptrdiff_t diff = new_count - old_count;
      if (diff > 0) {
        for (std::ptrdiff_t i = 0; i < diff; ++i) dest[dest.size() - 1 - static_cast<std::size_t>(i)].change = 1;
      } else if (diff < 0 && !dest.empty()) {
        dest.back().change += static_cast<int>(diff);
      }
    };
    const std::string_view s = t.text;
    std::size_t start = 0;
    for (const std::size_t end : text::grapheme_ends(s)) {
      const std::string_view grapheme = s.substr(start, end - start);
      start = end;
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          replace_part(grapheme, *norm);
          continue;
        }
      }
      for_each_char(grapheme, [&](char32_t c, std::size_t at, std::size_t length) {
        const std::string_view part = grapheme.substr(at, length);
        if (auto norm = transform(part)) {
          replace_part(part, *norm);
        } else {
          dest.push_back({c, 0});
        }
      });
    }
    if (modified) apply_changes(t, dest, 0);
  }
};

Result<std::string> decode_base64(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return std::unexpected(std::string("precompiled_charsmap is not base64"));
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The reference loads a map that is null or empty and then fails on the first text it
// normalizes, so such a file is refused here, where the reason can be told.
Result<Precompiled> read_precompiled(const Json& part) {
  Precompiled p;
  const Json* map = member(part, "precompiled_charsmap");
  if (map == nullptr || map->is_null()) return std::unexpected(std::string("precompiled_charsmap is missing"));
  if (!map->is_string()) return std::unexpected(std::string("field `precompiled_charsmap` is not a string"));
  VX_ASSIGN_OR_RETURN(const std::string bytes, decode_base64(map->get_ref<const std::string&>()));
  auto read_u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return v;
  };
  if (bytes.size() < 4) return std::unexpected(std::string("precompiled_charsmap is too short"));
  const std::uint32_t trie_bytes = read_u32(0);
  if (trie_bytes % 4 != 0 || trie_bytes == 0 || trie_bytes > bytes.size() - 4) {
    return std::unexpected(std::string("precompiled_charsmap has a broken trie size"));
  }
  p.units.resize(trie_bytes / 4);
  for (std::size_t i = 0; i < p.units.size(); ++i) p.units[i] = read_u32(4 + i * 4);
  p.normalized = bytes.substr(4 + trie_bytes);
  return p;
}

// The printable stand-in of every byte, as byte-level vocabularies spell them.
const std::array<std::string, 256>& byte_chars() {
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> t;
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174);
      t[static_cast<std::size_t>(b)] = text::encode_utf8(printable ? static_cast<char32_t>(b) : next++);
    }
    return t;
  }();
  return table;
}

// Bytes [from, to) of the text as their stand-ins, a piece of their own: map_bytes of the slice,
// built in one step.
AlignedText mapped_slice(const AlignedText& t, std::size_t from, std::size_t to) {
  const auto& table = byte_chars();
  AlignedText piece;
  piece.tracked = t.tracked;
  piece.text.reserve(2 * (to - from));
  for (std::size_t i = from; i < to; ++i) piece.text += table[static_cast<unsigned char>(t.text[i])];
  if (!t.tracked) return piece;
  piece.start = from < t.origin.size() ? t.origin[from] : t.start;
  piece.origin.reserve(piece.text.size());
  for (std::size_t i = from; i < to; ++i) {
    piece.origin.insert(piece.origin.end(), table[static_cast<unsigned char>(t.text[i])].size(), t.origin[i]);
  }
  return piece;
}

// Every byte as its stand-in, each keeping the origin of the character it belongs to.
void map_bytes(AlignedText& t) {
  const auto& table = byte_chars();
  std::string out;
  std::vector<std::uint32_t> origin;
  out.reserve(t.text.size() * 2);
  if (t.tracked) origin.reserve(t.text.size() * 2);
  for (std::size_t i = 0; i < t.text.size(); ++i) {
    const std::string& mapped = table[static_cast<unsigned char>(t.text[i])];
    out += mapped;
    if (t.tracked) origin.insert(origin.end(), mapped.size(), t.origin[i]);
  }
  t.text = std::move(out);
  t.origin = std::move(origin);
}

// White_Space as a class body for the expressions of our own; PCRE2's `\s` also takes U+180E,
// which the reference's does not. Built from the one list of white space.
const std::string& white_space_class() {
  static const std::string body = [] {
    std::string s;
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      if (!is_white_space(c)) continue;
      char32_t last = c;
      while (last + 1 <= 0x10FFFF && is_white_space(last + 1)) ++last;
      s += fmt::format("\\x{{{:X}}}", static_cast<std::uint32_t>(c));
      if (last != c) s += fmt::format("-\\x{{{:X}}}", static_cast<std::uint32_t>(last));
      c = last;
    }
    return s;
  }();
  return body;
}

const Regex& byte_level_regex() {
  static const Regex regex = [] {
    const std::string& ws = white_space_class();
    return Regex::built_in(fmt::format(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{{L}}+| ?\p{{N}}+| ?[^{0}\p{{L}}\p{{N}}]+|[{0}]+(?![^{0}])|[{0}]+)",
                                       ws));
  }();
  return regex;
}

// The pieces the byte-level expression above cuts an ASCII text into, without the expression:
// prose is nearly all ASCII, where the expression's classes are a table and its matches follow
// from the next few bytes. `emit(from, to)` gets each match in order (they leave no gaps) and
// answers whether to go on.
template <typename Emit>
void byte_level_ascii_split(std::string_view s, Emit&& emit) {
  enum Kind : unsigned char { Letter, Number, Space, Other };
  static const std::array<Kind, 128> kinds = [] {
    std::array<Kind, 128> k{};
    for (std::size_t c = 0; c < k.size(); ++c) {
      const auto ch = static_cast<char32_t>(c);
      k[c] = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ? Letter
             : ch >= '0' && ch <= '9'                             ? Number
             : is_white_space(ch)                                 ? Space
                                                                  : Other;
    }
    return k;
  }();
  const std::size_t n = s.size();
  auto kind = [&](std::size_t i) { return kinds[static_cast<unsigned char>(s[i])]; };
  auto run = [&](std::size_t i, Kind k) {
    while (i < n && kind(i) == k) ++i;
    return i;
  };
  for (std::size_t at = 0; at < n;) {
    std::size_t end = 0;
    const Kind k = kind(at);
    if (s[at] == '\'') {
      // 's 't 're 've 'm 'll 'd come first; any other apostrophe is a mark like the rest.
      const std::string_view rest = s.substr(at + 1);
      if (!rest.empty() && (rest[0] == 's' || rest[0] == 't' || rest[0] == 'm' || rest[0] == 'd')) {
        end = at + 2;
      } else if (rest.starts_with("re") || rest.starts_with("ve") || rest.starts_with("ll")) {
        end = at + 3;
      }
    }
    if (end == 0 && k != Space) {
      end = run(at, k);
    } else if (end == 0 && s[at] == ' ' && at + 1 < n && kind(at + 1) != Space) {
      end = run(at + 1, kind(at + 1));  // one space opens the word, number or marks after it
    } else if (end == 0) {
      // White space up to the end, or up to one short of what follows it (which the last one
      // may open); a single one before something else stands alone.
      end = run(at, Space);
      if (end < n && end - at > 1) --end;
    }
    if (!emit(at, end)) return;
    at = end;
  }
}

Result<ByteLevelSplit> byte_level_step(const Json& part) {
  ByteLevelSplit step;
  VX_ASSIGN_OR_RETURN(step.add_prefix_space, bool_field(part, "add_prefix_space", true));
  VX_ASSIGN_OR_RETURN(step.use_regex, bool_field(part, "use_regex", true));
  return step;
}

void byte_level_split(const ByteLevelSplit& step, AlignedText& p, std::vector<AlignedText>& out) {
  if (step.add_prefix_space && !p.text.starts_with(' ')) prepend(p, " ");
  if (step.use_regex && text::is_ascii(p.text)) {
    byte_level_ascii_split(p.text, [&](std::size_t from, std::size_t to) {
      out.push_back(mapped_slice(p, from, to));
      return true;
    });
    return;
  }
  const std::size_t first = out.size();
  if (step.use_regex) {
    split_parts(p, regex_parts(byte_level_regex(), p.text), Behavior::Isolated, out);
  } else {
    out.push_back(std::move(p));
  }
  for (std::size_t i = first; i < out.size(); ++i) map_bytes(out[i]);
}

// The script of a character as the reference's table gives it: that table knows Unicode 9.0,
// and a character it does not know (unassigned, or assigned later) belongs to every script.
constexpr int kAnyScript = -1;
int script_of(char32_t c) {
  if (c == 0x30FC) return USCRIPT_HAN;
  if (c == U' ') return kAnyScript;
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  if (u_charType(static_cast<UChar32>(c)) == U_UNASSIGNED || age[0] > 9) return kAnyScript;
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status) || script == USCRIPT_UNKNOWN) return kAnyScript;
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return USCRIPT_HAN;
  return script;
}

bool is_punctuation_char(char32_t c) {
  return (c < 0x80 && std::ispunct(static_cast<int>(c))) || text::is_punctuation(c);
}
bool is_numeric_char(char32_t c) { return text::is_numeric(c); }

// Each piece is handed over to be consumed; what the step leaves in `out` replaces it.
PreTokenizer per_piece(std::function<void(AlignedText&, std::vector<AlignedText>&)> fn) {
  return [fn = std::move(fn)](std::vector<AlignedText>& pieces) {
    std::vector<AlignedText> out;
    out.reserve(pieces.size());
    for (AlignedText& p : pieces) fn(p, out);
    pieces.clear();
    for (AlignedText& p : out) {
      if (!p.text.empty()) pieces.push_back(std::move(p));
    }
  };
}

template <typename Pred>
PreTokenizer char_split(Pred is_delimiter, Behavior behavior) {
  return per_piece([=](AlignedText& p, std::vector<AlignedText>& out) {
    split_parts(p, char_parts(p.text, is_delimiter), behavior, out);
  });
}

// The parts of a Sequence, each read like a part of its own.
template <typename T>
Result<std::vector<T>> read_steps(const Json& part, std::string_view key, Result<T> (*read)(const Json&)) {
  const Json* list = member(part, key);
  if (list == nullptr || !list->is_array()) return std::unexpected(fmt::format("field `{}` is not a list", key));
  std::vector<T> steps;
  for (const Json& step : *list) {
    VX_ASSIGN_OR_RETURN(T read_step, read(step));
    steps.push_back(std::move(read_step));
  }
  return steps;
}

}  // namespace

bool is_white_space(char32_t c) { return text::is_whitespace(c); }

std::optional<ByteLevelSplit> lone_byte_level(const Json& part) {
  const Json* type = part.is_object() ? member(part, "type") : nullptr;
  if (type == nullptr || *type != "ByteLevel") return std::nullopt;
  auto step = byte_level_step(part);
  if (!step) return std::nullopt;
  return *step;
}

Result<> byte_level_pieces(const ByteLevelSplit& step, AlignedText& text, const PieceSink& sink) {
  if (step.add_prefix_space && !text.text.starts_with(' ')) prepend(text, " ");
  if (step.use_regex && text::is_ascii(text.text)) {
    // Stand-ins by byte, at most two bytes each, so that a piece is mapped without a lookup of
    // a string per byte.
    static const auto stand_ins = [] {
      std::array<std::pair<std::array<char, 2>, std::uint8_t>, 256> table{};
      for (std::size_t b = 0; b < table.size(); ++b) {
        const std::string& mapped = byte_chars()[b];
        std::copy(mapped.begin(), mapped.end(), table[b].first.begin());
        table[b].second = static_cast<std::uint8_t>(mapped.size());
      }
      return table;
    }();
    Result<> result;
    std::string piece;
    const std::string_view s = text.text;
    byte_level_ascii_split(s, [&](std::size_t from, std::size_t to) {
      piece.clear();
      for (std::size_t i = from; i < to; ++i) {
        const auto& [bytes, length] = stand_ins[static_cast<unsigned char>(s[i])];
        piece.append(bytes.data(), length);
      }
      result = sink(piece);
      return result.has_value();
    });
    return result;
  }
  // The list the step itself leaves, with its start already given.
  std::vector<AlignedText> pieces;
  byte_level_split(step, text, pieces);
  for (const AlignedText& piece : pieces) {
    if (!piece.text.empty()) VX_RETURN_IF_ERROR(sink(piece.text));
  }
  return {};
}

bool uses_origins(const Json& part) {
  if (part.is_array()) return std::any_of(part.begin(), part.end(), [](const Json& p) { return uses_origins(p); });
  if (!part.is_object()) return false;
  const Json* type = member(part, "type");
  const Json* scheme = member(part, "prepend_scheme");
  if (type != nullptr && *type == "Metaspace" && scheme != nullptr && *scheme == "first") return true;
  return std::any_of(part.begin(), part.end(), [](const Json& p) { return uses_origins(p); });
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return c == U'_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c == 0x200C || c == 0x200D) return true;
  if ((U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0) return true;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

Result<Normalizer> read_normalizer(const Json& part) {
  VX_ASSIGN_OR_RETURN(const std::string type, type_of(part, "normalizer"));
  if (type == "Sequence") {
    VX_ASSIGN_OR_RETURN(std::vector<Normalizer> steps, read_steps(part, "normalizers", read_normalizer));
    return Normalizer([steps = std::move(steps)](AlignedText& t) {
      for (const Normalizer& n : steps) n(t);
    });
  }
  if (type == "NFC") return Normalizer([](AlignedText& t) { normalize(t, Form::Nfc); });
  if (type == "NFD") return Normalizer([](AlignedText& t) { normalize(t, Form::Nfd); });
  if (type == "NFKC") return Normalizer([](AlignedText& t) { normalize(t, Form::Nfkc); });
  if (type == "NFKD") return Normalizer([](AlignedText& t) { normalize(t, Form::Nfkd); });
  if (type == "Lowercase") return Normalizer([](AlignedText& t) { lowercase(t); });
  if (type == "StripAccents") {
    // Every combining mark, whatever normal form the text is in.
    return Normalizer([](AlignedText& t) { filter(t, [](char32_t c, std::size_t) { return !is_mark(c); }); });
  }
  if (type == "Strip") {
    VX_ASSIGN_OR_RETURN(const bool left, bool_field(part, "strip_left", true));
    VX_ASSIGN_OR_RETURN(const bool right, bool_field(part, "strip_right", true));
    return Normalizer([left, right](AlignedText& t) {
      const std::vector<char32_t> chars = text::code_points(t.text);
      std::size_t leading = 0;
      std::size_t trailing = 0;
      if (left) {
        while (leading < chars.size() && is_white_space(chars[leading])) ++leading;
      }
      if (right) {
        while (trailing < chars.size() - leading && is_white_space(chars[chars.size() - 1 - trailing])) ++trailing;
      }
      if (leading == 0 && trailing == 0) return;
      const std::size_t keep_end = chars.size() - trailing;
      filter(t, [&](char32_t, std::size_t i) { return i >= leading && i < keep_end; });
    });
  }
  if (type == "Replace") {
    VX_ASSIGN_OR_RETURN(Regex pattern, pattern_field(part));
    VX_ASSIGN_OR_RETURN(std::string content, string_field(part, "content"));
    return Normalizer([pattern = std::move(pattern), content = std::move(content)](AlignedText& t) {
      replace(t, pattern, content);
    });
  }
  if (type == "Prepend") {
    VX_ASSIGN_OR_RETURN(std::string prefix, string_field(part, "prepend"));
    return Normalizer([prefix = std::move(prefix)](AlignedText& t) { prepend(t, prefix); });
  }
  if (type == "Precompiled") {
    VX_ASSIGN_OR_RETURN(Precompiled p, read_precompiled(part));
    return Normalizer([p = std::move(p)](AlignedText& t) { p.apply(t); });
  }
  if (type == "Nmt") {
    return Normalizer([](AlignedText& t) {
      filter(t, [](char32_t c, std::size_t) {
        return !((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
                 c == 0x9F);
      });
      map_chars(t, [](char32_t c) {
        const bool space = c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x1680 ||
                           (c >= 0x200B && c <= 0x200F) || c == 0x2028 || c == 0x2029 || c == 0x2581 ||
                           c == 0xFEFF || c == 0xFFFD;
        return space ? U' ' : c;
      });
    });
  }
  if (type == "ByteLevel") return Normalizer([](AlignedText& t) { map_bytes(t); });
  if (type == "BertNormalizer") {
    VX_ASSIGN_OR_RETURN(const bool clean, bool_field(part, "clean_text", true));
    VX_ASSIGN_OR_RETURN(const bool chinese, bool_field(part, "handle_chinese_chars", true));
    VX_ASSIGN_OR_RETURN(const bool lower, bool_field(part, "lowercase", true));
    bool strip = lower;
    if (const Json* v = member(part, "strip_accents"); v != nullptr && !v->is_null()) {
      if (!v->is_boolean()) return std::unexpected(std::string("field `strip_accents` is not a boolean"));
      strip = v->get<bool>();
    }
    return Normalizer([=](AlignedText& t) { bert_normalize(t, clean, chinese, strip, lower); });
  }
  return std::unexpected(fmt::format("unsupported normalizer `{}`", type));
}

Result<PreTokenizer> read_pre_tokenizer(const Json& part) {
  VX_ASSIGN_OR_RETURN(const std::string type, type_of(part, "pre-tokenizer"));
  if (type == "Sequence") {
    VX_ASSIGN_OR_RETURN(std::vector<PreTokenizer> steps, read_steps(part, "pretokenizers", read_pre_tokenizer));
    return PreTokenizer([steps = std::move(steps)](std::vector<AlignedText>& pieces) {
      for (const PreTokenizer& p : steps) p(pieces);
    });
  }
  if (type == "ByteLevel") {
    VX_ASSIGN_OR_RETURN(const ByteLevelSplit step, byte_level_step(part));
    return per_piece([=](AlignedText& p, std::vector<AlignedText>& out) { byte_level_split(step, p, out); });
  }
  if (type == "Metaspace") {
    VX_ASSIGN_OR_RETURN(const std::string replacement, string_field(part, "replacement"));
    if (text::count_code_points(replacement) != 1) {
      return std::unexpected(std::string("field `replacement` is not one character"));
    }
    enum class Prepend { Always, Never, First };
    Prepend scheme = Prepend::Always;
    if (const Json* v = member(part, "prepend_scheme"); v != nullptr) {
      if (*v == "always") scheme = Prepend::Always;
      else if (*v == "never") scheme = Prepend::Never;
      else if (*v == "first") scheme = Prepend::First;
      else return std::unexpected(std::string("field `prepend_scheme` is not always, never or first"));
    } else {
      VX_ASSIGN_OR_RETURN(const bool prefix, bool_field(part, "add_prefix_space", true));
      scheme = prefix ? Prepend::Always : Prepend::Never;
    }
    VX_ASSIGN_OR_RETURN(const bool split, bool_field(part, "split", true));
    const char32_t mark = text::decode_at(replacement, 0).code_point;
    const Regex space = Regex::built_in(" ");
    return per_piece([=](AlignedText& replaced, std::vector<AlignedText>& out) {
      replace(replaced, space, replacement);
      // "first" means the piece begins the input, by where it came from: a piece whose leading
      // characters a normalizer removed does not, and each of the dots a "…" became does.
      const bool prepend_mark =
          scheme == Prepend::Always || (scheme == Prepend::First && replaced.start == 0);
      if (prepend_mark && !replaced.text.starts_with(replacement)) prepend(replaced, replacement);
      if (!split) {
        out.push_back(std::move(replaced));
        return;
      }
      split_parts(replaced, char_parts(replaced.text, [mark](char32_t c) { return c == mark; }),
                  Behavior::MergedWithNext, out);
    });
  }
  if (type == "Split") {
    VX_ASSIGN_OR_RETURN(Regex pattern, pattern_field(part));
    VX_ASSIGN_OR_RETURN(const Behavior behavior, behavior_field(part, Behavior::Removed));
    VX_ASSIGN_OR_RETURN(const bool invert, bool_field(part, "invert", false));
    if (member(part, "behavior") == nullptr) return std::unexpected(std::string("missing field `behavior`"));
    return per_piece([pattern = std::move(pattern), behavior, invert](AlignedText& p, std::vector<AlignedText>& out) {
      Parts parts = regex_parts(pattern, p.text);
      if (invert) {
        for (auto& part : parts) part.second = !part.second;
      }
      split_parts(p, std::move(parts), behavior, out);
    });
  }
  if (type == "Whitespace") {
    // Runs of word characters and runs of other characters that are not white space.
    return per_piece([](AlignedText& p, std::vector<AlignedText>& out) {
      enum class Kind { Space, Word, Other };
      auto kind = [](char32_t c) { return is_word_char(c) ? Kind::Word : is_white_space(c) ? Kind::Space : Kind::Other; };
      std::size_t run_start = 0;
      Kind run = Kind::Space;
      for_each_char(p.text, [&](char32_t c, std::size_t at, std::size_t) {
        const Kind k = kind(c);
        if (k == run) return;
        if (run != Kind::Space) out.push_back(p.slice(run_start, at));
        run = k;
        run_start = at;
      });
      if (run != Kind::Space) out.push_back(p.slice(run_start, p.text.size()));
    });
  }
  if (type == "WhitespaceSplit") return char_split(is_white_space, Behavior::Removed);
  if (type == "CharDelimiterSplit") {
    VX_ASSIGN_OR_RETURN(const std::string delimiter, string_field(part, "delimiter"));
    if (text::count_code_points(delimiter) != 1) {
      return std::unexpected(std::string("field `delimiter` is not one character"));
    }
    const char32_t d = text::decode_at(delimiter, 0).code_point;
    return char_split([d](char32_t c) { return c == d; }, Behavior::Removed);
  }
  if (type == "Punctuation") {
    VX_ASSIGN_OR_RETURN(const Behavior behavior, behavior_field(part, Behavior::Isolated));
    return char_split(is_punctuation_char, behavior);
  }
  if (type == "BertPreTokenizer") {
    return PreTokenizer([spaces = char_split(is_white_space, Behavior::Removed),
                         marks = char_split(is_punctuation_char, Behavior::Isolated)](std::vector<AlignedText>& pieces) {
      spaces(pieces);
      marks(pieces);
    });
  }
  if (type == "Digits") {
    VX_ASSIGN_OR_RETURN(const bool individual, bool_field(part, "individual_digits", false));
    return char_split(is_numeric_char, individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  if (type == "UnicodeScripts") {
    // A piece ends where the script changes; spaces and unknown characters belong to every
    // script, and anything before the first character of a script is dropped, as the
    // reference does.
    return per_piece([](AlignedText& p, std::vector<AlignedText>& out) {
      std::vector<std::size_t> bounds;
      std::optional<int> last;
      for_each_char(p.text, [&](char32_t c, std::size_t at, std::size_t) {
        const int script = script_of(c);
        if (script == kAnyScript) return;
        if (last != script) bounds.push_back(at);
        last = script;
      });
      bounds.push_back(p.text.size());
      for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(p.slice(bounds[i], bounds[i + 1]));
    });
  }
  if (type == "FixedLength") {
    VX_ASSIGN_OR_RETURN(const auto length, optional_unsigned(part, "length"));
    const std::uint64_t chars = length.value_or(5);
    if (chars == 0) return std::unexpected(std::string("field `length` is 0"));
    return per_piece([chars](AlignedText& p, std::vector<AlignedText>& out) {
      std::size_t chunk_start = 0;
      std::uint64_t count = 0;
      for_each_char(p.text, [&](char32_t, std::size_t at, std::size_t length) {
        if (++count == chars) {
          out.push_back(p.slice(chunk_start, at + length));
          chunk_start = at + length;
          count = 0;
        }
      });
      if (chunk_start < p.text.size()) out.push_back(p.slice(chunk_start, p.text.size()));
    });
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer `{}`", type));
}

}  // namespace vx::punctuation::tokenizer
