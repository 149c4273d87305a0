/*
 * Turns a `tokenizer.json` into a tokenizer and encodes text into token ids with it. Loading makes
 * one pass over the JSON, which fills the vocabulary and merge tables directly and keeps the rest
 * as a small document; one of four models is then built by moving those tables out. The added
 * tokens come after the model, since their ids depend on its vocabulary, and their matchers come
 * last, since they need the normalizer. Encoding cuts raw-spelled added tokens out of the text,
 * normalizes each remaining stretch, cuts out the normalized-spelled ones, and passes what is left
 * through the pre-tokenizer to the model. The model stays constant while encoding, except for the
 * BPE word cache, which guards itself with a lock.
 */
#include "punctuation/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <queue>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/unicode.hpp"
#include "punctuation/tokenizer_pipeline.hpp"

namespace vx::punctuation {

namespace {

using tokenizer::AlignedText;
using tokenizer::bool_field;
using tokenizer::Json;
using tokenizer::member;
using tokenizer::optional_string;
using tokenizer::optional_unsigned;
using tokenizer::string_field;
using tokenizer::type_of;

// ---------------------------------------------------------------------------------------------
// Reading: one SAX pass. The vocabulary and the merges, which make up nearly all of a large file,
// go straight into their tables; every other part is small and kept as a document.

// Token texts to ids by open addressing over one byte arena: a published vocabulary holds a
// quarter of a million entries, and node-based maps spend most of a load allocating.
class Vocabulary {
 public:
  // The text is held as a place in the arena, not as a pointer, so an entry stays valid when the
  // arena grows and moves. A pointer to an entry is another matter: an insertion may move the
  // entries.
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    TokenId second;  // named like a map entry's value
  };

  // The entry for the text, or nullptr (== end()).
  const Entry* find(std::string_view key) const {
    if (slots_.empty()) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    // Linear probing. Inserting keeps at least half of the slots empty, so the walk for an absent
    // text reaches an empty slot and ends; a full table would loop forever.
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      const std::uint32_t slot = slots_[i];
      if (slot == 0) return nullptr;
      const Entry& e = entries_[slot - 1];
      if (text(e) == key) return &e;
    }
  }
  static constexpr const Entry* end() { return nullptr; }

  // A repeated text keeps its entry and takes the new id, so the last id wins and `size()` counts
  // distinct texts.
  void insert_or_assign(std::string_view key, TokenId id) {
    // Grows before the table would be more than half full. The first insertion makes 16 slots; the
    // ninth finds (8 + 1) * 2 = 18 > 16 and doubles them to 32. The rehash must come before the
    // probe below, because it changes where every text belongs.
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
    // The offset is the arena's size before the text is appended, so this line must precede the
    // append.
    entries_.push_back({static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(key.size()), id});
    arena_.append(key);
    // The size after the push is the new entry's index plus one, which is what a slot stores.
    slots_[i] = static_cast<std::uint32_t>(entries_.size());
  }
  // Unlike `insert_or_assign`, the first id given to a text stays.
  void try_emplace(std::string_view key, TokenId id) {
    if (find(key) == nullptr) insert_or_assign(key, id);
  }
  void reserve(std::size_t count) {
    // Doubling from 16 keeps the capacity a power of two, which the masks rely on. For 1000
    // entries it stops at 2048, the first power of two not below 2000, so that many insertions
    // need no rehash.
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
  // Rebuilds the slots from the entries, whose order and ids stay as they are. The capacity must
  // be a power of two larger than the number of entries.
  void rehash(std::size_t capacity) {
    slots_.assign(capacity, 0);
    const std::size_t mask = capacity - 1;
    for (std::size_t n = 0; n < entries_.size(); ++n) {
      // The entries have distinct texts, so looking for an empty slot is enough and no text is
      // compared.
      std::size_t i = hash(text(entries_[n])) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<std::uint32_t>(n + 1);
    }
  }

  std::string arena_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // entry index + 1; 0 is empty
};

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
    // Ranks count from 0 and messages from 1: the merge of rank 0 is reported as merge 1.
    return std::unexpected(fmt::format("merge {} names a token outside the vocabulary", rank + 1));
  }
  scratch.assign(a);
  // With the prefix `##`, the tokens `un` and `##able` join to `unable`. Without the cut the
  // lookup would ask for `un##able`. A right token that lacks the prefix is joined as it stands.
  scratch.append(prefix && !prefix->empty() && b.starts_with(*prefix) ? b.substr(prefix->size()) : b);
  auto joined = vocab.find(scratch);
  if (joined == vocab.end()) return std::unexpected(fmt::format("merge {} makes a token outside the vocabulary", rank + 1));
  return ResolvedMerge{ia->second, ib->second, joined->second};
}

// What the reader hands to the models. The model that is built moves the vocabulary or the pieces
// out, so this can serve for one model only.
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

// Follows the nesting with a stack of frames; the top one decides what the next value means. A
// handler that returns false stops the parse, and `error` then holds the reason.
class Reader final : public nlohmann::json_sax<Json> {
 public:
  // `size_hint` is the text's length, from which the vocabulary's size is guessed.
  Reader(RawTokenizer& out, std::size_t size_hint) : out_(out), size_hint_(size_hint) {}

  std::string error;

