/*
 * Follows a text through punctuation prediction: words are encoded to token ids with their cues,
 * grouped into overlapping windows, run through a model, and read back as one label a word. Most
 * tests replace the model by a small function that returns made-up scores, so each expected label
 * can be worked out by hand. The tests that encode text or load a model take the tiny models from
 * disk, and the last one starts a separate process, because this one holds no model runtime.
 */
#include "punctuation/inference.hpp"
#include "vx_test_paths.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "punctuation/model_package.hpp"
#include "support/temp_dir.hpp"

namespace vx::punctuation {
namespace {

namespace fs = std::filesystem;
using F = PunctuationFailure;
using L = PunctuationLabel;

const fs::path kModels = VX_PUNCT_MODELS_DIR;
// The last test copies this library into a model folder of its own, where the probe looks for it.
const fs::path kRuntimeLibrary = fs::path(VX_THIRD_PARTY_DIR) / "sherpa-onnx-linux-x64" / "libonnxruntime.so";
const fs::path kProbe = fs::path(VX_TOOLS_DIR) / "punctuation_load_probe";

// Four labels in the tiny models' order.
ModelLayout layout(std::size_t window, std::size_t hop, bool spans = false) {
  ModelLayout l;
  l.labels = {L::None, L::Period, L::Comma, L::Question};
  if (spans) {
    l.span_labels.emplace();
    l.span_labels->push_back(SpanLabel{});
    for (std::size_t c = 0; c < 13; ++c) {
      const auto span_class = static_cast<written_form::SpanClass>(c);
      l.span_labels->push_back({SpanLabel::Tag::B, span_class});
      l.span_labels->push_back({SpanLabel::Tag::I, span_class});
    }
  }
  l.window_words = window;
  l.hop_words = hop;
  l.cls_id = 256;
  l.sep_id = 257;
  l.pad_id = 258;
  l.word_prefix = " ";
  return l;
}

// `count` words of one token each (ids 10, 11, ...) without cues.
std::vector<PreparedWord> one_token_words(std::size_t count) {
  std::vector<PreparedWord> words;
  for (std::size_t i = 0; i < count; ++i) words.push_back({{static_cast<TokenId>(10 + i)}, {}});
  return words;
}

// Builds a score tensor for a batch of one, stored row by row, so the score of token r for class c
// sits at index r * classes + c. Tests that break a single value count on this order.
OutputTensor rows(std::size_t tokens, std::size_t classes, std::function<float(std::size_t, std::size_t)> value) {
  OutputTensor t;
  t.is_float = true;
  t.shape = {1, static_cast<std::int64_t>(tokens), static_cast<std::int64_t>(classes)};
  for (std::size_t r = 0; r < tokens; ++r) {
    for (std::size_t c = 0; c < classes; ++c) t.values.push_back(value(r, c));
  }
  return t;
}

// A runner whose window k answers label k + 1 (period, comma, question) on every row, and keeps
// the windows' token ids.
struct ByWindow {
  std::vector<std::vector<std::int64_t>> seen;
  WindowRunner runner() {
    return [this](std::span<const std::int64_t> ids) -> PunctuationResult<WindowOutputs> {
      // The count is taken before the ids are stored, so the first window answers 1. Only three
      // windows can be told apart: a fourth would pick column 4, which does not exist, and leave
      // all scores equal.
      const std::size_t label = seen.size() + 1;
      seen.emplace_back(ids.begin(), ids.end());
      WindowOutputs out;
      out.logits = rows(ids.size(), 4, [label](std::size_t, std::size_t c) { return c == label ? 1.0f : 0.0f; });
      return out;
    };
  }
};

std::string label_letters(const LabelsReply& reply) {
  std::string out;
  // The letter is picked by the number of the enum value, so the string must follow the enum's
  // order rather than the order of labels in a layout.
  for (const L label : reply.labels) out += "NPCQS"[static_cast<int>(label)];
  return out;
}

// Windows are half-open word ranges that start hop words apart. Planning stops at the first window
// that reaches the last word: 7 words with window 4 and hop 2 give starts 0, 2 and 4, the last one
// cut to end at 7. With 5 words and window 5 the first window is already enough.
TEST(PunctuationInference, WindowPlans) {
  const struct {
    std::size_t words, window, hop;
    std::vector<WordWindow> plan;
  } cases[] = {
      {7, 5, 2, {{0, 5}, {2, 7}}},
      {7, 4, 2, {{0, 4}, {2, 6}, {4, 7}}},
      {6, 3, 3, {{0, 3}, {3, 6}}},
      {7, 3, 3, {{0, 3}, {3, 6}, {6, 7}}},
      {3, 5, 2, {{0, 3}}},
      {5, 5, 2, {{0, 5}}},
      {1, 1, 1, {{0, 1}}},
      {0, 5, 2, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_windows(c.words, c.window, c.hop), c.plan) << c.words << " " << c.window << "/" << c.hop;
  }
}

TEST(PunctuationInference, EachWordKeepsItsMostCentralWindowTheEarlierOnATie) {
  // Centrality is the distance to the nearer edge of the window. For 7 words, window 4 and hop 2,
  // word 2 has 1 in [0, 4) and 0 in [2, 6), so it stays with P. Word 3 has 0 and 1 and goes to C.
  // Word 5 has 0 in [2, 6) and 1 in [4, 7) and goes to Q.
  const struct {
    std::size_t words, window, hop;
    std::string letters;  // P from the first window, C from the second, Q from the third
  } cases[] = {
      // Word 3 sits at centrality 1 in both windows: the first keeps it. Word 4 has 2 against 0.
      {7, 5, 2, "PPPPCCC"},
      {7, 4, 2, "PPPCCQQ"},
      {7, 3, 3, "PPPCCCQ"},
      {2, 5, 2, "PP"},
  };
  for (const auto& c : cases) {
    ByWindow run;
    auto reply = label_words(one_token_words(c.words), layout(c.window, c.hop), run.runner());
    ASSERT_TRUE(reply) << c.letters;
    EXPECT_EQ(label_letters(*reply), c.letters);
    EXPECT_FALSE(reply->spans);
  }
}

TEST(PunctuationInference, WindowTokensAreClsWordsCuesSep) {
  // Window 2 and hop 1 give the word ranges [0, 2) and [1, 3), so the middle word is sent twice. A
  // cue follows its own word's ids directly, before the next word.
  std::vector<PreparedWord> words = {{{5, 6}, {44}}, {{7}, {}}, {{8, 9}, {46}}};
  ByWindow run;
  ASSERT_TRUE(label_words(words, layout(2, 1), run.runner()));
  const std::vector<std::vector<std::int64_t>> expected = {{256, 5, 6, 44, 7, 257}, {256, 7, 8, 9, 46, 257}};
  EXPECT_EQ(run.seen, expected);
}

TEST(PunctuationInference, FirstMaximum) {
  const struct {
    std::vector<float> row;
    std::size_t index;
  } cases[] = {
      {{1, 1, 0, 0}, 0}, {{0, 2, 2, 1}, 1}, {{-3, -1, -1, -2}, 1}, {{0, 0, 0, 5}, 3}, {{7}, 0},
  };
  // Equal scores go to the lowest index, so the result does not depend on how the maximum is
  // searched: {0, 2, 2, 1} gives 1.
  for (const auto& c : cases) EXPECT_EQ(first_maximum(c.row), c.index) << ::testing::PrintToString(c.row);

  // Read at each word's last token, never at a cue: the word's row has comma and question equal.
  std::vector<PreparedWord> words = {{{5, 6}, {63}}};
  auto reply = label_words(words, layout(4, 4), [](std::span<const std::int64_t> ids) -> PunctuationResult<WindowOutputs> {
    WindowOutputs out;
    // The window is CLS, 5, 6, the cue 63, SEP, so row 2 is the word's last token. Every other row
    // votes strongly for period, and reading any of them would change the answer. The tie in row 2
    // goes to comma, the earlier label.
    out.logits = rows(ids.size(), 4, [](std::size_t r, std::size_t c) {
      if (r == 2) return c == 2 || c == 3 ? 1.0f : 0.0f;
      return c == 1 ? 9.0f : 0.0f;
    });
    return out;
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->labels, std::vector<L>{L::Comma});
}

TEST(PunctuationInference, SpanLabelsAreAnIndependentMaximumAtTheSamePosition) {
  // Word i's span label is span index 2i + 1 (B of class i) whatever its punctuation label.
  auto reply = label_words(one_token_words(3), layout(8, 8, true), [](std::span<const std::int64_t> ids) {
    WindowOutputs out;
    out.logits = rows(ids.size(), 4, [](std::size_t r, std::size_t c) { return c == r % 4 ? 1.0f : 0.0f; });
    // Word i is in row i + 1, after CLS, so words 0, 1 and 2 pick the columns 1, 3 and 5. For the
    // CLS row the unsigned r - 1 wraps around and matches no column, which leaves that row all
    // zero.
    out.span_logits = rows(ids.size(), 27, [](std::size_t r, std::size_t c) { return c == 2 * (r - 1) + 1 ? 1.0f : 0.0f; });
    return PunctuationResult<WindowOutputs>(std::move(out));
  });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->labels, (std::vector<L>{L::Period, L::Comma, L::Question}));
  using written_form::SpanClass;
  const std::vector<SpanLabel> spans = {{SpanLabel::Tag::B, SpanClass::CARDINAL},
                                        {SpanLabel::Tag::B, SpanClass::DECIMAL},
                                        {SpanLabel::Tag::B, SpanClass::MONEY}};
  EXPECT_EQ(reply->spans, spans);
}

// Without words the runner is not called, so an empty text costs no model run.
TEST(PunctuationInference, NoWordsRunNothing) {
  for (const bool spans : {false, true}) {
    ByWindow run;
    auto reply = label_words({}, layout(5, 2, spans), run.runner());
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->labels.empty());
    // The reply has spans whenever the layout has span labels, even with no words. A caller can
    // therefore tell a model without spans from a text without any.
    EXPECT_EQ(reply->spans.has_value(), spans);
    if (spans) {
      EXPECT_TRUE(reply->spans->empty());
    }
    EXPECT_TRUE(run.seen.empty());
  }
}

TEST(PunctuationInference, BrokenOutputs) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  using Change = std::function<void(WindowOutputs&)>;
  // Each case starts from a correct answer and breaks one thing, so the refusal can only come from
  // that. Three words make 5 rows of 4 scores. The NaN in the last value is in the SEP row, which
  // no word reads, and still the whole window is refused. The infinity at index 5 is row 1, column
  // 1, the first word's own row.
  const struct {
    std::string name;
    bool spans;
    Change change;
    PunctuationFailure kind;
  } cases[] = {
      {"no logits", false, [](WindowOutputs& o) { o.logits.reset(); }, F::Output},
      {"logits of integers", false, [](WindowOutputs& o) { o.logits->is_float = false; }, F::Output},
      {"one label too many", false, [](WindowOutputs& o) { o.logits->shape[2] = 5; }, F::Output},
      {"a batch of two", false, [](WindowOutputs& o) { o.logits->shape[0] = 2; }, F::Output},
      {"one token short", false, [](WindowOutputs& o) { o.logits->shape[1] -= 1; }, F::Output},
      {"rank 2", false, [](WindowOutputs& o) { o.logits->shape.pop_back(); }, F::Output},
      {"an element missing", false, [](WindowOutputs& o) { o.logits->values.pop_back(); }, F::Output},
      {"a NaN outside the label rows", false, [](WindowOutputs& o) { o.logits->values.back() = kNaN; }, F::Output},
      {"an infinity", false, [](WindowOutputs& o) { o.logits->values[5] = -kInf; }, F::Output},
      {"no span logits", true, [](WindowOutputs& o) { o.span_logits.reset(); }, F::Output},
      {"26 span labels", true, [](WindowOutputs& o) { o.span_logits->shape[2] = 26; }, F::Output},
      {"a NaN span value", true, [](WindowOutputs& o) { o.span_logits->values[0] = kNaN; }, F::Output},
  };
  for (const auto& c : cases) {
    // The layout's window holds all three words, so the runner is called once and the change hits
    // the only output.
    auto reply = label_words(one_token_words(3), layout(8, 8, c.spans), [&](std::span<const std::int64_t> ids) {
      WindowOutputs out;
      out.logits = rows(ids.size(), 4, [](std::size_t, std::size_t k) { return k == 1 ? 1.0f : 0.0f; });
      if (c.spans) out.span_logits = rows(ids.size(), 27, [](std::size_t, std::size_t k) { return k == 0 ? 1.0f : 0.0f; });
      c.change(out);
      return PunctuationResult<WindowOutputs>(std::move(out));
    });
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.kind) << c.name;
  }
  // The runner's own failure passes through.
  auto failed = label_words(one_token_words(2), layout(8, 8),
                            [](std::span<const std::int64_t>) -> PunctuationResult<WindowOutputs> {
                              return std::unexpected(F::Inference);
                            });
  // The kind must stay Inference and not turn into Output, which is kept for answers of the wrong
  // form.
  EXPECT_EQ(failed.error(), F::Inference);
}

