#include "punctuation/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <queue>
#include <tuple>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "common/regex.hpp"
#include "common/unicode.hpp"

namespace vx::punctuation {

namespace {

using Json = nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Reading: one SAX pass. The vocabulary and the merges, which make up nearly all of a large file,
// go straight into their tables; every other part is small and kept as a document.

// Token texts to ids by open addressing over one byte arena: a published vocabulary holds a
// quarter of a million entries, and node-based maps spend most of a load allocating.
class Vocabulary {
 public:
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    TokenId second;  // named like a map entry's value
  };

  // The entry for the text, or nullptr (== end()).
  const Entry* find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return nullptr;
      const Entry& e = entries_[slot - 1];
      if (text(e) == key) return &e;
    }
  }
  static constexpr const Entry* end() { return nullptr; }

  void insert_or_assign(std::string_view key, TokenId id) {
    if ((entries_.size() + 1) * 2 > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash(key) & mask;
    for (; slots_[i] != 0; i = (i + 1) & mask) {
      Entry& e = entries_[slots_[i] - 1];
      if (text(e) == key) {
        e.second = id;
        return;
      }
    }
    entries_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), id});
    arena_.append(key);
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
  }
  void try_emplace(std::string_view key, TokenId id) {
    if (find(key) == nullptr) insert_or_assign(key, id);
  }
  void reserve(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < count * 2) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
    entries_.reserve(count);
  }
  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::string_view text(const Entry& e) const { return std::string_view(arena_).substr(e.offset, e.length); }
  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      std::size_t i = hash(text(entries_[n])) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(n + 1);
    }
  }

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
};

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// One BPE merge by ids: the pair and the token it makes; its rank is its place in the list.
struct ResolvedMerge {
  TokenId left;
  TokenId right;
  TokenId result;
};

// The ids of a merge's two tokens and of their join (the right one without its subword prefix).
Result<ResolvedMerge> resolve_merge(const Vocabulary& vocab, const std::optional<std::string>& prefix,
                                    std::string_view a, std::string_view b, std::size_t rank, std::string& scratch) {
  auto ia = vocab.find(a);
  auto ib = vocab.find(b);
  if (ia == vocab.end() || ib == vocab.end()) {
    return std::unexpected(fmt::format("merge {} names a token outside the vocabulary", rank + 1));
  }
  scratch.assign(a);
  scratch.append(prefix && !prefix->empty() && b.starts_with(*prefix) ? b.substr(prefix->size()) : b);
  auto joined = vocab.find(scratch);
  if (joined == vocab.end()) return std::unexpected(fmt::format("merge {} makes a token outside the vocabulary", rank + 1));
  return ResolvedMerge{ia->second, ib->second, joined->second};
}

struct RawTokenizer {
  Json document;  // everything but the model's vocabulary and merges
  bool has_vocab = false;
  Vocabulary vocab;                                     // object form (BPE, WordPiece, WordLevel)
  std::vector<std::pair<std::string, double>> pieces;  // array form (Unigram)
  bool vocab_is_list = false;
  bool has_merges = false;
  // Merges are resolved while reading when the vocabulary and the subword prefix came first, as
  // in every published file; otherwise they are kept as text until the model is built.
  bool merges_resolved = false;
  std::vector<ResolvedMerge> resolved;
  std::vector<std::pair<std::string, std::string>> merges;
};

class Reader final : public nlohmann::json_sax<Json> {
 public:
  // `size_hint` is the text's length, from which the vocabulary's size is guessed.
  Reader(RawTokenizer& out, std::size_t size_hint) : out_(out), size_hint_(size_hint) {}

