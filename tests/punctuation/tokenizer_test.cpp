#include "punctuation/tokenizer.hpp"
#include "vx_test_paths.h"

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<TokenId>;

const fs::path kFixtures = fs::path(VX_FIXTURES_DIR) / "punctuation" / "tokenizer";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Tokenizer load_fixture(const std::string& name) {
  auto tokenizer = Tokenizer::load(kFixtures / name);
  EXPECT_TRUE(tokenizer) << name << ": " << tokenizer.error();
  if (!tokenizer) std::abort();
  return std::move(*tokenizer);
}

Tokenizer parse_or_die(const std::string& json) {
  auto tokenizer = Tokenizer::parse(json);
  EXPECT_TRUE(tokenizer) << tokenizer.error() << "\n" << json;
  if (!tokenizer) std::abort();
  return std::move(*tokenizer);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

struct EncodeCase {
  std::string fixture;
  std::string text;
  Ids ids;
};

class PunctuationTokenizerEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(PunctuationTokenizerEncode, GivesTheHandWorkedIds) {
  const EncodeCase& c = GetParam();
  const Tokenizer tokenizer = load_fixture(c.fixture);
  auto ids = tokenizer.encode(c.text);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, c.ids) << c.fixture << " \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunctuationTokenizerEncode,
    ::testing::Values(
        // Lower ranks first wherever they stand: "o r" (4) before "Ġ w" (5), then "Ġw or" (6). The
        // file's truncation to 4 and its padding are not applied.
        EncodeCase{"byte_level_bpe.json", "hello world!", {11, 14, 2, 7, 15}},
        // Added tokens are split out before the pre-tokenizer sees the text.
        EncodeCase{"byte_level_bpe.json", "hello<|endoftext|>hello", {11, 16, 11}},
        EncodeCase{"byte_level_bpe.json", "", {}},
        // A byte missing from the vocabulary falls back to its <0xXX> token, merges still apply.
        EncodeCase{"metaspace_bpe.json", "ab é", {8, 3, 1, 2}},
        // No byte token for ü: neighbouring unknown characters fuse into one <unk>.
        EncodeCase{"metaspace_bpe.json", "aüü", {6, 0}},
        EncodeCase{"metaspace_bpe.json", "<s>ab", {9, 8}},
        // Viterbi: ▁a + b (-3) beats ▁ab (-4) and ▁ + ab (-3.5); d is unknown.
        EncodeCase{"unigram.json", "ab", {2, 3}},
        EncodeCase{"unigram.json", "ab  abd", {2, 3, 2, 3, 0}},
        // Lower case, accents stripped, punctuation isolated, greedy longest pieces.
        EncodeCase{"bert_vocabulary.json", "Unaffable, hellos!", {3, 4, 5, 7, 6, 8, 0}},
        EncodeCase{"bert_vocabulary.json", "Café [SEP]", {9, 2}}));

TEST(PunctuationTokenizer, BothMergeFormsGiveTheSameIds) {
  const std::string legacy = read_text(kFixtures / "byte_level_bpe.json");
  const std::string pairs = replaced(legacy, R"(["h e", "l l", "he ll", "hell o", "o r", "Ġ w", "Ġw or"])",
                                     R"([["h","e"],["l","l"],["he","ll"],["hell","o"],["o","r"],["Ġ","w"],["Ġw","or"]])");
  for (const std::string& json : {legacy, pairs}) {
    auto ids = parse_or_die(json).encode("hello world");
    ASSERT_TRUE(ids);
    EXPECT_EQ(*ids, (Ids{11, 14, 2, 7}));
  }
  // Merges ahead of the vocabulary, and no subword prefix before them: resolved after reading.
  const std::string merges_first = R"({"model": {"type": "BPE", "merges": ["a b", "ab c"], "vocab": {"a": 0, "b": 1,
    "c": 2, "ab": 3, "abc": 4}, "continuing_subword_prefix": null}})";
  EXPECT_EQ(parse_or_die(merges_first).encode("abcab").value(), (Ids{4, 3}));
  EXPECT_FALSE(Tokenizer::parse(replaced(merges_first, R"("ab c")", R"("ab x")")).has_value());
  // Where two merges compete for one symbol, the lower rank wins wherever it stands.
  const std::string competing = R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4},
    "merges": ["a b", "b c"]}})";
  EXPECT_EQ(parse_or_die(competing).encode("abc").value(), (Ids{3, 2}));
  EXPECT_EQ(parse_or_die(replaced(competing, R"(["a b", "b c"])", R"(["b c", "a b"])")).encode("abc").value(),
            (Ids{0, 4}));
  const std::string no_final = replaced(legacy, R"(, "Ġw or"])", "]");
  EXPECT_EQ(parse_or_die(no_final).encode(" world").value(), (Ids{12, 13, 2, 7}));
}

