// punct_tokenizer [DIR]: writes a large byte-level BPE tokenizer.json (262,144 pieces, 250,000
// merges and 6,322 added tokens that all begin with "<", laid out as published files are) into DIR
// (default: a fresh temporary folder), then times our load against nlohmann::json::parse of the
// same text, encodes 1 MiB of English text beside a bare byte-level BPE over the same vocabulary
// and merges (GPT-2's split pattern in a pcre2_match loop, then the textbook lowest-rank merge
// loop on each piece; both must give the same ids), and 1 MiB of text dense in "<" beside the
// prose.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "punctuation/tokenizer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vx::punctuation::TokenId;

namespace {

constexpr std::size_t kPieces = 262'144;
constexpr std::size_t kMerges = 250'000;
constexpr std::size_t kTextBytes = 1 << 20;
constexpr std::size_t kAddedTokens = 6'322;

std::string byte_char(int b) {
  const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
  int code = b;
  if (!printable) {
    code = 256;
    for (int i = 0; i < b; ++i) {
      if (!((i >= 33 && i <= 126) || (i >= 161 && i <= 172) || i >= 174)) ++code;
    }
  }
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Added tokens as a large model's file has them: thousands of unused slots and the tags of
// markup, every one beginning with "<".
std::vector<std::string> added_tokens() {
  std::vector<std::string> tokens;
  static const char* const kTags[] = {"table", "tr", "td", "th", "thead", "tbody", "h1", "h2", "h3", "h4", "h5",
                                      "h6", "p", "div", "span", "a", "b", "i", "u", "em", "strong", "code", "pre",
                                      "ul", "ol", "li", "br", "hr", "img", "sup", "sub", "blockquote", "caption",
                                      "start_of_turn", "end_of_turn", "start_of_image", "end_of_image", "mask"};
  for (const char* tag : kTags) {
    tokens.push_back(std::string("<") + tag + ">");
    tokens.push_back(std::string("</") + tag + ">");
  }
  for (std::size_t i = 0; tokens.size() < kAddedTokens; ++i) tokens.push_back("<unused" + std::to_string(i) + ">");
  return tokens;
}

// Pieces grow one letter at a time from short pieces, as real merge lists do.
std::string make_tokenizer_json() {
  std::vector<std::string> vocab;
  std::unordered_set<std::string> seen;
  for (int b = 0; b < 256; ++b) {
    vocab.push_back(byte_char(b));
    seen.insert(vocab.back());
  }
  const std::string letters = "etaoinshrdlcumwfgypbvkjxqz";
  std::vector<std::pair<std::size_t, std::size_t>> merges;
  std::vector<std::size_t> short_pieces;
  for (const char c : letters) short_pieces.push_back(static_cast<unsigned char>(c));
  short_pieces.push_back(static_cast<unsigned char>(' '));  // Ġ
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  while (merges.size() < kMerges) {
    // Mostly recent pieces, so that pieces grow as long as published ones.
    const std::size_t recent = std::min<std::size_t>(short_pieces.size(), 64);
    const std::size_t left = next() % 4 == 0 ? short_pieces[next() % short_pieces.size()]
                                             : short_pieces[short_pieces.size() - 1 - next() % recent];
    const std::size_t right = static_cast<unsigned char>(letters[next() % letters.size()]);
    std::string joined = vocab[left] + vocab[right];
    if (!seen.insert(joined).second) continue;
    merges.emplace_back(left, right);
    vocab.push_back(std::move(joined));
    if (vocab.back().size() < 120) short_pieces.push_back(vocab.size() - 1);
  }
  while (vocab.size() < kPieces) vocab.push_back("<extra_" + std::to_string(vocab.size()) + ">");

  std::string out = R"({
  "version": "1.0",
  "truncation": null,
  "padding": null,
  "added_tokens": [
)";
  const std::vector<std::string> added = added_tokens();
  for (std::size_t i = 0; i < added.size(); ++i) {
    out += "    {\"id\": " + std::to_string(kPieces + i) + ", \"content\": " + json_string(added[i]) +
           ", \"single_word\": false, \"lstrip\": false, \"rstrip\": false, \"normalized\": false, \"special\": " +
           (added[i].starts_with("<unused") ? "true" : "false") + "}" + (i + 1 < added.size() ? ",\n" : "\n");
  }
  out += R"(  ],
  "normalizer": null,
  "pre_tokenizer": {
    "type": "ByteLevel",
    "add_prefix_space": true,
    "trim_offsets": true,
    "use_regex": true
  },
  "post_processor": null,
  "decoder": null,
  "model": {
    "type": "BPE",
    "dropout": null,
    "unk_token": null,
    "continuing_subword_prefix": null,
    "end_of_word_suffix": null,
    "fuse_unk": false,
    "byte_fallback": false,
    "ignore_merges": false,
    "vocab": {
)";
  for (std::size_t id = 0; id < vocab.size(); ++id) {
    out += "      " + json_string(vocab[id]) + ": " + std::to_string(id) + (id + 1 < vocab.size() ? ",\n" : "\n");
  }
  out += "    },\n    \"merges\": [\n";
  for (std::size_t i = 0; i < merges.size(); ++i) {
    out += "      [\n        " + json_string(vocab[merges[i].first]) + ",\n        " + json_string(vocab[merges[i].second]) +
           "\n      ]" + (i + 1 < merges.size() ? ",\n" : "\n");
  }
  out += "    ]\n  }\n}\n";
  return out;
}

// The same words, each opened with "<" as markup would be and every fourth closed: the words
// begin like many of the added tokens, so every "<" starts a walk through them.
std::string english_text(bool angles) {
  static const char* const kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "then",
                                       "we", "talked", "about", "punctuation", "models", "for", "dictation", "it's",
                                       "working", "today", "42", "meetings", "notes", "with", "commas"};
  std::string text;
  std::uint64_t state = 42;
  while (text.size() < kTextBytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    if (angles) text += "<";
    text += kWords[(state >> 33) % (sizeof(kWords) / sizeof(kWords[0]))];
    if (angles) {
      text += (state >> 20) % 4 == 0 ? "> " : " ";
    } else {
      text += (state >> 20) % 11 == 0 ? ". " : " ";
    }
  }
  text.resize(kTextBytes);
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Our encode may cost at most half again the bare one, as our load against the bare parse.
constexpr double kGoalEncodeRatio = 1.5;

// The bare byte-level BPE: GPT-2's published split pattern compiled with JIT and matched from left
// to right with one match block; each piece's bytes become their ids, and the adjacent pair of
// lowest merge rank is merged until no pair has a rank. It knows nothing of added tokens, so it
// serves only text without them.
class BareByteLevelBpe {
 public:
  explicit BareByteLevelBpe(const nlohmann::json& document) {
    const nlohmann::json& model = document.at("model");
    std::unordered_map<std::string, TokenId> ids;
    for (const auto& [piece, id] : model.at("vocab").items()) ids.emplace(piece, id.get<TokenId>());
    for (int b = 0; b < 256; ++b) byte_ids_[static_cast<std::size_t>(b)] = ids.at(byte_char(b));
    const nlohmann::json& merges = model.at("merges");
    for (std::size_t rank = 0; rank < merges.size(); ++rank) {
      const auto& left = merges[rank][0].get_ref<const std::string&>();
      const auto& right = merges[rank][1].get_ref<const std::string&>();
      pairs_.emplace(key(ids.at(left), ids.at(right)), Merge{static_cast<std::uint32_t>(rank), ids.at(left + right)});
    }
    static constexpr char kPattern[] =
        R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED, PCRE2_UTF | PCRE2_UCP,
                          &error, &offset, nullptr);
    if (code_ == nullptr) return;
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
    data_ = pcre2_match_data_create_from_pattern(code_, nullptr);
  }
  BareByteLevelBpe(const BareByteLevelBpe&) = delete;
  BareByteLevelBpe& operator=(const BareByteLevelBpe&) = delete;
  ~BareByteLevelBpe() {
    pcre2_match_data_free(data_);
    pcre2_code_free(code_);
  }

  // The ids of the text with the prefix space the file asks for; empty when the pattern failed.
  std::vector<TokenId> encode(const std::string& text) const {
    std::vector<TokenId> out;
    if (data_ == nullptr) return out;
    const std::string subject = text.starts_with(' ') ? text : " " + text;
    const auto* bytes = reinterpret_cast<PCRE2_SPTR>(subject.data());
    std::vector<TokenId> symbols;
    std::uint32_t options = 0;
    for (PCRE2_SIZE at = 0; at < subject.size();) {
      if (pcre2_match(code_, bytes, subject.size(), at, options, data_, nullptr) < 0) break;
      options = PCRE2_NO_UTF_CHECK;  // checked once, on the first call
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data_);
      symbols.clear();
      for (PCRE2_SIZE i = ov[0]; i < ov[1]; ++i) symbols.push_back(byte_ids_[bytes[i]]);
      merge(symbols);
      out.insert(out.end(), symbols.begin(), symbols.end());
      at = ov[1] > ov[0] ? ov[1] : ov[0] + 1;  // the pattern has no empty match; never stall anyway
    }
    return out;
  }

 private:
  struct Merge {
    std::uint32_t rank;
    TokenId id;
  };
  static std::uint64_t key(TokenId left, TokenId right) { return (std::uint64_t{left} << 32) | right; }

  void merge(std::vector<TokenId>& symbols) const {
    while (symbols.size() > 1) {
      std::size_t best = symbols.size();
      Merge chosen{UINT32_MAX, 0};
      for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
        const auto found = pairs_.find(key(symbols[i], symbols[i + 1]));
        if (found != pairs_.end() && found->second.rank < chosen.rank) {
          chosen = found->second;
          best = i;
        }
      }
      if (best == symbols.size()) return;
      symbols[best] = chosen.id;
      symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
  }

  std::array<TokenId, 256> byte_ids_{};
  std::unordered_map<std::uint64_t, Merge> pairs_;
  pcre2_code* code_ = nullptr;
  pcre2_match_data* data_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "voxtane-punct-tokenizer-bench";
  fs::create_directories(dir);
  const fs::path file = dir / "tokenizer.json";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << make_tokenizer_json();
  }
  std::ifstream in(file, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string json = buffer.str();
  std::printf("tokenizer.json: %.1f MB\n", static_cast<double>(json.size()) / 1e6);

  // Best of three runs each, alternating, so that a busy machine disturbs both alike.
  double dom_seconds = 1e9;
  double load_seconds = 1e9;
  std::optional<vx::punctuation::Tokenizer> tokenizer;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    const nlohmann::json document = nlohmann::json::parse(json);
    dom_seconds = std::min(dom_seconds, seconds_since(start));
    if (!document.is_object()) return 1;
    tokenizer.reset();
    start = Clock::now();
    auto loaded = vx::punctuation::Tokenizer::load(file);
    load_seconds = std::min(load_seconds, seconds_since(start));
    if (!loaded) {
      std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
      return 1;
    }
    tokenizer = std::move(*loaded);
  }
  std::printf("nlohmann::json::parse: %.3f s\nour load: %.3f s (file read included)\nratio: %.2f (goal <= 1.5)\n",
              dom_seconds, load_seconds, load_seconds / dom_seconds);

