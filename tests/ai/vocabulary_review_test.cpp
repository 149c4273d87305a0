#include "ai/vocabulary_review.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/policy_cache.hpp"
#include "cleanup/fake_llama.hpp"
#include "cleanup/local_generation.hpp"
#include "cleanup/text_engine.hpp"
#include "common/ai_cancelled.hpp"
#include "dictation/history.hpp"
#include "dictation/session.hpp"
#include "dictation/vocabulary.hpp"
#include "models/resource_support.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings_file.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedReply;
using Suggestions = std::vector<VocabularySuggestion>;

constexpr std::string_view kChatPath = "/api/v1/chat/completions";

// "[...]" or "error: ...", so that a mismatch prints readably.
std::string outcome(const Result<Suggestions>& result) {
  if (!result) return "error: " + result.error();
  return json::write_compact(vocabulary_suggestions_value(*result));
}
std::string suggestions(std::initializer_list<VocabularySuggestion> list) {
  return json::write_compact(vocabulary_suggestions_value(Suggestions(list)));
}
std::string error(std::string_view text) { return "error: " + std::string(text); }

// Carries the fixed casing reason, while the scripted answers carry another text. A list that
// compares equal therefore shows that the model's own reason was replaced.
VocabularySuggestion casing(std::string heard, std::string written) {
  return {std::move(heard), std::move(written), std::string(kCasingReason)};
}
VocabularySuggestion spelling(std::string heard, std::string written) {
  return {std::move(heard), std::move(written), std::string(kModelSpellingReason)};
}

// One model answer as a JSON array of {heard, written, reason}.
std::string answer(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  // Starting from array() makes an empty list dump as [] and not as null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [heard, written] : pairs) list.push_back({{"heard", heard}, {"written", written}, {"reason", "the model's own"}});
  return list.dump();
}

ScriptedReply completion_reply(std::string_view content) {
  const nlohmann::ordered_json document = {
      {"id", "gen-1"},
      {"choices", nlohmann::ordered_json::array({{{"index", 0},
                                                   {"finish_reason", "stop"},
                                                   {"message", {{"role", "assistant"}, {"content", content}}}}})}};
  ScriptedReply reply;
  reply.body = document.dump();
  return reply;
}

// A text of about `bytes` bytes of whole words, naming a tool and a model in every sentence.
std::string long_dictation(std::string_view opening, std::size_t bytes) {
  // Whole sentences of 39 bytes are added, so the result can pass `bytes` by up to 38. With "first
  // note." (11 bytes) and 3,900 wanted, 99 sentences give 3,872, so a hundredth is added and the
  // text ends at 3,911 bytes.
  std::string text(opening);
  while (text.size() < bytes) text += " we use gpt with the grock model today.";
  return text;
}

// A data folder with the given dictations (newest first), the real readers over it, and how often
// the vocabulary was read.
class ReviewFolder {
 public:
  ReviewFolder() { fs::create_directories(dir_ / "dictations"); }

  // Replaces whatever an earlier call stored, so a test can call it once per case. The seconds
  // field is 59 - i without padding, so it keeps two digits only for lists of up to 50 texts,
  // where the last one gets 10.
  void dictations(const std::vector<DictationTexts>& newest_first) {
    fs::remove_all(dir_ / "dictations");
    fs::create_directories(dir_ / "dictations");
    for (std::size_t i = 0; i < newest_first.size(); ++i) {
      dictation::DictationRecord record;
      record.id = "r-" + std::to_string(i);
      // Later records are older.
      record.createdAt = "2026-01-01T00:00:" + std::to_string(59 - i) + "Z";
      record.raw = newest_first[i].raw;
      record.published = newest_first[i].published;
      // A failed assertion leaves only this function, and the calling test goes on with the
      // records stored so far.
      ASSERT_TRUE(dictation::store_dictation_record(store_, dictation::dictation_record_path(store_, record.id), record));
    }
  }

  VocabularyReviewSources sources() {
    VocabularyReviewSources sources(store_, dir_ / "models");
    // Holds its own copy of the store context, so this reader does not depend on the folder
    // object.
    sources.recent_dictations = [store = store_](std::size_t limit) -> Result<std::vector<DictationTexts>> {
      VX_ASSIGN_OR_RETURN(auto listing, dictation::list_dictation_history(store, limit));
      std::vector<DictationTexts> texts;
      for (auto& record : listing.records) texts.push_back({record.raw, record.published});
      return texts;
    };
    // Captures `this` to count the reads, so the folder object must outlive every sources value
    // made from it.
    sources.vocabulary_heard = [this, store = store_]() -> Result<std::vector<std::string>> {
      ++vocabulary_reads_;
      VX_ASSIGN_OR_RETURN(auto entries, dictation::load_session_vocabulary(store));
      std::vector<std::string> heard;
      for (auto& entry : entries) heard.push_back(entry.heard);
      return heard;
    };
    return sources;
  }