TEST(PunctuationTokenizer, BpeOptions) {
  const std::string base = read_text(kFixtures / "metaspace_bpe.json");
  // Without fusing, every unknown character is its own <unk>.
  const std::string unfused = replaced(base, R"("fuse_unk": true)", R"("fuse_unk": false)");
  EXPECT_EQ(parse_or_die(unfused).encode("aüü").value(), (Ids{6, 0, 0}));
  // Without byte fallback the unknown é becomes <unk>.
  const std::string no_bytes = replaced(base, R"("byte_fallback": true)", R"("byte_fallback": false)");
  EXPECT_EQ(parse_or_die(no_bytes).encode("ab é").value(), (Ids{8, 3, 0}));
  // ignore_merges takes a whole word from the vocabulary even where merges would not reach it.
  const std::string bpe = read_text(kFixtures / "byte_level_bpe.json");
  const std::string whole = replaced(replaced(bpe, R"("ignore_merges": false)", R"("ignore_merges": true)"),
                                     R"("!": 15)", R"("!": 15, "hl": 18)");
  EXPECT_EQ(parse_or_die(whole).encode("hl").value(), (Ids{18}));
  EXPECT_EQ(parse_or_die(replaced(bpe, R"("!": 15)", R"("!": 15, "hl": 18)")).encode("hl").value(), (Ids{0, 2}));
  // No unknown token: a character outside the vocabulary is dropped.
  EXPECT_EQ(parse_or_die(bpe).encode("hex").value(), (Ids{8}));
  // An unknown token that is not in the vocabulary fails the encoding, not the load.
  const std::string bad_unk = replaced(base, R"("unk_token": "<unk>")", R"("unk_token": "<nope>")");
  const Tokenizer broken = parse_or_die(replaced(bad_unk, R"("byte_fallback": true)", R"("byte_fallback": false)"));
  EXPECT_TRUE(broken.encode("ab").has_value());
  EXPECT_FALSE(broken.encode("é").has_value());
}

// The two layouts most published files take: a `Replace` normalizer after a `Prepend` (Llama-2,
// Mistral), and a `Split` on the model's expression before a byte-level mapping (Qwen, GPT-4o).
// Under the sanitizer build these read their pattern without touching a dead temporary.
TEST(PunctuationTokenizer, PublishedLayoutsWithReplaceAndSplit) {
  const std::string replace = R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "Prepend",
    "prepend": "▁"}, {"type": "Replace", "pattern": {"String": " "}, "content": "▁"}]}, "pre_tokenizer": null,
    "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "continuing_subword_prefix": null,
    "end_of_word_suffix": null, "fuse_unk": true, "byte_fallback": true,
    "vocab": {"<unk>": 0, "▁": 1, "h": 2, "i": 3, "hi": 4, "▁hi": 5}, "merges": ["h i", "▁ hi"]}})";
  EXPECT_EQ(parse_or_die(replace).encode("hi hi").value(), (Ids{5, 5}));
  const std::string split = R"({"normalizer": {"type": "NFC"}, "pre_tokenizer": {"type": "Sequence",
    "pretokenizers": [{"type": "Split", "pattern": {"Regex": "\\p{L}+| ?\\p{N}"}, "behavior": "Isolated",
    "invert": false}, {"type": "ByteLevel", "add_prefix_space": false, "trim_offsets": false, "use_regex": false}]},
    "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "Ġ": 3, "1": 4, "Ġ1": 5}, "merges": ["a b", "Ġ 1"]}})";
  EXPECT_EQ(parse_or_die(split).encode("ab 1").value(), (Ids{2, 5}));
}

