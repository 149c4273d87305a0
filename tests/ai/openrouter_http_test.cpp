#include "ai/openrouter_http.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "ai/addresses.hpp"
#include "ai/cancellation.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

using namespace std::chrono_literals;
using test::OpenRouterSite;
using test::ScriptedReply;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kProbe = "/api/v1/probe";

// With chunked set the body is sent without a declared length, so the client can learn its size
// only by counting what arrives.
ScriptedReply reply(int status, std::string body, bool chunked = false) {
  ScriptedReply r;
  r.status = status;
  r.body = std::move(body);
  r.chunked = chunked;
  return r;
}

// A GET of an API path with OpenRouter's headers, as the model-list fetches send it.
Result<json::Value> fetch(std::string_view path, std::size_t limit = kChatResponseLimit,
                          std::chrono::milliseconds timeout = 10s, const RequestWatch& watch = {}) {
  // The limit, the time-out and the watch are parameters so that a test can tighten one and leave
  // the others at their defaults.
  OpenRouterRequest request =
      openrouter_http_client(timeout).request("GET", fmt::format("{}{}", kOpenRouterApiOrigin, path));
  add_openrouter_headers(request);
  return send_openrouter_request(request, limit, watch);
}

// A JSON text value of exactly `bytes` bytes.
std::string json_text_of(std::size_t bytes) { return "\"" + std::string(bytes - 2, 'a') + "\""; }

TEST(AiOpenRouterHttp, TheResponseLimitHoldsWhileReading) {
  OpenRouterSite site;
  const std::size_t limit = kChatResponseLimit;
  // json_text_of counts both quotes, so this body is exactly one byte over the limit.
  ScriptedReply declared_over = reply(200, json_text_of(limit + 1));
  // Only the head is sent: a client that waited for the body would run into its time-out.
  declared_over.stall_after_bytes = 0;
  ScriptedReply dropped = reply(200, json_text_of(1000));
  // The server closes after 400 of the 1,000 declared bytes. The stalled answer below stops at the
  // same point but keeps the connection open, so only the client's time-out can end it.
  dropped.drop_after_bytes = 400;
  ScriptedReply stalled = reply(200, json_text_of(1000));
  stalled.stall_after_bytes = 400;

  struct Case {
    const char* what;
    ScriptedReply answer;
    std::optional<std::string> error;
  };
  // The limit is inclusive: a body of exactly that size passes and one byte more fails, with a
  // declared length and with chunks alike. Once the head has arrived, a closed connection and a
  // time-out both count as an interruption; the timed-out sentence belongs to a wait in which no
  // head came, as UnreachableAndSlowServers shows.
  const Case cases[] = {
      {"exactly the limit, declared", reply(200, json_text_of(limit)), std::nullopt},
      {"exactly the limit, chunked", reply(200, json_text_of(limit), true), std::nullopt},
      {"one byte more, declared", reply(200, json_text_of(limit + 1)), std::string(kOpenRouterTooMuchData)},
      {"one byte more, chunked", reply(200, json_text_of(limit + 1), true), std::string(kOpenRouterTooMuchData)},
      {"a declared length over the limit", declared_over, std::string(kOpenRouterTooMuchData)},
      {"an empty body", reply(200, ""), std::string(kOpenRouterInvalidResponse)},
      {"a body that is not JSON", reply(200, "{\"choices\": ["), std::string(kOpenRouterInvalidResponse)},
      {"a 201 with a document", reply(201, R"({"ok":true})"), std::nullopt},
      {"a connection closed short of its length", dropped, std::string(kOpenRouterInterrupted)},
      {"a body that stops until the time-out", stalled, std::string(kOpenRouterInterrupted)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    site.server.script(std::string(kProbe), c.answer);
    const auto start = Clock::now();
    // The time-out is longer than the 1,000 ms bound below, so a client that waited for the
    // missing body would break that bound.
    auto got = fetch(kProbe, limit, 1500ms);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got) << got.error();
      // Writing the parsed document back gives the same bytes because the successful bodies are
      // already compact JSON.
      EXPECT_EQ(json::write_compact(*got), c.answer.body);
    }
    // Only the answer that stops right after its head has this value, so the time bound applies to
    // that case alone.
    if (c.answer.stall_after_bytes == 0u) {
      EXPECT_LT(Clock::now() - start, 1000ms);
    }
  }
}