  bool null() override { return value(nullptr); }
  bool boolean(bool v) override { return value(v); }
  bool number_integer(number_integer_t v) override {
    // The library reports numbers with a minus sign here and other whole numbers to
    // `number_unsigned`. A score may be written as a whole number, such as -5, so both accept one.
    if (top() == Frame::VocabEntry) return score(static_cast<double>(v));
    if (top() == Frame::Vocab) return fail("a vocabulary id is negative");
    return value(v);
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (top() == Frame::Vocab) {
      // Checked before the cast, which would otherwise wrap a large id round to a small one that
      // may belong to another token.
      if (v > std::numeric_limits<TokenId>::max()) return fail("a vocabulary id is too large");
      // The key is the token's text. Keys inside the vocabulary are not checked for repeats, so a
      // text listed twice ends with its last id.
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
        // The piece must come first and once. The counter moves on to 1 here, which is the value
        // `score` requires, so `[score, piece]` is refused as well.
        if (entry_count_++ != 0) return fail("a vocabulary entry is not [piece, score]");
        // The score is a placeholder until `score` fills it in; `end_array` refuses an entry that
        // closes without one.
        out_.pieces.emplace_back(std::move(v), 0.0);
        return true;
      case Frame::Merges: {
        const std::size_t space = v.find(' ');
        // The text form is exactly two tokens around one space: `a b` passes, `ab` and `a b c` do
        // not. Tokens that contain a space can be written in the pair form.
        if (space == std::string::npos || v.find(' ', space + 1) != std::string::npos) {
          return fail(fmt::format("merge {} is not two tokens", merge_count() + 1));
        }
        // Cutting a view rather than the string saves two allocations for each merge.
        const std::string_view text = v;
        return merge(text.substr(0, space), text.substr(space + 1));
      }
      case Frame::MergePair:
        if (entry_count_ == 0) {
          // The left token must be copied, because its string belongs to the parser and the merge
          // can be made only when the right one arrives.
          merge_left_.assign(v);
        } else if (entry_count_ == 1) {
          if (!merge(merge_left_, v)) return false;
        } else {
          // The merge was already counted when its second token came, so its number is
          // `merge_count()` here, while the checks made before that add one.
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
    // The first object is the root. A root of any other kind finds no frame on the stack and is
    // refused by `start_array` or `value`.
    if (frames_.empty()) {
      out_.document = Json::object();
      frames_.push_back({Frame::Document, &out_.document, Place::Root});
      return true;
    }
    // Inside the vocabulary and the merges an object has no meaning, so only the kept document may
    // nest one.
    if (top() != Frame::Document) return fail("unexpected object");
    if (frames_.back().place == Place::Model && key_ == "vocab") {
      if (out_.has_vocab) return fail("duplicate field `vocab`");
      out_.has_vocab = true;
      // A published entry takes at least some 40 bytes of the file with its merge.
      out_.vocab.reserve(size_hint_ / 64);
      frames_.push_back({Frame::Vocab, nullptr, Place::Other});
      return true;
    }
    // The model is recognised only directly under the root, so a `model` or `vocab` key deeper in
    // some other part is kept as plain data.
    const Place place = frames_.back().place == Place::Root && key_ == "model" ? Place::Model : Place::Other;
    Json* child = insert(Json::object());
    if (place == Place::Model) model_ = child;
    frames_.push_back({Frame::Document, child, place});
    return true;
  }
  bool key(string_t& k) override {
    if (top() == Frame::Document) {
      const Json& object = *frames_.back().dom;
      // The vocabulary and the merges never enter the document when read into their tables, so
      // `contains` cannot see them and their flags are asked instead.
      const bool taken = object.contains(k) || (frames_.back().place == Place::Model &&
                                                ((k == "vocab" && out_.has_vocab) || (k == "merges" && out_.has_merges)));
      if (taken) return fail(fmt::format("duplicate field `{}`", k));
    }
    // Kept until the value arrives: it names the member that `insert` writes, or the token text
    // whose id comes next.
    key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // Set only when the object closes, since merges can be resolved only against the complete
    // vocabulary.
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
          // Must run before the first merge arrives, as it decides whether merges are stored as
          // ids or as text.
          start_merges();
          frames_.push_back({Frame::Merges, nullptr, Place::Other});
          return true;
        }
        // The new array is stored in its parent first, and the frame points at the stored one, so
        // its elements land in the document itself.
        frames_.push_back({Frame::Document, insert(Json::array()), Place::Other});
        return true;
      case Frame::VocabList:
        // Vocabulary entries and merge pairs share this counter. They cannot nest, as an array
        // inside either is refused below, so resetting it on entry is enough.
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
    // Entries that are too long were refused when the extra element came; this catches the short
    // ones, such as `[]` or `["a"]`.
    if (frame == Frame::VocabEntry && entry_count_ != 2) return fail("a vocabulary entry is not [piece, score]");
    if (frame == Frame::MergePair && entry_count_ != 2) {
      return fail(fmt::format("merge {} is not two tokens", merge_count() + 1));
    }
    frames_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps an earlier message, which says more about the cause than the parser's own.
    if (error.empty()) error = fmt::format("{} (byte {})", ex.what(), position);
    return false;
  }

 private:
  // `Document` marks the parts that are kept; the others mark the levels of the vocabulary and the
  // merges. `None` stands for an empty stack and is never pushed.
  enum class Frame { None, Document, Vocab, VocabList, VocabEntry, Merges, MergePair };
  enum class Place { Root, Model, Other };
  struct State {
    Frame frame;
    // The object or array being filled; null outside `Document` frames. It stays valid while its
    // frame is open, because the parent gains no other member until the child is closed.
    Json* dom;
    Place place;
  };

  Frame top() const { return frames_.empty() ? Frame::None : frames_.back().frame; }

  void start_merges() {
    // The model object is still open here, so `model_` points at its place in the document and
    // shows the fields read so far.
    const Json* prefix = model_ == nullptr ? nullptr : member(*model_, "continuing_subword_prefix");
    // The prefix must have been seen, even if it is null: when it is absent it may still follow
    // the merges, and it changes how tokens join. In that case the merges wait as text until the
    // model has read its fields.
    if (vocab_done_ && !out_.vocab_is_list && prefix != nullptr && (prefix->is_null() || prefix->is_string())) {
      out_.merges_resolved = true;
      if (prefix->is_string()) prefix_ = prefix->get<std::string>();
      // The vocabulary's size is only an estimate of the number of merges; the list grows past it
      // if need be.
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
    // The number of merges resolved so far is the new one's rank.
    auto resolved = resolve_merge(out_.vocab, prefix_, a, b, out_.resolved.size(), scratch_);
    if (!resolved) return fail(std::move(resolved.error()));
    out_.resolved.push_back(*resolved);
    return true;
  }
  // Always returns false, so a handler can report and stop the parse in one statement. The first
  // message wins.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  bool score(double v) {
    // Accepts a number only as the second element: with no piece before it there would be no last
    // piece to write to.
    if (entry_count_++ != 1) return fail("a vocabulary entry is not [piece, score]");
    out_.pieces.back().second = v;
    return true;
  }
  // Stores a value in the open container, appended to an array or under the last key of an object,
  // and returns where it now lives so that a frame can point there.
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
  // Takes the scalars that belong to the kept document. In any other frame a scalar is malformed,
  // for example a string where a vocabulary id is due.
  template <typename V>
  bool value(V&& v) {
    if (top() != Frame::Document) return fail("unexpected value in the vocabulary or merges");
    insert(Json(std::forward<V>(v)));
    return true;
  }

  RawTokenizer& out_;
  std::size_t size_hint_;
  // The model's object within the document, used only while that object is open.
  Json* model_ = nullptr;
  bool vocab_done_ = false;
  // The subword prefix for merges resolved while reading; empty when the file gives it as null.
  std::optional<std::string> prefix_;
  std::string merge_left_;
  std::string scratch_;
  std::vector<State> frames_;
  std::string key_;
  // Elements seen so far in the open vocabulary entry or merge pair.
  int entry_count_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Models.

class Model {
 public:
  virtual ~Model() = default;
  // Appends the ids of one piece to `out` and leaves what is there already. After an error `out`
  // may hold part of the piece's ids, so a caller must discard it.
  [[nodiscard]] virtual Result<> tokenize(std::string_view piece, std::vector<TokenId>& out) const = 0;
  virtual bool has_id(TokenId id) const = 0;
  // The id of a token's text, as the added tokens look theirs up.
  virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
  // The number of entries, from which added tokens not in the vocabulary take their ids.
  virtual std::size_t vocab_size() const = 0;
};

// Writers of the format number a vocabulary from 0 without gaps (a few where tokens were
// dropped). Ids far beyond the number of entries would only make the table of ids huge: a
// 55-byte file could ask for 512 MiB.
constexpr std::uint64_t kIdSlack = 65'536;

// One bit per id, set where some token has that id. Dropped tokens leave gaps, so comparing an id
// with the number of entries would not tell whether it exists.
Result<std::vector<bool>> ids_of(const Vocabulary& vocab) {
  TokenId largest = 0;
  for (const Vocabulary::Entry& entry : vocab.entries()) largest = std::max(largest, entry.second);
  // For 100 entries the bound is 2 * 100 + 65,536 = 65,736, so 65,735 is the largest id allowed.
  // The check comes before the table is allocated, which is its purpose.
  const std::uint64_t bound = 2 * static_cast<std::uint64_t>(vocab.size()) + kIdSlack;
  if (!vocab.entries().empty() && largest >= bound) {
    return std::unexpected(fmt::format(
        "vocabulary id {} is out of bounds: ids must stay below twice the number of entries ({}) plus {}", largest,
        vocab.size(), kIdSlack));
  }
  std::vector<bool> present(vocab.entries().empty() ? 0 : static_cast<std::size_t>(largest) + 1);
  for (const Vocabulary::Entry& entry : vocab.entries()) present[entry.second] = true;
  return present;
}

std::optional<TokenId> find_id(const Vocabulary& vocab, std::string_view token) {
  if (auto it = vocab.find(token); it != vocab.end()) return it->second;
  return std::nullopt;
}

bool in(const std::vector<bool>& present, TokenId id) { return id < present.size() && present[id]; }

// The spelling of a single byte's token, two upper-case hex digits: byte 10 gives `<0x0A>`.
std::string byte_token(unsigned char byte) { return fmt::format("<0x{:02X}>", byte); }

// The ids of words already merged, by the word's text, as the format's reference keeps them:
// prose repeats a few thousand words, and merging one costs many times a lookup. A word's ids
// depend on nothing but its text, so an answer from here is the one merging would give. Bounded
// in entries and word length; emptied when full, so that it follows the words in use. Threads
// that share the tokenizer share it: lookups read in parallel, an insert takes it alone.
class WordCache {
 public:
  // Appends the word's ids to `out` when the word is here.
  bool find(std::string_view word, std::vector<TokenId>& out) const {
    // Such words are never inserted, so hashing them and taking the lock would be wasted.
    if (word.size() > kLongestWord) return false;
    std::shared_lock lock(mutex_);
    const auto it = words_.find(word);
    if (it == words_.end()) return false;
    // Copied while the lock is held, because an insert on another thread may empty the map and
    // free these ids.
    out.insert(out.end(), it->second.begin(), it->second.end());
    return true;
  }
  // Const, with mutable members, because `tokenize` is const for its callers and the cache does
  // not change its answers.
  void insert(std::string_view word, std::span<const TokenId> ids) const {
    if (word.size() > kLongestWord) return;
    std::unique_lock lock(mutex_);
    if (words_.size() >= kWords) words_.clear();
    // Two threads may both miss a word and merge it. The second insert then finds it present and
    // changes nothing, which is harmless as both have the same ids.
    words_.try_emplace(std::string(word), ids.begin(), ids.end());
  }

 private:
  static constexpr std::size_t kWords = 10'000;
  static constexpr std::size_t kLongestWord = 256;
  // `is_transparent`, together with `std::equal_to<>`, lets `find` take a view without building a
  // string for each lookup.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, std::vector<TokenId>, Hash, std::equal_to<>> words_;
};

// Byte-pair encoding: a word is split into characters, and neighbouring symbols are then joined by
// the merge of lowest rank until none applies.
class BpeModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    // The constructor is private, so `std::make_unique` cannot reach it.
    auto model = std::unique_ptr<BpeModel>(new BpeModel());
    // A dropout of 0 never drops a merge, so it is the plain model; any other makes the ids random.
    if (const Json* dropout = member(part, "dropout"); dropout != nullptr && !dropout->is_null()) {
      if (!dropout->is_number() || dropout->get<double>() != 0.0) {
        return std::unexpected(std::string("BPE dropout is not supported"));
      }
    }
    VX_ASSIGN_OR_RETURN(model->unk_, optional_string(part, "unk_token"));
    VX_ASSIGN_OR_RETURN(model->prefix_, optional_string(part, "continuing_subword_prefix"));
    VX_ASSIGN_OR_RETURN(model->suffix_, optional_string(part, "end_of_word_suffix"));
    VX_ASSIGN_OR_RETURN(model->fuse_unk_, bool_field(part, "fuse_unk", false));
    VX_ASSIGN_OR_RETURN(model->byte_fallback_, bool_field(part, "byte_fallback", false));
    VX_ASSIGN_OR_RETURN(model->ignore_merges_, bool_field(part, "ignore_merges", false));
    if (!raw.has_vocab || raw.vocab_is_list) return std::unexpected(std::string("BPE needs a `vocab` object"));
    model->vocab_ = std::move(raw.vocab);
    VX_ASSIGN_OR_RETURN(model->present_, ids_of(model->vocab_));
    // The merges that were read before the vocabulary or the prefix was known. Both are set by
    // now, and the list's order again gives the ranks.
    if (!raw.merges_resolved) {
      std::string scratch;
      raw.resolved.reserve(raw.merges.size());
      for (const auto& [a, b] : raw.merges) {
        VX_ASSIGN_OR_RETURN(const ResolvedMerge m,
                            resolve_merge(model->vocab_, model->prefix_, a, b, raw.resolved.size(), scratch));
        raw.resolved.push_back(m);
      }
    }
    // At least twice as many slots as merges, so a search always meets an unused one. 40,000
    // merges need 80,000 slots and get 131,072.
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
    if (cache_.find(word, out)) return {};
    // `out` may already hold the ids of earlier words; only those from here on belong to this one
    // and go into the cache. A word that fails is not cached.
    const std::size_t first = out.size();
    VX_RETURN_IF_ERROR(tokenize_uncached(word, out));
    cache_.insert(word, std::span<const TokenId>(out).subspan(first));
    return {};
  }