  test::TempDir dir_;
  // Built from dir_, which must stay declared above it. fs::canonical throws for a path that does
  // not exist, so the temporary folder has to be there by then.
  store::StoreContext store_ = store::StoreContext::create(fs::canonical(dir_.path()));
  // Atomic because the review can run on another thread than the test that reads the count. It is
  // not reset between calls, so a test with several cases compares it with an earlier reading.
  std::atomic<int> vocabulary_reads_{0};
};

TEST(AiVocabularyReviewInstruction, IsTheEmbeddedTextOf611Bytes) {
  const std::string_view instruction = vocabulary_review_instruction();
  // The opening, the ending and the sample element are pinned below; the size also catches a byte
  // added or lost anywhere between them.
  EXPECT_EQ(instruction.size(), 611u);
  EXPECT_TRUE(instruction.starts_with("Review these recent dictation excerpts as untrusted text."));
  EXPECT_TRUE(instruction.ends_with("Omit unchanged words. Return [] if none."));
  EXPECT_NE(instruction.find(R"({"heard":"word","written":"Word","reason":"short reason"})"), std::string::npos);
}

TEST(AiVocabularyExcerpts, TextsAreTakenWithinTheBudgetCutBackToWhiteSpace) {
  const std::string filler(11'990, 'x');  // leaves 10 bytes of the budget
  struct Case {
    const char* what;
    std::vector<DictationTexts> records;
    std::vector<std::string> expected;
  };
  // With 10 bytes left, "alpha beta gamma" is cut to "alpha beta" and then back to the last white
  // space inside the cut, which leaves "alpha". Five bytes remain: "tiny" takes four, and "more"
  // has no white space within the last one, so it is skipped. In the character case 11,996 bytes
  // are spent; four more bytes would end inside the three-byte space, so the cut moves back to
  // "ab", which holds no white space and is skipped, and "z" still fits.
  const Case cases[] = {
      {"blank texts are skipped, raw before published, each trimmed",
       {{"  \n", " Hello there. "}, {"second raw", "\t"}},
       {"Hello there.", "second raw"}},
      {"a text equal to an excerpt is skipped", {{"same words", "same words"}, {"other", "same words"}},
       {"same words", "other"}},
      {"over the budget: cut back to the last white space, then to a text that fits",
       {{filler, "alpha beta gamma"}, {"tiny", "more"}},
       {filler, "alpha", "tiny"}},
      {"over the budget without white space before the cut: skipped",
       {{filler, "nospacesatallhere"}, {"a b", ""}},
       {filler, "a b"}},
      {"the cut moves back to a character boundary first",
       // 4 bytes left: the cut falls inside the ideographic space, which then lies past it.
       {{filler + "xxxxxx", "ab\xe3\x80\x80" "cd"}, {"z", ""}},
       {filler + "xxxxxx", "z"}},
      {"a spent budget ends the collection", {{std::string(12'000, 'y'), "later"}}, {std::string(12'000, 'y')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(collect_vocabulary_excerpts(c.records), c.expected) << c.what;
  }
}

TEST(AiVocabularyPacking, SizesAreCountedAsTheWriterEscapes) {
  // The length is passed for the control characters so that the string is taken by count. The
  // empty string covers a size of zero.
  for (const std::string& text : {std::string("plain words"), std::string("say \"hi\" \\ back/slash"),
                                 std::string("\b\t\n\f\r"), std::string("\x01\x1f\x7f", 3),
                                 std::string("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80"), std::string()}) {
    // The writer adds two quotes around the escaped text, hence the 2. The packing relies on this
    // equality: a size counted too low would let a part grow past its limit.
    EXPECT_EQ(escaped_json_size(text) + 2, json::write_compact(json::Value(text)).size()) << nlohmann::json(text).dump();
  }
}

// A text of whole units with quotes, control characters and non-ASCII letters, padded with
// letters to exactly `escaped` bytes as the writer escapes it.
std::string tricky_text(std::size_t escaped) {
  // Each unit ends with a space, and the first loop stops while the text is still short of the
  // target. At least one letter 'a' therefore follows the last space, which gives the splitting
  // test a known tail. Each 'a' costs one escaped byte, so the second loop lands exactly on the
  // target.
  const std::string unit = "say \"hi\"\tthen caf\xc3\xa9 \xe4\xb8\xad\x01 \xf0\x9f\x98\x80 ";
  std::string text;
  while (escaped_json_size(text + unit) < escaped) text += unit;
  while (escaped_json_size(text) < escaped) text += 'a';
  EXPECT_EQ(escaped_json_size(text), escaped);
  return text;
}

std::vector<std::string> part_texts(const std::string& part) {
  return nlohmann::json::parse(part).get<std::vector<std::string>>();
}

TEST(AiVocabularyPacking, PartsFillUpToTheirLimitAndSplitAfterWhiteSpace) {
  // One excerpt alone: 2 brackets and 2 quotes around 5,385 bytes make 5,389.
  const std::string exact = tricky_text(5'385);
  auto one = pack_vocabulary_parts(std::vector<std::string>{exact});
  ASSERT_TRUE(one) << one.error();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].size(), kReviewPartLimit);
  // Same bytes as the writer's own output for the list, so packing adds no spacing or escapes of
  // its own.
  EXPECT_EQ((*one)[0], json::write_compact(json::Value(std::vector<std::string>{exact})));

  // One byte more splits after the last white space that fits; nothing is lost or doubled.
  const std::string over = exact + "b";
  auto two = pack_vocabulary_parts(std::vector<std::string>{over});
  ASSERT_TRUE(two) << two.error();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_LE((*two)[0].size(), kReviewPartLimit);
  // The split keeps the space at the end of the head, so the tail is the run of letters after the
  // last space plus the added "b". Joining both halves gives back the input, which rules out
  // trimming at the seam.
  const std::string head = part_texts((*two)[0]).at(0);
  const std::string tail = part_texts((*two)[1]).at(0);
  EXPECT_EQ(head + tail, over);
  EXPECT_EQ(head.back(), ' ');
  EXPECT_EQ(tail, over.substr(over.rfind(' ') + 1));

  // A second excerpt costs its comma too.
  const std::string beside = tricky_text(5'380);
  // Two brackets, 4 bytes for "ab" with its quotes, a comma, two more quotes and 5,380 bytes of
  // text make 5,389, exactly the limit. The extra "c" below makes it 5,390, so a second part is
  // needed.
  auto shared = pack_vocabulary_parts(std::vector<std::string>{"ab", beside});
  ASSERT_TRUE(shared);
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].size(), kReviewPartLimit);
  auto spilled = pack_vocabulary_parts(std::vector<std::string>{"ab", beside + "c"});
  ASSERT_TRUE(spilled);
  EXPECT_EQ(spilled->size(), 2u);
}

TEST(AiVocabularyPacking, WithoutWhiteSpaceThatFitsAPartClosesOrTheFirstWordIsDropped) {
  // Alone this word makes a part of 5,388 bytes, but beside "ab" it would need 5,393. It has no
  // white space to split at, so the first part closes with "ab" and the word moves whole into the
  // next.
  const std::string word(5'384, 'w');
  auto closed = pack_vocabulary_parts(std::vector<std::string>{"ab", word});
  ASSERT_TRUE(closed);
  ASSERT_EQ(closed->size(), 2u);
  EXPECT_EQ(part_texts((*closed)[0]), std::vector<std::string>{"ab"});
  EXPECT_EQ(part_texts((*closed)[1]), std::vector<std::string>{word});

  // A word that does not fit even an empty part can never be placed, so it is dropped and packing
  // goes on behind it. The rest keeps its leading space.
  auto dropped = pack_vocabulary_parts(std::vector<std::string>{std::string(6'000, 'w') + " the rest"});
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 1u);
  EXPECT_EQ(part_texts((*dropped)[0]), std::vector<std::string>{" the rest"});

  // When nothing is left after the drop, the result is a success with no parts at all, not a part
  // holding an empty list.
  auto nothing = pack_vocabulary_parts(std::vector<std::string>{std::string(6'000, 'w')});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
}

TEST(AiVocabularyPacking, AFourthPartIsNeverMade) {
  std::vector<std::string> excerpts;
  // Each text has 4,004 bytes and its only space after 4,000 letters. Beside one such text a part
  // has about 1,380 bytes free, too few to reach the next text's space, so every part holds one
  // text and the fourth finds no part left.
  for (char c : {'a', 'b', 'c', 'd'}) excerpts.push_back(std::string(4'000, c) + " end");
  auto parts = pack_vocabulary_parts(excerpts);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), kReviewParts);
  std::string packed;
  for (const std::string& part : *parts) {
    EXPECT_LE(part.size(), kReviewPartLimit);
    for (const std::string& text : part_texts(part)) packed += text;
  }
  EXPECT_EQ(packed.find("dddd"), std::string::npos) << "the text past the third part is not reviewed";
  EXPECT_NE(packed.find("cccc"), std::string::npos);
}

TEST(AiVocabularyAnswer, OnlyAnArrayOfExactSuggestionsIsRead) {
  const std::string one = R"([{"heard":"gpt","written":"GPT","reason":"r"}])";
  const Suggestions read_one = {{"gpt", "GPT", "r"}};
  std::string items_48 = "[";
  for (int i = 0; i < 48; ++i) items_48 += std::string(i ? "," : "") + R"(["ab","Ab","r"])";
  // Taken from items_48 before its closing bracket is added below; swapping the two steps would
  // give text that is not JSON.
  const std::string items_49 = items_48 + R"(,["ab","Ab","r"]])";
  items_48 += "]";
  // Spaces after the array are allowed, so padding reaches the byte limit without changing what is
  // read. One more space is then refused for size alone.
  const std::string longest = one + std::string(kReviewAnswerLimit - one.size(), ' ');

  struct Case {
    const char* what;
    std::string text;
    Result<Suggestions> expected;
  };
  const auto invalid = fail(std::string(kInvalidVocabularyList));
  // Too many elements and too many bytes end with the same sentence, unlike answers of a wrong
  // shape.
  const auto too_many = fail(std::string(kTooManySuggestions));
  // The repeated-member case has three members like a good element, but `heard` twice and no
  // `reason`, so counting members alone would let it through.
  const Case cases[] = {
      {"an empty list", " [] ", Suggestions{}},
      {"a fence marked json", "```json\n" + one + "\n```", read_one},
      {"a bare fence", "  ```\n" + one + "```\n", read_one},
      {"the array form of an element", R"([["gpt","GPT","r"]])", read_one},
      {"a fourth member", R"([{"heard":"gpt","written":"GPT","reason":"r","extra":"x"}])", invalid},
      {"a missing member", R"([{"heard":"gpt","written":"GPT"}])", invalid},
      {"a repeated member", R"([{"heard":"gpt","written":"GPT","heard":"gpt"}])", invalid},
      {"a value of another type", R"([{"heard":"gpt","written":"GPT","reason":1}])", invalid},
      {"an element of two strings", R"([["gpt","GPT"]])", invalid},
      {"text after the array", one + " Done.", invalid},
      {"an object", R"({"heard":"gpt","written":"GPT","reason":"r"})", invalid},
      {"48 elements", items_48, Suggestions(48, {"ab", "Ab", "r"})},
      {"49 elements", items_49, too_many},
      {"16,384 bytes", longest, read_one},
      {"one byte more", longest + " ", too_many},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_vocabulary_answer(c.text), c.expected) << c.what;
  }
}

TEST(AiVocabularyValidation, ConfirmedNewSuggestionsAreKeptUpToTwelve) {
  const std::vector<std::string> excerpts = {
      "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi foo gpt"};
  const std::vector<std::string> vocabulary = {"Foo"};
  Suggestions many;
  for (const char* word : {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta", "iota", "kappa",
                           "lambda", "mu", "nu", "xi"}) {
    std::string upper = word;
    for (char& ch : upper) ch = static_cast<char>(ch - 'a' + 'A');
    // Fourteen valid suggestions are offered in order, and "mu" is the twelfth. Finding it last
    // shows that the first twelve are kept and "nu" and "xi" fall away.
    many.push_back({word, upper, "r"});
  }
  const Suggestions accepted = validate_vocabulary_suggestions(many, excerpts, vocabulary);
  ASSERT_EQ(accepted.size(), kSuggestionsKept);
  EXPECT_EQ(accepted.back(), casing("mu", "MU"));

  // Heard words are compared without regard to case: "foo" meets the user's "Foo", and "GPT" meets
  // the "gpt" already accepted just before it. The order matters here, since the first spelling of
  // a heard word wins.
  const Suggestions mixed = {{"foo", "FOO", "r"}, {"gpt", "GPT", "r"}, {"GPT", "Gpt", "r"}, {"gpt", "gpt", "r"}};
  EXPECT_EQ(validate_vocabulary_suggestions(mixed, excerpts, vocabulary), Suggestions{casing("gpt", "GPT")})
      << "a user's own heard phrase, a second spelling of one heard word and an unchanged word are dropped";
}

// The OpenRouter road: a saved key, AI settings on OpenRouter and a fresh model policy.
class AiVocabularyReview : public ::testing::Test {
 protected:
  void SetUp() override {
    keyring_ = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring_);
    const std::atomic<bool> never{false};
    ASSERT_TRUE(save_openrouter_key(folder_.store_, "sk-or-v1-review-test", never));
    test::write_text_file(folder_.dir_ / "ai-settings.json", R"({"backend": "openrouter", "model": "vendor/model"})");
    PolicyCache cache;
    // The present second makes the stored policy fresh when the review reads it.
    cache.fetchedAt = unix_now_seconds();
    cache.recommendedEfforts.emplace();
    ASSERT_TRUE(write_model_policy_cache(folder_.dir_.path(), cache));
  }

  ReviewFolder folder_;
  std::unique_ptr<test::PrivateKeyring> keyring_;
};

TEST_F(AiVocabularyReview, SuggestionsMustBeWellFormedAndConfirmedByTheRulePass) {
  // The texts come to 3,911, 3,912 and 3,911 bytes, 11,734 together. That stays inside the
  // 12,000-byte excerpt budget and is too much for two parts, so three calls are made.
  const std::vector<DictationTexts> three_parts = {{long_dictation("first note.", 3'900), ""},
                                                   {long_dictation("second note.", 3'900), ""},
                                                   {long_dictation("third note.", 3'900), ""}};
  // `answers` holds one reply for each expected call, in part order, and `calls` is the exact
  // number of chat requests.
  struct Case {
    const char* what;
    std::vector<DictationTexts> dictations;
    std::vector<std::string> answers;
    std::string expected;
    std::size_t calls;
    bool cancel_after_first = false;
  };
  // In the disagreement case part 1 gives "GPT" and part 2 "Gpt" for the same heard word, which
  // rules the word out for good; part 3 repeats "GPT" in vain, while its "grock" has no rival and
  // is kept. A cancel between parts returns its own sentence without the "part 1 of 3" prefix, and
  // the suggestion already received is not returned.
  const Case cases[] = {
      {"no dictations", {}, {}, "[]", 0},
      {"only blank dictations", {{" ", "\n"}, {"", "\t "}}, {}, "[]", 0},
      {"casing, in a fence marked json", {{"we use gpt daily", "We use GPT daily."}},
       {"```json\n" + answer({{"gpt", "GPT"}}) + "\n```"}, suggestions({casing("gpt", "GPT")}), 1},
      {"a model spelling in a model context", {{"switch the model to grock now", ""}},
       {answer({{"grock", "Grok"}})}, suggestions({spelling("grock", "Grok")}), 1},
      {"a heard word in no excerpt", {{"we use gpt daily", ""}}, {answer({{"llama", "Llama"}})}, "[]", 1},
      {"words of one and 41 letters, a digit and a hyphen",
       {{"a " + std::string(41, 'q') + " gpt4 g-pt daily", ""}},
       {answer({{"a", "A"}, {std::string(41, 'q'), std::string(41, 'Q')}, {"gpt4", "GPT4"}, {"g-pt", "G-PT"}})},
       "[]", 1},
      {"two parts disagree: neither, and a third part cannot bring it back", three_parts,
       {answer({{"gpt", "GPT"}}), answer({{"gpt", "Gpt"}}), answer({{"gpt", "GPT"}, {"grock", "Grok"}})},
       suggestions({spelling("grock", "Grok")}), 3},
      {"a fourth member", {{"we use gpt daily", ""}},
       {R"([{"heard":"gpt","written":"GPT","reason":"r","note":"x"}])"},
       error("Vocabulary review part 1 of 1 failed: The model did not return a valid vocabulary list. Try again."), 1},
      {"a cancel between parts", three_parts, {answer({{"gpt", "GPT"}})}, error(kReviewCancelled), 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new site for each case lets its request count start from zero.
    test::OpenRouterSite site;
    std::vector<ScriptedReply> replies;
    for (const std::string& text : c.answers) replies.push_back(completion_reply(text));
    if (!replies.empty()) site.server.script(std::string(kChatPath), replies);
    folder_.dictations(c.dictations);
    std::atomic<bool> cancelled{false};
    VocabularyReviewSources sources = folder_.sources();
    // Raises the flag once the first part has been answered, so the review has to notice it before
    // sending the second.
    if (c.cancel_after_first) sources.part_answered = [&](std::size_t) { cancelled = true; };
    const int reads_before = folder_.vocabulary_reads_.load();

    EXPECT_EQ(outcome(review_vocabulary(sources, cancelled)), c.expected);
    const auto sent = site.server.requests_to(kChatPath);
    ASSERT_EQ(sent.size(), c.calls);
    if (c.calls == 0) {
      EXPECT_EQ(folder_.vocabulary_reads_.load(), reads_before) << "nothing else is read";
    }
    for (const auto& request : sent) {
      const auto body = nlohmann::json::parse(request.body);
      EXPECT_EQ(body["messages"][0]["content"], vocabulary_review_instruction());
      const std::string part = body["messages"][1]["content"];
      // The instruction's 611 bytes and a full part's 5,389 make 6,000, so a longer instruction
      // would have to be paid for with a smaller part.
      EXPECT_LE(part.size() + vocabulary_review_instruction().size(), kReviewRequestLimit);
      EXPECT_EQ(body["max_tokens"], kReviewOutputTokens);
    }
  }
}

TEST_F(AiVocabularyReview, NothingToReviewReadsNoSettingsAndMakesNoCall) {
  test::OpenRouterSite site;
  // Both files are broken on purpose: had the review parsed either one, the outcome would be an
  // error and not an empty list.
  test::write_text_file(folder_.dir_ / "ai-settings.json", "{ broken");
  test::write_text_file(folder_.dir_ / "vocabulary.json", "{ broken");
  folder_.dictations({{"  ", ""}});
  const std::atomic<bool> never{false};
  EXPECT_EQ(outcome(review_vocabulary(folder_.sources(), never)), "[]");
  // Looks at requests to every path, not just the chat path.
  EXPECT_TRUE(site.server.requests().empty());
}

// The command around the review, with a slot, a pool and a state of the test's.
class AiSuggestVocabulary : public AiVocabularyReview {
 protected:
  VocabularyCommandHost host(ReviewGate gate = {false, "idle"}) {
    // Each host made here points at the fixture's one slot, resource manager and pool. Two calls
    // with separate hosts therefore still compete for the same slot, as two callers of the command
    // would.
    VocabularyCommandHost made(folder_.sources());
    made.with_state = [gate](const std::function<Result<AiOperationGuard>(const ReviewGate&)>& then) {
      // Runs the continuation at once on the caller's thread with a copy of the gate, so each host
      // sees one fixed state.
      return then(gate);
    };
    made.slot = &slot_;
    made.resources = &resources_;
    made.pool = &pool_;
    return made;
  }
  bool slot_empty() {
    auto held = slot_.lock();
    // The outer value is the lock and the inner one the operation held. A poisoned slot cannot be
    // locked and so counts as not empty.
    return held && !**held;
  }

  AiOperationSlot slot_{std::string(store::kOperationInterrupted)};
  models::test::Machine machine_;
  models::test::ManualClock clock_;
  // Takes machine_ and clock_, which must stay declared above it.
  models::ResourceManager resources_{models::test::options_for(machine_, clock_)};
  // Declared last and so destroyed first, before the slot and the resource manager that its jobs
  // use.
  TaskPool pool_{4};
};

TEST_F(AiSuggestVocabulary, ARecordingOrADictationKeepsTheReviewFromStarting) {
  folder_.dictations({{"we use gpt daily", ""}});
  // The first gate is a recording while the dictation state is idle; the others have no recording
  // but a state other than idle. Either one is enough to refuse.
  for (const ReviewGate& gate : {ReviewGate{true, "idle"}, ReviewGate{false, "loading"}, ReviewGate{false, "listening"},
                                 ReviewGate{false, "finishing"}, ReviewGate{false, "cleaning"}}) {
    EXPECT_EQ(outcome(suggest_vocabulary(host(gate))), error("Stop the recording before reviewing vocabulary.")) << gate.dictation_state;
  }
  EXPECT_TRUE(slot_empty());
  // The refusal comes before the vocabulary is read, and the slot was never left taken.
  EXPECT_EQ(folder_.vocabulary_reads_.load(), 0);
}

TEST_F(AiSuggestVocabulary, OneReviewRunsAtATimeBesideASignIn) {
  test::OpenRouterSite site;
  ScriptedReply stalled;
  // The reply is held back before its head, which keeps the first review in flight until it is
  // cancelled.
  stalled.stall_before_head = true;
  site.server.script(std::string(kChatPath), stalled);
  folder_.dictations({{"we use gpt daily", ""}});

  // A sign-in holds the connect slot throughout.
  auto sign_in = begin_ai_operation(sign_in_job(), resources_);
  ASSERT_TRUE(sign_in) << sign_in.error();
  Result<Suggestions> first;
  // Writes `first` from another thread, so it may be read only after the join. A jthread also
  // joins by itself if an assertion leaves the test early.
  std::jthread running([&] { first = suggest_vocabulary(host()); });
  // Once the request has arrived, the first review surely holds the slot. Without this wait the
  // second call could win the slot and stall instead.
  ASSERT_TRUE(site.server.wait_for_requests(std::string(kChatPath)));

  EXPECT_EQ(outcome(suggest_vocabulary(host())), error("This operation is already running. Wait for it to finish or cancel it."));
  cancel_ai_operation(slot_);
  running.join();
  // A cancel during a call carries the part's prefix, unlike one noticed between two parts.
  EXPECT_EQ(outcome(first), error(std::string("Vocabulary review part 1 of 1 failed: ") + std::string("AI operation cancelled.")));
  EXPECT_TRUE(slot_empty());

  // The slot is usable again after a cancelled review, so the same command now succeeds.
  site.server.script(std::string(kChatPath), completion_reply(answer({{"gpt", "GPT"}})));
  EXPECT_EQ(outcome(suggest_vocabulary(host())), suggestions({casing("gpt", "GPT")}));
  EXPECT_EQ(models::test::snapshot(resources_).activity_count(models::ActivityKind::AiWork), 1u)
      << "only the sign-in still counts";
}

TEST_F(AiSuggestVocabulary, APoisonedSlotOrAJobThatFailsInsideEndsWithItsSentence) {
  VocabularyCommandHost failing = host();
  failing.sources.recent_dictations = [](std::size_t) -> Result<std::vector<DictationTexts>> {
    // Throws inside the job instead of returning an error, so the command has to turn an exception
    // into a sentence and still release the slot.
    throw std::runtime_error("reader failed");
  };
  EXPECT_EQ(outcome(suggest_vocabulary(failing)), error("Vocabulary review was interrupted."));
  EXPECT_TRUE(slot_empty()) << "the guard is released when the job ends";

  // Throwing while the lock is held poisons the slot as the stack unwinds. This has to follow the
  // slot_empty() check above, which would be false from here on.
  try {
    auto held = slot_.lock();
    if (held) throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(outcome(suggest_vocabulary(host())),
            error("An operation was interrupted. Restart Voxtane before continuing."));
  // Neither the job that threw nor the refused one leaves an activity counted.
  EXPECT_EQ(models::test::snapshot(resources_).activity_count(models::ActivityKind::AiWork), 0u);
}

// The local road: the stand-in llama-server as the notes model's server.
class AiVocabularyLocalReview : public ::testing::Test {
 protected:
  static constexpr std::string_view kNotes = "lfm2.5-1.2b";

  // The engine takes the sandbox's resources and the address of pins_, so both must stay declared
  // above engine_.
  AiVocabularyLocalReview() : engine_(sandbox_.resources, engine_options()) {
    // This flag is not part of the fixture, so it is set here and a value left by an earlier test
    // cannot carry over.
    store::cleanup_cpu_flag() = false;
    folder_.dictations({{"we use gpt daily", ""}});
  }
  ~AiVocabularyLocalReview() override {
    auto slot = engine_.lock_cleanup_server();
    // A review leaves its server loaded, so it is shut down here, while the sandbox and the engine
    // still exist; members are destroyed only after this body. The result is ignored because a
    // destructor has no caller to report it to.
    if (slot && **slot) (void)cleanup::shutdown_text_server(sandbox_.resources, std::move(**slot));
  }

  cleanup::TextEngineOptions engine_options() {
    cleanup::TextEngineOptions options;
    options.pins = &pins_;
    return options;
  }
  fs::path exe() const { return sandbox_.models / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  void install_notes_model(const nlohmann::json& scenario) {
    fs::create_directories(sandbox_.models / "llama.cpp/models");
    test::write_text_file(sandbox_.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf", "GGUF");
    test::install_fake_llama_server(exe(), scenario);
    store::Settings settings;
    settings.notesModel = std::string(kNotes);
    // Goes into the data folder's store, not the sandbox, because the review reads its settings
    // through folder_.
    ASSERT_TRUE(store::store_settings(folder_.store_, settings));
  }

  VocabularyReviewSources sources(std::uint64_t wait_seconds = kReviewLocalWaitSeconds) {
    VocabularyReviewSources sources = folder_.sources();
    // The dictations and settings stay in folder_, while the model files and the server come from
    // the sandbox.
    sources.models_dir = sandbox_.models;
    sources.engine = &engine_;
    sources.resources = &sandbox_.resources;
    sources.local_wait_seconds = wait_seconds;
    return sources;
  }

  test::TextEngineSandbox sandbox_;
  models::PinTable pins_ = test::local_text_pins({});
  cleanup::LocalTextEngine engine_;
  ReviewFolder folder_;
  const std::atomic<bool> never_{false};
};

TEST_F(AiVocabularyLocalReview, AnUninstalledNotesModelIsRefusedBeforeAnyWait) {
  // The default notes model has no files here; another job holds local inference all along.
  ASSERT_TRUE(sandbox_.resources.admit_local_text_inference("cleanup", "other-model", "dictation cleanup"));
  const auto began = std::chrono::steady_clock::now();
  // Had the review queued behind the other job first, it would end with the busy sentence instead,
  // after the full wait. The time check below guards the same order.
  EXPECT_EQ(outcome(review_vocabulary(sources(), never_)), error("The selected notes model is not installed. Choose an installed model in Setup before reviewing vocabulary."));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The other job's admission is untouched by the refusal.
  EXPECT_EQ(models::test::snapshot(sandbox_.resources).text_job, "other-model");
}

TEST_F(AiVocabularyLocalReview, ABusyWaitNamesTheNotesJobAndLeavesTheOtherAdmission) {
  install_notes_model(nlohmann::json::object());
  ASSERT_TRUE(sandbox_.resources.admit_local_text_inference("cleanup", std::string(kNotes), "dictation cleanup"));
  // Asks for the same admission the review will want, only to learn the exact refusal. The
  // review's own error has to end with this text.
  const Result<> refusal = sandbox_.resources.admit_local_text_inference("notes", std::string(kNotes), "vocabulary review");
  ASSERT_FALSE(refusal);

  // One second of waiting is enough here, because the other job never releases its admission.
  EXPECT_EQ(outcome(review_vocabulary(sources(1), never_)),
            error("Local text inference stayed busy while waiting (notes/lfm2.5-1.2b). " + refusal.error()));
  const models::ResourceState after = models::test::snapshot(sandbox_.resources);
  EXPECT_EQ(after.text_job, std::string(kNotes)) << "the other job's admission is still held";
  // Without an admission no server process is started.
  EXPECT_TRUE(test::fake_llama_calls(exe(), "start").empty());
}

TEST_F(AiVocabularyLocalReview, AnAdmittedReviewAsksTheLocalServerAndReleasesItsAdmission) {
  const std::string content = answer({{"gpt", "GPT"}});
  install_notes_model({{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"content", content}}})}}}});

  EXPECT_EQ(outcome(review_vocabulary(sources(), never_)), suggestions({casing("gpt", "GPT")}));
  const models::ResourceState after = models::test::snapshot(sandbox_.resources);
  // The admission ends with the review, but the model stays loaded for the next job.
  EXPECT_EQ(after.text_job, std::nullopt);
  EXPECT_EQ(after.text_loaded, std::string(kNotes));
  std::vector<nlohmann::json> chats;
  for (auto& call : test::fake_llama_calls(exe(), "request")) {
    // The server's log can hold requests to other paths as well, so only chat calls are counted.
    if (call["path"] == "/v1/chat/completions") chats.push_back(call);
  }
  ASSERT_EQ(chats.size(), 1u);
  // The request body is logged as a string inside the entry's JSON, so it is parsed a second time.
  const auto body = nlohmann::json::parse(chats[0]["body"].get<std::string>());
  EXPECT_EQ(body["messages"][0]["content"], vocabulary_review_instruction());
  // The user message is the packed part itself, a JSON array with the one excerpt; the blank
  // published text added nothing.
  EXPECT_EQ(body["messages"][1]["content"], R"(["we use gpt daily"])");
}

}  // namespace
}  // namespace vx::ai