// For the statuses in this table the status alone picks the sentence. Those without one of their
// own, here 500, 502, 418 and the redirect, share the general one.
TEST(AiOpenRouterHttp, EachStatusHasItsSentence) {
  OpenRouterSite site;
  ScriptedReply moved = reply(302, "");
  moved.headers = {{"Location", "https://openrouter.ai/api/v1/moved-here"}};
  struct Case {
    ScriptedReply answer;
    std::string sentence;
  };
  // With status 404 a message like this selects the data-policy sentence; the table sends it with
  // 500 to show that the body has no say there. The training code sent with 429 makes the same
  // point.
  const std::string data_policy = R"({"error":{"message":"No endpoints found matching your data policy"}})";
  const Case cases[] = {
      {reply(401, R"({"error":{"code":401,"message":"No auth credentials found"}})"), std::string(kOpenRouterNotAccepted)},
      {reply(403, ""), std::string(kOpenRouterNotAccepted)},
      {reply(402, R"({"error":{"message":"Insufficient credits"}})"), std::string(kOpenRouterNeedsCredit)},
      {reply(429, R"({"error":{"code":"paid-model-training-violation-by-account"}})"), std::string(kOpenRouterRateLimited)},
      {reply(503, ""), std::string(kProvidersUnavailable)},
      // The route sentences belong to 400 and 404 alone.
      {reply(500, data_policy), std::string(kOpenRouterCouldNotComplete)},
      {reply(502, ""), std::string(kOpenRouterCouldNotComplete)},
      {reply(418, ""), std::string(kOpenRouterCouldNotComplete)},
      {moved, std::string(kOpenRouterCouldNotComplete)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.status);
    site.server.script(std::string(kProbe), c.answer);
    auto got = fetch(kProbe);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
  }
  // The redirect was answered, never followed.
  EXPECT_TRUE(site.server.requests_to("/api/v1/moved-here").empty());
}

TEST(AiOpenRouterHttp, RouteErrorsAreDecidedByTheirBody) {
  OpenRouterSite site;
  const std::string training = training_blocked_sentence();
  // Spelled out in full once, so a change to the wording shows here; the table below only compares
  // against the value.
  EXPECT_EQ(training,
            "OpenRouter account privacy settings block this training-tier model. Choose another model or review "
            "https://openrouter.ai/settings/privacy.");
  const std::string no_data(kNoDataCollectionRoute);
  const std::string no_route(kNoProviderRoute);
  const std::string rejected(kRequestRejected);
  // A document whose data-policy message sits in its first bytes and which is cut by the 8 KiB read.
  const std::string long_body = R"({"error":{"message":"data policy"},"pad":")" + std::string(9000, 'p') + "\"}";
  // A document of exactly the 8 KiB that are read, whole.
  std::string at_limit = R"({"error":{"message":"data policy"},"pad":")";
  // The two bytes taken off are the closing quote and brace. The opening part is 42 bytes long, so
  // 8,192 - 42 - 2 = 8,148 letters of padding bring the document to the limit exactly.
  at_limit += std::string(kErrorBodyLimit - at_limit.size() - 2, 'p') + "\"}";
  ASSERT_EQ(at_limit.size(), kErrorBodyLimit);

  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string sentence;
  };
  // The training code wins wherever it stands in the document, even beside a data-collection
  // message. Otherwise the text at /error/message decides, and the top-level message is used only
  // when that pointer finds nothing, not when it finds a number or another text. When neither
  // matches, or the body does not parse, the status decides: 404 gives the no-route sentence and
  // 400 the rejected one. A body cut at the limit no longer parses, so its early message is lost.
  const Case cases[] = {
      {"training code nested, beside a data-collection message", 400,
       R"({"error":{"code":400,"message":"No endpoints found matching your data collection policy","metadata":{"raw":"paid-model-training-violation-by-account"}}})",
       training},
      {"training code as the whole document", 404, R"("paid-model-training-violation-by-account")", training},
      {"data policy at /error/message", 404, R"({"error":{"message":"No endpoints found matching your Data Policy."}})",
       no_data},
      {"data_collection at /error/message", 400, R"({"error":{"message":"provider.data_collection is deny"}})", no_data},
      {"top-level message when the pointer finds nothing", 404, R"({"message":"DATA COLLECTION is denied"})", no_data},
      {"a number at the pointer does not fall back", 404, R"({"error":{"message":42},"message":"data policy"})", no_route},
      {"a string at the pointer does not fall back", 400, R"({"error":{"message":"bad model"},"message":"data policy"})",
       rejected},
      {"an array document", 404, R"(["data policy"])", no_route},
      {"not JSON", 404, "data policy: <html>", no_route},
      {"not JSON, 400", 400, "", rejected},
      {"9,000 bytes, cut", 404, long_body, no_route},
      {"9,000 bytes, cut, 400", 400, long_body, rejected},
      {"exactly 8,192 bytes", 404, at_limit, no_data},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each body is sent with and without a declared length, because the cut at 8 KiB has to fall
    // at the same byte either way.
    for (bool chunked : {false, true}) {
      site.server.script(std::string(kProbe), reply(c.status, c.body, chunked));
      auto got = fetch(kProbe);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.sentence) << (chunked ? "chunked" : "declared");
    }
  }
}