TEST(PunctuationTokenizer, SubwordPrefixAndSuffix) {
  const std::string json = R"({"model": {"type": "BPE", "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
    "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "a": 1, "##b": 2, "##c</w>": 3, "ab": 4, "abc</w>": 5, "c</w>": 6},
    "merges": ["a ##b", "ab ##c</w>"]}, "pre_tokenizer": {"type": "WhitespaceSplit"}})";
  EXPECT_EQ(parse_or_die(json).encode("abc c ab").value(), (Ids{5, 6, 1, 0}));
}

TEST(PunctuationTokenizer, IdsThatNameTokens) {
  const Tokenizer wordpiece = load_fixture("bert_vocabulary.json");
  const Tokenizer bpe = load_fixture("byte_level_bpe.json");
  const Tokenizer unigram = load_fixture("unigram.json");
  struct Case {
    const Tokenizer* tokenizer;
    TokenId id;
    bool named;
  };
  for (const Case& c : {Case{&wordpiece, 9, true}, Case{&wordpiece, 10, false}, Case{&bpe, 15, true},
                        Case{&bpe, 16, true}, Case{&bpe, 17, true}, Case{&bpe, 18, false}, Case{&unigram, 6, true},
                        Case{&unigram, 7, false}}) {
    EXPECT_EQ(c.tokenizer->has_id(c.id), c.named) << c.id;
  }
  // Sparse vocabularies: a gap is no token.
  const Tokenizer sparse = parse_or_die(R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 5}}})");
  EXPECT_TRUE(sparse.has_id(5));
  EXPECT_FALSE(sparse.has_id(3));
}

// Every pre-tokenizer as the pieces it leaves: each expected piece gets an id of a word-level
// vocabulary, so a wrong split shows as an unknown token.
struct SplitCase {
  std::string pre_tokenizer;
  std::string text;
  std::vector<std::string> pieces;
};

class PunctuationTokenizerSplit : public ::testing::TestWithParam<SplitCase> {};