  std::string error;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override {
    if (top() == Frame::VocabEntry) return score(static_cast<double>(v));
    if (top() == Frame::Vocab) return fail("a vocabulary id is negative");
    return value(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (top() == Frame::Vocab) {
      if (v > std::numeric_limits<TokenId>::max()) return fail("a vocabulary id is too large");
      out_.vocab.insert_or_assign(key_, static_cast<TokenId>(v));
      return true;
    }
    if (top() == Frame::VocabEntry) return score(static_cast<double>(v));
    return value(v);
  }
  bool number_float(number_float_t v, const string_t&) override {
    if (top() == Frame::VocabEntry) return score(v);
    return value(v);
  }
  bool string(string_t& v) override {
    switch (top()) {
      case Frame::VocabEntry:
        if (entry_count_++ != 0) return fail("a vocabulary entry is not [piece, score]");
        out_.pieces.emplace_back(std::move(v), 0.0);
        return true;
      case Frame::Merges: {
        const std::size_t space = v.find(' ');
        if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) {
          return fail(fmt::format("merge {} is not two tokens", merge_count() + 1));
        }
        const std::string_view text = v;
        return merge(text.substr(0, space), text.substr(space + 1));
      }
      case Frame::MergePair:
        if (entry_count_ == 0) {
          merge_left_.assign(v);
        } else if (entry_count_ == 1) {
          if (!merge(merge_left_, v)) return false;
        } else {
          return fail(fmt::format("merge {} is not two tokens", merge_count()));
        }
        ++entry_count_;
        return true;
      default:
        return value(std::move(v));
    }
  }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      out_.document = Json::object();
      frames_.push_back({Frame::Document, &out_.document, Place::Root});
      return true;
    }
    if (top() != Frame::Document) return fail("unexpected object");
    if (frames_.back().place == Place::Model && key_ == "vocab") {
      if (out_.has_vocab) return fail("duplicate field `vocab`");
      out_.has_vocab = true;
      // A published entry takes at least some 40 bytes of the file with its merge.
      out_.vocab.reserve(size_hint_ / 64);
      frames_.push_back({Frame::Vocab, nullptr, Place::Other});
      return true;
    }
    const Place place = frames_.back().place == Place::Root && key_ == "model" ? Place::Model : Place::Other;
    Json* child = insert(Json::object());
    if (place == Place::Model) model_ = child;
    frames_.push_back({Frame::Document, child, place});
    return true;
  }
  bool key(string_t& k) override {
    if (top() == Frame::Document) {
      const Json& object = *frames_.back().dom;
      const bool taken = object.contains(k) || (frames_.back().place == Place::Model &&
                                                ((k == "vocab" && out_.has_vocab) || (k == "merges" && out_.has_merges)));
      if (taken) return fail(fmt::format("duplicate field `{}`", k));
    }
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    if (top() == Frame::Vocab) vocab_done_ = true;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    switch (top()) {
      case Frame::Document:
        if (frames_.back().place == Place::Model && key_ == "vocab") {
          if (out_.has_vocab) return fail("duplicate field `vocab`");
          out_.has_vocab = true;
          out_.vocab_is_list = true;
          frames_.push_back({Frame::VocabList, nullptr, Place::Other});
          return true;
        }
        if (frames_.back().place == Place::Model && key_ == "merges") {
          out_.has_merges = true;
          start_merges();
          frames_.push_back({Frame::Merges, nullptr, Place::Other});
          return true;
        }
        frames_.push_back({Frame::Document, insert(Json::array()), Place::Other});
        return true;
      case Frame::VocabList:
        entry_count_ = 0;
        frames_.push_back({Frame::VocabEntry, nullptr, Place::Other});
        return true;
      case Frame::Merges:
        entry_count_ = 0;
        frames_.push_back({Frame::MergePair, nullptr, Place::Other});
        return true;
      default:
        return fail("unexpected array");
    }
  }
  bool end_array() override {
    const Frame frame = top();
    if (frame == Frame::VocabEntry && entry_count_ != 2) return fail("a vocabulary entry is not [piece, score]");
    if (frame == Frame::MergePair && entry_count_ != 2) {
      return fail(fmt::format("merge {} is not two tokens", merge_count() + 1));
    }
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = fmt::format("{} (byte {})", ex.what(), position);
    return false;
  }

 private:
  enum class Frame { None, Document, Vocab, VocabList, VocabEntry, Merges, MergePair };
  enum class Place { Root, Model, Other };
  struct State {
    Frame frame;
    Json* dom;
    Place place;
  };

  Frame top() const { return frames_.empty() ? Frame::None : frames_.back().frame; }

  void start_merges() {
    const Json* prefix = model_ == nullptr ? nullptr : member(*model_, "continuing_subword_prefix");
    if (vocab_done_ && !out_.vocab_is_list && prefix != nullptr && (prefix->is_null() || prefix->is_string())) {
      out_.merges_resolved = true;
      if (prefix->is_string()) prefix_ = prefix->get<std::string>();
      out_.resolved.reserve(out_.vocab.size());
    } else {
      out_.merges.reserve(size_hint_ / 64);
    }
  }
  std::size_t merge_count() const { return out_.merges_resolved ? out_.resolved.size() : out_.merges.size(); }
  bool merge(std::string_view a, std::string_view b) {
    if (!out_.merges_resolved) {
      out_.merges.emplace_back(a, b);
      return true;
    }
    auto resolved = resolve_merge(out_.vocab, prefix_, a, b, out_.resolved.size(), scratch_);
    if (!resolved) return fail(std::move(resolved.error()));
    out_.resolved.push_back(*resolved);
    return true;
  }
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool score(double v) {
    if (entry_count_++ != 1) return fail("a vocabulary entry is not [piece, score]");
    out_.pieces.back().second = v;
    return true;
  }
  Json* insert(Json v) {
    Json& parent = *frames_.back().dom;
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  template <typename V>
  bool value(V&& v) {
    if (top() != Frame::Document) return fail("unexpected value in the vocabulary or merges");
    insert(Json(std::forward<V>(v)));
    return true;
  }

  RawTokenizer& out_;
  std::size_t size_hint_;
  Json* model_ = nullptr;
  bool vocab_done_ = false;
  std::optional<std::string> prefix_;
  std::string merge_left_;
  std::string scratch_;
  std::vector<State> frames_;
  std::string key_;
  int entry_count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Field access with exact types; errors name the part and the field.

Result<std::string> string_field(const Json& object, std::string_view key, std::optional<std::string> fallback = {}) {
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

// ---------------------------------------------------------------------------------------------
// Character classes as the format's reference implementation uses them.

bool is_whitespace(char32_t c) { return text::is_whitespace(c); }
bool is_punctuation_char(char32_t c) {
  return (c < 0x80 && std::ispunct(static_cast<int>(c))) || text::is_punctuation(c);
}
bool is_numeric_char(char32_t c) { return text::is_numeric(c); }
bool is_word_char(char32_t c) { return c == U'_' || text::is_alphanumeric(c); }

template <typename Fn>
std::string map_chars(std::string_view text, Fn&& fn) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    fn(d.code_point, text.substr(at, d.length), out);
    at += d.length;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Normalizers.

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

  std::string apply(std::string_view text) const {
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (const std::size_t end : text::grapheme_ends(text)) {
      const std::string_view grapheme = text.substr(start, end - start);
      start = end;
      if (grapheme.size() < 6) {
        if (auto norm = transform(grapheme)) {
          out += *norm;
          continue;
        }
      }
      for (std::size_t at = 0; at < grapheme.size();) {
        const std::size_t length = text::decode_at(grapheme, at).length;
        const std::string_view part = grapheme.substr(at, length);
        if (auto norm = transform(part)) {
          out += *norm;
        } else {
          out += part;
        }
        at += length;
      }
    }
    return out;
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

Result<Precompiled> read_precompiled(const Json& part) {
  Precompiled p;
  const Json* map = member(part, "precompiled_charsmap");
  if (map == nullptr || map->is_null()) return p;
  if (!map->is_string()) return std::unexpected(std::string("field `precompiled_charsmap` is not a string"));
  VX_ASSIGN_OR_RETURN(const std::string bytes, decode_base64(map->get_ref<const std::string&>()));
  if (bytes.empty()) return p;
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

std::string bert_normalize(std::string_view text, bool clean, bool chinese, bool strip_accents, bool lowercase) {
  std::string s(text);
  if (clean) {
    s = map_chars(s, [](char32_t c, std::string_view raw, std::string& out) {
      if (c == 0 || c == 0xFFFD) return;
      const bool space = c == U'\t' || c == U'\n' || c == U'\r' || is_whitespace(c);
      if (!space) {
        const auto category = u_charType(static_cast<UChar32>(c));
        if (category == U_CONTROL_CHAR || category == U_FORMAT_CHAR || category == U_UNASSIGNED ||
            category == U_PRIVATE_USE_CHAR || category == U_SURROGATE) {
          return;
        }
      }
      if (space) {
        out.push_back(' ');
      } else {
        out += raw;
      }
    });
  }
  if (chinese) {
    s = map_chars(s, [](char32_t c, std::string_view raw, std::string& out) {
      const bool cjk = (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
                       (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) ||
                       (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
      if (cjk) out.push_back(' ');
      out += raw;
      if (cjk) out.push_back(' ');
    });
  }
  if (strip_accents) {
    s = map_chars(text::normalize_nfd(s), [](char32_t c, std::string_view raw, std::string& out) {
      if (u_charType(static_cast<UChar32>(c)) != U_NON_SPACING_MARK) out += raw;
    });
  }
  if (lowercase) s = text::to_lower(s);
  return s;
}

using Normalizer = std::function<std::string(std::string_view)>;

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

Result<Normalizer> read_normalizer(const Json& part) {
  VX_ASSIGN_OR_RETURN(const std::string type, type_of(part, "normalizer"));
  if (type == "Sequence") {
    VX_ASSIGN_OR_RETURN(std::vector<Normalizer> steps, read_steps(part, "normalizers", read_normalizer));
    return Normalizer([steps = std::move(steps)](std::string_view text) {
      std::string s(text);
      for (const Normalizer& n : steps) s = n(s);
      return s;
    });
  }
  if (type == "NFC") return Normalizer([](std::string_view t) { return text::normalize_nfc(t); });
  if (type == "NFD") return Normalizer([](std::string_view t) { return text::normalize_nfd(t); });
  if (type == "NFKC") return Normalizer([](std::string_view t) { return text::normalize_nfkc(t); });
  if (type == "NFKD") return Normalizer([](std::string_view t) { return text::normalize_nfkd(t); });
  if (type == "Lowercase") return Normalizer([](std::string_view t) { return text::to_lower(t); });
  if (type == "StripAccents") {
    return Normalizer([](std::string_view t) { return bert_normalize(t, false, false, true, false); });
  }
  if (type == "Strip") {
    VX_ASSIGN_OR_RETURN(const bool left, bool_field(part, "strip_left", true));
    VX_ASSIGN_OR_RETURN(const bool right, bool_field(part, "strip_right", true));
    return Normalizer([left, right](std::string_view t) {
      std::size_t start = 0;
      std::size_t end = t.size();
      if (left) {
        while (start < end && is_whitespace(text::decode_at(t, start).code_point)) start += text::decode_at(t, start).length;
      }
      if (right) {
        while (end > start && is_whitespace(text::decode_before(t, end).code_point)) end -= text::decode_before(t, end).length;
      }
      return std::string(t.substr(start, end - start));
    });
  }
  if (type == "Replace") {
    VX_ASSIGN_OR_RETURN(Regex pattern, pattern_field(part));
    VX_ASSIGN_OR_RETURN(std::string content, string_field(part, "content"));
    return Normalizer([pattern = std::move(pattern), content = std::move(content)](std::string_view t) {
      return pattern.replace_all(t, content);
    });
  }
  if (type == "Prepend") {
    VX_ASSIGN_OR_RETURN(std::string prepend, string_field(part, "prepend"));
    return Normalizer([prepend = std::move(prepend)](std::string_view t) {
      return t.empty() ? std::string() : prepend + std::string(t);
    });
  }
  if (type == "Precompiled") {
    VX_ASSIGN_OR_RETURN(Precompiled p, read_precompiled(part));
    return Normalizer([p = std::move(p)](std::string_view t) { return p.units.empty() ? std::string(t) : p.apply(t); });
  }
  if (type == "BertNormalizer") {
    VX_ASSIGN_OR_RETURN(const bool clean, bool_field(part, "clean_text", true));
    VX_ASSIGN_OR_RETURN(const bool chinese, bool_field(part, "handle_chinese_chars", true));
    VX_ASSIGN_OR_RETURN(const bool lowercase, bool_field(part, "lowercase", true));
    bool strip = lowercase;
    if (const Json* v = member(part, "strip_accents"); v != nullptr && !v->is_null()) {
      if (!v->is_boolean()) return std::unexpected(std::string("field `strip_accents` is not a boolean"));
      strip = v->get<bool>();
    }
    return Normalizer([=](std::string_view t) { return bert_normalize(t, clean, chinese, strip, lowercase); });
  }
  return std::unexpected(fmt::format("unsupported normalizer `{}`", type));
}

// ---------------------------------------------------------------------------------------------
// Pre-tokenizers: each turns every piece into zero or more pieces.

struct Piece {
  std::string text;
  bool at_start = false;  // begins at the start of the original text
};
using PreTokenizer = std::function<void(std::vector<Piece>&)>;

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

using Span = std::pair<std::size_t, std::size_t>;

// The pieces of one text around its delimiter matches, as the behaviour keeps them.
void split_piece(const Piece& piece, std::vector<Span> matches, Behavior behavior, bool invert,
                 std::vector<Piece>& out) {
  const std::string_view text = piece.text;
  // Mark every byte range as delimiter or not, in order.
  std::vector<std::pair<Span, bool>> parts;
  std::size_t last = 0;
  for (const Span& m : matches) {
    if (m.first == m.second) continue;
    if (last < m.first) parts.push_back({{last, m.first}, false});
    parts.push_back({m, true});
    last = m.second;
  }
  if (last < text.size()) parts.push_back({{last, text.size()}, false});
  if (invert) {
    for (auto& p : parts) p.second = !p.second;
  }
  std::vector<Span> kept;
  bool previous_delimiter = false;
  for (const auto& [span, delimiter] : parts) {
    switch (behavior) {
      case Behavior::Removed:
        if (!delimiter) kept.push_back(span);
        break;
      case Behavior::Isolated:
        kept.push_back(span);
        break;
      case Behavior::MergedWithPrevious:
        if (delimiter && !kept.empty() && !previous_delimiter) {
          kept.back().second = span.second;
        } else {
          kept.push_back(span);
        }
        break;
      case Behavior::MergedWithNext:
        if (!delimiter && !kept.empty() && previous_delimiter) {
          kept.back().second = span.second;
        } else {
          kept.push_back(span);
        }
        break;
      case Behavior::Contiguous:
        if (delimiter && previous_delimiter && !kept.empty()) {
          kept.back().second = span.second;
        } else {
          kept.push_back(span);
        }
        break;
    }
    previous_delimiter = delimiter;
  }
  for (const Span& s : kept) {
    if (s.first == s.second) continue;
    out.push_back({std::string(text.substr(s.first, s.second - s.first)), piece.at_start && s.first == 0});
  }
}

std::vector<Span> char_matches(std::string_view text, bool (*is_delimiter)(char32_t)) {
  std::vector<Span> spans;
  for (std::size_t at = 0; at < text.size();) {
    const text::Decoded d = text::decode_at(text, at);
    if (is_delimiter(d.code_point)) spans.push_back({at, at + d.length});
    at += d.length;
  }
  return spans;
}

std::vector<Span> regex_matches(const Regex& regex, std::string_view text) {
  std::vector<Span> spans;
  for (const Regex::Match& m : regex.find_all(text)) spans.push_back({m.start, m.end});
  return spans;
}

PreTokenizer per_piece(std::function<void(const Piece&, std::vector<Piece>&)> fn) {
  return [fn = std::move(fn)](std::vector<Piece>& pieces) {
    std::vector<Piece> out;
    out.reserve(pieces.size());
    for (const Piece& p : pieces) fn(p, out);
    pieces = std::move(out);
  };
}

PreTokenizer char_split(bool (*is_delimiter)(char32_t), Behavior behavior) {
  return per_piece([=](const Piece& p, std::vector<Piece>& out) {
    split_piece(p, char_matches(p.text, is_delimiter), behavior, false, out);
  });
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

const Regex& byte_level_regex() {
  static const Regex regex =
      Regex::built_in(R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return regex;
}

Result<PreTokenizer> read_pre_tokenizer(const Json& part) {
  VX_ASSIGN_OR_RETURN(const std::string type, type_of(part, "pre-tokenizer"));
  if (type == "Sequence") {
    VX_ASSIGN_OR_RETURN(std::vector<PreTokenizer> steps, read_steps(part, "pretokenizers", read_pre_tokenizer));
    return PreTokenizer([steps = std::move(steps)](std::vector<Piece>& pieces) {
      for (const PreTokenizer& p : steps) p(pieces);
    });
  }
  if (type == "ByteLevel") {
    VX_ASSIGN_OR_RETURN(const bool prefix, bool_field(part, "add_prefix_space", true));
    VX_ASSIGN_OR_RETURN(const bool use_regex, bool_field(part, "use_regex", true));
    return per_piece([=](const Piece& p, std::vector<Piece>& out) {
      Piece spaced = p;
      if (prefix && !spaced.text.starts_with(' ')) spaced.text.insert(0, 1, ' ');
      const std::size_t first = out.size();
      if (use_regex) {
        split_piece(spaced, regex_matches(byte_level_regex(), spaced.text), Behavior::Isolated, false, out);
      } else if (!spaced.text.empty()) {
        out.push_back(spaced);
      }
      const auto& table = byte_chars();
      for (std::size_t i = first; i < out.size(); ++i) {
        std::string mapped;
        for (const char c : out[i].text) mapped += table[static_cast<unsigned char>(c)];
        out[i].text = std::move(mapped);
      }
    });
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
    return per_piece([=](const Piece& p, std::vector<Piece>& out) {
      Piece replaced{std::string(), p.at_start};
      for (const char c : p.text) {
        if (c == ' ') {
          replaced.text += replacement;
        } else {
          replaced.text.push_back(c);
        }
      }
      const bool prepend = scheme == Prepend::Always || (scheme == Prepend::First && p.at_start);
      if (prepend && !replaced.text.starts_with(replacement)) replaced.text.insert(0, replacement);
      if (!split) {
        if (!replaced.text.empty()) out.push_back(std::move(replaced));
        return;
      }
      std::vector<Span> marks;
      for (std::size_t at = replaced.text.find(replacement); at != std::string::npos;
           at = replaced.text.find(replacement, at + replacement.size())) {
        marks.push_back({at, at + replacement.size()});
      }
      split_piece(replaced, std::move(marks), Behavior::MergedWithNext, false, out);
    });
  }
  if (type == "Split") {
    VX_ASSIGN_OR_RETURN(Regex pattern, pattern_field(part));
    VX_ASSIGN_OR_RETURN(const Behavior behavior, behavior_field(part, Behavior::Removed));
    VX_ASSIGN_OR_RETURN(const bool invert, bool_field(part, "invert", false));
    if (member(part, "behavior") == nullptr) return std::unexpected(std::string("missing field `behavior`"));
    return per_piece([pattern = std::move(pattern), behavior, invert](const Piece& p, std::vector<Piece>& out) {
      split_piece(p, regex_matches(pattern, p.text), behavior, invert, out);
    });
  }
  if (type == "Whitespace") {
    return per_piece([](const Piece& p, std::vector<Piece>& out) {
      static const Regex words = Regex::built_in(R"(\w+|[^\w\s]+)");
      split_piece(p, regex_matches(words, p.text), Behavior::Removed, true, out);
    });
  }
  if (type == "WhitespaceSplit") return char_split(is_whitespace, Behavior::Removed);
  if (type == "Punctuation") {
    VX_ASSIGN_OR_RETURN(const Behavior behavior, behavior_field(part, Behavior::Isolated));
    return char_split(is_punctuation_char, behavior);
  }
  if (type == "BertPreTokenizer") {
    return PreTokenizer([spaces = char_split(is_whitespace, Behavior::Removed),
                         marks = char_split(is_punctuation_char, Behavior::Isolated)](std::vector<Piece>& pieces) {
      spaces(pieces);
      marks(pieces);
    });
  }
  if (type == "Digits") {
    VX_ASSIGN_OR_RETURN(const bool individual, bool_field(part, "individual_digits", false));
    return char_split(is_numeric_char, individual ? Behavior::Isolated : Behavior::Contiguous);
  }
  return std::unexpected(fmt::format("unsupported pre-tokenizer `{}`", type));
}

// ---------------------------------------------------------------------------------------------
// Models.

class Model {
 public:
  virtual ~Model() = default;
  [[nodiscard]] virtual Result<> tokenize(std::string_view piece, std::vector<TokenId>& out) const = 0;
  virtual bool has_id(TokenId id) const = 0;
};

std::vector<bool> ids_of(const Vocabulary& vocab) {
  std::vector<bool> present;
  for (const Vocabulary::Entry& entry : vocab.entries()) {
    const TokenId id = entry.second;
    if (id >= present.size()) present.resize(static_cast<std::size_t>(id) + 1);
    present[id] = true;
  }
  return present;
}

bool in(const std::vector<bool>& present, TokenId id) { return id < present.size() && present[id]; }

std::string byte_token(unsigned char byte) { return fmt::format("<0x{:02X}>", byte); }

class BpeModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<BpeModel>(new BpeModel());
    if (const Json* dropout = member(part, "dropout"); dropout != nullptr && !dropout->is_null()) {
      return std::unexpected(std::string("BPE dropout is not supported"));
    }
    VX_ASSIGN_OR_RETURN(model->unk_, optional_string(part, "unk_token"));
    VX_ASSIGN_OR_RETURN(model->prefix_, optional_string(part, "continuing_subword_prefix"));
    VX_ASSIGN_OR_RETURN(model->suffix_, optional_string(part, "end_of_word_suffix"));
    VX_ASSIGN_OR_RETURN(model->fuse_unk_, bool_field(part, "fuse_unk", false));
    VX_ASSIGN_OR_RETURN(model->byte_fallback_, bool_field(part, "byte_fallback", false));
    VX_ASSIGN_OR_RETURN(model->ignore_merges_, bool_field(part, "ignore_merges", false));
    if (!raw.has_vocab || raw.vocab_is_list) return std::unexpected(std::string("BPE needs a `vocab` object"));
    model->vocab_ = std::move(raw.vocab);
    model->present_ = ids_of(model->vocab_);
    if (!raw.merges_resolved) {
      std::string scratch;
      raw.resolved.reserve(raw.merges.size());
      for (const auto& [a, b] : raw.merges) {
        VX_ASSIGN_OR_RETURN(const ResolvedMerge m,
                            resolve_merge(model->vocab_, model->prefix_, a, b, raw.resolved.size(), scratch));
        raw.resolved.push_back(m);
      }
    }
    std::size_t capacity = 16;
    while (capacity < raw.resolved.size() * 2) capacity *= 2;
    model->merge_slots_.assign(capacity, MergeSlot{});
    for (std::size_t rank = 0; rank < raw.resolved.size(); ++rank) {
      const ResolvedMerge& m = raw.resolved[rank];
      model->add_merge(m.left, m.right, Merge{static_cast<std::uint32_t>(rank), m.result});
    }
    raw.merges.clear();
    return std::unique_ptr<Model>(std::move(model));
  }

  Result<> tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    if (ignore_merges_) {
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        out.push_back(it->second);
        return {};
      }
    }
    std::vector<TokenId> symbols;
    std::optional<TokenId> pending_unk;
    std::string s;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t length = text::decode_at(word, at).length;
      s.clear();
      if (at > 0 && prefix_) s += *prefix_;
      s.append(word.substr(at, length));
      if (at + length >= word.size() && suffix_) s += *suffix_;
      at += length;
      if (auto it = vocab_.find(s); it != vocab_.end()) {
        if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
        symbols.push_back(it->second);
        continue;
      }
      if (byte_fallback_) {
        std::vector<TokenId> bytes;
        for (const char c : s) {
          auto it = vocab_.find(byte_token(static_cast<unsigned char>(c)));
          if (it == vocab_.end()) break;
          bytes.push_back(it->second);
        }
        if (bytes.size() == s.size()) {
          if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
          symbols.insert(symbols.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (unk_) {
        auto it = vocab_.find(*unk_);
        if (it == vocab_.end()) return std::unexpected(fmt::format("the unknown token `{}` is not in the vocabulary", *unk_));
        if (pending_unk && !fuse_unk_) symbols.push_back(*pending_unk);
        pending_unk = it->second;
      }
    }
    if (pending_unk) symbols.push_back(*pending_unk);
    merge_all(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());
    return {};
  }

  bool has_id(TokenId id) const override { return in(present_, id); }

 private:
  struct Merge {
    std::uint32_t rank;
    TokenId result;
  };
  struct MergeSlot {
    std::uint64_t key = 0;
    Merge merge{};
    bool used = false;
  };
  // The splitmix64 finaliser: every key bit reaches the low bits the table uses.
  static std::size_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
  static std::uint64_t pair_key(TokenId a, TokenId b) { return (static_cast<std::uint64_t>(a) << 32) | b; }

  const Merge* find_merge(TokenId a, TokenId b) const {
    if (merge_slots_.empty()) return nullptr;
    const std::uint64_t key = pair_key(a, b);
    const std::size_t mask = merge_slots_.size() - 1;
    for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
      const MergeSlot& slot = merge_slots_[i];
      if (!slot.used) return nullptr;
      if (slot.key == key) return &slot.merge;
    }
  }
  // A pair listed twice keeps its last rank, as the format's reference reader does.
  void add_merge(TokenId a, TokenId b, Merge merge) {
    const std::uint64_t key = pair_key(a, b);
    const std::size_t mask = merge_slots_.size() - 1;
    std::size_t i = mix(key) & mask;
    while (merge_slots_[i].used && merge_slots_[i].key != key) i = (i + 1) & mask;
    merge_slots_[i] = {key, merge, true};
  }

  // Lowest rank first, leftmost among equals; a candidate whose pair changed since is skipped.
  void merge_all(std::vector<TokenId>& symbols) const {
    if (symbols.size() < 2) return;
    const std::size_t n = symbols.size();
    std::vector<std::size_t> next(n);
    std::vector<std::size_t> prev(n);
    std::vector<bool> alive(n, true);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? i + 1 : kNone;
      prev[i] = i > 0 ? i - 1 : kNone;
    }
    using Candidate = std::tuple<std::uint32_t, std::size_t, TokenId>;  // rank, position, result
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::size_t i) {
      if (i == kNone || next[i] == kNone) return;
      if (const Merge* m = find_merge(symbols[i], symbols[next[i]])) queue.push({m->rank, i, m->result});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      const auto [rank, i, result] = queue.top();
      queue.pop();
      if (!alive[i] || next[i] == kNone) continue;
      const Merge* m = find_merge(symbols[i], symbols[next[i]]);
      if (m == nullptr || m->result != result || m->rank != rank) continue;
      const std::size_t right = next[i];
      symbols[i] = result;
      alive[right] = false;
      next[i] = next[right];
      if (next[i] != kNone) prev[next[i]] = i;
      consider(prev[i]);
      consider(i);
    }
    std::vector<TokenId> merged;
    for (std::size_t i = 0; i != kNone; i = next[i]) merged.push_back(symbols[i]);
    symbols = std::move(merged);
  }

  BpeModel() = default;
  Vocabulary vocab_;
  std::vector<bool> present_;
  std::vector<MergeSlot> merge_slots_;  // open addressing, a power of two in size
  std::optional<std::string> unk_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_ = false;
  bool byte_fallback_ = false;
  bool ignore_merges_ = false;
};

class UnigramModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<UnigramModel>(new UnigramModel());
    if (!raw.has_vocab || !raw.vocab_is_list) return std::unexpected(std::string("Unigram needs a `vocab` list"));
    VX_ASSIGN_OR_RETURN(const auto unk, optional_unsigned(part, "unk_id"));
    VX_ASSIGN_OR_RETURN(model->byte_fallback_, bool_field(part, "byte_fallback", false));
    model->pieces_ = std::move(raw.pieces);
    if (model->pieces_.size() > std::numeric_limits<TokenId>::max()) return std::unexpected(std::string("vocabulary too large"));
    if (unk) {
      if (*unk >= model->pieces_.size()) return std::unexpected(std::string("`unk_id` is outside the vocabulary"));
      model->unk_ = static_cast<TokenId>(*unk);
    }
    model->min_score_ = std::numeric_limits<double>::max();
    for (std::size_t id = 0; id < model->pieces_.size(); ++id) {
      const auto& [piece, score] = model->pieces_[id];
      model->ids_.try_emplace(piece, static_cast<TokenId>(id));
      model->longest_ = std::max(model->longest_, piece.size());
      model->min_score_ = std::min(model->min_score_, score);
    }
    return std::unique_ptr<Model>(std::move(model));
  }

  Result<> tokenize(std::string_view text, std::vector<TokenId>& out) const override {
    constexpr double kUnkPenalty = 10.0;
    struct Node {
      bool reached = false;
      double score = 0;
      std::size_t start = 0;
      TokenId id = 0;
    };
    std::vector<Node> best(text.size() + 1);
    best[0].reached = true;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t char_length = text::decode_at(text, start).length;
      const double base = best[start].score;
      bool single = false;
      for (std::size_t end = start + 1; end <= text.size() && end - start <= longest_; ++end) {
        auto it = ids_.find(text.substr(start, end - start));
        if (it == ids_.end()) continue;
        const double score = base + pieces_[it->second].second;
        Node& node = best[end];
        if (!node.reached || score > node.score) node = {true, score, start, it->second};
        if (end - start == char_length) single = true;
      }
      if (!single) {
        if (!unk_) return std::unexpected(std::string("the text needs an unknown token and the model has no `unk_id`"));
        Node& node = best[start + char_length];
        const double score = base + min_score_ - kUnkPenalty;
        if (!node.reached || score > node.score) node = {true, score, start, *unk_};
      }
      start += char_length;
    }
    // Back from the end; neighbouring unknown stretches become one.
    std::vector<std::string_view> pieces;
    std::size_t end = text.size();
    std::size_t unk_end = 0;
    bool in_unk = false;
    while (end > 0) {
      const Node& node = best[end];
      if (unk_ && node.id == *unk_) {
        if (!in_unk) unk_end = end;
        in_unk = true;
      } else {
        if (in_unk) pieces.push_back(text.substr(end, unk_end - end));
        in_unk = false;
        pieces.push_back(text.substr(node.start, end - node.start));
      }
      end = node.start;
    }
    if (in_unk) pieces.push_back(text.substr(0, unk_end));
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      if (auto id = ids_.find(*it); id != ids_.end()) {
        out.push_back(id->second);
        continue;
      }
      if (byte_fallback_) {
        std::vector<TokenId> bytes;
        for (const char c : *it) {
          auto b = ids_.find(byte_token(static_cast<unsigned char>(c)));
          if (b == ids_.end()) break;
          bytes.push_back(b->second);
        }
        if (bytes.size() == it->size()) {
          out.insert(out.end(), bytes.begin(), bytes.end());
          continue;
        }
      }
      if (!unk_) return std::unexpected(std::string("the text needs an unknown token and the model has no `unk_id`"));
      out.push_back(*unk_);
    }
    return {};
  }

  bool has_id(TokenId id) const override { return id < pieces_.size(); }

 private:
  UnigramModel() = default;
  std::vector<std::pair<std::string, double>> pieces_;
  Vocabulary ids_;
  std::optional<TokenId> unk_;
  bool byte_fallback_ = false;
  double min_score_ = 0;
  std::size_t longest_ = 0;
};

class WordPieceModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<WordPieceModel>(new WordPieceModel());
    if (!raw.has_vocab || raw.vocab_is_list) return std::unexpected(std::string("WordPiece needs a `vocab` object"));
    VX_ASSIGN_OR_RETURN(model->unk_, string_field(part, "unk_token", "[UNK]"));
    VX_ASSIGN_OR_RETURN(model->prefix_, string_field(part, "continuing_subword_prefix", "##"));
    VX_ASSIGN_OR_RETURN(const auto limit, optional_unsigned(part, "max_input_chars_per_word"));
    model->max_chars_ = limit.value_or(100);
    model->vocab_ = std::move(raw.vocab);
    model->present_ = ids_of(model->vocab_);
    return std::unique_ptr<Model>(std::move(model));
  }

  Result<> tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    auto unknown = [&]() -> Result<> {
      auto it = vocab_.find(unk_);
      if (it == vocab_.end()) return std::unexpected(fmt::format("the unknown token `{}` is not in the vocabulary", unk_));
      out.push_back(it->second);
      return {};
    };
    if (text::count_code_points(word) > max_chars_) return unknown();
    std::vector<TokenId> ids;
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<TokenId> found;
      while (end > start) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(word.substr(start, end - start));
        if (auto it = vocab_.find(candidate); it != vocab_.end()) {
          found = it->second;
          break;
        }
        end -= text::decode_before(word, end).length;
      }
      if (!found) return unknown();
      ids.push_back(*found);
      start = end;
    }
    out.insert(out.end(), ids.begin(), ids.end());
    return {};
  }

  bool has_id(TokenId id) const override { return in(present_, id); }

 private:
  WordPieceModel() = default;
  Vocabulary vocab_;
  std::vector<bool> present_;
  std::string unk_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
};

class WordLevelModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<WordLevelModel>(new WordLevelModel());
    if (!raw.has_vocab || raw.vocab_is_list) return std::unexpected(std::string("WordLevel needs a `vocab` object"));
    VX_ASSIGN_OR_RETURN(model->unk_, optional_string(part, "unk_token"));
    model->vocab_ = std::move(raw.vocab);
    model->present_ = ids_of(model->vocab_);
    return std::unique_ptr<Model>(std::move(model));
  }

  Result<> tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    if (auto it = vocab_.find(word); it != vocab_.end()) {
      out.push_back(it->second);
      return {};
    }
    if (unk_) {
      if (auto it = vocab_.find(*unk_); it != vocab_.end()) {
        out.push_back(it->second);
        return {};
      }
    }
    return std::unexpected(std::string("a word is not in the vocabulary and there is no unknown token"));
  }

  bool has_id(TokenId id) const override { return in(present_, id); }

 private:
  WordLevelModel() = default;
  Vocabulary vocab_;
  std::vector<bool> present_;
  std::optional<std::string> unk_;
};

Result<std::unique_ptr<Model>> read_model(RawTokenizer& raw) {
  const Json* part = member(raw.document, "model");
  if (part == nullptr) return std::unexpected(std::string("missing field `model`"));
  VX_ASSIGN_OR_RETURN(const std::string type, type_of(*part, "model"));
  if (type != "BPE" && raw.has_merges) return std::unexpected(fmt::format("a {} model has no merges", type));
  if (type == "BPE") return BpeModel::create(*part, raw);
  if (type == "Unigram") return UnigramModel::create(*part, raw);
  if (type == "WordPiece") return WordPieceModel::create(*part, raw);
  if (type == "WordLevel") return WordLevelModel::create(*part, raw);
  return std::unexpected(fmt::format("unsupported model `{}`", type));
}

