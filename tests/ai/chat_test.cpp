#include "ai/chat.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/addresses.hpp"
#include "ai/connection_key.hpp"
#include "common/ai_cancelled.hpp"
#include "support/https_stand_in.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::ScriptedReply;

constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::string_view kModelsPath = "/api/v1/models";
// The fixed time, in seconds, from which cache ages are measured; 21,600 after it is six hours.
constexpr std::uint64_t kNow = 1'800'000'000;
// Nothing listens on port 1: a request that went out would fail at once instead of reaching a host.
constexpr std::string_view kNowhere = "::127.0.0.1:1";

// The defaults describe a model with no listed efforts and no stated limit whose reasoning is
// optional and off unless asked for.
ModelReasoning reasoning(std::vector<std::string> supported, std::optional<std::uint32_t> max_tokens = std::nullopt,
                         bool mandatory = false, std::optional<std::string> default_effort = std::nullopt,
                         bool default_enabled = false) {
  ModelReasoning r;
  r.supportedEfforts = std::move(supported);
  r.maxCompletionTokens = max_tokens;
  r.mandatory = mandatory;
  r.defaultEffort = std::move(default_effort);
  r.defaultEnabled = default_enabled;
  return r;
}

// The recommendation map is present but empty. Left absent, the built-in recommendations would
// apply and decide cases that mean to have none.
PolicyCache fresh_cache() {
  PolicyCache cache;
  cache.fetchedAt = kNow;
  cache.recommendedEfforts.emplace();
  return cache;
}

ScriptedReply json_reply(int status, const json::Value& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = json::write_compact(body);
  return reply;
}