  bool has_id(TokenId id) const override { return in(present_, id); }
  std::optional<TokenId> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  Result<> tokenize_uncached(std::string_view word, std::vector<TokenId>& out) const {
    // Here a word that is a token itself gives that one id without merging; any other word still
    // goes through the merges below.
    if (ignore_merges_) {
      if (auto it = vocab_.find(word); it != vocab_.end()) {
        out.push_back(it->second);
        return {};
      }
    }
    std::vector<TokenId> symbols;
    // An unknown character's id is held back until the next character is seen, so that a run can
    // be fused. For two unknown characters and a known `a`, fusing gives unknown, `a`; otherwise
    // the result is unknown, unknown, `a`.
    std::optional<TokenId> pending_unk;
    std::string s;
    for (std::size_t at = 0; at < word.size();) {
      const std::size_t length = text::decode_at(word, at).length;
      s.clear();
      // The prefix marks each character but the first, the suffix the last. With `##` and `</w>`,
      // the word `low` is looked up as `l`, `##o` and `##w</w>`.
      if (at > 0 && prefix_) s += *prefix_;
      s.append(word.substr(at, length));
      if (at + length >= word.size() && suffix_) s += *suffix_;
      at += length;
      if (auto it = vocab_.find(s); it != vocab_.end()) {
        // The held unknown stands before this symbol in the text, so it must be written first.
        if (pending_unk) symbols.push_back(*std::exchange(pending_unk, std::nullopt));
        symbols.push_back(it->second);
        continue;
      }
      if (byte_fallback_) {
        std::vector<TokenId> bytes;
        // Spells the symbol, with any prefix and suffix it got, as byte tokens: `é` becomes
        // `<0xC3>` and `<0xA9>`. A missing byte token ends the loop with fewer ids than bytes, and
        // the symbol is then treated as unknown rather than half spelled.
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
      // When the model names no unknown token, the character adds nothing and is no error.
      if (unk_) {
        auto it = vocab_.find(*unk_);
        if (it == vocab_.end()) return std::unexpected(fmt::format("the unknown token `{}` is not in the vocabulary", *unk_));
        // Without fusing, the earlier unknown is written now and the new one is held in its place.
        // With fusing it is simply replaced, so the run leaves one id.
        if (pending_unk && !fuse_unk_) symbols.push_back(*pending_unk);
        pending_unk = it->second;
      }
    }
    if (pending_unk) symbols.push_back(*pending_unk);
    merge_all(symbols);
    out.insert(out.end(), symbols.begin(), symbols.end());
    return {};
  }

  struct Merge {
    std::uint32_t rank;
    TokenId result;
  };
  struct MergeSlot {
    std::uint64_t key = 0;
    Merge merge{};
    // An explicit flag, because key 0 is a real pair, that of token 0 with itself.
    bool used = false;
  };
  // The splitmix64 finaliser: every key bit reaches the low bits the table uses.
  static std::size_t mix(std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return static_cast<std::size_t>(x ^ (x >> 31));
  }
  // The left id fills the high half and the right one the low half, so order matters: (1, 2) gives
  // 4294967298 and (2, 1) gives 8589934593.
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
    // Either an unused slot or the one that already holds this pair, which is overwritten.
    merge_slots_[i] = {key, merge, true};
  }