TEST(AiOpenRouterHttp, UnreachableAndSlowServers) {
  OpenRouterSite site;
  // Holds back even the status line, so the client has no answer at all when its time runs out.
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  site.server.script(std::string(kProbe), head_never);
  const test::TestCa stranger;
  stranger.write_pem(site.tmp / "stranger.pem");

  struct Case {
    const char* what;
    std::string url;
    std::optional<std::string> ca_file;
    std::optional<std::string> connect_to;
    std::string sentence;
  };
  // The first three cases fail before a request can be sent and the last two run into the
  // time-out. The refused connection is directed to port 1 on the loopback address, where the test
  // counts on nothing listening.
  const Case cases[] = {
      {"a plain http address", "http://openrouter.ai/api/v1/probe", {}, {}, std::string(kCannotReachOpenRouter)},
      {"a certificate of an unknown CA", "https://openrouter.ai/api/v1/probe", (site.tmp / "stranger.pem").string(), {},
       std::string(kCannotReachOpenRouter)},
      {"a refused connection", "https://openrouter.ai/api/v1/probe", {}, "::127.0.0.1:1",
       std::string(kCannotReachOpenRouter)},
      {"a TLS handshake that never ends", "https://openrouter.ai/api/v1/probe", {}, site.server.silent_connect_to(),
       std::string(kOpenRouterTimedOut)},
      {"no response head", "https://openrouter.ai/api/v1/probe", {}, {}, std::string(kOpenRouterTimedOut)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = site.server.requests().size();
    // The overrides live in optionals inside the loop body, so each lasts for one case only. They
    // are set before the client is built and stay until the request has ended.
    std::optional<test::ScopedEnv> ca;
    std::optional<test::ScopedEnv> to;
    if (c.ca_file) ca.emplace("VOXTANE_TEST_CA_FILE", *c.ca_file);
    if (c.connect_to) to.emplace("VOXTANE_TEST_CONNECT_TO", *c.connect_to);
    OpenRouterRequest request = openrouter_http_client(400ms).request("GET", c.url);
    const auto start = Clock::now();
    auto got = send_openrouter_request(request, kChatResponseLimit);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.sentence);
    // A time-out must neither fire before its 400 ms nor drag on for seconds. The other failures
    // are told apart by the request log instead: it must not have grown, so nothing reached the
    // server as a request.
    if (c.sentence == kOpenRouterTimedOut) {
      EXPECT_GE(took, 400ms);
      EXPECT_LT(took, 2s);
    } else {
      EXPECT_EQ(site.server.requests().size(), before);
    }
  }
}