// ---------------------------------------------------------------------------------------------
// Added tokens: split out of the text before anything else sees it.

struct AddedToken {
  std::string content;
  TokenId id = 0;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
};

// The added tokens of one phase (matched on the raw or on the normalized text), leftmost-longest.
struct AddedSet {
  std::vector<AddedToken> tokens;
  std::array<std::vector<std::size_t>, 256> by_first_byte;

  void add(AddedToken token) {
    if (token.content.empty()) return;
    by_first_byte[static_cast<unsigned char>(token.content[0])].push_back(tokens.size());
    tokens.push_back(std::move(token));
  }

  struct Segment {
    std::string text;
    std::optional<TokenId> id;
    bool at_start;
  };

  void split(std::string_view text, bool at_start, std::vector<Segment>& out) const {
    std::size_t done = 0;  // the text before is already in `out`
    std::size_t at = 0;
    while (at < text.size()) {
      const AddedToken* best = nullptr;
      for (const std::size_t index : by_first_byte[static_cast<unsigned char>(text[at])]) {
        const AddedToken& token = tokens[index];
        if (text.substr(at).starts_with(token.content) && (best == nullptr || token.content.size() > best->content.size())) {
          best = &token;
        }
      }
      if (best == nullptr) {
        ++at;
        continue;
      }
      std::size_t start = at;
      std::size_t stop = at + best->content.size();
      if (best->single_word) {
        const bool word_before = start > 0 && is_word_char(text::decode_before(text, start).code_point);
        const bool word_after = stop < text.size() && is_word_char(text::decode_at(text, stop).code_point);
        if (word_before || word_after) {
          ++at;
          continue;
        }
      }
      if (best->lstrip) {
        while (start > done && is_whitespace(text::decode_before(text, start).code_point)) {
          start -= text::decode_before(text, start).length;
        }
      }
      if (best->rstrip) {
        while (stop < text.size() && is_whitespace(text::decode_at(text, stop).code_point)) {
          stop += text::decode_at(text, stop).length;
        }
      }
      if (done < start) out.push_back({std::string(text.substr(done, start - done)), std::nullopt, at_start && done == 0});
      out.push_back({std::string(text.substr(start, stop - start)), best->id, false});
      done = at = stop;
    }
    if (done < text.size()) out.push_back({std::string(text.substr(done)), std::nullopt, at_start && done == 0});
  }
};

}  // namespace