TEST(PunctuationInference, AWindowMayNotReach4096Tokens) {
  // CLS and the words: 4,095 tokens still run (4,096 with SEP); one more is refused unrun.
  for (const std::size_t ids : {4'094u, 4'095u}) {
    // The ids are split over two words that share one window, so the limit is seen to hold for the
    // window's sum and not for a single word.
    std::vector<PreparedWord> words = {{std::vector<TokenId>(ids - 10, 7), {}}, {std::vector<TokenId>(10, 8), {}}};
    ByWindow run;
    auto reply = label_words(words, layout(8, 8), run.runner());
    if (ids == 4'094u) {
      ASSERT_TRUE(reply);
      ASSERT_EQ(run.seen.size(), 1u);
      EXPECT_EQ(run.seen[0].size(), 4'096u);
    } else {
      EXPECT_EQ(reply.error(), F::Tokenizer);
      // The refusal comes before the model is asked, so an oversized window never reaches it.
      EXPECT_TRUE(run.seen.empty());
    }
  }
  // A cue counts with its word.
  std::vector<PreparedWord> cued = {{std::vector<TokenId>(4'094, 7), {46}}};
  // The same 4,094 ids fitted above when they had no cue. The cue makes them 4,095, the count that
  // was refused.
  ByWindow run;
  EXPECT_EQ(label_words(cued, layout(8, 8), run.runner()).error(), F::Tokenizer);
}

TEST(PunctuationInference, WordsAreEncodedOnceWithPrefixCaseAndCue) {
  const Tokenizer tokenizer = Tokenizer::load(kModels / "plain" / kTokenizerFile).value();
  ModelLayout l = layout(64, 48);
  // Words are lowercased before encoding unless their lowercase form is listed here, and listed
  // ones keep the case of the text: "NASA" stays, "Bob" becomes "bob".
  l.lowercase_words_except = {"i'm", "nasa"};
  const CancelFlag never = false;
  const auto encode = [&](std::string_view text) { return tokenizer.encode(text).value(); };
  // A cue sums up the marks after a word as one of three: "?!" gives "?", while semicolons, colons
  // and dashes set off by a space give ",". Marks between letters, as in "a.b-c:d", split words
  // but leave no cue. The last word gets "." even when the text has no mark there, as with "Bob"
  // and "four", though a closing colon still gives ",".
  const struct {
    std::string text;
    std::vector<std::pair<std::string, std::string>> seen;  // the text each word is encoded as, its cue
  } cases[] = {
      {"I'm told NASA called Bob", {{" I'm", ""}, {" told", ""}, {" NASA", ""}, {" called", ""}, {" bob", "."}}},
      {"one/two, -three?! four", {{" one", ""}, {" two", ","}, {" three", "?"}, {" four", "."}}},
      {"a.b-c:d e!", {{" a", ""}, {" b", ""}, {" c", ""}, {" d", ""}, {" e", "."}}},
      {"Ünïcode Straße; end -- more - last ...", {{" ünïcode", ""}, {" straße", ","}, {" end", ","}, {" more", ","},
                                                   {" last", "."}}},
      {"so—then – fine, ok:", {{" so", ","}, {" then", ","}, {" fine", ","}, {" ok", ","}}},
  };
  for (const auto& c : cases) {
    auto words = build_source_words(c.text, {}, never, {});
    ASSERT_TRUE(words) << c.text;
    auto prepared = prepare_words(*words, l, tokenizer);
    ASSERT_TRUE(prepared) << c.text;
    ASSERT_EQ(prepared->size(), c.seen.size()) << c.text;
    for (std::size_t i = 0; i < c.seen.size(); ++i) {
      EXPECT_EQ((*prepared)[i].ids, encode(c.seen[i].first)) << c.text << " word " << i;
      // No cue means no ids at all. The empty case is kept apart so that the expectation does not
      // hang on what the tokenizer makes of an empty text.
      const std::vector<TokenId> cue = c.seen[i].second.empty() ? std::vector<TokenId>{} : encode(c.seen[i].second);
      EXPECT_EQ((*prepared)[i].cue_ids, cue) << c.text << " word " << i;
    }
  }

  // A word the tokenizer cannot name.
  const Tokenizer words_only =
      Tokenizer::parse(R"({"model": {"type": "WordLevel", "vocab": {"a": 0, ".": 1}}})").value();
  auto words = build_source_words("b", {}, never, {});
  ASSERT_TRUE(words);
  EXPECT_EQ(prepare_words(*words, l, words_only).error(), F::Tokenizer);
}

TEST(PunctuationInference, OutsideTheWorkerNothingIsPredicted) {
  // The rest of the test depends on this: in a worker process the calls below could go on to load
  // a model.
  ASSERT_FALSE(is_punctuation_worker());
  Selection selection = find_punctuation_model(kModels, kModels / "plain");
  ModelCell cell("poisoned");
  EXPECT_EQ(predict_punctuation(cell, selection, "hello there").error(), F::Runtime);
  // A selection whose files changed since it was made.
  selection.stamps[0]->bytes += 1;
  EXPECT_EQ(predict_punctuation(cell, selection, "hello there").error(), F::Load);
}

// The model cell after a prediction, seen in a process of its own that holds the real runtime
// (the probe loads the model as the worker does, keeps it in the cell and predicts each text).
TEST(PunctuationInference, AFailedPredictionEmptiesTheCellAndTheReloadCannotBringUpASecondRuntime) {
  test::TempDir tmp;
  const fs::path root = tmp.path() / "models";
  // The folder for the library must exist before the copy, since copy_file creates no directories.
  fs::create_directories(onnx_runtime_dll_path(root).parent_path());
  fs::copy_file(kRuntimeLibrary, onnx_runtime_dll_path(root));
  // Runs the probe once on a private copy of a model variant and returns what it printed for the
  // texts. All texts go to the same process, so a later one meets the model cell as the earlier
  // one left it.
  const auto probe = [&](const std::string& variant, std::vector<std::string> texts) {
    const fs::path folder = tmp.path() / variant;
    fs::copy(kModels / variant, folder, fs::copy_options::recursive);
    platform::ProcessCommand command;
    command.program = kProbe;
    command.arguments = {"--override"};
    // Each text becomes its own --predict pair, in order. The two folders follow last, as plain
    // arguments.
    for (std::string& text : texts) command.arguments.insert(command.arguments.end(), {"--predict", std::move(text)});
    command.arguments.insert(command.arguments.end(), {root.string(), folder.string()});
    auto done = platform::run_to_completion(command, std::chrono::seconds(60));
    // An ASSERT cannot be used here, as it returns without a value and this lambda returns one.
    // The code below therefore has to cope with a failed run and reads an empty output then.
    EXPECT_TRUE(done && done->status.success());
    // Output of two lines or fewer is returned whole, so a load that failed early shows its
    // message in the comparison instead of an empty list.
    std::vector<std::string> lines;
    std::istringstream in(done ? done->output : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Past the load's own two lines.
    return lines.size() > 2 ? std::vector<std::string>(lines.begin() + 2, lines.end()) : lines;
  };
  // Every text gives two lines, its result and the state of the cell. The NaN fails the first text
  // and empties the cell. The second text then needs a reload, which is refused with Runtime, so
  // one bad answer ends prediction for that process.
  EXPECT_EQ(probe("nan-word", {"fizz buzz", "hello"}),
            (std::vector<std::string>{"Err Output", "cell empty", "Err Runtime", "cell empty"}));
  // Successful predictions leave the model in the cell. An empty text counts as one, with no
  // labels.
  EXPECT_EQ(probe("span", {"hello there", ""}),
            (std::vector<std::string>{"Labels question period | B-DECIMAL I-MEASURE", "cell full", "Labels |",
                                      "cell full"}));
}

}  // namespace
}  // namespace vx::punctuation
