#include "ai/proofread.hpp"

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/openrouter_http.hpp"
#include "common/ai_cancelled.hpp"
#include "support/https_stand_in.hpp"
#include "support/temp_dir.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ScriptedReply;

constexpr std::string_view kChatPath = "/api/v1/chat/completions";
constexpr std::string_view kModelsPath = "/api/v1/models";
constexpr std::string_view kKey = "sk-or-v1-proofread-key";
// Scheduling on a busy machine adds a little to every bound.
constexpr auto kSlack = 40ms;

// Keeps the order of the requests, so one comparison proves both which calls were made and that
// the list came before the chat.
std::vector<std::string> paths(const std::vector<test::SeenRequest>& requests) {
  std::vector<std::string> out;
  for (const auto& r : requests) out.push_back(r.path);
  return out;
}

// The reference points into the document, which must outlive it. A missing path or a value that is
// not a string throws and so fails the test.
const std::string& completion_text(const json::Value& document) {
  return document.at(json::Value::json_pointer("/choices/0/message/content")).get_ref<const std::string&>();
}

class AiProofread : public ::testing::Test {
 protected:
  // A request for `model` with the cache the proofreader would have loaded.
  ProofreadRequest request(std::string model, std::optional<PolicyCache> policy, bool permission = false) const {
    ProofreadRequest r;
    r.key = platform::SecretBytes(kKey);
    // Handed over in memory: with a fresh policy here, the tests need no cache file on disk.
    r.policy = std::move(policy);
    r.model_id = std::move(model);
    // Where a newly fetched model list is saved as the cache.
    r.data_dir = data_dir_;
    // Both texts are fixed because the body test compares the complete JSON text.
    r.system_text = "Correct the text.";
    r.user_text = "teh text";
    r.training_permission = permission;
    return r;
  }

  // A cache stamped now (or `age` seconds ago) that lists the model with these facts.
  static PolicyCache cache_listing(const std::string& model, std::vector<std::string> parameters,
                                   bool training = false, std::uint64_t age = 0) {
    PolicyCache cache;
    // Time that passes during a test only adds to the age, so 21,601 is stale from the start and 0
    // stays fresh for the length of a test.
    cache.fetchedAt = unix_now_seconds() - age;
    cache.proofreaderModels.emplace(model, ProofreaderModelPolicy{std::move(parameters), training});
    // An entry for a model that no test asks for. It shows whether a refetch keeps the effort map
    // or drops it.
    cache.recommendedEfforts = std::unordered_map<std::string, std::string>{{"kept/model", "high"}};
    return cache;
  }

  // The time allowed is counted from this call, not from when the request was put together.
  Result<json::Value> proofread(ProofreadRequest r, std::chrono::milliseconds within = 10s) {
    return request_openrouter_proofread(cancelled_, stop_, ProofreadClock::now() + within, std::move(r));
  }

  test::TempDir temp_;
  fs::path data_dir_ = fs::canonical(temp_.path());
  // Atomic because the call may run on another thread while the test raises a flag.
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> stop_{false};
};

TEST_F(AiProofread, TheDeadlineCheckTakesCancelThenStopThenTheDeadline) {
  struct Case {
    bool cancelled;
    bool stopped;
    bool passed;
    std::optional<std::string_view> outcome;
  };
  // The rows with several conditions fix the order: stop with a passed deadline reports the stop,
  // and all three together report the cancel.
  const Case cases[] = {
      {false, false, false, std::nullopt},          {false, false, true, kProofreadDeadlineExceeded},
      {false, true, false, kProofreadStopped},      {false, true, true, kProofreadStopped},
      {true, false, false, kAiCancelled},           {true, true, true, kAiCancelled},
  };
  for (const Case& c : cases) {
    cancelled_ = c.cancelled;
    stop_ = c.stopped;
    // A deadline equal to the present moment counts as passed, so the test needs no sleep.
    const auto deadline = c.passed ? ProofreadClock::now() : ProofreadClock::now() + 1h;
    const Result<> got = proofreader_deadline_exceeded(cancelled_, stop_, deadline);
    EXPECT_EQ(got, c.outcome ? Result<>(fail(std::string(*c.outcome))) : Result<>())
        << c.cancelled << c.stopped << c.passed;
  }
}