TEST_P(PunctuationTokenizerSplit, LeavesThePieces) {
  const SplitCase& c = GetParam();
  std::map<std::string, TokenId> vocab;
  Ids expected;
  for (const std::string& piece : c.pieces) expected.push_back(vocab.try_emplace(piece, vocab.size() + 1).first->second);
  std::string entries = R"("[UNK]": 0)";
  for (const auto& [piece, id] : vocab) {
    std::string quoted;
    for (const char ch : piece) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
    entries += ", \"" + quoted + "\": " + std::to_string(id);
  }
  const std::string json = R"({"pre_tokenizer": )" + c.pre_tokenizer +
                           R"(, "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {)" + entries + "}}}";
  auto ids = parse_or_die(json).encode(c.text);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, expected) << c.pre_tokenizer << " \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunctuationTokenizerSplit,
    ::testing::Values(
        SplitCase{R"({"type": "Whitespace"})", "Hi, there!!  you", {"Hi", ",", "there", "!!", "you"}},
        SplitCase{R"({"type": "WhitespaceSplit"})", "Hi, there!!\tyou", {"Hi,", "there!!", "you"}},
        SplitCase{R"({"type": "BertPreTokenizer"})", "Hi, there!!", {"Hi", ",", "there", "!", "!"}},
        SplitCase{R"({"type": "Punctuation", "behavior": "Contiguous"})", "a,.b", {"a", ",.", "b"}},
        SplitCase{R"({"type": "Digits", "individual_digits": true})", "ab123", {"ab", "1", "2", "3"}},
        SplitCase{R"({"type": "Digits", "individual_digits": false})", "ab123c", {"ab", "123", "c"}},
        SplitCase{R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "Removed", "invert": false})", "a-b--c",
                  {"a", "b", "c"}},
        SplitCase{R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithPrevious", "invert": false})",
                  "a-b-", {"a-", "b-"}},
        SplitCase{R"({"type": "Split", "pattern": {"String": "-"}, "behavior": "MergedWithNext", "invert": false})",
                  "a-b--c", {"a", "-b", "-", "-c"}},
        SplitCase{R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Isolated", "invert": true})", "a12b",
                  {"a", "12", "b"}},
        SplitCase{R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true})",
                  "Hey  friend", {"▁Hey", "▁", "▁friend"}},
        SplitCase{R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "never", "split": false})", "a b",
                  {"a▁b"}},
        SplitCase{R"({"type": "Metaspace", "replacement": "▁", "add_prefix_space": true})", "a", {"▁a"}},
        // The GPT-2 expression, then every byte as its printable stand-in.
        SplitCase{R"({"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true})", "I'm 42\n",
                  {"ĠI", "'m", "Ġ42", "Ċ"}},
        SplitCase{R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})", "é x", {"Ã©Ġx"}},
        // White space leaves its last space to a word after it, and a lone tab before marks stands
        // alone; contractions are lower-case and begin at the apostrophe. A text with a character
        // beyond ASCII is cut as the same text without it.
        SplitCase{R"({"type": "ByteLevel", "add_prefix_space": false})", "a  b\t\n c'S 'll we're\t!! 42  ",
                  {"a", "Ġ", "Ġb", "ĉĊ", "Ġc", "'", "S", "Ġ'", "ll", "Ġwe", "'re", "ĉ", "!!", "Ġ42", "ĠĠ"}},
        SplitCase{R"({"type": "ByteLevel", "add_prefix_space": false})", "a  b\t\n c'S 'll we're\t!! 42  é",
                  {"a", "Ġ", "Ġb", "ĉĊ", "Ġc", "'", "S", "Ġ'", "ll", "Ġwe", "'re", "ĉ", "!!", "Ġ42", "Ġ", "ĠÃ©"}},
        SplitCase{R"({"type": "CharDelimiterSplit", "delimiter": "-"})", "a-b--c", {"a", "b", "c"}},
        // A piece ends where the script changes; spaces belong to every script, and kana count as Han.
        SplitCase{R"({"type": "UnicodeScripts"})", "Apples are \u308a\u3093\u3054 \u6797\u6a8e",
                  {"Apples are ", "\u308a\u3093\u3054 \u6797\u6a8e"}},
        SplitCase{R"({"type": "UnicodeScripts"})", "\u3069\u3053\u3067\u751f\u308c\u3002Yes",
                  {"\u3069\u3053\u3067\u751f\u308c", "\u3002", "Yes"}},
        // Spaces before the first character of a script are dropped.
        SplitCase{R"({"type": "UnicodeScripts"})", "  a", {"a"}},
        // Characters, not bytes.
        SplitCase{R"({"type": "FixedLength", "length": 3})", "Hello \U0001F44B world",
                  {"Hel", "lo ", "\U0001F44B w", "orl", "d"}},
        SplitCase{R"({"type": "FixedLength"})", "abcdefg", {"abcde", "fg"}},
        // An empty match is a split point too.
        SplitCase{R"j({"type": "Split", "pattern": {"Regex": "(?=-)"}, "behavior": "MergedWithPrevious",
                  "invert": false})j", "a-b", {"a", "-b"}},
        SplitCase{R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, {"type": "Digits",
                  "individual_digits": true}]})",
                  "x12 y", {"x", "1", "2", "y"}}));

// Every normalizer as the one word it leaves.
struct NormalizeCase {
  std::string normalizer;
  std::string text;
  std::string normalized;
};

class PunctuationTokenizerNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(PunctuationTokenizerNormalize, LeavesTheText) {
  const NormalizeCase& c = GetParam();
  std::string quoted;
  for (const char ch : c.normalized) quoted += ch == '"' || ch == '\\' ? std::string("\\") + ch : std::string(1, ch);
  const std::string json = R"({"normalizer": )" + c.normalizer +
                           R"(, "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, ")" + quoted +
                           R"(": 1}}})";
  auto ids = parse_or_die(json).encode(c.text);
  ASSERT_TRUE(ids) << ids.error();
  EXPECT_EQ(*ids, Ids{1}) << c.normalizer << " \"" << c.text << "\"";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PunctuationTokenizerNormalize,
    ::testing::Values(NormalizeCase{R"({"type": "NFC"})", "e\u0301", "\u00e9"},
                      NormalizeCase{R"({"type": "NFD"})", "\u00e9", "e\u0301"},
                      NormalizeCase{R"({"type": "NFKC"})", "\uFB01", "fi"},
                      NormalizeCase{R"({"type": "NFKD"})", "\u00BD", "1\u20442"},
                      NormalizeCase{R"({"type": "Lowercase"})", "ÉCOLE", "école"},
                      NormalizeCase{R"({"type": "Strip", "strip_left": true, "strip_right": false})", "  a ", "a "},
                      NormalizeCase{R"({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": "_"})", "a \t b",
                                    "a_b"},
                      NormalizeCase{R"({"type": "Replace", "pattern": {"String": ".*"}, "content": "!"})", "a.*b.",
                                    "a!b."},
                      NormalizeCase{R"({"type": "Prepend", "prepend": "▁"})", "a", "▁a"},
                      NormalizeCase{R"({"type": "StripAccents"})", "e\u0301", "e"},
                      NormalizeCase{R"({"type": "BertNormalizer", "lowercase": false})", "a\u00adb\tc", "ab c"},
                      // Every combining mark goes, and nothing is decomposed first.
                      NormalizeCase{R"({"type": "StripAccents"})", "\u00e9a\u0903", "\u00e9a"},
                      NormalizeCase{R"({"type": "Lowercase"})", "\u03a3\u0391\u03a3", "\u03c3\u03b1\u03c3"},
                      // Controls go, the listed spaces become plain spaces.
                      NormalizeCase{R"({"type": "Nmt"})", "a\x01" "b\u200bc\u2581d", "ab c d"},
                      NormalizeCase{R"({"type": "ByteLevel"})", "\u00e9 x", "\u00c3\u00a9\u0120x"},
                      NormalizeCase{R"({"type": "BertNormalizer", "lowercase": false})", "a\x0c" "b\u0378", "ab\u0378"},
                      NormalizeCase{R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"},
                                    {"type": "Lowercase"}]})",
                                    "Ça", "ca"}));

// The families of input and layout where the format's reference gives ids of its own, one table
// and one small file of that layout each. The ids follow the reference's rules; every row says
// which rule it shows.
struct FamilyCase {
  std::string text;
  Ids ids;
  std::string rule;
};

void expect_family(const std::string& fixture, const std::vector<FamilyCase>& cases) {
  const Tokenizer tokenizer = load_fixture(fixture);
  for (const FamilyCase& c : cases) {
    auto ids = tokenizer.encode(c.text);
    ASSERT_TRUE(ids) << fixture << " \"" << c.text << "\": " << ids.error();
    EXPECT_EQ(*ids, c.ids) << fixture << " \"" << c.text << "\": " << c.rule;
  }
}

TEST(PunctuationTokenizerFamilies, BertCleaning) {
  expect_family("bert_clean_text.json",
                {
                    {"a\x0c" "b", {5}, "a form feed is a control character: removed, so no word break"},
                    {"a\x0b" "b", {5}, "a vertical tab too"},
                    {"a\x1f" "b", {5}, "a unit separator too"},
                    {"a\u0085b", {5}, "a next-line control too"},
                    {"a\tb", {3, 4}, "tab, newline and carriage return are white space"},
                    {"a\u00adb", {5}, "format characters (a soft hyphen) are removed"},
                    {"a\ue000b", {5}, "private use characters are removed"},
                    {"a\uffff", {0}, "an unassigned code point stays and makes the word unknown"},
                    {"\u0378", {0}, "alone it is the unknown token, not nothing"},
                    {"\u03a3\u0391\u03a3", {7}, "lower-cased one character at a time: a final capital sigma is σ"},
                    {"\u00c9", {10}, "accents: decomposed, then nonspacing marks removed"},
                    {"a\u0903", {3, 11}, "BERT's own accent stripping keeps a spacing mark"},
                });
}

TEST(PunctuationTokenizerFamilies, LowercaseAndStripAccents) {
  expect_family("lowercase_strip_accents.json",
                {
                    {"\u03a3\u0391\u03a3", {1}, "lower-casing is per character: σ, not the final ς"},
                    {"\u00e9", {3}, "StripAccents does not decompose; a precomposed é stays"},
                    {"CAF\u00c9", {9}, "É lowers to the precomposed é, which stays"},
                    {"cafe\u0301", {10}, "a nonspacing mark is removed"},
                    {"a\u0903", {5}, "a spacing mark is a combining mark too"},
                    {"a\u20dd", {5}, "an enclosing mark too"},
                    {"\u0130", {8}, "İ lowers to i and a combining dot, which goes"},
                });
}