// Raises the flag while a request is in flight and measures how long the caller takes to return.
// Both poll periods are tried, and the shorter wait is tried before the head and in the middle of
// a body.
TEST(AiOpenRouterHttp, ACancelEndsTheWaitWithinOnePeriod) {
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  ScriptedReply body_stops = reply(200, json_text_of(2000));
  body_stops.stall_after_bytes = 100;

  struct Case {
    std::chrono::milliseconds period;
    const char* what;
    ScriptedReply answer;
  };
  // Scheduling on a busy machine adds a little to the period; a wait that looked only every
  // 100 ms would overshoot the 20 ms bound in most of the rounds.
  constexpr auto kSlack = 40ms;
  for (const Case& c : {Case{kAiPollPeriod, "no head", head_never}, Case{kProofreadPollPeriod, "no head", head_never},
                        Case{kProofreadPollPeriod, "the body stops", body_stops}}) {
    SCOPED_TRACE(fmt::format("{} ms, {}", c.period.count(), c.what));
    // The flag rises at a different point of the poll period in each round, so one early poll by
    // luck is not enough to pass.
    for (int round = 0; round < 4; ++round) {
      // A stand-in of its own each round: a stalled answer holds one of its threads until it stops.
      OpenRouterSite site;
      site.server.script(std::string(kProbe), c.answer);
      std::atomic<bool> cancelled = false;
      // The caller thread writes `got` and `returned`, and this thread reads them only after
      // join(), so they need no lock. The flag is atomic because both threads use it at the same
      // time.
      Result<json::Value> got;
      Clock::time_point returned{};
      std::jthread caller([&] {
        got = await_cancellable_request(cancelled, c.period, [&](const RequestWatch& watch) {
          // With a time-out of 60 seconds, nothing but the cancel can end the wait within the
          // bound.
          return fetch(kProbe, kChatResponseLimit, 60s, watch);
        });
        returned = Clock::now();
      });
      ASSERT_TRUE(site.server.wait_for_requests(std::string(kProbe)));
      // Taken before the flag is set, so the measured time can come out slightly too long but
      // never too short.
      const auto raised = Clock::now();
      cancelled = true;
      caller.join();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "AI operation cancelled.");
      EXPECT_LE(returned - raised, c.period + kSlack);
    }
  }
}

TEST(AiOpenRouterHttp, AFlagRaisedBeforeTheFirstPollSendsNothing) {
  OpenRouterSite site;
  std::atomic<bool> cancelled = true;
  bool ran = false;
  // The callback stands in for the whole request: with the flag already up it must not be called
  // even once.
  auto got = await_cancellable_request(cancelled, kAiPollPeriod, [&](const RequestWatch&) -> Result<json::Value> {
    ran = true;
    return json::Value();
  });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "AI operation cancelled.");
  EXPECT_FALSE(ran);

  auto speech = post_meeting_speech_completion(cancelled, "sk-or-v1-key", json::Value::object());
  ASSERT_FALSE(speech);
  EXPECT_EQ(speech.error(), "AI operation cancelled.");
  EXPECT_TRUE(site.server.requests().empty());
}

// Everything written to standard error while it lives.
class CapturedStderr {
 public:
  // Redirects descriptor 2 itself, not just the stdio stream, so output that libraries write
  // directly is caught as well. Flushing first sends earlier buffered text to the old target and
  // keeps it out of the capture.
  explicit CapturedStderr(std::filesystem::path path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    // This descriptor can be closed once dup2 has run, since descriptor 2 then refers to the same
    // open file. The close-on-exec flag does not carry over to that copy.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  // Call it once: this is where standard error is put back and the saved descriptor closed. The
  // flush comes before the switch, so text still in the buffer ends up in the file that is read
  // afterwards.
  std::string finish() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    return test::read_text_file(path_);
  }

 private:
  std::filesystem::path path_;
  int saved_ = -1;
};

