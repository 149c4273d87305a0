// The dictation layout stage against the stand-in llama-server: the pre-check, the class answer
// and its log probabilities, the token budget, the rewrite, the slot erase after every run, the
// server lock that is only tried, the deadline, and what the stage records in the dictation.
#include "cleanup/layout.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "cleanup/layout_answers.hpp"
#include "cleanup/local_generation.hpp"
#include "store/runtime_flags.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;
using vx::test::class_answer;
using vx::test::eventually;
using vx::test::top_logprobs;
using vx::test::top_probabilities;

// The file is only looked for under the models folder, so the fixture writes a stub of a few bytes
// here to make the default model count as present.
constexpr std::string_view kGgufPath = "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
constexpr std::string_view kModel = kDefaultCleanupModel;
// No file is ever written for this model, so it stands for one that is known by name but cannot be
// run.
constexpr std::string_view kNotesModel = "qwen3-4b-instruct-2507";
constexpr std::string_view kMailHint = "an email app (Mail, Outlook or Gmail)";

// 30 words of prose, and the same prose with a paragraph break.
constexpr std::string_view kProse =
    "The rain stopped in the evening and we walked home along the river. The next morning was clear and bright, so "
    "we packed the car and drove to the coast.";
// The same words in the same order as kProse, with only the space after the first sentence turned
// into a blank line. A check that compares words therefore accepts it as a rewrite.
constexpr std::string_view kProseInParagraphs =
    "The rain stopped in the evening and we walked home along the river.\n\nThe next morning was clear and bright, "
    "so we packed the car and drove to the coast.";

// The system's monotonic clock, moved on by the test.
class OffsetClock final : public GenerationClock {
 public:
  // Real time keeps running underneath, so waits inside the engine still progress. The offset is
  // atomic because a test raises it on its own thread while a run reads the clock on another.
  GenerationInstant now() const override { return std::chrono::steady_clock::now() + ahead.load(); }
  std::atomic<std::chrono::nanoseconds> ahead{std::chrono::nanoseconds(0)};
};

// The full stop sticks to the last word, so it adds no word of its own: words(3) gives "Word word
// word.". A count of 0 gives a lone full stop.
std::string words(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "Word" : " word";
  return text + ".";
}

// The log probability whose exponential is exactly `p`.
double exact_log(double p) {
  // std::log rounds, so its result may miss `p` by a few representable steps when it is
  // exponentiated again. The loop walks one double at a time, towards 0 when the result is too
  // small and towards minus infinity when it is too large, for at most 16 steps. The loop may end
  // without a match, so a caller that depends on equality has to assert it.
  double l = std::log(p);
  for (int i = 0; i < 16 && std::exp(l) != p; ++i) l = std::nextafter(l, std::exp(l) < p ? 0.0 : -HUGE_VAL);
  return l;
}

// The ids themselves carry no meaning; the length of the list is what the token budget is worked
// out from. tokens(3) gives {"tokens": [1, 2, 3]}.
Value tokens(std::size_t count) {
  Value list = Value::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(i + 1);
  return Value{{"tokens", list}};
}

// A stand-in whose chat completions answer the class, then the rewrite.
Value chat_scenario(const Value& class_json, std::string_view rewrite) {
  // The array is played in order, one element per request, so the class answer has to come first.
  // A run that stops after the class leaves the rewrite unused.
  return Value{{"routes", {{"POST /v1/chat/completions",
                            Value::array({Value{{"json", class_json}}, Value{{"content", std::string(rewrite)}}})}}}};
}

// Reason and flag are printed separately, which is why a laid-out text reads "class=F
// reason=applied applied": the first word is the reason, the second the flag. A result that set
// just one of them would not match.
std::string describe(const LayoutResult& r) {
  return std::string("class=") + (r.layout_class ? std::string(1, *r.layout_class) : "none") +
         " reason=" + std::string(layout_reason_name(r.reason)) + (r.applied ? " applied" : "");
}

// Holds one engine with a sandboxed models folder, a movable clock and the cancel and stop flags.
// GoogleTest builds a new fixture for each test, so flags, status calls and clock offset start
// afresh, while install() replaces the server within a test.
class LayoutTest : public ::testing::Test {
 protected:
  // The engine options carry the addresses of clock_ and pins_, so both must exist before engine_
  // is built. The order of the member declarations ensures that, not the order of this list.
  LayoutTest() : pins_(vx::test::local_text_pins({})), engine_(resources_, engine_options()) {
    fs::create_directories((models_ / kGgufPath).parent_path());
    vx::test::write_text_file(models_ / kGgufPath, "GGUF");
    // The flag is reached through a function and lives outside the fixture, so it is set here
    // rather than relied on to have its default.
    store::cleanup_cpu_flag() = false;
  }

  ~LayoutTest() override {
    // The body runs before the members are destroyed, so engine_ and resources_ are still usable
    // for stopping a server that the test left running. The first test asks whether the lock was
    // obtained, the second whether a server is in the slot.
    auto slot = engine_.lock_cleanup_server();
    if (slot && **slot) (void)shutdown_text_server(resources_, std::move(**slot));
  }

  TextEngineOptions engine_options() {
    // Only pointers are stored here, so the clock and the pins have to outlive the engine that
    // receives these options.
    TextEngineOptions options;
    options.clock = &clock_;
    options.pins = &pins_;
    return options;
  }

  fs::path exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  // A fresh stand-in with its own scenario and an empty log; any running server is stopped first.
  void install(const Value& scenario = Value::object()) {
    {
      // The inner block gives the lock back before install() returns. A run merely tries this
      // lock, so holding it any longer would turn the next run into "busy".
      auto slot = engine_.lock_cleanup_server();
      ASSERT_TRUE(slot);
      if (**slot) (void)shutdown_text_server(resources_, std::move(**slot));
    }
    // The log is emptied after the old server has been stopped, so counts taken later start from
    // the new scenario alone.
    clear_log();
    // Scenarios are built with the project's own JSON type, while the helper takes nlohmann::json,
    // so the value passes through text once.
    vx::test::install_fake_llama_server(exe(), nlohmann::json::parse(scenario.dump()));
  }
  void clear_log() {
    // Before the first server has run there is no log to remove, and that is not a failure, so the
    // error code is dropped.
    std::error_code ignored;
    fs::remove(exe().parent_path() / "calls.jsonl", ignored);
  }