TEST(PunctuationTokenizerFamilies, MetaspaceFirstByWhereThePieceBegan) {
  expect_family("metaspace_first.json",
                {
                    {" hi", {6}, "the space a Strip removed began the text, so the word does not: no ▁"},
                    {"hi there", {5, 7}, "the piece that begins the text takes ▁; the space gives the next its own"},
                    {"\u2026", {9, 9, 9}, "… becomes three dots that all come from the first character: ▁ before each"},
                    {"hi\u2026", {5, 10, 10, 10}, "dots after the first word do not begin the text"},
                    {"[CLS] hi", {1, 6}, "after an added token the text does not begin the input"},
                });
}

TEST(PunctuationTokenizerFamilies, WhitespaceWords) {
  expect_family("whitespace_words.json",
                {
                    {"1\u00bd cups", {1, 2, 3}, "½ is a number but no decimal digit, so no word character"},
                    {"nai\u0308ve", {5}, "combining marks are word characters"},
                    {"a\u203fb", {16}, "connector punctuation is a word character"},
                    {"hi, a_b!!", {10, 11, 9, 12}, "runs of word and of other characters; white space goes"},
                });
}

TEST(PunctuationTokenizerFamilies, SplitOnAnEmptyMatch) {
  expect_family("split_zero_width.json",
                {
                    {"hi, there.", {1, 2, 3, 4}, "an empty match before a mark is a split point"},
                    {"hi!?", {1, 8, 9}, "two empty matches in a row split twice"},
                });
}

TEST(PunctuationTokenizerFamilies, ByteLevelWhiteSpace) {
  expect_family("byte_level_white_space.json",
                {
                    {"a\u180e!", {0, 7}, "U+180E is no white space: it joins the mark after it"},
                    {" a", {9}, "a space joins the letters after it"},
                });
}

TEST(PunctuationTokenizerFamilies, AddedTokenIdsAreDerived) {
  const Tokenizer tokenizer = load_fixture("added_token_ids.json");
  expect_family("added_token_ids.json",
                {
                    {"hello<mask>world<pad>", {1, 4, 2, 5},
                     "in the vocabulary: its id; else the next free one, in the file's order (the file says 7, 10, 4)"},
                    {"<sep> world", {3, 2}, "a special token the vocabulary has keeps the vocabulary's id"},
                });
  struct Case {
    TokenId id;
    bool named;
  };
  for (const Case& c : {Case{3, true}, Case{4, true}, Case{5, true}, Case{6, false}, Case{7, false}, Case{10, false}}) {
    EXPECT_EQ(tokenizer.has_id(c.id), c.named) << c.id;
  }
}

// The vocabulary's ids size a table: ids far beyond the number of entries are refused before
// anything is allocated for them, with the bound in the message.
TEST(PunctuationTokenizer, IdsFarBeyondTheVocabularyAreRefused) {
  const auto far = Tokenizer::parse(R"({"model": {"type": "WordLevel", "vocab": {"a": 4294967295}}})");
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error(),
            "vocabulary id 4294967295 is out of bounds: ids must stay below twice the number of entries (1) plus 65536");
  const auto gap = Tokenizer::parse(R"({"model": {"type": "BPE", "vocab": {"a": 0, "b": 65539}, "merges": []}})");
  ASSERT_TRUE(gap.has_value()) << gap.error();
  EXPECT_TRUE(gap->has_id(65539));
  EXPECT_FALSE(Tokenizer::parse(R"({"model": {"type": "WordPiece", "vocab": {"a": 0, "b": 65540}}})").has_value());
}

// Parts the reference loads: a BPE dropout of 0 is the plain model.
TEST(PunctuationTokenizer, AcceptsWhatTheReferenceLoads) {
  const std::string bpe = read_text(kFixtures / "byte_level_bpe.json");
  for (const std::string dropout : {"0.0", "0"}) {
    auto tokenizer = Tokenizer::parse(replaced(bpe, R"("dropout": null)", R"("dropout": )" + dropout));
    ASSERT_TRUE(tokenizer) << dropout << ": " << tokenizer.error();
    EXPECT_EQ(tokenizer->encode("hello world!").value(), (Ids{11, 14, 2, 7, 15}));
  }
}

