// punct_tokenizer [DIR]: writes a large byte-level BPE tokenizer.json (262,144 pieces, 250,000
// merges, laid out as published files are) into DIR (default: a fresh temporary folder), then
// times our load against nlohmann::json::parse of the same text and encodes 1 MiB of English text.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "punctuation/tokenizer.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPieces = 262'144;
constexpr std::size_t kMerges = 250'000;
constexpr std::size_t kTextBytes = 1 << 20;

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
  "added_tokens": [],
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

std::string english_text() {
  static const char* const kWords[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "then",
                                       "we", "talked", "about", "punctuation", "models", "for", "dictation", "it's",
                                       "working", "today", "42", "meetings", "notes", "with", "commas"};
  std::string text;
  std::uint64_t state = 42;
  while (text.size() < kTextBytes) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += kWords[(state >> 33) % (sizeof(kWords) / sizeof(kWords[0]))];
    text += (state >> 20) % 11 == 0 ? ". " : " ";
  }
  text.resize(kTextBytes);
  return text;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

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

  const std::string text = english_text();
  const auto start = Clock::now();
  auto ids = tokenizer->encode(text);
  const double encode_seconds = seconds_since(start);
  if (!ids) {
    std::fprintf(stderr, "encode failed: %s\n", ids.error().c_str());
    return 1;
  }
  std::printf("encode 1 MiB: %.3f s, %.1f MiB/s, %zu tokens\n", encode_seconds, 1.0 / encode_seconds, ids->size());
  return 0;
}