  // Best of three each, alternating, as above; the bare encode takes its turn in every round.
  const std::string prose = english_text(false);
  const std::string angles = english_text(true);
  const BareByteLevelBpe bare(nlohmann::json::parse(json));
  double prose_seconds = 1e9;
  double angle_seconds = 1e9;
  double bare_seconds = 1e9;
  std::size_t prose_tokens = 0;
  std::size_t angle_tokens = 0;
  bool same_ids = true;
  for (int round = 0; round < 3; ++round) {
    auto start = Clock::now();
    const std::vector<TokenId> bare_ids = bare.encode(prose);
    bare_seconds = std::min(bare_seconds, seconds_since(start));
    for (const bool dense : {false, true}) {
      start = Clock::now();
      auto ids = tokenizer->encode(dense ? angles : prose);
      const double seconds = seconds_since(start);
      if (!ids) {
        std::fprintf(stderr, "encode failed: %s\n", ids.error().c_str());
        return 1;
      }
      (dense ? angle_seconds : prose_seconds) = std::min(dense ? angle_seconds : prose_seconds, seconds);
      (dense ? angle_tokens : prose_tokens) = ids->size();
      if (!dense) same_ids = same_ids && *ids == bare_ids;
    }
  }
  // Different ids would mean the two do not do the same job, and the ratio would say nothing.
  if (!same_ids) {
    std::fprintf(stderr, "the bare BPE gives other ids than our encode\n");
    return 1;
  }
  std::printf("bare byte-level BPE of the same prose (PCRE2 split, lowest-rank merge loop): %.3f s, %.1f MiB/s, "
              "the same %zu ids\n",
              bare_seconds, 1.0 / bare_seconds, prose_tokens);
  std::printf("encode 1 MiB of prose: %.3f s, %.1f MiB/s, %zu tokens\nratio: %.2f (goal <= %.1f): %s\n",
              prose_seconds, 1.0 / prose_seconds, prose_tokens, prose_seconds / bare_seconds, kGoalEncodeRatio,
              prose_seconds / bare_seconds <= kGoalEncodeRatio ? "met" : "missed");
  std::printf("encode 1 MiB dense in \"<\": %.3f s, %.1f MiB/s, %zu tokens\nratio: %.2f (goal <= 2)\n",
              angle_seconds, 1.0 / angle_seconds, angle_tokens, angle_seconds / prose_seconds);
  return 0;
}