TEST(PunctuationTokenizer, AddedTokenOptions) {
  auto with_token = [](const std::string& options) {
    // The file's id 9 is not the token's: not in the vocabulary of three, it takes id 3.
    return parse_or_die(R"({"added_tokens": [{"id": 9, "content": "<m>", "special": true, "normalized": false, )" +
                        options + R"(}], "pre_tokenizer": {"type": "WhitespaceSplit"},
      "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "a": 1, "a<m>b": 2}}})");
  };
  struct Case {
    std::string options;
    std::string text;
    Ids ids;
  };
  const std::vector<Case> cases = {
      {R"("lstrip": false, "rstrip": false, "single_word": false)", "a <m> a", {1, 3, 1}},
      {R"("lstrip": true, "rstrip": true, "single_word": false)", "a <m> a", {1, 3, 1}},
      // Inside a word the token only counts when it need not stand alone.
      {R"("single_word": false)", "a<m>b", {1, 3, 0}},
      {R"("single_word": true)", "a<m>b", {2}},
      {R"("single_word": true)", "a <m> a", {1, 3, 1}},
      // A combining mark is a word character: the token next to it is inside a word.
      {R"("single_word": true)", "a e\u0301<m>", {1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_token(c.options).encode(c.text).value(), c.ids) << c.options << " " << c.text;
  }
  // A normalized added token is matched after normalizing, in its normalized spelling; it takes
  // the first id after the vocabulary's two.
  const Tokenizer lower = parse_or_die(R"({"added_tokens": [{"id": 5, "content": "MASK", "special": false,
    "normalized": true}], "normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 0, "a": 1}}})");
  EXPECT_EQ(lower.encode("A Mask").value(), (Ids{1, 2}));
}