  // Lowest rank first, leftmost among equals; a candidate whose pair changed since is skipped.
  void merge_all(std::vector<TokenId>& symbols) const {
    if (symbols.size() < 2) return;
    const std::size_t n = symbols.size();
    // The symbols form a linked list over their first positions, so a merge unlinks one neighbour
    // instead of shifting all that follow. Positions never change, which keeps the queue's entries
    // comparable.
    std::vector<std::size_t> next(n);
    std::vector<std::size_t> prev(n);
    std::vector<bool> alive(n, true);
    constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
    for (std::size_t i = 0; i < n; ++i) {
      next[i] = i + 1 < n ? i + 1 : kNone;
      prev[i] = i > 0 ? i - 1 : kNone;
    }
    using Candidate = std::tuple<std::uint32_t, std::size_t, TokenId>;  // rank, position, result
    // `std::greater` puts the smallest tuple on top: rank first, then position. Entries are not
    // removed when their pair changes; they are checked when they are taken out.
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    auto consider = [&](std::size_t i) {
      if (i == kNone || next[i] == kNone) return;
      if (const Merge* m = find_merge(symbols[i], symbols[next[i]])) queue.push({m->rank, i, m->result});
    };
    for (std::size_t i = 0; i + 1 < n; ++i) consider(i);
    while (!queue.empty()) {
      const auto [rank, i, result] = queue.top();
      queue.pop();
      // The symbol was swallowed by its left neighbour, or nothing is left to its right.
      if (!alive[i] || next[i] == kNone) continue;
      // Take `a b c` with (b, c) at rank 0, (a, b) at rank 1 and (a, bc) at rank 2. After the
      // first merge the queued (a, b) is stale: the pair at position 0 is now (a, bc), whose rank
      // is 2, so it is skipped and the rank 2 candidate gives `abc`.
      const Merge* m = find_merge(symbols[i], symbols[next[i]]);
      if (m == nullptr || m->result != result || m->rank != rank) continue;
      const std::size_t right = next[i];
      // The left position takes the result and the right one dies. Position 0 therefore never
      // dies, and the final walk can start there.
      symbols[i] = result;
      alive[right] = false;
      next[i] = next[right];
      if (next[i] != kNone) prev[next[i]] = i;
      // The merge made at most two new pairs, one on each side of the result; other pairs are as
      // they were.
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
  WordCache cache_;
};

// Picks, among the ways to cut the text into pieces, the one with the highest sum of scores. A
// piece's id is its place in the list.
class UnigramModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<UnigramModel>(new UnigramModel());
    if (!raw.has_vocab || !raw.vocab_is_list) return std::unexpected(std::string("Unigram needs a `vocab` list"));
    VX_ASSIGN_OR_RETURN(const auto unk, optional_unsigned(part, "unk_id"));
    VX_ASSIGN_OR_RETURN(model->byte_fallback_, bool_field(part, "byte_fallback", false));
    model->pieces_ = std::move(raw.pieces);
    // Ids are positions, so the list must be small enough for every position to fit the id type.
    if (model->pieces_.size() > std::numeric_limits<TokenId>::max()) return std::unexpected(std::string("vocabulary too large"));
    if (unk) {
      if (*unk >= model->pieces_.size()) return std::unexpected(std::string("`unk_id` is outside the vocabulary"));
      model->unk_ = static_cast<TokenId>(*unk);
    }
    model->min_score_ = std::numeric_limits<double>::max();
    for (std::size_t id = 0; id < model->pieces_.size(); ++id) {
      const auto& [piece, score] = model->pieces_[id];
      // A piece listed twice is found under its first id, and so with its first score.
      model->ids_.try_emplace(piece, static_cast<TokenId>(id));
      // Measured in bytes, like the positions in `tokenize`, where it limits how far a piece is
      // sought.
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
    // `best[i]` describes the best path that covers the first i bytes: its score, and the start
    // and id of its last piece. Empty text has just `best[0]`, and nothing is written.
    std::vector<Node> best(text.size() + 1);
    best[0].reached = true;
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t char_length = text::decode_at(text, start).length;
      // This place has been reached: the step before left a path to the end of its character,
      // through either a piece or the unknown token.
      const double base = best[start].score;
      bool single = false;
      for (std::size_t end = start + 1; end <= text.size() && end - start <= longest_; ++end) {
        auto it = ids_.find(text.substr(start, end - start));
        if (it == ids_.end()) continue;
        const double score = base + pieces_[it->second].second;
        Node& node = best[end];
        // With `a` at -1, `b` at -1.5 and `ab` at -2, the text `ab` first gets -2 as one piece,
        // and the -2.5 of two pieces does not replace it. On a tie the path found first stays,
        // which is the one whose last piece starts earlier.
        if (!node.reached || score > node.score) node = {true, score, start, it->second};
        if (end - start == char_length) single = true;
      }
      // No piece is exactly this character, so the unknown token covers it. That keeps the next
      // character reachable even where no longer piece helps.
      if (!single) {
        if (!unk_) return std::unexpected(std::string("the text needs an unknown token and the model has no `unk_id`"));
        Node& node = best[start + char_length];
        // Worse than any piece: with a lowest score of -12 an unknown character costs -22, so
        // known pieces are preferred where they fit.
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
    // An unknown stretch that reaches the start of the text meets no known piece to close it.
    if (in_unk) pieces.push_back(text.substr(0, unk_end));
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      // Looked up again by text, since a joined stretch has no id from the search. If it is no
      // piece itself, it is spelled in byte tokens when they all exist, and otherwise becomes a
      // single unknown token.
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

  // Ids are positions in the list, so there are no gaps and no table of ids is needed.
  bool has_id(TokenId id) const override { return id < pieces_.size(); }
  std::optional<TokenId> token_to_id(std::string_view token) const override { return find_id(ids_, token); }
  std::size_t vocab_size() const override { return pieces_.size(); }

 private:
  UnigramModel() = default;
  std::vector<std::pair<std::string, double>> pieces_;
  Vocabulary ids_;
  std::optional<TokenId> unk_;
  bool byte_fallback_ = false;
  double min_score_ = 0;
  std::size_t longest_ = 0;
};

// Greedy matching: from each place in the word the longest token is taken, without going back on
// earlier choices.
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
    VX_ASSIGN_OR_RETURN(model->present_, ids_of(model->vocab_));
    return std::unique_ptr<Model>(std::move(model));
  }

  Result<> tokenize(std::string_view word, std::vector<TokenId>& out) const override {
    // Replaces the entire word by one unknown token, even if its beginning did match.
    auto unknown = [&]() -> Result<> {
      auto it = vocab_.find(unk_);
      if (it == vocab_.end()) return std::unexpected(fmt::format("the unknown token `{}` is not in the vocabulary", unk_));
      out.push_back(it->second);
      return {};
    };
    if (text::count_code_points(word) > max_chars_) return unknown();
    // Collected apart from `out`, so that a word which fails halfway leaves none of its first
    // tokens there.
    std::vector<TokenId> ids;
    std::string candidate;
    for (std::size_t start = 0; start < word.size();) {
      std::size_t end = word.size();
      std::optional<TokenId> found;
      // With `un` and `##able` in the vocabulary, `unable` is tried whole and then shortened to
      // `un`. The rest starts inside the word, so it is sought as `##able`.
      while (end > start) {
        candidate.assign(start > 0 ? prefix_ : std::string());
        candidate.append(word.substr(start, end - start));
        if (auto it = vocab_.find(candidate); it != vocab_.end()) {
          found = it->second;
          break;
        }
        // Steps back over a whole character, so a candidate never ends in the middle of one.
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
  std::optional<TokenId> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  WordPieceModel() = default;
  Vocabulary vocab_;
  std::vector<bool> present_;
  std::string unk_;
  std::string prefix_;
  std::uint64_t max_chars_ = 100;
};

// Looks words up whole. One that is absent becomes the unknown token, and is an error if none is
// named or the vocabulary lacks it.
class WordLevelModel final : public Model {
 public:
  static Result<std::unique_ptr<Model>> create(const Json& part, RawTokenizer& raw) {
    auto model = std::unique_ptr<WordLevelModel>(new WordLevelModel());
    if (!raw.has_vocab || raw.vocab_is_list) return std::unexpected(std::string("WordLevel needs a `vocab` object"));
    VX_ASSIGN_OR_RETURN(model->unk_, optional_string(part, "unk_token"));
    model->vocab_ = std::move(raw.vocab);
    VX_ASSIGN_OR_RETURN(model->present_, ids_of(model->vocab_));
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
  std::optional<TokenId> token_to_id(std::string_view token) const override { return find_id(vocab_, token); }
  std::size_t vocab_size() const override { return vocab_.size(); }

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
  // Only the BPE model reads merges; with another type they are refused instead of being silently
  // dropped.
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
  // The match counts only if no word character touches it on either side.
  bool single_word = false;
  // The match takes in the white space before it; `rstrip` does the same for the space after it.
  bool lstrip = false;
  bool rstrip = false;
  // Whether the token is sought in the normalized text, by its normalized spelling, or in the text
  // as given.
  bool normalized = true;
  bool special = false;
  // Compares the flags as well as the text, so `add` can tell an exact repeat from a token given
  // again with other settings.
  bool operator==(const AddedToken&) const = default;
};

// Token texts by their bytes, so that one walk from each place finds the longest token there.
class TokenTrie {
 public:
  // A text given twice keeps its first id, as the reference's matcher reports the first pattern.
  void insert(std::string_view text, TokenId id) {
    // An empty text would put an id on the root.
    if (text.empty()) return;
    std::uint32_t node = 0;
    for (const char ch : text) {
      const auto byte = static_cast<unsigned char>(ch);
      auto& next = nodes_[node].next;
      // The children are kept sorted by byte, so they can be searched by halves here and in
      // `longest_at`.
      auto it = std::lower_bound(next.begin(), next.end(), byte, [](const auto& e, unsigned char b) { return e.first < b; });
      if (it != next.end() && it->first == byte) {
        node = it->second;
        continue;
      }
      const auto child = static_cast<std::uint32_t>(nodes_.size());
      // Must come before the new node is added: `next` refers into `nodes_`, which may move when
      // it grows.
      next.insert(it, {byte, child});
      nodes_.emplace_back();
      node = child;
    }
    if (node == 0) return;
    if (!nodes_[node].id) nodes_[node].id = id;
    first_bytes_[static_cast<unsigned char>(text[0])] = true;
  }

  // The longest token that begins the text at `at`: its length and id.
  std::optional<std::pair<std::size_t, TokenId>> longest_at(std::string_view text, std::size_t at) const {
    // Most places in ordinary text begin no token, and this table settles them without touching
    // the trie. `at` must lie inside the text.
    if (!first_bytes_[static_cast<unsigned char>(text[at])]) return std::nullopt;
    std::optional<std::pair<std::size_t, TokenId>> best;
    std::uint32_t node = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text[i]);
      const auto& next = nodes_[node].next;
      auto it = std::lower_bound(next.begin(), next.end(), byte, [](const auto& e, unsigned char b) { return e.first < b; });
      if (it == next.end() || it->first != byte) break;
      node = it->second;
      // Goes on after a match, as a longer one may follow. With the tokens `ab` and `abcd`, the
      // text `abce` passes `ab`, fails at `e` and returns length 2.
      if (nodes_[node].id) best = std::make_pair(i + 1 - at, *nodes_[node].id);
    }
    return best;
  }

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> next;  // sorted by byte
    std::optional<TokenId> id;
  };
  // Node 0 is the root and exists from the start, so both walks can begin there.
  std::vector<Node> nodes_ = std::vector<Node>(1);
  std::array<bool, 256> first_bytes_{};
};

// The added tokens as the reference keeps them: ids derived when each is added, in the file's
// order, and two matchers, one for the raw text and one for the normalized text.
class AddedVocabulary {
 public:
  // A piece of the text in order: an added token when `id` is set, otherwise a stretch still to be
  // encoded.
  struct Segment {
    AlignedText text;
    std::optional<TokenId> id;
  };

  // A token whose text the vocabulary (or an earlier added token) has keeps that id; any other
  // takes the next free one. The `id` a file writes is not consulted, as the reference does not.
  [[nodiscard]] Result<> add(AddedToken token, const Model& model) {
    // The first special token with a given text enters the list. The set also keeps later tokens
    // with that text out of `added_`.
    if (token.special && !token.content.empty() && !special_set_.contains(token.content)) {
      special_.push_back(token);
      special_set_.insert(token.content);
    }
    if (token.content.empty()) return {};
    const auto known = ids_.find(token.content);
    if (known != ids_.end()) {
      // An exact repeat changes nothing.
      if (auto it = tokens_.find(known->second); it != tokens_.end() && it->second == token) return {};
    }
    TokenId id = 0;
    if (known != ids_.end()) {
      id = known->second;
    } else if (auto in_vocab = model.token_to_id(token.content)) {
      id = *in_vocab;
    } else {
      // With 100 vocabulary entries the first new token gets 100 and the next 101. If the only
      // token added before had id 5 from the vocabulary, 5 is below 100, so the next new one still
      // starts at 100.
      const std::size_t size = model.vocab_size();
      if (!largest_) {
        if (size > std::numeric_limits<TokenId>::max()) return std::unexpected(std::string("vocabulary too large"));
        id = static_cast<TokenId>(size);
      } else if (*largest_ >= size || size == 0) {
        if (*largest_ == std::numeric_limits<TokenId>::max()) {
          return std::unexpected(std::string("an added token has no id left"));
        }
        id = *largest_ + 1;
      } else {
        id = static_cast<TokenId>(size);
      }
    }
    ids_.insert_or_assign(token.content, id);
    largest_ = std::max(largest_.value_or(0), id);
    // Settings given later for the same text replace the earlier ones in `tokens_`, which is where
    // `split` reads them.
    if (!special_set_.contains(token.content)) added_.push_back(token);
    tokens_.insert_or_assign(id, std::move(token));
    return {};
  }

  // The matchers, once every token is added; normalized tokens are matched in their
  // normalized spelling.
  void build(const std::optional<tokenizer::Normalizer>& normalizer) {
    auto enter = [&](const AddedToken& token) {
      // Tokens with empty text never reach either list, and the others got an id in `add`, so this
      // lookup finds one.
      const TokenId id = ids_.at(token.content);
      if (!token.normalized) {
        raw_.insert(token.content, id);
        return;
      }
      // Matching runs over normalized text, so the token must go through the same normalizer, or a
      // lower-casing one would hide a token written in capitals.
      AlignedText spelled = AlignedText::of(token.content);
      if (normalizer) (*normalizer)(spelled);
      normalized_.insert(spelled.text, id);
    };
    // Special tokens go first: if two tokens come to the same spelling, the matcher keeps the id
    // entered first.
    for (const AddedToken& token : special_) enter(token);
    for (const AddedToken& token : added_) enter(token);
  }

  // The text as stretches and tokens; each stretch begins where its first byte came from.
  void split(const AlignedText& text, bool normalized, std::vector<Segment>& out) const {
    const TokenTrie& trie = normalized ? normalized_ : raw_;
    const std::string_view s = text.text;
    std::size_t taken = 0;  // the text before is already in `out`
    for (std::size_t at = 0; at < s.size();) {
      const auto found = trie.longest_at(s, at);
      if (!found) {
        ++at;
        continue;
      }
      std::size_t start = at;
      std::size_t stop = at + found->first;
      const TokenId id = found->second;
      const AddedToken& token = tokens_.at(id);
      at = stop;  // the next search starts after this match, whether it counts or not
      if (token.single_word) {
        // Only neighbours within the given text are seen; at either edge of a stretch the token
        // counts as standing alone.
        const bool word_before = start > 0 && tokenizer::is_word_char(text::decode_before(s, start).code_point);
        const bool word_after = stop < s.size() && tokenizer::is_word_char(text::decode_at(s, stop).code_point);
        // The refused match stays part of the surrounding stretch, because `taken` has not moved.
        if (word_before || word_after) continue;
      }
      if (token.lstrip) {
        std::size_t spaced = start;
        while (spaced > 0 && tokenizer::is_white_space(text::decode_before(s, spaced).code_point)) {
          spaced -= text::decode_before(s, spaced).length;
        }
        // White space that an earlier token already took is not taken twice. In `a <m>` with
        // nothing taken, the token becomes ` <m>` and the stretch before it is `a`.
        start = std::max(spaced, taken);
      }
      if (token.rstrip) {
        while (stop < s.size() && tokenizer::is_white_space(text::decode_at(s, stop).code_point)) {
          stop += text::decode_at(s, stop).length;
        }
      }
      // Adjacent tokens leave no empty stretch between them.
      if (taken < start) out.push_back({text.slice(taken, start), std::nullopt});
      out.push_back({text.slice(start, stop), id});
      taken = stop;
    }
    if (taken < s.size()) out.push_back({text.slice(taken, s.size()), std::nullopt});
  }

  bool has_id(TokenId id) const { return tokens_.contains(id); }

 private:
  std::unordered_map<std::string, TokenId> ids_;    // content to id
  std::unordered_map<TokenId, AddedToken> tokens_;  // id to the token last given it
  std::vector<AddedToken> special_;
  std::vector<AddedToken> added_;
  std::unordered_set<std::string> special_set_;
  std::optional<TokenId> largest_;
  TokenTrie raw_;
  TokenTrie normalized_;
};

}  // namespace

struct Tokenizer::Impl {
  AddedVocabulary added;
  std::optional<tokenizer::Normalizer> normalizer;
  std::optional<tokenizer::PreTokenizer> pre_tokenizer;
  // Set when the pre-tokenizer is a byte-level one alone, whose pieces go straight to the model.
  std::optional<tokenizer::ByteLevelSplit> byte_level;
  // Whether encoding must record where normalized text came from, as the pre-tokenizer's
  // description asks.
  bool tracks_origins = false;
  std::unique_ptr<Model> model;
};

// These members are defined here because `Impl` is complete only in this place, and destroying the
// pointer needs the whole type.
Tokenizer::Tokenizer(std::unique_ptr<const Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

Result<Tokenizer> Tokenizer::load(const std::filesystem::path& file) {
  // With an error code the check reports a failure as false instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::unexpected(fmt::format("{} is not a file", file.string()));
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", file.string()));
  std::string text;
  // The size is taken from the end of the file, so the text can be read in one call into a buffer
  // allocated once.
  in.seekg(0, std::ios::end);
  const auto size = in.tellg();
  // `tellg` gives -1 when the stream has failed; cast to an unsigned size it would ask for a huge
  // buffer.
  if (size < 0) return std::unexpected(fmt::format("cannot read {}", file.string()));
  text.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  // Reading fewer bytes than asked sets the stream's fail bit, so a file cut short in the meantime
  // is an error too.
  if (!in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
    return std::unexpected(fmt::format("cannot read {}", file.string()));
  }
  return parse(text);
}

Result<Tokenizer> Tokenizer::parse(std::string_view json) {
  RawTokenizer raw;
  Reader reader(raw, json.size());
  const bool parsed = Json::sax_parse(json.begin(), json.end(), &reader);
  // The reader's own message names the cause; the general one covers a stop that left none.
  if (!parsed) return std::unexpected(reader.error.empty() ? std::string("tokenizer.json does not parse") : reader.error);
  if (!raw.document.is_object()) return std::unexpected(std::string("tokenizer.json is not an object"));

  auto impl = std::make_unique<Impl>();
  // Before the added tokens, which ask the model for ids and for its size.
  VX_ASSIGN_OR_RETURN(impl->model, read_model(raw));
  if (const Json* part = member(raw.document, "normalizer"); part != nullptr && !part->is_null()) {
    VX_ASSIGN_OR_RETURN(tokenizer::Normalizer n, tokenizer::read_normalizer(*part));
    impl->normalizer = std::move(n);
  }
  if (const Json* part = member(raw.document, "pre_tokenizer"); part != nullptr && !part->is_null()) {
    VX_ASSIGN_OR_RETURN(tokenizer::PreTokenizer p, tokenizer::read_pre_tokenizer(*part));
    impl->pre_tokenizer = std::move(p);
    impl->tracks_origins = tokenizer::uses_origins(*part);
    impl->byte_level = tokenizer::lone_byte_level(*part);
  }
  if (const Json* list = member(raw.document, "added_tokens"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::unexpected(std::string("field `added_tokens` is not a list"));
    // The list's order matters, since new ids are handed out one after another.
    for (const Json& entry : *list) {
      if (!entry.is_object()) return std::unexpected(std::string("an added token is not an object"));
      AddedToken token;
      // The file must name an id, though the one it names is not the one the token gets.
      VX_ASSIGN_OR_RETURN(const auto id, optional_unsigned(entry, "id"));
      if (!id || *id > std::numeric_limits<TokenId>::max()) return std::unexpected(std::string("an added token has no valid `id`"));
      VX_ASSIGN_OR_RETURN(token.content, string_field(entry, "content"));
      VX_ASSIGN_OR_RETURN(token.special, bool_field(entry, "special", false));
      VX_ASSIGN_OR_RETURN(token.single_word, bool_field(entry, "single_word", false));
      VX_ASSIGN_OR_RETURN(token.lstrip, bool_field(entry, "lstrip", false));
      VX_ASSIGN_OR_RETURN(token.rstrip, bool_field(entry, "rstrip", false));
      // When absent it is the opposite of `special`, so that field must be read first: special
      // tokens are by default matched in the text as given.
      VX_ASSIGN_OR_RETURN(token.normalized, bool_field(entry, "normalized", !token.special));
      VX_RETURN_IF_ERROR(impl->added.add(std::move(token), *impl->model));
    }
  }
  // After the last token and with the normalizer in place, as the matchers hold normalized
  // spellings.
  impl->added.build(impl->normalizer);
  return Tokenizer(std::move(impl));
}

Result<std::vector<TokenId>> Tokenizer::encode(std::string_view text) const {
  const Impl& t = *impl_;
  std::vector<TokenId> ids;
  std::vector<AddedVocabulary::Segment> raw_segments;
  // Tokens matched as written are cut out before the normalizer can change them.
  t.added.split(AlignedText::of(text, t.tracks_origins), false, raw_segments);
  std::vector<AddedVocabulary::Segment> segments;
  std::vector<AlignedText> pieces;
  // Appends to the same `ids` as the rest of the function, so the pieces stay in text order.
  const tokenizer::PieceSink to_model = [&](std::string_view piece) { return t.model->tokenize(piece, ids); };
  for (AddedVocabulary::Segment& raw_segment : raw_segments) {
    if (raw_segment.id) {
      ids.push_back(*raw_segment.id);
      continue;
    }
    if (t.normalizer) (*t.normalizer)(raw_segment.text);
    // Reused from one stretch to the next to keep its memory; without clearing, earlier segments
    // would be encoded again.
    segments.clear();
    t.added.split(raw_segment.text, true, segments);
    for (AddedVocabulary::Segment& segment : segments) {
      if (segment.id) {
        ids.push_back(*segment.id);
        continue;
      }
      // Hands each piece to the model as it is found, without building a list of aligned pieces
      // first. An error from the model comes back through the call.
      if (t.byte_level) {
        VX_RETURN_IF_ERROR(tokenizer::byte_level_pieces(*t.byte_level, segment.text, to_model));
        continue;
      }
      pieces.clear();
      // Without a pre-tokenizer the whole stretch is the one piece.
      pieces.push_back(std::move(segment.text));
      if (t.pre_tokenizer) (*t.pre_tokenizer)(pieces);
      for (const AlignedText& piece : pieces) {
        // A WordLevel model would answer an empty piece with an unknown token or an error.
        if (piece.text.empty()) continue;
        VX_RETURN_IF_ERROR(t.model->tokenize(piece.text, ids));
      }
    }
  }
  return ids;
}

// Both are asked, because an added token that is not in the vocabulary has an id the model does
// not know.
bool Tokenizer::has_id(TokenId id) const { return impl_->added.has_id(id) || impl_->model->has_id(id); }

}  // namespace vx::punctuation
