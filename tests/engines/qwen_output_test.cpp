/*
 * Checks how raw model output becomes usable text. parse_qwen_output first strips a protocol
 * header, then counts words, looks for repeated phrases, and compares the token count with an
 * allowance based on the audio's length. The outcome is an action: keep the text, flag it for
 * review, collapse a loop or drop everything. A table fixes exact results for chosen inputs,
 * smaller tests cover token counts and header recognition, and a randomised test checks rules that
 * must hold for whatever text comes in.
 */
#include "engines/qwen_output.hpp"

#include <gtest/gtest.h>

#include <random>

namespace vx::engines {
namespace {

// The separator goes between copies only, so the result has no trailing space to upset exact
// comparisons.
std::string repeat(std::string_view unit, int times, std::string_view separator = " ") {
  std::string out;
  for (int i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += unit;
  }
  return out;
}

// Words differ in their last letter, such as alphaa, alphab, alphac, so they form no loop of their
// own. A count above 26 would run past "z".
std::string distinct_words(std::string_view stem, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i > 0 ? " " : "") + std::string(stem) + std::string(1, char('a' + i));
  return out;
}

// Sets a finish reason, which makes the parser take its count from completion_token_count. The
// default leaves that count absent, so the rate check has nothing to compare.
QwenSectionResult server_result(std::string text, std::optional<std::int64_t> tokens = std::nullopt,
                                std::string reason = "stop") {
  QwenSectionResult result;
  result.text = std::move(text);
  result.completion_token_count = tokens;
  result.finish_reason = std::move(reason);
  return result;
}

// Leaves finish_reason unset, so token_count is the one used. The pieces, when given, decide
// whether a marker in the text is a real one.
QwenSectionResult recognizer_result(std::string text, std::uint32_t tokens = 0,
                                    std::optional<std::vector<std::string>> pieces = std::nullopt) {
  QwenSectionResult result;
  result.text = std::move(text);
  result.token_count = tokens;
  result.token_pieces = std::move(pieces);
  return result;
}

// The defaults describe text that passed unchanged. Cases fill the fields by position, so a new
// member belongs at the end unless every case is adjusted. A loop is written as start word, words
// per phrase, repetitions.
struct Expected {
  std::string protocol;
  std::string text;
  std::string action = "none";
  std::optional<std::string> reason = std::nullopt;
  std::optional<std::string> review = std::nullopt;
  std::vector<QwenLoop> loops = {};
  std::uint64_t words = 0;
  std::optional<std::string> exemption = std::nullopt;
};

TEST(QwenOutput, ParseTable) {
  const std::string no_speech = "protocol header contained no speech on substantial audio";
  const std::string unterminated = "unterminated angle-prefixed output is indistinguishable from literal speech";
  // 10 + 8 + 10 = 28 words, with the loop starting at word index 10.
  const std::string loop8 = distinct_words("alpha", 10) + " " + repeat("again", 8) + " " + distinct_words("omega", 10);
  const std::string ten = distinct_words("word", 10);
  // Ten characters without a break count as one word here, unlike the per-character speech units
  // of the window guard.
  const std::string japanese = "\u4eca\u65e5\u306f\u3044\u3044\u5929\u6c17\u3067\u3059\u306d";
  struct Case {
    std::string name;
    QwenSectionResult result;
    double seconds;
    Expected expected;
  };
  // Loops are recorded from four repetitions on, but recording is not acting: 4 of 24 words stay,
  // 8 of 28 collapse to one copy, and 32 of 32 are dropped. A phrase said five times is dropped
  // when generation stopped at the token limit. Two seconds allow 72 tokens: 72 passes, 100 asks
  // for review unless the text is CJK or very short. A rejected header stays in the text as
  // speech, and its marker counts as two words, "asr" and "text", which is how "Hi" reaches 5.
  const Case cases[] = {
      {"language header", server_result("language English<asr_text>   Hello there."), 3.0,
       {"header_stripped", "Hello there.", "none", std::nullopt, std::nullopt, {}, 2, "short_response"}},
      {"language name alone", server_result("German<asr_text>Guten Tag"), 3.0,
       {"header_stripped", "Guten Tag", "none", std::nullopt, std::nullopt, {}, 2, "short_response"}},
      {"bare marker", server_result("<asr_text>Just text"), 3.0,
       {"bare_marker_stripped", "Just text", "none", std::nullopt, std::nullopt, {}, 2, "short_response"}},
      {"not a header word", server_result("language: English<asr_text>Hi"), 3.0,
       {"none", "language: English<asr_text>Hi", "none", std::nullopt, std::nullopt, {}, 5}},
      {"None without speech", server_result("language None<asr_text>"), 3.0,
       {"header_stripped", "", "none", std::nullopt, std::nullopt, {}, 0, "short_response"}},
      {"English without speech", server_result("language English<asr_text>  "), 3.0,
       {"header_stripped", "", "none", std::nullopt, no_speech, {}, 0, "short_response"}},
      {"English without speech, short audio", server_result("language English<asr_text>"), 0.8,
       {"header_stripped", "", "none", std::nullopt, std::nullopt, {}, 0, "short_response"}},
      {"unterminated angle", server_result("  <unk something"), 3.0,
       {"none", "  <unk something", "none", std::nullopt, unterminated, {}, 2, "short_response"}},
      {"terminated angle", server_result("<b> something"), 3.0,
       {"none", "<b> something", "none", std::nullopt, std::nullopt, {}, 2, "short_response"}},
      {"thank you sixteen times", server_result(repeat("thank you", 16)), 3.0,
       {"none", "", "drop", "mostly_repetition", std::nullopt, {{0, 2, 16}}, 32}},
      {"one word eight times in twenty", server_result(loop8), 10.0,
       {"none", distinct_words("alpha", 10) + " again " + distinct_words("omega", 10), "collapse",
        "consecutive_repetition", std::nullopt, {{10, 1, 8}}, 28}},
      {"four repetitions are kept", server_result(distinct_words("alpha", 10) + " " + repeat("again", 4) + " " +
                                                  distinct_words("omega", 10)),
       10.0, {"none", distinct_words("alpha", 10) + " " + repeat("again", 4) + " " + distinct_words("omega", 10),
              "none", std::nullopt, std::nullopt, {{10, 1, 4}}, 24}},
      {"loop at the token limit", server_result(ten + " " + repeat("on and", 5), 40, "length"), 10.0,
       {"none", "", "drop", "repetition_at_token_limit", std::nullopt, {{10, 2, 5}}, 20}},
      {"too many tokens", server_result(ten, 100), 2.0,
       {"none", ten, "review", "extreme_token_rate", std::nullopt, {}, 10}},
      {"tokens at the allowance", server_result(ten, 72), 2.0, {"none", ten, "none", std::nullopt, std::nullopt, {}, 10}},
      {"too many tokens in Japanese", server_result(japanese, 100), 2.0,
       {"none", japanese, "none", std::nullopt, std::nullopt, {}, 1, "cjk_text"}},
      {"too many tokens, three words", server_result("yes yes no", 100), 2.0,
       {"none", "yes yes no", "none", std::nullopt, std::nullopt, {}, 3, "short_response"}},
      {"contraction, decimal, hyphen", server_result("It\u2019s 3.14, well-known. it's 3.14 WELL known"), 3.0,
       {"none", "It\u2019s 3.14, well-known. it's 3.14 WELL known", "none", std::nullopt, std::nullopt, {}, 8}},
      {"curly and straight apostrophes are one word", server_result("It\u2019s it's IT'S it\u2019s fine"), 3.0,
       {"none", "", "drop", "mostly_repetition", std::nullopt, {{0, 1, 4}}, 5}},
      {"pieces confirm the header",
       recognizer_result("language English<asr_text>Hello", 4, std::vector<std::string>{"language", " English", "<asr_text>", "Hello"}),
       3.0, {"header_stripped", "Hello", "none", std::nullopt, std::nullopt, {}, 1, "short_response"}},
      {"pieces without the marker token",
       recognizer_result("language English<asr_text>Hello", 4, std::vector<std::string>{"language English<asr", "_text>Hello"}),
       3.0, {"none", "language English<asr_text>Hello", "none", std::nullopt, std::nullopt, {}, 5}},
      {"recognizer tokens above the allowance", recognizer_result(ten, 200), 2.0,
       {"none", ten, "review", "extreme_token_rate", std::nullopt, {}, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QwenOutputParse parse = parse_qwen_output(c.result, c.seconds);
    EXPECT_EQ(parse.protocol, c.expected.protocol);
    EXPECT_EQ(parse.parsed_text, c.expected.text);
    EXPECT_EQ(parse.action, c.expected.action);
    EXPECT_EQ(parse.reason, c.expected.reason);
    EXPECT_EQ(parse.review_reason, c.expected.review);
    EXPECT_EQ(parse.loops, c.expected.loops);
    EXPECT_EQ(parse.word_count, c.expected.words);
    EXPECT_EQ(parse.rate_exemption, c.expected.exemption);
    // The original is kept exactly when the guard altered the text; header stripping alone does
    // not store it.
    EXPECT_EQ(parse.original_text.has_value(), c.expected.action == "drop" || c.expected.action == "collapse");
  }
}

TEST(QwenOutput, TokenCountsAndAllowance) {
  const QwenOutputParse server = parse_qwen_output(server_result("hello there", 90), 2.0);
  EXPECT_EQ(server.token_count, 90u);
  EXPECT_DOUBLE_EQ(server.rate_token_allowance, 72.0);
  // Exceeding the allowance and acting on it are separate: 90 is above 72, yet two words are too
  // few for a review.
  EXPECT_TRUE(server.rate_exceeded);
  EXPECT_EQ(server.action, "none") << "a short response is exempt";
  // A negative count is treated as no count rather than as an error, and so is a recognizer count
  // of 0 below.
  EXPECT_EQ(parse_qwen_output(server_result("hello", -3), 2.0).token_count, std::nullopt);
  EXPECT_EQ(parse_qwen_output(server_result("hello", std::nullopt), 2.0).token_count, std::nullopt);
  // Without a finish reason the recognizer's own count is used, when there is one.
  EXPECT_EQ(parse_qwen_output(recognizer_result("hello", 7), 2.0).token_count, 7u);
  EXPECT_EQ(parse_qwen_output(recognizer_result("hello", 0), 2.0).token_count, std::nullopt);
}

// The marker is required, and the words before it must form a header from the very start of the
// text. A header word or language name is matched whatever its case, and leading whitespace is
// ignored. The text after the marker comes back untrimmed; parse_qwen_output removes its leading
// spaces later.
TEST(QwenOutput, HeaderRecognition) {
  EXPECT_EQ(recognise_asr_header("language English<asr_text> x").kind, AsrHeader::Kind::Language);
  EXPECT_EQ(recognise_asr_header("language English<asr_text> x").after_marker, " x");
  EXPECT_EQ(recognise_asr_header("LANGUE french<asr_text>x").kind, AsrHeader::Kind::Language);
  EXPECT_EQ(recognise_asr_header(" \n<asr_text>x").kind, AsrHeader::Kind::BareMarker);
  EXPECT_EQ(recognise_asr_header("Klingon<asr_text>x").kind, AsrHeader::Kind::None);
  EXPECT_EQ(recognise_asr_header("the language English<asr_text>x").kind, AsrHeader::Kind::None);
  EXPECT_EQ(recognise_asr_header("language English").kind, AsrHeader::Kind::None);
}

// Fixed-seed texts of mixed scripts with planted repetitions: the counts always add up and a
// guard never loses the text it changed.
TEST(QwenOutput, RandomisedTextsKeepTheirCountsAndTheirOriginal) {
  // Mixes scripts, decimals, times, lone punctuation and stray angle brackets, so some entries
  // contain no word at all.
  const std::vector<std::string> vocabulary = {
      "hello", "World", "don't", "it\u2019s", "3.5", "10:30", "1,000", "a-b", "Stra\u00DFe", "\u0130stanbul",
      "\u043f\u0440\u0438\u0432\u0435\u0442", "\u4f60\u597d", "\u3053\u3093\u306b\u3061\u306f", "\ud55c\uad6d",
      "\u0645\u0631\u062d\u0628\u0627", "\u03a3\u039f\u03a6\u0399\u0391", "...", ",", "<", ">", "\u2019", "'",
      "-", "42", "\u0661\u0662", "caf\u00E9", "\u00C6sir", "\u2163"};
  const std::vector<std::string> separators = {" ", "  ", "\n", "\t", ", ", ". ", "", "\u3000"};
  std::mt19937 random(20261216);
  std::uint64_t acted = 0;
  for (int round = 0; round < 100'000; ++round) {
    std::string body;
    // 0 to 13 parts; zero gives an empty body, which must pass the same checks.
    const int parts = static_cast<int>(random() % 14);
    for (int p = 0; p < parts; ++p) {
      const std::string& word = vocabulary[random() % vocabulary.size()];
      // About one part in four is repeated 2 to 11 times. The separator is drawn anew for each
      // copy and may be empty, gluing copies together, so a planted repetition does not always
      // become a loop.
      const int times = random() % 4 == 0 ? static_cast<int>(2 + random() % 10) : 1;
      for (int t = 0; t < times; ++t) body += word + separators[random() % separators.size()];
    }
    // Bodies begin with a word, so the header's text after the marker is the body itself.
    std::string text = body;
    // A quarter of the texts get a language header, a quarter a bare marker, and half none.
    switch (random() % 4) {
      case 0: text = "language English<asr_text>" + body; break;
      case 1: text = "<asr_text>" + body; break;
      default: break;
    }
    const QwenSectionResult result = server_result(text, static_cast<std::int64_t>(random() % 300),
                                                   random() % 5 == 0 ? "length" : "stop");
    // 0.0 to 19.9 seconds, so zero-length audio is covered too.
    const double seconds = static_cast<double>(random() % 200) / 10.0;
    const QwenOutputParse parse = parse_qwen_output(result, seconds);
    SCOPED_TRACE(text);
    ASSERT_EQ(parse.repeated_words + parse.non_loop_words, parse.word_count);
    std::uint64_t repeated = 0;
    // First word index not yet claimed by a loop. A loop of one word repeated 8 times from index
    // 10 moves it to 18, and the next loop may start there at the earliest.
    std::uint64_t next_free = 0;
    for (const QwenLoop& loop : parse.loops) {
      ASSERT_GE(loop.repetitions, 4u);
      ASSERT_GE(loop.ngram_words, 1u);
      ASSERT_LE(loop.ngram_words, 6u);
      ASSERT_GE(loop.start_word, next_free) << "loops are in order and do not overlap";
      next_free = loop.start_word + loop.ngram_words * loop.repetitions;
      repeated += loop.ngram_words * loop.repetitions;
    }
    ASSERT_LE(next_free, parse.word_count);
    // The reported total must equal the sum over the listed loops, so no loop is counted without
    // being listed.
    ASSERT_EQ(repeated, parse.repeated_words);
    const bool changed = parse.action == "drop" || parse.action == "collapse";
    ASSERT_EQ(parse.original_text.has_value(), changed);
    // If the guard changed the text, the original must be what was left after header stripping;
    // otherwise the parsed text itself must be. With protocol "none" that is the full input, since
    // nothing was stripped.
    ASSERT_EQ(parse.original_text.value_or(parse.parsed_text), parse.protocol == "none" ? text : body);
    if (parse.action == "drop") {
      ASSERT_TRUE(parse.parsed_text.empty());
    }
    if (parse.action == "collapse") {
      // Collapsing removes at least one copy, so the result must be strictly shorter in bytes.
      ASSERT_LT(parse.parsed_text.size(), parse.original_text->size());
    }
    if (changed) ++acted;
  }
  // Without this floor the test could pass with the guard never acting, and the checks on changed
  // text would prove nothing.
  EXPECT_GT(acted, 1'000u) << "the planted repetitions reach the guard";
}

}  // namespace
}  // namespace vx::engines