  // Every request but the readiness probes, in the order the stand-in received them.
  std::vector<nlohmann::json> requests() const {
    // Readiness probes depend on how long a start takes, so their number differs from run to run.
    // Leaving them out lets tests compare exact counts and expect an empty list.
    std::vector<nlohmann::json> out;
    for (nlohmann::json& call : vx::test::fake_llama_calls(exe(), "request")) {
      if (call["path"] != "/health") out.push_back(std::move(call));
    }
    return out;
  }
  // Matches method and path exactly; the query is logged as a field of its own, so "/slots/0" also
  // finds the erase call with its action=erase.
  std::vector<nlohmann::json> requests_to(std::string_view method, std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& call : requests()) {
      if (call["method"] == method && call["path"] == path) out.push_back(std::move(call));
    }
    return out;
  }
  // The log keeps each body as a string, so it is parsed a second time here. The order is that of
  // arrival: the class request at index 0, the rewrite at index 1.
  std::vector<nlohmann::json> chat_bodies() const {
    std::vector<nlohmann::json> bodies;
    for (const auto& call : requests_to("POST", "/v1/chat/completions")) {
      bodies.push_back(nlohmann::json::parse(call["body"].get<std::string>()));
    }
    return bodies;
  }
  // Counts since the log was last cleared. A value of 0 after clear_log() can therefore go
  // together with a server that is still running.
  std::size_t starts() const { return vx::test::fake_llama_calls(exe(), "start").size(); }

  // Calls the layout run directly, without the stage's choice of model, its admission or its
  // recording. Those are covered by the tests that use stage().
  LayoutResult run(std::string_view input, std::optional<std::string_view> hint = std::nullopt,
                   CleanupMode mode = CleanupMode::Clean, std::string_view model = kModel) {
    return classify_and_lay_out(engine_, clock_, models_, input, mode, model, cancel_, stop_, hint);
  }

  LayoutOptions options(std::optional<std::size_t> category = std::nullopt) const {
    LayoutOptions o;
    o.smartLayout = true;
    o.cleanupMode = CleanupMode::Clean;
    o.cleanupModel = std::string(kModel);
    o.notesModel = std::string(kNotesModel);
    // The category is asked for through a callback, and nullopt plays one that has not arrived
    // yet. The value is captured by copy, so the returned options do not depend on this call's
    // parameter.
    o.app_category = [category] { return category; };
    return o;
  }

  // The outcome is changed in place. Each model name the stage announces is collected in
  // status_calls_, so a test can tell whether the stage got as far as trying a model.
  void stage(const LayoutOptions& o, CleanupOutcome& outcome, bool incomplete = false) {
    run_dictation_layout_stage(engine_, clock_, models_, o, incomplete, outcome, cancel_, stop_,
                               [this](std::string_view model) { status_calls_.emplace_back(model); });
  }

  bool slot_empty() {
    // A lock that could not be obtained also gives false, so true means both that the lock was
    // free and that no server was in it.
    auto slot = engine_.lock_cleanup_server();
    return slot && !**slot;
  }

  // Declaration order matters from here on: the two references below point into the sandbox, and
  // engine_ comes last so that it is built after, and destroyed before, everything it points to.
  vx::test::TextEngineSandbox sandbox_;
  const fs::path& models_ = sandbox_.models;
  models::ResourceManager& resources_ = sandbox_.resources;
  models::PinTable pins_;
  OffsetClock clock_;
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stop_ = false;
  std::vector<std::string> status_calls_;
  LocalTextEngine engine_;
};