TEST(AiOpenRouterHttp, TheSpeechCompletionCarriesTheHeadersAndTheKey) {
  OpenRouterSite site;
  const std::string key = "sk-or-v1-0123456789abcdef";
  const json::Value body = json::Value::parse(
      R"({"model":"mistralai/voxtral-small-2","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklGRiQAAABXQVZFZm10IBAAAAABAAEAgD4AAAB9AAACABAAZGF0YQAAAAA=","format":"wav"}}]}],"stream":false})");
  std::atomic<bool> cancelled = false;

  // The capture spans all four sends and ends before the first assertion. A failing ASSERT leaves
  // the test at once, so the results are only collected here and checked after standard error is
  // back.
  CapturedStderr captured(site.tmp / "stderr.txt");
  auto answer = post_meeting_speech_completion(cancelled, key, body);
  // The same key through failures: none of them may show it.
  std::vector<std::string> errors;
  for (int status : {401, 400, 500}) {
    site.server.script(std::string(kChatCompletionsUrl.substr(kOpenRouterApiOrigin.size())),
                       reply(status, R"({"error":{"message":"Bearer )" + key + "\"}}"));
    auto failed = post_meeting_speech_completion(cancelled, key, body);
    if (!failed) errors.push_back(failed.error());
  }
  const std::string diagnostics = captured.finish();

  ASSERT_TRUE(answer) << answer.error();
  // The stand-in hears the chunk: an empty 16 kHz mono file.
  EXPECT_EQ(answer->at(json::Value::json_pointer("/choices/0/message/content")), "0 samples");
  const auto seen = site.server.requests_to("/api/v1/chat/completions");
  // One successful call and three failures make four requests.
  ASSERT_EQ(seen.size(), 4u);
  const test::SeenRequest& first = seen.front();
  EXPECT_EQ(first.host, "openrouter.ai");
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.headers.at("http-referer"), kMakerSite);
  EXPECT_EQ(first.headers.at("x-openrouter-title"), "Voxtane");
  EXPECT_EQ(first.headers.at("user-agent"), "Voxtane");
  EXPECT_EQ(first.headers.at("authorization"), "Bearer " + key);
  EXPECT_EQ(first.headers.at("content-type"), "application/json");
  // The request body has to be the compact form of the document, byte for byte.
  EXPECT_EQ(first.body, json::write_compact(body));

  // Without this count, a call that wrongly succeeded would add no error and the loop below would
  // pass unnoticed.
  EXPECT_EQ(errors.size(), 3u);
  for (const std::string& error : errors) EXPECT_THAT(error, testing::Not(testing::HasSubstr(key)));
  EXPECT_THAT(diagnostics, testing::Not(testing::HasSubstr(key)));
}

TEST(AiOpenRouterHttp, BearerForms) {
  OpenRouterSite site;
  site.server.script(std::string(kProbe), reply(200, "{}"));
  OpenRouterRequest request = openrouter_http_client(10s).request("GET", "https://openrouter.ai/api/v1/probe");
  add_openrouter_headers(request);
  set_bearer_auth(request, platform::SecretBytes(std::string_view("sk-or-v1-taken")));
  // The header lives apart from the others, so nothing that lists a request's headers shows it.
  EXPECT_TRUE(request.has_authorization());
  EXPECT_THAT(request.headers(), testing::ElementsAre(testing::Pair("HTTP-Referer", "https://voxtane.app"),
                                                      testing::Pair("X-OpenRouter-Title", "Voxtane")));
  ASSERT_TRUE(send_openrouter_request(request, 1024));
  EXPECT_EQ(site.server.requests().back().headers.at("authorization"), "Bearer sk-or-v1-taken");

  // A key that could start a header of its own is never sent.
  OpenRouterRequest split = openrouter_http_client(10s).request("GET", "https://openrouter.ai/api/v1/probe");
  // The line break would end the Authorization header and begin another. Setting such a key
  // reports nothing by itself; the refusal comes from the send.
  set_bearer_auth(split, "k\r\nX-Injected: 1");
  auto refused = send_openrouter_request(split, 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot prepare the OpenRouter connection.");
  EXPECT_EQ(site.server.requests().size(), 1u);
}

}  // namespace
}  // namespace vx::ai