TEST(AiChat, EffortAndBudgetComeFromThePolicyCache) {
  test::TempDir dir;
  // A refresh would be a fault here: every cache is fresh, and any request would fail.
  test::ScopedEnv nowhere("VOXTANE_TEST_CONNECT_TO", std::string(kNowhere));
  const std::atomic<bool> never{false};
  const auto clock = [] { return kNow; };

  struct Case {
    const char* what;
    // Without facts the model is left out of the cache entirely.
    std::optional<ModelReasoning> facts;
    // Without a value the model is missing from the recommendation map, though the map itself
    // exists.
    std::optional<std::string> recommended;
    std::uint32_t requested;
    // Empty means that the body must carry no "reasoning" member.
    std::optional<std::string> effort;
    std::uint32_t max_tokens;
  };
  // Once reasoning is in play the budget is at least 8,192 tokens, so a request for 768 is raised
  // to that. With "medium", 10,000 requested becomes 20,000; with "high" the same request reaches
  // 32,768, the cap for a model without a stated limit. A stated limit replaces that cap but
  // counts for no more than 128,000, and the result never falls below the request: a limit of
  // 1,000 with 20,000 requested still gives 20,000. The last row asks for a number near the 32-bit
  // maximum, where a multiplied need would overflow unless it saturated.
  const Case cases[] = {
      {"nearest supported effort, raised to the floor", reasoning({"low", "medium"}), "high", 768, "medium", 8'192},
      {"a tie goes to less reasoning", reasoning({"xhigh", "medium"}), "high", 768, "medium", 8'192},
      {"the tie in the other order", reasoning({"medium", "xhigh"}), "high", 768, "medium", 8'192},
      {"no list: the stated limit caps", reasoning({}, 10'000), "xhigh", 768, "xhigh", 10'000},
      {"none refused by a mandatory model falls back", reasoning({}, std::nullopt, true, "medium"), "none", 768,
       "medium", 8'192},
      {"none on an optional model", reasoning({}), "none", 768, "none", 768},
      {"no reasoning facts", std::nullopt, "high", 768, std::nullopt, 768},
      {"no recommendation, reasoning off by default", reasoning({"low"}), std::nullopt, 768, std::nullopt, 768},
      {"no recommendation, reasoning on by default", reasoning({"high", "minimal"}, std::nullopt, false, {}, true),
       std::nullopt, 768, "minimal", 8'192},
      {"an unknown recommendation on a mandatory model", reasoning({"high", "turbo"}, std::nullopt, true), "turbo",
       768, "high", 8'192},
      {"fallback to the default effort", reasoning({"turbo", "none"}, std::nullopt, true, "turbo"), "low", 768,
       "turbo", 8'192},
      {"fallback to the last effort", reasoning({"turbo", "none"}, std::nullopt, true, "medium"), "low", 768, "none",
       8'192},
      {"a fallback without any effort keeps the floor", reasoning({}, std::nullopt, true), "none", 768, std::nullopt,
       8'192},
      {"need above the floor, within the default cap", reasoning({}), "medium", 10'000, "medium", 20'000},
      {"the default cap", reasoning({}), "high", 10'000, "high", 32'768},
      {"a stated limit below the request gives the request", reasoning({}, 1'000), "low", 20'000, "low", 20'000},
      {"a stated limit counts for at most 128,000", reasoning({}, 500'000), "max", 100'000, "max", 128'000},
      {"the need saturates", reasoning({}, 4'294'967'295u), "max", 4'000'000'000u, "max", 4'000'000'000u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PolicyCache cache = fresh_cache();
    if (c.facts) cache.models.emplace("vendor/model", *c.facts);
    if (c.recommended) cache.recommendedEfforts->emplace("vendor/model", *c.recommended);
    // The cache goes through the disk because the request builder is given only the folder; each
    // case overwrites the file of the one before.
    ASSERT_TRUE(write_model_policy_cache(dir.path(), cache));

    const json::Value body = openrouter_chat_request(dir.path(), "vendor/model", "sys", "text", c.requested, never, clock);
    EXPECT_EQ(body.at("max_tokens"), c.max_tokens);
    if (c.effort) {
      EXPECT_EQ(body.at("reasoning"), json::Value({{"effort", *c.effort}}));
    } else {
      // The member must be missing altogether, not null.
      EXPECT_FALSE(body.contains("reasoning"));
    }
    EXPECT_EQ(load_model_policy_cache(dir.path()), cache) << "a fresh cache is not refreshed";
  }
}

// An absent map and a map without the model differ: the first falls back on the built-in
// recommendations, the second recommends nothing. "high" is supported here, so the first call
// takes it and lifts 1,000 to the floor of 8,192, while the second keeps 1,000 because reasoning
// is optional and off by default.
TEST(AiChat, WithoutARecommendationMapTheBuiltInEffortsDecide) {
  PolicyCache cache;
  cache.fetchedAt = kNow;
  cache.models.emplace("x-ai/grok-4.7", reasoning({"low", "high"}));
  // The built-in recommendations ask "high" of this model.
  EXPECT_EQ(choose_chat_budget(&cache, "x-ai/grok-4.7", 1'000), (ChatBudget{8'192, "high"}));
  cache.recommendedEfforts.emplace();
  EXPECT_EQ(choose_chat_budget(&cache, "x-ai/grok-4.7", 1'000), (ChatBudget{1'000, std::nullopt}))
      << "a map without the model recommends nothing";
  // Without a cache there are no facts about the model, so the built-in recommendation does not
  // take effect either.
  EXPECT_EQ(choose_chat_budget(nullptr, "x-ai/grok-4.7", 1'000), (ChatBudget{1'000, std::nullopt}));
}

// The body is compared as text, which fixes the member order at each level, nested objects
// included.
TEST(AiChat, TheBodyIsWrittenInAlphabeticalOrder) {
  EXPECT_EQ(json::write_compact(build_chat_request_body("a/b", "Be brief.", "Hello", 8'192, "medium")),
            R"({"max_tokens":8192,"messages":[{"content":"Be brief.","role":"system"},{"content":"Hello","role":"user"}],)"
            R"("model":"a/b","provider":{"data_collection":"deny"},"reasoning":{"effort":"medium"},"stream":false})");
  // Empty texts are still sent as two messages, and without an effort the "reasoning" member
  // disappears.
  EXPECT_EQ(json::write_compact(build_chat_request_body("a/b", "", "", 5, std::nullopt)),
            R"({"max_tokens":5,"messages":[{"content":"","role":"system"},{"content":"","role":"user"}],)"
            R"("model":"a/b","provider":{"data_collection":"deny"},"stream":false})");
}

TEST(AiChat, EffortPermitted) {
  const ModelReasoning mandatory = reasoning({}, std::nullopt, true);
  const ModelReasoning optional = reasoning({});
  // The index is a place on the effort ladder, from "max" at 0 down to "none" at 6. Only "none" is
  // closed to a model whose reasoning is mandatory.
  for (std::size_t i = 0; i < std::size(kEffortNames); ++i) {
    EXPECT_EQ(effort_permitted(mandatory, i), kEffortNames[i] != "none") << kEffortNames[i];
    EXPECT_TRUE(effort_permitted(optional, i)) << kEffortNames[i];
  }
  EXPECT_EQ(effort_ladder_index("max"), 0u);
  EXPECT_EQ(effort_ladder_index("none"), 6u);
  // Names are matched with their case, so "High" is not on the ladder.
  EXPECT_EQ(effort_ladder_index("High"), std::nullopt);
}

json::Value completion(json::Value choice) {
  // Calling array() states that this is a list of one; plain braces around a single JSON value can
  // be taken for the value itself.
  return {{"id", "gen-1"}, {"choices", json::Value::array({std::move(choice)})}};
}

// A null finish leaves "finish_reason" out, so that case tests a missing member. A null message,
// by contrast, is written as null.
json::Value choice(json::Value finish, json::Value message) {
  json::Value c = {{"index", 0}, {"message", std::move(message)}};
  if (!finish.is_null()) c["finish_reason"] = std::move(finish);
  return c;
}

TEST(AiChat, CompletionsAreReadStrictly) {
  const json::Value said = {{"role", "assistant"}, {"content", "Fine."}};
  json::Value two = completion(choice("stop", said));
  two["choices"].push_back(choice("stop", said));
  json::Value top_error = completion(choice("stop", said));
  top_error["error"] = {{"message", "upstream"}};
  json::Value choice_error = completion(choice("stop", said));
  // The presence of the member is what counts: a null error still refuses the completion.
  choice_error["choices"][0]["error"] = nullptr;
  // Exactly the longest accepted text; the table adds one byte to it for the refused neighbor.
  const std::string limit_text(kMaxCompletionTextBytes, 'a');

  struct Case {
    const char* what;
    json::Value document;
    Result<std::string> expected;
  };
  // Gives a refusal the same type as a successful text, so one column can hold both.
  const auto failure = [](std::string_view sentence) { return Result<std::string>(fail(std::string(sentence))); };
  // A document without a list of exactly one choice is an invalid completion; trouble inside that
  // choice gets a more specific sentence. Only "stop" leads to the text, and "tool_calls" may then
  // be absent, null or an empty list but nothing else. The text is trimmed of Unicode white space
  // as well: U+00A0 before "word" goes, and a text made only of spaces, line breaks and U+3000
  // counts as empty.
  const Case cases[] = {
      {"not an object", json::Value::array(), failure(kInvalidCompletion)},
      {"no choices", json::Value{{"id", "x"}}, failure(kInvalidCompletion)},
      {"choices not an array", json::Value{{"choices", {{"a", 1}}}}, failure(kInvalidCompletion)},
      {"no choice", json::Value{{"choices", json::Value::array()}}, failure(kInvalidCompletion)},
      {"two choices", two, failure(kInvalidCompletion)},
      {"a top-level error", top_error, failure(kIncompleteTextResponse)},
      {"a choice error, even null", choice_error, failure(kIncompleteTextResponse)},
      {"a choice that is no object", json::Value{{"choices", json::Value::array({"stop"})}}, failure(kIncompleteTextResponse)},
      {"content filtered", completion(choice("content_filter", said)), failure(kModelDeclinedText)},
      {"out of budget", completion(choice("length", said)), failure(kOutputBudgetUsed)},
      {"no finish reason", completion(choice(nullptr, said)), failure(kIncompleteTextResponse)},
      {"a finish reason that is no text", completion(choice(1, said)), failure(kIncompleteTextResponse)},
      {"another finish reason", completion(choice("tool_calls", said)), failure(kIncompleteTextResponse)},
      {"stop with one word between spaces and no tool calls",
       completion(choice("stop", {{"content", " word "}, {"tool_calls", json::Value::array()}})), std::string("word")},
      {"null tool calls", completion(choice("stop", {{"content", "\u00a0word\n"}, {"tool_calls", nullptr}})),
       std::string("word")},
      {"tool calls", completion(choice("stop", {{"content", "word"}, {"tool_calls", json::Value::array({json::Value{{"id", "call-1"}}})}})),
       failure(kIncompleteTextResponse)},
      {"tool calls that are no list", completion(choice("stop", {{"content", "word"}, {"tool_calls", "x"}})),
       failure(kIncompleteTextResponse)},
      {"white space only", completion(choice("stop", {{"content", " \n\t\u3000"}})), failure(kEmptyOrOversizedText)},
      {"the longest text", completion(choice("stop", {{"content", limit_text}})), limit_text},
      {"one byte more", completion(choice("stop", {{"content", limit_text + "a"}})), failure(kEmptyOrOversizedText)},
      {"content that is no text", completion(choice("stop", {{"content", json::Value::array()}})),
       failure(kEmptyOrOversizedText)},
      {"no message", completion(choice("stop", nullptr)), failure(kEmptyOrOversizedText)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_openrouter_completion(c.document), c.expected) << c.what;
  }
}

// A saved connection key in a private keyring, a data folder and a clock the test moves.
class AiChatExchange : public ::testing::Test {
 protected:
  // The private keyring has to run before the key is saved. A failed assertion here keeps the test
  // body from running.
  void SetUp() override {
    keyring_ = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring_);
    ASSERT_TRUE(save_openrouter_key(store_, kKey, never_));
  }

  Result<std::string> generate(std::string_view model = "vendor/model") {
    // The clock reads now_ at each call, so a test can age the cache between two requests by
    // setting it.
    return generate_openrouter_text(store_, model, "Be brief.", "Hello", 768, never_, [this] { return now_.load(); });
  }

  // The cache holds a recommendation for one model but no model facts. Until a refresh brings the
  // facts, that recommendation has no effect on the request.
  void write_cache(std::uint64_t fetched_at) {
    PolicyCache cache;
    cache.fetchedAt = fetched_at;
    cache.recommendedEfforts = std::unordered_map<std::string, std::string>{{"x-ai/grok-4.7", "medium"}};
    ASSERT_TRUE(write_model_policy_cache(store_.data_dir(), cache));
  }

  static std::vector<std::string> paths(const std::vector<test::SeenRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.path);
    return out;
  }

  static constexpr std::string_view kKey = "sk-or-v1-chat-test-key";
  test::TempDir temp_;
  // StoreContext requires a canonical path, and a temporary folder may lie behind a link. temp_
  // must be declared first, since members are initialized in order of declaration.
  store::StoreContext store_ = store::StoreContext::create(fs::canonical(temp_.path()));
  std::unique_ptr<test::PrivateKeyring> keyring_;
  // Never raised: the flag for calls that must not be cancelled.
  const std::atomic<bool> never_{false};
  std::atomic<std::uint64_t> now_{kNow};
};

TEST_F(AiChatExchange, AFreshCacheSendsOnlyTheChat) {
  test::OpenRouterSite site;
  // An age of exactly 21,600 seconds still counts as fresh; the next test goes one second further.
  write_cache(kNow - 21'600);
  EXPECT_EQ(generate("x-ai/grok-4.7"), std::string(test::kStandInCompletionText));

  const auto seen = site.server.requests();
  // The chat being the only path shows that no model list was requested.
  ASSERT_EQ(paths(seen), (std::vector<std::string>{std::string(kChatPath)}));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.at("authorization"), fmt::format("Bearer {}", kKey));
  EXPECT_EQ(seen[0].headers.at("x-openrouter-title"), "Voxtane");
  // The cache recommends "medium" but has no facts on this model, so the request keeps its 768
  // tokens and names no effort.
  EXPECT_EQ(seen[0].body, json::write_compact(build_chat_request_body("x-ai/grok-4.7", "Be brief.", "Hello", 768,
                                                                      std::nullopt)));
}

TEST_F(AiChatExchange, AStaleCacheIsRefreshedBeforeTheChat) {
  test::OpenRouterSite site;
  write_cache(kNow - 21'601);
  EXPECT_EQ(generate("x-ai/grok-4.7"), std::string(test::kStandInCompletionText));

  // The order matters as well as the set: the model list has to arrive before the chat body is
  // built from it.
  EXPECT_EQ(paths(site.server.requests()), (std::vector<std::string>{std::string(kModelsPath), std::string(kChatPath)}));
  const auto list = site.server.requests_to(kModelsPath).front();
  EXPECT_EQ(list.method, "GET");
  // The model list is requested without the key; only the chat carries it.
  EXPECT_FALSE(list.headers.contains("authorization"));
  const auto cache = load_model_policy_cache(store_.data_dir());
  ASSERT_TRUE(cache);
  // The refresh stamps the cache with the time of the injected clock, not the system time.
  EXPECT_EQ(cache->fetchedAt, kNow);
  EXPECT_TRUE(cache->models.contains("x-ai/grok-4.7"));
  EXPECT_TRUE(cache->proofreaderModels.contains("meta-llama/llama-5-8b-instruct"));
  EXPECT_EQ(cache->recommendedEfforts->at("x-ai/grok-4.7"), "medium") << "the recommended efforts are kept";
  // The refreshed facts decide: the stand-in lists [low, high] for this model and "medium" is
  // recommended, one step from each; the one with less reasoning wins.
  const json::Value sent = json::Value::parse(site.server.requests_to(kChatPath).front().body);
  EXPECT_EQ(sent.at("reasoning"), json::Value({{"effort", "low"}}));
  EXPECT_EQ(sent.at("max_tokens"), 8'192);
}

TEST_F(AiChatExchange, AFailedRefreshIsNotRetriedForSixHours) {
  test::OpenRouterSite site;
  site.server.script(std::string(kModelsPath), json_reply(500, {{"error", {{"message", "down"}}}}));
  // No cache at all: the first request refreshes, fails, and still sends its chat.
  EXPECT_EQ(generate(), std::string(test::kStandInCompletionText));
  auto cache = load_model_policy_cache(store_.data_dir());
  ASSERT_TRUE(cache);
  // The failed attempt is stamped too, with no models. This stamp is what holds back the next
  // attempt, since the age is measured from it.
  EXPECT_EQ(cache->fetchedAt, kNow);
  EXPECT_TRUE(cache->models.empty());
  // The map stays absent rather than becoming empty, so the built-in recommendations remain in
  // force.
  EXPECT_FALSE(cache->recommendedEfforts);

  // Six hours to the second is not yet too old, so the count of list requests stays at one; one
  // second later it rises to two.
  now_ = kNow + 21'600;
  EXPECT_EQ(generate(), std::string(test::kStandInCompletionText));
  EXPECT_EQ(site.server.requests_to(kModelsPath).size(), 1u);
  now_ = kNow + 21'601;
  EXPECT_EQ(generate(), std::string(test::kStandInCompletionText));
  EXPECT_EQ(site.server.requests_to(kModelsPath).size(), 2u);
  // Each of the three calls sent its chat, whatever happened to the model list.
  EXPECT_EQ(site.server.requests_to(kChatPath).size(), 3u);
  // The second attempt sets a new stamp, from which the next six hours run.
  EXPECT_EQ(load_model_policy_cache(store_.data_dir())->fetchedAt, kNow + 21'601);
}

TEST_F(AiChatExchange, RefusedRequestsSendNothing) {
  test::OpenRouterSite site;
  test::TempDir empty;
  // The keyring already holds a key, yet a store in a new folder counts as not connected.
  const store::StoreContext no_key = store::StoreContext::create(fs::canonical(empty.path()));
  std::atomic<bool> cancelled{true};
  // Two halves make 200,000 bytes; the case below adds one byte to the second, giving 200,001. The
  // limit is on both texts together.
  const std::string half(100'000, 'a');

  struct Case {
    const char* what;
    std::function<Result<std::string>()> run;
    std::string_view sentence;
  };
  // Each case runs through a lambda because the calls differ in store, texts and cancel flag. The
  // expected sentences differ as well, so a refusal for the wrong reason fails the test.
  const Case cases[] = {
      {"an online model", [&] { return generate("openai/gpt-6:online"); }, kChooseListedTextModel},
      {"an id without a slash", [&] { return generate("gpt-6"); }, kChooseListedTextModel},
      {"an id with an address", [&] { return generate("https://x/y"); }, kChooseListedTextModel},
      {"no model", [&] { return generate(""); }, kChooseOpenRouterModel},
      {"texts of 200,001 bytes",
       [&] { return generate_openrouter_text(store_, "vendor/model", half, half + "a", 10, never_); },
       kAiRequestTooLarge},
      {"a cancel before the start",
       [&] { return generate_openrouter_text(store_, "vendor/model", "s", "u", 10, cancelled); }, kAiCancelled},
      {"no saved key", [&] { return generate_openrouter_text(no_key, "vendor/model", "s", "u", 10, never_); },
       kNotConnected},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), fail(std::string(c.sentence))) << c.what;
  }
  EXPECT_TRUE(site.server.requests().empty());
  // The folder of store_ still has no cache file, so the refusals come before the refresh, not
  // merely before the chat.
  EXPECT_FALSE(load_model_policy_cache(store_.data_dir())) << "a refused request refreshes nothing";
  // Texts of exactly 200,000 bytes go out.
  EXPECT_TRUE(generate_openrouter_text(store_, "vendor/model", half, half, 10, never_));
}

TEST_F(AiChatExchange, ACancelEndsTheWaitWithinOnePeriod) {
  test::OpenRouterSite site;
  // With a fresh cache the chat is the first request, and the wait that gets cancelled is the one
  // for its answer.
  write_cache(kNow);
  ScriptedReply never_answers;
  // The server accepts the request but sends not even the response head, so only the cancel can
  // end the call early.
  never_answers.stall_before_head = true;
  site.server.script(std::string(kChatPath), never_answers);
  std::atomic<bool> cancelled{false};
  // Both variables are written by the calling thread and read here only after join, which orders
  // the accesses without a lock.
  Result<std::string> got;
  Clock::time_point returned{};
  std::jthread caller([&] {
    got = generate_openrouter_text(store_, "vendor/model", "s", "u", 10, cancelled, [] { return kNow; });
    returned = Clock::now();
  });
  // The flag is raised only once the request has arrived. Earlier, the check before the start
  // could answer and the wait would go untested.
  ASSERT_TRUE(site.server.wait_for_requests(std::string(kChatPath)));
  // Taken before the flag is set, so the measured span covers the whole reaction and cannot come
  // out too short.
  const auto raised = Clock::now();
  cancelled = true;
  caller.join();
  EXPECT_EQ(got, fail(std::string("AI operation cancelled.")));
  // One period and a little scheduling slack.
  EXPECT_LE(returned - raised, kAiPollPeriod + 40ms);
}

// Unlike the previous test, a complete and valid answer does arrive. The call must look at the
// flag again afterwards and prefer the cancel to the text.
TEST_F(AiChatExchange, ACancelRaisedAsTheAnswerArrivesDropsIt) {
  write_cache(kNow);
  test::TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  std::atomic<bool> cancelled{false};
  // This test builds its own server, because the cancel has to be raised from inside the
  // responder.
  test::StandInOptions options{tmp.path(), {}, {}};
  // The flag goes up just before the full completion leaves.
  options.responder = [&](const test::SeenRequest& request) -> std::optional<ScriptedReply> {
    // Only the chat raises the flag; a request for any other path leaves it down.
    if (request.path != kChatPath) return std::nullopt;
    // Set on the server's thread before the reply is returned, so the flag is already up when the
    // client can first read the answer.
    cancelled = true;
    return json_reply(200, completion(choice("stop", {{"content", "Dropped."}})));
  };
  test::HttpsStandIn server(ca, options);
  // The variables are set once the server exists, because connect_to() describes the running
  // server, and before the call that has to reach it.
  test::ScopedEnv ca_env("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").string());
  test::ScopedEnv to_env("VOXTANE_TEST_CONNECT_TO", server.connect_to());

  EXPECT_EQ(generate_openrouter_text(store_, "vendor/model", "s", "u", 10, cancelled, [] { return kNow; }),
            fail(std::string("AI operation cancelled.")));
  // The chat went out once: the cancel neither stopped it beforehand nor led to a second try.
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace vx::ai