// An absent policy and one 90,000 seconds old, well past the 21,600 limit, would both call for the
// model list. The passed deadline has to win before any connection is made, and no cache file may
// appear.
TEST_F(AiProofread, APassedDeadlineConnectsNowhere) {
  test::OpenRouterSite site;
  // A stale cache would otherwise fetch the list first.
  for (auto policy : {std::optional<PolicyCache>(), std::optional(cache_listing("vendor/model", {}, false, 90'000))}) {
    EXPECT_EQ(request_openrouter_proofread(cancelled_, stop_, ProofreadClock::now(), request("vendor/model", policy)),
              fail(std::string(kProofreadDeadlineExceeded)));
  }
  EXPECT_TRUE(site.server.requests().empty());
  EXPECT_FALSE(load_model_policy_cache(data_dir_));
}

TEST_F(AiProofread, TheBodyFollowsTheCachedPolicyAndTheConsent) {
  struct Case {
    const char* what;
    std::string model;
    // The parameters that the cached listing says the model supports. They decide whether a
    // reasoning block is sent.
    std::vector<std::string> parameters;
    bool training_listed;
    bool permission;
    // Empty: nothing is sent and the outcome is the consent code.
    std::optional<std::string> body;
  };
  // Builds the whole expected body: compact, with keys in alphabetical order. Doubled braces are
  // how fmt writes a single one. The reasoning fragment brings its own trailing comma, so an empty
  // one still leaves valid JSON.
  const auto body = [](std::string_view model, std::string_view reasoning, std::string_view collection) {
    return fmt::format(
        R"({{"max_tokens":8192,"messages":[{{"content":"Correct the text.","role":"system"}},)"
        R"({{"content":"teh text","role":"user"}}],"model":"{}","provider":{{"data_collection":"{}"}},{}"stream":false,)"
        R"("temperature":0}})",
        model, collection, reasoning);
  };
  // Low is expected although the policy's effort map has no entry for these models.
  const std::string low = R"("reasoning":{"effort":"low"},)";
  // Only "reasoning" counts as support; "include_reasoning" by itself adds no block. Consent is
  // needed for a contributor id even when its listing says nothing of training, and for a plain id
  // whose listing does. Given consent turns data_collection to "allow" for those models alone.
  const Case cases[] = {
      {"reasoning supported", "vendor/model", {"max_tokens", "reasoning"}, false, false,
       body("vendor/model", low, "deny")},
      {"reasoning not supported", "vendor/model", {"max_tokens", "include_reasoning"}, false, false,
       body("vendor/model", "", "deny")},
      {"a contributor id without consent", "vendor/model-contributor:free", {"reasoning"}, false, false, std::nullopt},
      {"a contributor id with consent", "vendor/model-contributor:free", {"reasoning"}, false, true,
       body("vendor/model-contributor:free", low, "allow")},
      {"a training model by its listing, without consent", "vendor/model", {}, true, false, std::nullopt},
      {"a training model by its listing, with consent", "vendor/model", {}, true, true,
       body("vendor/model", "", "allow")},
      {"consent for a model that does not train changes nothing", "vendor/model", {}, false, true,
       body("vendor/model", "", "deny")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::OpenRouterSite site;
    const auto got = proofread(request(c.model, cache_listing(c.model, c.parameters, c.training_listed), c.permission));
    if (!c.body) {
      EXPECT_EQ(got, fail(std::string(kTrainingConsentRequired)));
      // The missing consent has to be noticed before anything leaves, so not even the list is
      // asked for.
      EXPECT_TRUE(site.server.requests().empty());
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(completion_text(*got), test::kStandInCompletionText);
    const auto seen = site.server.requests();
    ASSERT_EQ(paths(seen), (std::vector<std::string>{std::string(kChatPath)})) << "a fresh cache fetches no list";
    EXPECT_EQ(seen[0].body, *c.body);
    EXPECT_EQ(seen[0].headers.at("authorization"), fmt::format("Bearer {}", kKey));
    EXPECT_EQ(seen[0].headers.at("x-openrouter-title"), "Voxtane");
  }
}

TEST_F(AiProofread, AStaleOrIncompleteCacheFetchesTheListFirst) {
  struct Case {
    const char* what;
    std::optional<PolicyCache> policy;
    std::string model;
    bool reasoning;
  };
  // An age of 21,601 is one second past the limit. The "gone/model" row is cached as a reasoning
  // and training model, but the fetched list does not have it: the chat then goes out without a
  // reasoning block and without a demand for consent.
  const Case cases[] = {
      {"no cache", std::nullopt, "x-ai/grok-4.7", true},
      {"a stale cache", cache_listing("x-ai/grok-4.7", {}, false, 21'601), "x-ai/grok-4.7", true},
      {"a fresh cache without the model", cache_listing("other/model", {"reasoning"}), "x-ai/grok-4.7", true},
      {"a model the list lacks loses its cached facts", cache_listing("gone/model", {"reasoning"}, true, 21'601),
       "gone/model", false},
      {"a model the list offers without reasoning", std::nullopt, "meta-llama/llama-5-8b-instruct", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::OpenRouterSite site;
    if (c.policy) {
      // Puts the same policy on disk, so the fetch has an old file to replace.
      ASSERT_TRUE(write_model_policy_cache(data_dir_, *c.policy));
    }
    // Read before the call, so any stamp set by the fetch is at least this large.
    const std::uint64_t before = unix_now_seconds();
    const auto got = proofread(request(c.model, c.policy));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(paths(site.server.requests()), (std::vector<std::string>{std::string(kModelsPath), std::string(kChatPath)}));
    // The model list is fetched without the user's key.
    EXPECT_FALSE(site.server.requests_to(kModelsPath).front().headers.contains("authorization"));
    const json::Value sent = json::Value::parse(site.server.requests_to(kChatPath).front().body);
    EXPECT_EQ(sent.contains("reasoning"), c.reasoning);
    EXPECT_EQ(sent.at("provider").at("data_collection"), "deny") << "the listing's training facts were used";

    const auto cache = load_model_policy_cache(data_dir_);
    ASSERT_TRUE(cache);
    EXPECT_GE(cache->fetchedAt, before);
    EXPECT_TRUE(cache->proofreaderModels.contains("x-ai/grok-4.7"));
    // A refetch replaces the model facts but carries the effort map over; with no earlier policy
    // the map stays absent.
    EXPECT_EQ(cache->recommendedEfforts, c.policy ? c.policy->recommendedEfforts : std::nullopt);
    // The data folder belongs to the fixture and is shared by the cases, so a file left here would
    // still be there for the next one.
    fs::remove(data_dir_ / kModelPolicyFileName);
  }
}

TEST_F(AiProofread, AStaleCacheWithoutNetworkStillTriesTheChat) {
  const PolicyCache stale = cache_listing("vendor/model", {"reasoning"}, false, 30'000);
  ASSERT_TRUE(write_model_policy_cache(data_dir_, stale));
  test::OpenRouterSite site;
  // Sends connections to a loopback port where nothing is expected to listen. It comes after the
  // site so that it has the last word on the connection target.
  test::ScopedEnv nowhere("VOXTANE_TEST_CONNECT_TO", "::127.0.0.1:1");
  EXPECT_EQ(proofread(request("vendor/model", stale)), fail(std::string("Cannot reach OpenRouter. Check your connection.")));
  // The old stamp stays too, so the next request still sees a stale cache and tries the list
  // again.
  EXPECT_EQ(load_model_policy_cache(data_dir_), stale) << "a failed fetch writes nothing";
  EXPECT_TRUE(site.server.requests().empty());
}

TEST_F(AiProofread, AnAnswerAfterTheDeadlineIsNotUsed) {
  test::TempDir tmp;
  const test::TestCa ca;
  ca.write_pem(tmp / "ca.pem");
  // Read by the responder on the server's side and set by the test later, hence atomic. The
  // responder captures it by reference, so it must be declared before the server and outlive it.
  std::atomic<ProofreadClock::time_point> deadline{};
  test::StandInOptions options{tmp.path(), {}, {}};
  // The completion leaves only once the deadline has passed.
  options.responder = [&](const test::SeenRequest& seen) -> std::optional<ScriptedReply> {
    if (seen.path != kChatPath) return std::nullopt;
    // The answer is complete and well formed but leaves 5 ms too late, so only its timing can make
    // the call refuse it.
    std::this_thread::sleep_until(deadline.load() + 5ms);
    ScriptedReply reply;
    reply.body = R"({"choices":[{"finish_reason":"stop","message":{"content":"Late."}}]})";
    return reply;
  };
  test::HttpsStandIn server(ca, options);
  // These two variables point the client at this server and at the CA it must accept, so they are
  // set before the request starts.
  test::ScopedEnv ca_env("VOXTANE_TEST_CA_FILE", (tmp / "ca.pem").string());
  test::ScopedEnv to_env("VOXTANE_TEST_CONNECT_TO", server.connect_to());

  // Set only once the server is up, so that its start does not use up the 300 ms.
  deadline = ProofreadClock::now() + 300ms;
  const auto got = request_openrouter_proofread(cancelled_, stop_, deadline.load(),
                                                request("vendor/model", cache_listing("vendor/model", {})));
  EXPECT_EQ(got, fail(std::string(kProofreadDeadlineExceeded)));
  EXPECT_LE(ProofreadClock::now() - deadline.load(), kProofreadPollPeriod + kSlack);
  EXPECT_EQ(paths(server.requests()), (std::vector<std::string>{std::string(kChatPath)}));
}

TEST_F(AiProofread, AStalledListEndsAtTheDeadlineWithoutAChat) {
  test::OpenRouterSite site;
  // No answer to the list ever comes, so the call can end only by noticing the deadline itself.
  ScriptedReply never_answers;
  never_answers.stall_before_head = true;
  site.server.script(std::string(kModelsPath), never_answers);
  const auto deadline = ProofreadClock::now() + 300ms;
  EXPECT_EQ(request_openrouter_proofread(cancelled_, stop_, deadline, request("vendor/model", std::nullopt)),
            fail(std::string(kProofreadDeadlineExceeded)));
  // The call may overrun by one poll period, plus the slack for scheduling.
  EXPECT_LE(ProofreadClock::now() - deadline, kProofreadPollPeriod + kSlack);
  // A deadline that passes during the list must not be followed by a chat, and an unfinished list
  // must not be saved as a cache.
  EXPECT_EQ(paths(site.server.requests()), (std::vector<std::string>{std::string(kModelsPath)}));
  EXPECT_FALSE(load_model_policy_cache(data_dir_));
}

TEST_F(AiProofread, AStopOrCancelDuringTheChatEndsItWithinAboutTwentyMilliseconds) {
  struct Case {
    std::atomic<bool>* flag;
    std::string_view outcome;
  };
  for (const Case& c : {Case{&stop_, kProofreadStopped}, Case{&cancelled_, kAiCancelled}}) {
    SCOPED_TRACE(c.outcome);
    stop_ = false;
    cancelled_ = false;
    // The flag goes up at an arbitrary point of the poll period, so a single round could meet the
    // bound by luck.
    for (int round = 0; round < 3; ++round) {
      // A stand-in of its own each round: a stalled answer holds one of its threads until it stops.
      test::OpenRouterSite site;
      ScriptedReply never_answers;
      never_answers.stall_before_head = true;
      site.server.script(std::string(kChatPath), never_answers);
      // got and returned are plain variables: the caller thread writes them, and the test reads
      // them only after join, which orders the accesses.
      Result<json::Value> got;
      ProofreadClock::time_point returned{};
      // A jthread joins in its destructor, so an early return from the assertion below cannot
      // destroy these locals while the call still writes to them.
      std::jthread caller([&] {
        // Sixty seconds lie far beyond the bound checked below, so the deadline cannot be what
        // ends the call.
        got = proofread(request("vendor/model", cache_listing("vendor/model", {})), 60s);
        returned = ProofreadClock::now();
      });
      // The flag must go up while the chat is waiting for its answer, not before the request has
      // been sent.
      ASSERT_TRUE(site.server.wait_for_requests(std::string(kChatPath)));
      // Read before the flag is raised, so the measured time covers the whole reaction.
      const auto raised = ProofreadClock::now();
      *c.flag = true;
      // Join before lowering the flag: lowered earlier, it could rise and fall between two polls
      // and the call would never see it.
      caller.join();
      *c.flag = false;
      EXPECT_EQ(got, fail(std::string(c.outcome)));
      EXPECT_LE(returned - raised, kProofreadPollPeriod + kSlack);
    }
  }
}

}  // namespace
}  // namespace vx::ai