TEST(PunctuationTokenizer, RefusesWhatItDoesNotKnow) {
  const std::string bpe = read_text(kFixtures / "byte_level_bpe.json");
  struct Case {
    std::string name;
    std::string json;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{"},
      {"text after the object", bpe + " x"},
      {"an array", "[]"},
      {"no model", R"({"normalizer": null})"},
      {"unknown model", R"({"model": {"type": "Char", "vocab": {}}})"},
      {"unknown normalizer", replaced(bpe, R"("normalizer": null)", R"("normalizer": {"type": "Transliterate"})")},
      {"unknown pre-tokenizer", replaced(bpe, R"("type": "ByteLevel", "add_prefix_space": false)",
                                         R"("type": "Moses", "add_prefix_space": false)")},
      {"precompiled map that is null", replaced(bpe, R"("normalizer": null)",
                                                R"("normalizer": {"type": "Precompiled", "precompiled_charsmap": null})")},
      {"precompiled map that is empty", replaced(bpe, R"("normalizer": null)",
                                                 R"("normalizer": {"type": "Precompiled", "precompiled_charsmap": ""})")},
      {"fixed length of 0", replaced(bpe, R"("type": "ByteLevel", "add_prefix_space": false)",
                                     R"("type": "FixedLength", "length": 0, "add_prefix_space": false)")},
      {"delimiter of two characters", replaced(bpe, R"("type": "ByteLevel", "add_prefix_space": false)",
                                               R"("type": "CharDelimiterSplit", "delimiter": "--", "x": false)")},
      {"dropout", replaced(bpe, R"("dropout": null)", R"("dropout": 0.1)")},
      {"merge outside the vocabulary", replaced(bpe, R"("h e")", R"("h x")")},
      {"merge result outside the vocabulary", replaced(bpe, R"("h e")", R"("e h")")},
      {"merge of three", replaced(bpe, R"("h e")", R"("h e l")")},
      {"duplicate key", replaced(bpe, R"("normalizer": null)", R"("normalizer": null, "normalizer": null)")},
      {"duplicate vocabulary", replaced(bpe, R"("dropout": null)", R"("vocab": {}, "dropout": null)")},
      {"negative id", replaced(bpe, R"("h": 0)", R"("h": -1)")},
      {"regex that does not compile",
       R"({"normalizer": {"type": "Replace", "pattern": {"Regex": "("}, "content": ""}, "model": {"type": "WordLevel", "vocab": {}}})"},
      {"unigram with an object vocabulary", R"({"model": {"type": "Unigram", "vocab": {"a": 1}}})"},
      {"unigram entry of three", R"({"model": {"type": "Unigram", "vocab": [["a", 1, 2]]}})"},
      {"unigram unk outside", R"({"model": {"type": "Unigram", "unk_id": 3, "vocab": [["a", -1]]}})"},
      {"wordpiece with merges", R"({"model": {"type": "WordPiece", "vocab": {}, "merges": []}})"},
      {"added token without id", replaced(bpe, R"("id": 16, )", "")},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Tokenizer::parse(c.json).has_value()) << c.name;
  }
}

// A word met again gets the ids it got the first time, also from threads sharing the tokenizer
// and past the number of words it keeps.
TEST(PunctuationTokenizer, WordsMetAgainKeepTheirIds) {
  const std::string json = read_text(kFixtures / "byte_level_bpe.json");
  const Tokenizer tokenizer = parse_or_die(json);
  const std::string letters = "helowrd!";
  std::vector<std::string> words;
  for (std::size_t n = 0; n < 12'000; ++n) {  // n in base 8, one letter a digit: all different
    std::string word;
    for (std::size_t v = n;; v /= letters.size()) {
      word += letters[v % letters.size()];
      if (v < letters.size()) break;
    }
    words.push_back(word);
  }
  std::vector<Ids> first;
  for (const std::string& word : words) first.push_back(tokenizer.encode(word).value());
  for (std::size_t i = 0; i < words.size(); i += 97) {
    EXPECT_EQ(parse_or_die(json).encode(words[i]).value(), first[i]) << words[i];
  }
  std::atomic<std::size_t> wrong = 0;
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (std::size_t c = 0; c < 2 * words.size(); ++c) {
        const std::size_t i = (c * 7 + k * 3001) % words.size();
        if (tokenizer.encode(words[i]).value() != first[i]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0u);
}

TEST(PunctuationTokenizer, LoadsFromFilesOnly) {
  test::TempDir tmp;
  EXPECT_FALSE(Tokenizer::load(tmp.path() / "absent.json").has_value());
  EXPECT_FALSE(Tokenizer::load(tmp.path()).has_value());
  EXPECT_TRUE(Tokenizer::load(kFixtures / "unigram.json").has_value());
}

// SentencePiece itself is the reference for Unigram with its precompiled character map: a tiny
// model trained here, written as tokenizer.json, must give spm_encode's ids for every text.
TEST(PunctuationTokenizerReference, UnigramIdsEqualSentencePiece) {
  const std::vector<std::string> texts = {
      "the quick brown fox jumps over the lazy dog",
      "Hello   World",
      "\xEF\xBC\xA1\xEF\xBC\xA2\xEF\xBC\xA3 \xEF\xAC\x81ne caf\xC3\xA9",  // full-width ABC, the fi ligature
      "zebra xylophone qq",
      "  leading and trailing  ",
      "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9",
      "cafe\xCC\x81 with a combining accent",
      "punctuation, periods. and questions?",
      "tabs\tand\tnewlines are spaces",
  };
  test::TempDir tmp;
  std::string lines;
  for (const std::string& text : texts) lines += text + "\n";
  test::write_text_file(tmp / "texts.txt", lines);
  platform::ProcessCommand command;
  command.program = "/usr/bin/python3";
  command.arguments = {VX_SPM_REFERENCE_SCRIPT, (tmp / "out").string(), (tmp / "texts.txt").string()};
  auto done = platform::run_to_completion(command, std::chrono::seconds(120));
  ASSERT_TRUE(done && done->status.success()) << "spm_reference.py failed";

  const Tokenizer tokenizer = Tokenizer::load(tmp / "out" / "tokenizer.json").value();
  std::istringstream expected(test::read_text_file(tmp / "out" / "expected.txt"));
  for (const std::string& text : texts) {
    std::string line;
    ASSERT_TRUE(std::getline(expected, line));
    Ids reference;
    std::istringstream numbers(line);
    for (TokenId id; numbers >> id;) reference.push_back(id);
    auto ids = tokenizer.encode(text);
    ASSERT_TRUE(ids) << ids.error();
    EXPECT_EQ(*ids, reference) << "\"" << text << "\"";
  }
}

}  // namespace
}  // namespace vx::punctuation