TEST_F(LayoutTest, ThePrecheckEndsShortAndOverlongTextsBeforeTheEngine) {
  install();
  // 25 words reach the engine: a server starts and the text is counted.
  EXPECT_EQ(run(words(25)).reason, LayoutReason::InvalidClassification);
  EXPECT_EQ(starts(), 1u);
  // One count is for the input and one for the class prompt.
  EXPECT_EQ(requests_to("POST", "/tokenize").size(), 2u);

  struct Case {
    std::string what;
    std::string input;
    CleanupMode mode;
    std::string expected;
  };
  // 2,400 words of five bytes each make 12,000 bytes.
  std::string bytes_12000;
  for (int i = 0; i < 2'400; ++i) bytes_12000 += "word ";
  ASSERT_EQ(bytes_12000.size(), 12'000u);
  const std::string bytes_12001 = bytes_12000 + ".";
  // 4,097 words of two bytes each are just 8,194 bytes, well within the byte limit, so only the
  // number of words can be the ground for refusal. The 12,001-byte text is the reverse: about
  // 2,400 words, and one byte too many.
  std::string words_4097;
  for (int i = 0; i < 4'097; ++i) words_4097 += "a ";
  const std::vector<Case> cases = {
      {"24 words", words(24), CleanupMode::Clean, "class=A reason=short_text"},
      {"12,001 bytes", bytes_12001, CleanupMode::Clean, "class=none reason=input_limit"},
      {"4,097 words", words_4097, CleanupMode::Format, "class=none reason=input_limit"},
      {"original mode", words(40), CleanupMode::Original, "class=none reason=as_heard"},
  };
  for (const Case& c : cases) {
    // The server of the first run is still up and its requests are in the log, so the log has to
    // be emptied before an empty one proves anything.
    clear_log();
    const LayoutResult result = run(c.input, std::nullopt, c.mode);
    EXPECT_EQ(describe(result), c.expected) << c.what;
    // The text comes back byte for byte, including the trailing space of the long cases.
    EXPECT_EQ(result.text, c.input) << c.what;
    EXPECT_TRUE(requests().empty()) << c.what;
  }

  // Exactly 12,000 bytes go on to the token count, which then finds no room for them.
  install(Value{{"routes", {{"POST /tokenize", Value::array({Value{{"json", tokens(3'581)}}, Value{{"json", tokens(3)}}})}}}});
  // The prompt counts as 3 tokens, so 3,581 + 3 already fill the 3,584 and leave no token for the
  // class answer.
  EXPECT_EQ(describe(run(bytes_12000)), "class=none reason=context_limit");
  EXPECT_EQ(requests_to("POST", "/tokenize").size(), 2u);
  EXPECT_TRUE(chat_bodies().empty());
  // No chat was sent, yet the run had used the server to count tokens, so it still goes on to the
  // slot erase.
  EXPECT_EQ(requests_to("GET", "/slots").size(), 1u);
}

TEST_F(LayoutTest, TheClassAnswerDecidesWhetherTheTextIsLaidOut) {
  // The threshold test needs a log probability whose exponential is 0.6 to the last bit, otherwise
  // "exactly 0.6" would check a neighbouring value. The assertion below confirms that one was
  // found.
  const double at_threshold = exact_log(0.6);
  ASSERT_EQ(std::exp(at_threshold), 0.6);
  // Neighbouring logarithms can round to the same exponential, so a single step down might still
  // give 0.6. The loop goes on until the probability is really smaller.
  double below = std::nextafter(at_threshold, -HUGE_VAL);
  while (std::exp(below) >= 0.6) below = std::nextafter(below, -HUGE_VAL);
  // Used twice in one answer, it gives two classes the same sum without any rounding difference.
  const double half = exact_log(0.3);

  struct Case {
    std::string what;
    Value answer;
    std::string rewrite;
    std::string expected;
    std::size_t chats;
  };
  const std::string prose(kProse);
  const std::string laid_out(kProseInParagraphs);
  // Class A needs no minimum probability, since 0.3 is enough to leave the text alone, while C is
  // rewritten from 0.6 upwards. Tokens with a leading space count towards their letter: "C" and "
  // D" at 0.3 each are a tie. The chosen token must itself be listed, so " F" does not stand in
  // for "F". Listed probabilities may not add up to more than 1.00001: 0.9 + 0.10002 is 1.00002
  // and is refused, and so is a token listed twice, even though 0.6 + 0.1 + 0.1 stays below 1.
  const std::vector<Case> cases = {
      {"class A at a low probability", class_answer("A", top_probabilities({{"A", 0.3}, {"C", 0.2}, {"B", 0.1}})), prose,
       "class=A reason=message", 1},
      {"class A at a high probability", class_answer("A", top_probabilities({{"A", 0.99}})), prose,
       "class=A reason=message", 1},
      {"class C at exactly 0.6", class_answer("C", top_logprobs({{"C", at_threshold}, {"A", half}})), prose,
       "class=C reason=unchanged", 2},
      {"class C just below 0.6", class_answer("C", top_logprobs({{"C", below}, {"A", half}})), prose,
       "class=C reason=low_confidence", 1},
      {"equal summed probabilities", class_answer("C", top_logprobs({{"C", half}, {" D", half}})), prose,
       "class=none reason=ambiguous_classification", 1},
      {"a sum above 1.00001", class_answer("F", top_probabilities({{"F", 0.9}, {"A", 0.10002}})), prose,
       "class=none reason=invalid_logprobs", 1},
      {"a repeated token", class_answer("F", top_probabilities({{"F", 0.6}, {"A", 0.1}, {"F", 0.1}})), prose,
       "class=none reason=invalid_logprobs", 1},
      {"a positive log probability", class_answer("F", top_logprobs({{"F", 0.001}})), prose,
       "class=none reason=invalid_logprobs", 1},
      {"the chosen token missing", class_answer("F", top_probabilities({{" F", 0.9}})), prose,
       "class=none reason=invalid_logprobs", 1},
      {"a log probability of 0", class_answer("F", top_logprobs({{"F", 0.0}})), laid_out,
       "class=F reason=applied applied", 2},
  };
  for (const Case& c : cases) {
    // Every case needs a new server, because the scripted answers belong to one scenario and are
    // used up in order.
    install(chat_scenario(c.answer, c.rewrite));
    const LayoutResult result = run(kProse);
    EXPECT_EQ(describe(result), c.expected) << c.what;
    // Whatever ends a run before a layout is applied, the caller gets its own text back.
    EXPECT_EQ(result.text, result.applied ? laid_out : prose) << c.what;
    // One chat means the class answer settled the matter; two mean the rewrite was requested as
    // well, even if it then changed nothing.
    EXPECT_EQ(chat_bodies().size(), c.chats) << c.what;
    // Every run that reached the server erases its slot.
    EXPECT_EQ(requests_to("POST", "/slots/0").size(), 1u) << c.what;
    // A successful erase leaves the server in its slot, ready for the next run.
    EXPECT_FALSE(slot_empty()) << c.what;
  }
}

// The rewrite may use eight fifths of the input's tokens, rounded up, plus 64. For 1,001 tokens
// that is 8,008 / 5 = 1,601.6, so 1,602 + 64 = 1,666. Input, prompt and allowance together have to
// fit into 3,584 tokens.
TEST_F(LayoutTest, TheRequestsCarryTheClassOptionsAndTheRewriteAllowance) {
  struct Case {
    std::size_t input_tokens;
    std::string expected;
    std::optional<std::uint32_t> allowance;
  };
  // 1,000 divides evenly and 1,001 does not, which pins down the rounding. With 3,580 tokens the
  // class request just fits, 3,580 + 3 + 1 being 3,584, but no rewrite would. The class is then
  // still reported, whereas at 3,581 there is none to report.
  const std::vector<Case> cases = {
      {1'000, "class=C reason=unchanged", 1'664},
      {1'001, "class=C reason=unchanged", 1'666},
      // 1,400 + 3 + 2,304 passes 3,584.
      {1'400, "class=C reason=context_limit", std::nullopt},
      // 3,580 + 3 fits the class request, 3,581 + 3 does not.
      {3'580, "class=C reason=context_limit", std::nullopt},
      {3'581, "class=none reason=context_limit", std::nullopt},
  };
  for (const Case& c : cases) {
    install(Value{{"routes",
                   {{"POST /tokenize", Value::array({Value{{"json", tokens(c.input_tokens)}}, Value{{"json", tokens(3)}}})},
                    {"POST /v1/chat/completions",
                     Value::array({Value{{"json", class_answer("C", top_probabilities({{"C", 0.9}}))}},
                                   Value{{"content", std::string(kProse)}}})}}}});
    EXPECT_EQ(describe(run(kProse)), c.expected) << c.input_tokens;
    const std::vector<nlohmann::json> bodies = chat_bodies();
    // An allowance means both requests were sent. Without one, the class request went out alone,
    // except at 3,581 tokens, where the run ends before any chat.
    ASSERT_EQ(bodies.size(), c.allowance ? 2u : (c.input_tokens == 3'581 ? 0u : 1u)) << c.input_tokens;
    if (c.allowance) {
      EXPECT_EQ(bodies[1]["max_tokens"], *c.allowance) << c.input_tokens;
    }
  }

  // The last case's token counts: the input first, then the class prompt, neither parsed for
  // special tokens.
  const auto counted = requests_to("POST", "/tokenize");
  // install() empties the log for each case, so just the two counts of the last case are left
  // here.
  ASSERT_EQ(counted.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(counted[0]["body"].get<std::string>()),
            (nlohmann::json{{"content", kProse}, {"parse_special", false}}));
  EXPECT_EQ(nlohmann::json::parse(counted[1]["body"].get<std::string>())["content"], layout_class_prompt());

  // The class request asks for one token with its log probabilities; the rewrite for the laid-out
  // text, neither cached.
  install(Value{{"routes", {{"POST /v1/chat/completions",
                             Value::array({Value{{"json", class_answer("C", top_probabilities({{"C", 0.9}}))}},
                                           Value{{"content", std::string(kProse)}}})}}}});
  EXPECT_EQ(describe(run(kProse)), "class=C reason=unchanged");
  const std::vector<nlohmann::json> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  const nlohmann::json& classify = bodies[0];
  EXPECT_EQ(classify["logprobs"], true);
  // The class is decided by summing over the listed alternatives, so the request needs more of
  // them than the single token that is generated.
  EXPECT_EQ(classify["top_logprobs"], 20);
  // The probabilities are wanted as the model gives them, before sampling. At temperature 0 those
  // taken after sampling would say little about how sure the model is.
  EXPECT_EQ(classify["post_sampling_probs"], false);
  EXPECT_EQ(classify["max_tokens"], 1);
  EXPECT_EQ(classify["temperature"], 0);
  EXPECT_EQ(classify["stream"], false);
  EXPECT_EQ(classify["cache_prompt"], false);
  // A thinking model would otherwise spend the single allowed token on its reasoning instead of
  // the class letter.
  EXPECT_EQ(classify["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
  EXPECT_EQ(classify["messages"][0]["content"], layout_class_prompt());
  EXPECT_EQ(classify["messages"][1]["content"], kProse);
  const nlohmann::json& rewrite = bodies[1];
  // The rewrite is judged by its text and its finish reason, so it asks for no probabilities.
  EXPECT_FALSE(rewrite.contains("logprobs"));
  EXPECT_EQ(rewrite["cache_prompt"], false);
  EXPECT_EQ(rewrite["chat_template_kwargs"], (nlohmann::json{{"enable_thinking", false}}));
  // The rewrite prompt depends on the class that was answered, here C, which ties the second
  // request to the first answer.
  EXPECT_EQ(rewrite["messages"][0]["content"], layout_rewrite_prompt('C'));
  // Thirty words are thirty tokens to the stand-in: ceil(240 / 5) + 64.
  EXPECT_EQ(rewrite["max_tokens"], 112);
  // This covers the token counts and the slot calls as well as the chats, since requests() leaves
  // out nothing but the readiness probes.
  for (const auto& call : requests()) EXPECT_EQ(call["authorized"], true) << call["path"];
}

// The class is accepted in each case, so the outcome depends on the rewrite alone. The class stays
// in the result although the text is refused.
TEST_F(LayoutTest, TheRewriteMustFinishAndPassTheChecks) {
  const Value paragraphs = class_answer("F", top_probabilities({{"F", 0.9}}));
  const Value list = class_answer("C", top_probabilities({{"C", 0.9}}));
  const std::string prose(kProse);
  struct Case {
    std::string what;
    Value answer;
    Value rewrite;
    std::string expected;
  };
  // The first two cases return the full prose, so only the finish reason can refuse them. "No
  // text" has the number 7 as its content. The bulleted prose keeps all the words and passes the
  // word check, but class F allows paragraphs only. Class C does allow a list, but not one where
  // the whole prose becomes a single item.
  const std::vector<Case> cases = {
      {"cut at its allowance", paragraphs, Value{{"content", prose}, {"finishReason", "length"}},
       "class=F reason=length_stop"},
      {"another finish", paragraphs, Value{{"content", prose}, {"finishReason", "tool_calls"}},
       "class=F reason=incomplete_output"},
      {"no text", paragraphs, Value{{"json", {{"choices", Value::array({Value{{"finish_reason", "stop"}, {"message", {{"content", 7}}}}})}}}},
       "class=F reason=incomplete_output"},
      {"no choice", paragraphs, Value{{"json", {{"choices", Value::array()}}}}, "class=F reason=incomplete_output"},
      {"changed words", paragraphs, Value{{"content", "The rain stopped."}}, "class=F reason=words_changed"},
      {"bullets in prose", paragraphs,
       Value{{"content", "- The rain stopped in the evening and we walked home along the river.\n- The next morning "
                         "was clear and bright, so we packed the car and drove to the coast."}},
       "class=F reason=paragraphs_only"},
      {"one item made of prose", list,
       Value{{"content", "- The rain stopped in the evening and we walked home along the river. The next morning was "
                         "clear and bright, so we packed the car and drove to the coast."}},
       "class=C reason=single_item_list"},
      {"an error status", paragraphs, Value{{"status", 500}, {"json", Value::object()}}, "class=F reason=model_error"},
  };
  for (const Case& c : cases) {
    install(Value{{"routes", {{"POST /v1/chat/completions", Value::array({Value{{"json", c.answer}}, c.rewrite})}}}});
    const LayoutResult result = run(kProse);
    EXPECT_EQ(describe(result), c.expected) << c.what;
    EXPECT_EQ(result.text, prose) << c.what;
    // A refused or failed rewrite has still put the text into the server's slot, so the erase is
    // sent here too, and once.
    EXPECT_EQ(requests_to("POST", "/slots/0").size(), 1u) << c.what;
  }
}

TEST_F(LayoutTest, AnotherUserOfTheServerLockMakesTheRunBusyAtOnce) {
  install();
  // This run is there to leave a server running with its lock free. It fails for want of a usable
  // class, which does not stop the server.
  ASSERT_EQ(describe(run(kProse)), "class=none reason=invalid_classification");
  EXPECT_EQ(running_text_model_id(engine_), std::optional<std::string>(kModel));
  clear_log();

  // The first promise says that the lock is taken, the second lets it go. Without the first, the
  // run could get to the lock before the holder and would not be busy.
  std::promise<void> held;
  std::promise<void> release;
  // The lock is held on a second thread, so the run on the test thread meets it as another user's.
  std::thread holder([&] {
    auto slot = engine_.lock_cleanup_server();
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  const auto before = std::chrono::steady_clock::now();
  const LayoutResult result = run(kProse);
  const auto took = std::chrono::steady_clock::now() - before;
  // Must be asked while the holder still has the lock. It gives no model although the server is
  // still running, so nullopt can also mean that the slot could not be looked at.
  EXPECT_EQ(running_text_model_id(engine_), std::nullopt);
  // The holder is released and joined before the checks on the result, so a failed check cannot
  // leave the thread waiting.
  release.set_value();
  holder.join();

  EXPECT_EQ(describe(result), "class=none reason=busy");
  EXPECT_EQ(result.text, kProse);
  // Measured with the real clock: the run gives up instead of waiting for the lock, which would
  // not have been released before it returned.
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(starts(), 0u);
}

TEST_F(LayoutTest, ADeadlineDuringTheSlotEraseStopsTheServerAndKeepsTheInput) {
  Value scenario = chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProseInParagraphs);
  // Class and rewrite are answered normally; only the listing of the slots, the first step of the
  // erase, never gets its answer.
  scenario["routes"]["GET /slots"] = Value::array({Value{{"hang", true}}});
  install(scenario);
  // The run blocks on the hanging request, so it needs its own thread while the test moves the
  // clock.
  auto running = std::async(std::launch::async, [&] { return run(kProse); });
  // Moving the clock any earlier could end the run during the class or the rewrite request. Once
  // the listing is in the log, both chats are done and the erase is what the deadline hits.
  ASSERT_TRUE(eventually([&] { return !requests_to("GET", "/slots").empty(); }));
  // The run's 12 seconds pass while the server has not answered.
  clock_.ahead = 13s;
  const LayoutResult result = running.get();

  // The laid-out text had already arrived and would have been accepted, but a run past its
  // deadline returns the input. The class is kept.
  EXPECT_EQ(describe(result), "class=F reason=timeout");
  EXPECT_EQ(result.text, kProse);
  EXPECT_EQ(chat_bodies().size(), 2u);
  // With the erase unconfirmed, the server is stopped instead, so that its slot does not keep the
  // text.
  EXPECT_TRUE(slot_empty());
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->failure, std::optional<std::string>(std::string("Local cleanup reached its deadline.")));
  EXPECT_TRUE(receipt->server_stopped);
  // A stopped server is an outcome of its own: nothing was erased, though there was a server and
  // its lock was held by the run.
  EXPECT_FALSE(receipt->erased || receipt->no_server || receipt->lock_busy);
  EXPECT_EQ(running_text_model_id(engine_), std::nullopt);
}

// Unlike a deadline, a bad answer to the erase leaves the applied layout in place. It shows in the
// receipt and in the server being stopped.
TEST_F(LayoutTest, TheSlotEraseReceiptNeverChangesTheOutcome) {
  struct Case {
    std::string what;
    Value slots;   // the answers of GET /slots, none for the stand-in's own
    Value erase;   // the answers of POST /slots/0
    std::optional<std::string> failure;
    std::uint64_t n_erased;
  };
  // Wraps a single JSON body as the one scripted answer for a route.
  const auto answer = [](Value json) { return Value::array({Value{{"json", std::move(json)}}}); };
  const std::vector<Case> cases = {
      {"erased", nullptr, answer({{"id_slot", 0}, {"n_erased", 42}}), std::nullopt, 42},
      {"no slot", answer(Value::array()), nullptr, "Unexpected local model slot count.", 0},
      {"two slots", answer(Value::array({{{"id", 0}}, {{"id", 1}}})), nullptr, "Unexpected local model slot count.", 0},
      {"negative id", answer(Value::array({{{"id", -1}}})), nullptr, "Missing local model slot id.", 0},
      {"slot not an object", answer(Value::array({"slot"})), nullptr, "Missing local model slot id.", 0},
      {"another slot erased", nullptr, answer({{"id_slot", 1}, {"n_erased", 0}}),
       "Local model erase receipt has the wrong slot.", 0},
      {"no slot confirmed", nullptr, answer({{"n_erased", 0}}), "Local model erase receipt has the wrong slot.", 0},
      {"no count", nullptr, answer({{"id_slot", 0}}), "Missing local model erase receipt.", 0},
      {"an error status", nullptr, Value::array({Value{{"status", 500}, {"json", Value::object()}}}),
       "Local generation returned HTTP 500 Internal Server Error.", 0},
  };
  for (const Case& c : cases) {
    Value scenario = chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProseInParagraphs);
    if (!c.slots.is_null()) scenario["routes"]["GET /slots"] = c.slots;
    if (!c.erase.is_null()) scenario["routes"]["POST /slots/0"] = c.erase;
    install(scenario);
    const LayoutResult result = run(kProse);
    EXPECT_EQ(describe(result), "class=F reason=applied applied") << c.what;
    EXPECT_EQ(result.text, kProseInParagraphs) << c.what;
    const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
    ASSERT_TRUE(receipt.has_value()) << c.what;
    EXPECT_EQ(receipt->failure, c.failure) << c.what;
    EXPECT_EQ(receipt->erased, !c.failure) << c.what;
    // Failure and a stopped server go together: either the erase is confirmed and the server
    // stays, or it is not and the slot ends up empty.
    EXPECT_EQ(receipt->server_stopped, c.failure.has_value()) << c.what;
    EXPECT_EQ(receipt->n_erased, c.n_erased) << c.what;
    EXPECT_EQ(slot_empty(), c.failure.has_value()) << c.what;
    if (!c.failure) {
      const auto erased = requests_to("POST", "/slots/0");
      ASSERT_EQ(erased.size(), 1u);
      EXPECT_EQ(erased[0]["query"], "action=erase");
      EXPECT_EQ(erased[0]["body"], "{}");
    }
  }
}

TEST_F(LayoutTest, AServerIsKeptForTheNextRunAndTheModelMustGenerate) {
  // Two runs: the class and the rewrite answered twice.
  Value scenario = chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProseInParagraphs);
  // The answers are played once each, so the pair is appended again to give class, rewrite, class,
  // rewrite. A second run without them would have no scripted class.
  Value& answers = scenario["routes"]["POST /v1/chat/completions"];
  answers.push_back(answers[0]);
  answers.push_back(answers[1]);
  install(scenario);
  EXPECT_EQ(describe(run(kProse)), "class=F reason=applied applied");
  EXPECT_EQ(describe(run(kProse)), "class=F reason=applied applied");
  // The second run found the first one's server in the slot and started none of its own.
  EXPECT_EQ(starts(), 1u);

  // Names that cannot generate text are refused by the model check, which is a different reason
  // from a generation model whose files are missing.
  EXPECT_EQ(describe(run(kProse, std::nullopt, CleanupMode::Clean, store::kSmartCleanupModel)),
            "class=none reason=no_generation_model");
  EXPECT_EQ(describe(run(kProse, std::nullopt, CleanupMode::Clean, "local-rules")),
            "class=none reason=no_generation_model");
  // A model of the table whose files are missing: the running server is not the one it needs.
  EXPECT_EQ(describe(run(kProse, std::nullopt, CleanupMode::Clean, kNotesModel)),
            "class=none reason=model_unavailable");
  // The missing model did not lead to another start.
  EXPECT_EQ(starts(), 1u);

  cancel_ = true;
  EXPECT_EQ(describe(run(kProse)), "class=none reason=cancelled");
  // Cancelling takes precedence over stopping, so the flag has to be cleared before the stop flag
  // can show its own reason.
  cancel_ = false;
  stop_ = true;
  EXPECT_EQ(describe(run(kProse)), "class=none reason=cleanup_stopped");
}

// The cleanup model is taken if it can generate and its files are there, otherwise the notes model
// under the same conditions, otherwise none. The hint needs layout and hint switched on, a mode
// other than Original, and a category that has arrived.
TEST_F(LayoutTest, ModelChoiceAndAppHint) {
  install();
  struct Choice {
    std::string cleanup;
    std::string notes;
    std::optional<std::string> chosen;
  };
  // The third case falls back because the cleanup model's files are missing, although its name is
  // a valid one. The last finds none, since rules generate no text and the notes model has no
  // files.
  for (const Choice& c : {Choice{std::string(kModel), std::string(kNotesModel), std::string(kModel)},
                          Choice{std::string(store::kSmartCleanupModel), std::string(kModel), std::string(kModel)},
                          Choice{std::string(kNotesModel), std::string(kModel), std::string(kModel)},
                          Choice{"local-rules", std::string(kNotesModel), std::nullopt}}) {
    LayoutOptions o = options();
    o.cleanupModel = c.cleanup;
    o.notesModel = c.notes;
    EXPECT_EQ(choose_layout_model(models_, o, pins_), c.chosen) << c.cleanup << " / " << c.notes;
  }
  // This check goes by name alone: the first model has no files in the sandbox and is still
  // accepted.
  EXPECT_TRUE(is_layout_generation_model("qwen3-4b-instruct-2507"));
  EXPECT_TRUE(is_layout_generation_model("ternary-bonsai-2-27b"));
  EXPECT_FALSE(is_layout_generation_model(store::kSmartCleanupModel));
  EXPECT_FALSE(is_layout_generation_model("local-rules"));

  struct Hint {
    bool smart;
    bool hint;
    CleanupMode mode;
    std::optional<std::size_t> category;
    std::optional<std::string_view> expected;
  };
  // The category is an index into the hint table, so 0 gives the mail text and 3 the fourth entry.
  // Each of the other cases takes away one condition and expects no hint.
  for (const Hint& h : {Hint{true, true, CleanupMode::Clean, 0, kMailHint},
                        Hint{true, true, CleanupMode::Format, 3, kLayoutAppHints[3].text},
                        Hint{true, true, CleanupMode::Clean, std::nullopt, std::nullopt},
                        Hint{true, false, CleanupMode::Clean, 0, std::nullopt},
                        Hint{false, true, CleanupMode::Clean, 0, std::nullopt},
                        Hint{true, true, CleanupMode::Original, 0, std::nullopt}}) {
    LayoutOptions o = options(h.category);
    o.smartLayout = h.smart;
    o.smartLayoutAppHint = h.hint;
    o.cleanupMode = h.mode;
    EXPECT_EQ(layout_app_hint(o), h.expected);
  }
}

// Needs no server, as the recording only turns a result into fields. The layout items are appended
// to the outcome code after a semicolon, or stand alone if the code was empty.
TEST(LayoutRecord, WhatTheResultWritesIntoTheDictation) {
  struct Case {
    std::string what;
    CleanupOutcome before;
    LayoutResult result;
    CleanupOutcome after;
  };
  // An empty pair of braces for the last three arguments means that the field is not set, as
  // opposed to set to an empty string.
  const auto outcome = [](std::string text, std::string code, std::optional<std::string> pre,
                          std::optional<std::string> stage, std::optional<std::string> status) {
    CleanupOutcome o;
    o.cleaned_text = std::move(text);
    o.outcome_code = std::move(code);
    o.pre_model_text = std::move(pre);
    o.text_stage = std::move(stage);
    o.model_status = std::move(status);
    return o;
  };
  const auto result = [](std::optional<char> cls, bool applied, LayoutReason reason, std::optional<std::size_t> hint,
                         std::string text) { return LayoutResult{cls, applied, reason, hint, std::move(text)}; };
  const std::string items_message = "layout_class=A;layout_applied=false;layout_reason=message;layout_app_hint=none";
  // Without a layout, stage and status are filled in only where they are still empty, so "rules"
  // and "guard" survive. An applied change replaces the text and the stage, leaves the status
  // alone, and saves the old text unless an earlier one is already saved: "heard" stays, not "t".
  // Applied with the same text counts as skipped and saves nothing.
  const std::vector<Case> cases = {
      {"a message", outcome("t", "", {}, {}, {}), result('A', false, LayoutReason::Message, {}, "t"),
       outcome("t", items_message, {}, "layout_skipped", "layout:message")},
      {"after other items", outcome("t", "proofreader=off", {}, {}, {}),
       result('A', false, LayoutReason::Message, {}, "t"),
       outcome("t", "proofreader=off;" + items_message, {}, "layout_skipped", "layout:message")},
      {"original mode", outcome("t", "rules", {}, {}, {}), result({}, false, LayoutReason::AsHeard, {}, "t"),
       outcome("t", "rules;layout_class=none;layout_applied=false;layout_reason=as_heard;layout_app_hint=none", {},
               "as_heard", "layout:as_heard")},
      {"earlier fields stay", outcome("t", "", "p", "rules", "guard"),
       result('F', false, LayoutReason::Unchanged, 2, "t"),
       outcome("t", "layout_class=F;layout_applied=false;layout_reason=unchanged;layout_app_hint=chat", "p", "rules",
               "guard")},
      {"applied", outcome("t", "", {}, "rules", {}), result('C', true, LayoutReason::Applied, 0, "- t"),
       outcome("- t", "layout_class=C;layout_applied=true;layout_reason=applied;layout_app_hint=mail", "t",
               "smart_layout", {})},
      {"applied keeps the earlier text", outcome("t", "", "heard", {}, {}),
       result('E', true, LayoutReason::Applied, 1, "1. t"),
       outcome("1. t", "layout_class=E;layout_applied=true;layout_reason=applied;layout_app_hint=tasks", "heard",
               "smart_layout", {})},
      {"applied without a change", outcome("t", "", {}, {}, {}), result('B', true, LayoutReason::Applied, 3, "t"),
       outcome("t", "layout_class=B;layout_applied=true;layout_reason=applied;layout_app_hint=notes", {},
               "layout_skipped", {})},
  };
  for (const Case& c : cases) {
    CleanupOutcome o = c.before;
    record_layout_result(o, c.result);
    EXPECT_EQ(o.cleaned_text, c.after.cleaned_text) << c.what;
    EXPECT_EQ(o.outcome_code, c.after.outcome_code) << c.what;
    EXPECT_EQ(o.pre_model_text, c.after.pre_model_text) << c.what;
    EXPECT_EQ(o.text_stage, c.after.text_stage) << c.what;
    EXPECT_EQ(o.model_status, c.after.model_status) << c.what;
  }
}

// Each case ends before a model is announced. Several set more than one ground at once, which
// fixes their order: original mode, then incomplete recognition, then cancelled, then stopped.
TEST_F(LayoutTest, TheStageEndsEarlyWithoutAModelRun) {
  install();
  struct Case {
    std::string what;
    std::function<void(LayoutOptions&)> change;
    bool incomplete;
    bool cancel;
    bool stop;
    std::string text;
    std::string reason_items;
  };
  const std::string prose(kProse);
  // The first case is also incomplete and cancelled and still reads "as_heard"; the third is
  // stopped too and reads "cancelled". In the last, one model cannot generate and the other has no
  // files.
  const std::vector<Case> cases = {
      {"original mode", [](LayoutOptions& o) { o.cleanupMode = CleanupMode::Original; }, true, true, false, prose,
       "layout_class=none;layout_applied=false;layout_reason=as_heard;layout_app_hint=none"},
      {"incomplete recognition", {}, true, true, false, prose,
       "layout_class=none;layout_applied=false;layout_reason=incomplete_recognition;layout_app_hint=none"},
      {"cancelled", {}, false, true, true, prose,
       "layout_class=none;layout_applied=false;layout_reason=cancelled;layout_app_hint=none"},
      {"stopped", {}, false, false, true, prose,
       "layout_class=none;layout_applied=false;layout_reason=cleanup_stopped;layout_app_hint=none"},
      {"a short text", {}, false, false, false, words(3),
       "layout_class=A;layout_applied=false;layout_reason=short_text;layout_app_hint=none"},
      {"no usable model",
       [](LayoutOptions& o) {
         o.cleanupModel = std::string(store::kSmartCleanupModel);
         o.notesModel = std::string(kNotesModel);
       },
       false, false, false, prose,
       "layout_class=none;layout_applied=false;layout_reason=model_unavailable;layout_app_hint=none"},
  };
  for (const Case& c : cases) {
    // Category and hint are switched on for all the cases, yet the record says "none": a stage
    // that ends this early reports no hint.
    LayoutOptions o = options(0);
    o.smartLayoutAppHint = true;
    // Most cases leave the function empty, and calling an empty std::function throws.
    if (c.change) c.change(o);
    cancel_ = c.cancel;
    stop_ = c.stop;
    CleanupOutcome outcome;
    outcome.cleaned_text = c.text;
    // An earlier item is put in so that the check also shows it being kept in front of the layout
    // items.
    outcome.outcome_code = "rules";
    stage(o, outcome, c.incomplete);
    EXPECT_EQ(outcome.outcome_code, "rules;" + c.reason_items) << c.what;
    EXPECT_EQ(outcome.cleaned_text, c.text) << c.what;
  }
  cancel_ = false;
  stop_ = false;
  // A status call would mean that the stage had already turned to a model; the short text and the
  // missing model end it before that.
  EXPECT_TRUE(status_calls_.empty());

  // Smart layout off: nothing at all is written.
  LayoutOptions off = options();
  off.smartLayout = false;
  CleanupOutcome untouched;
  untouched.cleaned_text = std::string(kProse);
  // The flag is tested before anything is recorded, so even the items with the reason are left
  // out, unlike in original mode.
  stage(off, untouched);
  EXPECT_EQ(untouched.outcome_code, "");
  EXPECT_EQ(untouched.text_stage, std::nullopt);
  EXPECT_EQ(untouched.model_status, std::nullopt);

  // A refused admission names the model first and releases nothing it did not take.
  ASSERT_TRUE(resources_.begin_update_restart().has_value());
  CleanupOutcome refused;
  refused.cleaned_text = std::string(kProse);
  stage(options(), refused);
  resources_.clear_update_restart();
  EXPECT_EQ(refused.outcome_code,
            "layout_class=none;layout_applied=false;layout_reason=model_busy;layout_app_hint=none");
  EXPECT_EQ(refused.model_status, "layout:model_busy");
  // The single entry comes from the refused run, so the name is announced before admission is
  // asked for, and the stage that was switched off announced nothing.
  EXPECT_EQ(status_calls_, std::vector<std::string>{std::string(kModel)});
}

TEST_F(LayoutTest, TheStageRecordsItsRunAndReleasesTheAdmission) {
  // Unchanged, with a category that has not arrived: no hint.
  install(chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProse));
  CleanupOutcome unchanged;
  unchanged.cleaned_text = std::string(kProse);
  // The hint is switched on but the options carry no category, so the prompt has to be the plain
  // one, as checked further down.
  LayoutOptions o = options();
  o.smartLayoutAppHint = true;
  stage(o, unchanged);
  EXPECT_EQ(unchanged.outcome_code,
            "layout_class=F;layout_applied=false;layout_reason=unchanged;layout_app_hint=none");
  EXPECT_EQ(unchanged.cleaned_text, kProse);
  EXPECT_EQ(unchanged.text_stage, "layout_skipped");
  EXPECT_EQ(unchanged.model_status, "layout:unchanged");
  EXPECT_EQ(status_calls_, std::vector<std::string>{std::string(kModel)});
  ASSERT_FALSE(chat_bodies().empty());
  EXPECT_EQ(chat_bodies()[0]["messages"][0]["content"], layout_class_prompt());
  {
    // The block drops the state before the next stage call works with the same resources.
    auto state = resources_.resource_state();
    ASSERT_TRUE(state);
    // The server outlives the run, so the model still counts as loaded, while the job and the
    // reservation are gone. Either one left behind would make the model look busy to the next
    // user.
    EXPECT_EQ((*state)->text_loaded, std::optional<std::string>(kModel));
    EXPECT_EQ((*state)->text_job, std::nullopt);
    EXPECT_EQ((*state)->text_reservation.model_id, std::nullopt);
  }

  // Applied, for a mail application: the text and its stage are replaced over an earlier stage,
  // the text before the model stays as it was.
  install(chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProseInParagraphs));
  CleanupOutcome applied;
  applied.cleaned_text = std::string(kProse);
  applied.outcome_code = "punctuation=model";
  applied.pre_model_text = "as it was heard";
  applied.text_stage = "rules";
  // Category 0 is the mail entry of the hint table, which appears as "mail" in the record and as
  // the full phrase in the prompts.
  o = options(0);
  o.smartLayoutAppHint = true;
  stage(o, applied);
  EXPECT_EQ(applied.outcome_code,
            "punctuation=model;layout_class=F;layout_applied=true;layout_reason=applied;layout_app_hint=mail");
  EXPECT_EQ(applied.cleaned_text, kProseInParagraphs);
  EXPECT_EQ(applied.pre_model_text, "as it was heard");
  EXPECT_EQ(applied.text_stage, "smart_layout");
  // An applied layout sets no status, in contrast to the unchanged run above, which left
  // "layout:unchanged".
  EXPECT_EQ(applied.model_status, std::nullopt);
  const std::vector<nlohmann::json> bodies = chat_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Class and rewrite prompts both carry the hint, each added to its own base text.
  EXPECT_EQ(bodies[0]["messages"][0]["content"], with_app_hint(layout_class_prompt(), kMailHint));
  EXPECT_EQ(bodies[1]["messages"][0]["content"], with_app_hint(layout_rewrite_prompt('F'), kMailHint));

  // A run that ends without a server forgets the model in use.
  Value scenario = chat_scenario(class_answer("F", top_probabilities({{"F", 0.9}})), kProseInParagraphs);
  // An empty slot list makes the erase fail, which stops the server after the layout has been
  // accepted.
  scenario["routes"]["GET /slots"] = Value::array({Value{{"json", Value::array()}}});
  install(scenario);
  CleanupOutcome erased_badly;
  erased_badly.cleaned_text = std::string(kProse);
  stage(options(), erased_badly);
  // The text is still replaced, since the failed erase concerns the server and not the result.
  EXPECT_EQ(erased_badly.cleaned_text, kProseInParagraphs);
  auto state = resources_.resource_state();
  ASSERT_TRUE(state);
  // The resource state has to follow the stopped server, otherwise it would go on naming a model
  // that no process holds.
  EXPECT_EQ((*state)->text_loaded, std::nullopt);
}

}  // namespace
}  // namespace vx::cleanup