struct Tokenizer::Impl {
  AddedSet raw_added;
  AddedSet normalized_added;
  std::vector<TokenId> added_ids;
  std::optional<Normalizer> normalizer;
  std::optional<PreTokenizer> pre_tokenizer;
  std::unique_ptr<Model> model;
};

Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(fmt::format("{} is not a file", file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  std::string text;
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  if (size < 0) return std::unexpected(fmt::format("cannot read {}", file.string()));
  text.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  return parse(text);
}

Result<Tokenizer> Tokenizer::parse(std::string_view json) {
  RawTokenizer raw;
  Reader reader(raw, json.size());
  const bool parsed = Json::sax_parse(json.begin(), json.end(), &reader);
  if (!parsed) return std::unexpected(reader.error.empty() ? std::string("tokenizer.json does not parse") : reader.error);
  if (!raw.document.is_object()) return std::unexpected(std::string("tokenizer.json is not an object"));

  auto impl = std::make_unique<Impl>();
  VX_ASSIGN_OR_RETURN(impl->model, read_model(raw));
  if (const Json* part = member(raw.document, "normalizer"); part != nullptr && !part->is_null()) {
    VX_ASSIGN_OR_RETURN(Normalizer n, read_normalizer(*part));
    impl->normalizer = std::move(n);
  }
  if (const Json* part = member(raw.document, "pre_tokenizer"); part != nullptr && !part->is_null()) {
    VX_ASSIGN_OR_RETURN(PreTokenizer p, read_pre_tokenizer(*part));
    impl->pre_tokenizer = std::move(p);
  }
  if (const Json* list = member(raw.document, "added_tokens"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(std::string("field `added_tokens` is not a list"));
    for (const Json& entry : *list) {
      if (!entry.is_object()) return std::unexpected(std::string("an added token is not an object"));
      AddedToken token;
      VX_ASSIGN_OR_RETURN(const auto id, optional_unsigned(entry, "id"));
      if (!id || *id > std::numeric_limits<TokenId>::max()) return std::unexpected(std::string("an added token has no valid `id`"));
      token.id = static_cast<TokenId>(*id);
      VX_ASSIGN_OR_RETURN(token.content, string_field(entry, "content"));
      VX_ASSIGN_OR_RETURN(const bool special, bool_field(entry, "special", false));
      VX_ASSIGN_OR_RETURN(token.single_word, bool_field(entry, "single_word", false));
      VX_ASSIGN_OR_RETURN(token.lstrip, bool_field(entry, "lstrip", false));
      VX_ASSIGN_OR_RETURN(token.rstrip, bool_field(entry, "rstrip", false));
      VX_ASSIGN_OR_RETURN(token.normalized, bool_field(entry, "normalized", !special));
      impl->added_ids.push_back(token.id);
      if (token.normalized && impl->normalizer) {
        token.content = (*impl->normalizer)(token.content);
        impl->normalized_added.add(std::move(token));
      } else if (token.normalized) {
        impl->normalized_added.add(std::move(token));
      } else {
        impl->raw_added.add(std::move(token));
      }
    }
  }
  std::sort(impl->added_ids.begin(), impl->added_ids.end());
  return Tokenizer(std::move(impl));
}

Result<std::vector<TokenId>> Tokenizer::encode(std::string_view text) const {
  const Impl& t = *impl_;
  std::vector<TokenId> ids;
  std::vector<AddedSet::Segment> raw_segments;
  t.raw_added.split(text, true, raw_segments);
  std::vector<AddedSet::Segment> segments;
  for (AddedSet::Segment& segment : raw_segments) {
    if (segment.id) {
      segments.push_back(std::move(segment));
      continue;
    }
    const std::string normalized = t.normalizer ? (*t.normalizer)(segment.text) : std::move(segment.text);
    t.normalized_added.split(normalized, segment.at_start, segments);
  }
  std::vector<Piece> pieces;
  for (AddedSet::Segment& segment : segments) {
    if (segment.id) {
      ids.push_back(*segment.id);
      continue;
    }
    pieces.clear();
    pieces.push_back({std::move(segment.text), segment.at_start});
    if (t.pre_tokenizer) (*t.pre_tokenizer)(pieces);
    for (const Piece& piece : pieces) {
      if (piece.text.empty()) continue;
      VX_RETURN_IF_ERROR(t.model->tokenize(piece.text, ids));
    }
  }
  return ids;
}

bool Tokenizer::has_id(TokenId id) const {
  return std::binary_search(impl_->added_ids.begin(), impl_->added_ids.end(), id) || impl_->model->has_id(id);
}

}  // namespace vx::punctuation
