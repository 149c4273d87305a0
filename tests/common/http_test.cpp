/*
 * Drives the HTTP client against a local HTTPS server while the requests name public hosts. A test
 * registers replies by path, takes its settings from the site, adjusts them and calls http_send,
 * which gives either a response or an error with a kind and a text. Bodies are then pulled from
 * the response in pieces, and the server's record of requests shows what really went over the
 * wire. Replies have to be registered before the request that needs them. Address resolution and
 * the environment variables are checked without a server.
 */
#include "common/http.hpp"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/scoped_env.hpp"
#include "support/https_site.hpp"

namespace vx {
namespace {

using namespace std::chrono_literals;
using test::HttpsSite;
using test::ScriptedReply;
using Clock = std::chrono::steady_clock;

// A fixed seed gives the same bytes on each run, so a mismatch can be reproduced. The low eight
// bits of each draw are kept, so zero bytes and line breaks can occur in the body.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

// The whole body through reads of `piece` bytes.
HttpResult<std::string> read_body(HttpResponse& response, std::size_t piece) {
  // A read of 0 bytes marks the end of the body. A failed read returns only the error and drops
  // what was gathered so far, so callers can't see how much had arrived.
  std::string body;
  std::vector<std::byte> buffer(piece);
  while (true) {
    auto got = response.read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return body;
    body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

// Leaves every field but the address at its default; the POST test starts from this and fills in
// the rest.
HttpRequest get(std::string url) {
  HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(CommonHttp, FetchesUnderTheProductionNameWithTheTestCa) {
  HttpsSite site;
  // 3,145,745 bytes is a multiple of none of the piece sizes below: it leaves 1 over for 7, 17 for
  // 65,536 and 145,736 for 1,000,003. The body therefore can't end exactly on a full buffer's
  // boundary.
  const std::string body = random_bytes(3 * 1024 * 1024 + 17, 1);
  site.serve("models/file.bin", body);
  HttpSettings settings = site.settings();
  settings.user_agent = "Voxtane/0.28.8";
  settings.headers = {{"Accept", "application/octet-stream"}};

  auto response = http_send(settings, get("https://huggingface.co/models/file.bin"));
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), "https://huggingface.co/models/file.bin");
  EXPECT_EQ(response->header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(response->header("X-Absent"), std::nullopt);
  // Small, odd-sized reads see exactly the bytes that larger ones do.
  for (std::size_t piece : {std::size_t{7}, std::size_t{65'536}, std::size_t{1'000'003}}) {
    // The first pass consumes the response opened above, so its status and headers have to be
    // checked before this loop. Later passes send a fresh request, because a body can be read only
    // once.
    auto again = piece == 7 ? std::move(response) : http_send(settings, get("https://huggingface.co/models/file.bin"));
    ASSERT_TRUE(again);
    auto got = read_body(*again, piece);
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->size(), body.size()) << piece;
    EXPECT_TRUE(*got == body) << piece;
  }

  const auto seen = site.server.requests();
  ASSERT_FALSE(seen.empty());
  // The first recorded request is the one whose response was inspected above. The server's record
  // keys headers in lower case, whatever case the client used.
  EXPECT_EQ(seen[0].host, "huggingface.co");
  EXPECT_EQ(seen[0].path, "/models/file.bin");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Voxtane/0.28.8");
  EXPECT_EQ(seen[0].headers.at("accept"), "application/octet-stream");
  // The client offers no content encoding, so the bytes read can be compared directly with the
  // bytes served.
  EXPECT_EQ(seen[0].headers.count("accept-encoding"), 0u);
}

TEST(CommonHttp, NeverTalksToAnUnverifiedPeer) {
  HttpsSite site;
  site.serve("f", "x");
  const test::TestCa stranger;
  stranger.write_pem(site.tmp / "stranger.pem");

  struct Case {
    const char* name;
    std::optional<std::filesystem::path> ca;
  };
  for (const Case& c : {Case{"system store", std::nullopt}, Case{"another CA", site.tmp / "stranger.pem"}}) {
    HttpSettings settings = site.settings();
    // Both cases replace the CA the site's settings came with: no file falls back to the system
    // store, and the other file holds a CA that did not sign the server's certificate.
    settings.ca_file = c.ca;
    auto response = http_send(settings, get("https://huggingface.co/f"));
    ASSERT_FALSE(response) << c.name;
    EXPECT_EQ(response.error().kind, HttpFailure::Failed) << c.name;
    EXPECT_THAT(response.error().text, testing::HasSubstr("certificate")) << c.name;
  }
  // Checked after both attempts: the connection has to fail in the handshake, before any request
  // reaches the server.
  EXPECT_TRUE(site.server.requests().empty());
}

TEST(CommonHttp, TheCallersPolicySeesEveryHop) {
  HttpsSite site;
  site.serve("file", "payload");
  site.server.script("/relative", ScriptedReply{302, {{"Location", "../redirect/b.example/file"}}, "", false, false, {}, 0});

  std::vector<std::pair<std::string, std::size_t>> hops;
  // The policy is asked once per redirect, with the resolved target and a count that starts at 1.
  // Returning true follows it. The address first requested isn't passed to it.
  auto record_all = [&hops](const ParsedUrl& target, std::size_t requested) {
    hops.emplace_back(target.url, requested);
    return true;
  };
  auto followed = http_send(site.settings(), get("https://a.example/redirect/c.example/relative"), record_all);
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status(), 200);
  EXPECT_EQ(followed->url(), "https://b.example/file");
  EXPECT_EQ(read_body(*followed, 64).value(), "payload");
  EXPECT_THAT(hops, testing::ElementsAre(std::pair<std::string, std::size_t>{"https://c.example/relative", 1},
                                         std::pair<std::string, std::size_t>{"https://c.example/redirect/b.example/file", 2},
                                         std::pair<std::string, std::size_t>{"https://b.example/file", 3}));

  // A declined redirect is the final response, Location and all.
  auto declined = http_send(site.settings(), get("https://a.example/redirect/c.example/relative"));
  ASSERT_TRUE(declined);
  EXPECT_EQ(declined->status(), 302);
  EXPECT_EQ(declined->header("Location"), "https://c.example/relative");
  // The last request went to the first host, so the declined target was not contacted.
  EXPECT_EQ(site.server.requests().back().host, "a.example");
}

TEST(CommonHttp, LocationsResolveAgainstTheAddressThatSentThem) {
  struct Case {
    std::string_view location;
    std::optional<std::string> url;
    std::string host;
    std::string scheme;
  };
  // The scheme is put in lower case but the host keeps the case it was written in, so code that
  // compares hosts has to allow for that. A longer name that merely begins with a known host is
  // reported in full. An address without a host, or with a space in it, gives no result.
  const Case cases[] = {
      {"https://cas-bridge.xethub.hf.co/x?sig=1", "https://cas-bridge.xethub.hf.co/x?sig=1", "cas-bridge.xethub.hf.co", "https"},
      {"/other/file", "https://huggingface.co/other/file", "huggingface.co", "https"},
      {"sibling", "https://huggingface.co/a/sibling", "huggingface.co", "https"},
      {"../up", "https://huggingface.co/up", "huggingface.co", "https"},
      {"//hf.co/file", "https://hf.co/file", "hf.co", "https"},
      {"http://huggingface.co/a/b", "http://huggingface.co/a/b", "huggingface.co", "http"},
      {"HTTPS://HuggingFace.co/x", "https://HuggingFace.co/x", "HuggingFace.co", "https"},
      {"https://huggingface.co.evil.example/x", "https://huggingface.co.evil.example/x", "huggingface.co.evil.example", "https"},
      {"ftp://files.example/x", "ftp://files.example/x", "files.example", "ftp"},
      {"https://", std::nullopt, "", ""},
      {"https://exa mple.com/", std::nullopt, "", ""},
  };
  for (const Case& c : cases) {
    const auto resolved = resolve_location("https://huggingface.co/a/b", c.location);
    ASSERT_EQ(resolved.has_value(), c.url.has_value()) << c.location;
    // Reached without a result only when none was expected, as the assertion above compares the
    // two.
    if (!resolved) continue;
    EXPECT_EQ(resolved->url, *c.url) << c.location;
    EXPECT_EQ(resolved->host, c.host) << c.location;
    EXPECT_EQ(resolved->scheme, c.scheme) << c.location;
  }
  EXPECT_FALSE(parse_url("not a url"));
  // An ftp address is refused here although resolve_location accepts one as a target above; a
  // redirect policy therefore can be handed schemes that parse_url rejects.
  EXPECT_FALSE(parse_url("ftp://files.example/x"));
  EXPECT_EQ(parse_url("https://huggingface.co/x")->host, "huggingface.co");
}

TEST(CommonHttp, StatusTextNamesTheStatusAndTheAddress) {
  HttpsSite site;
  site.server.script("/busy", ScriptedReply{503, {}, "try later", false, false, {}, 0});
  site.server.script("/odd", ScriptedReply{499, {}, "", false, false, {}, 0});
  struct Case {
    std::string url;
    int status;
    std::string text;
  };
  // Nothing is registered for /missing, so the server answers 404 by itself. Status 499 has no
  // standard reason phrase, and the text then goes straight from the number to the address.
  for (const Case& c : {Case{"https://huggingface.co/missing", 404, "HTTP status 404 Not Found for https://huggingface.co/missing"},
                        Case{"https://github.com/busy", 503, "HTTP status 503 Service Unavailable for https://github.com/busy"},
                        Case{"https://github.com/odd", 499, "HTTP status 499 for https://github.com/odd"}}) {
    auto response = http_send(site.settings(), get(c.url));
    // An error status still counts as a response; http_send fails only when no complete response
    // head could be had.
    ASSERT_TRUE(response) << c.url;
    EXPECT_EQ(response->status(), c.status);
    EXPECT_EQ(response->status_text(), c.text);
  }
}

// Polls `condition` until it holds or five seconds pass.
template <typename Fn>
bool wait_until(Fn&& condition) {
  const auto deadline = Clock::now() + 5s;
  while (!condition()) {
    // The time is looked at only after the condition has failed, so a condition that already holds
    // succeeds without sleeping.
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Compares the path alone, not the host. It also finds a request whose reply is still stalled,
// which the cancel test relies on.
bool server_saw(const HttpsSite& site, std::string_view path) {
  for (const auto& r : site.server.requests()) {
    if (r.path == path) return true;
  }
  return false;
}

TEST(CommonHttp, ACancelStopsWaitingWithinItsPollInterval) {
  HttpsSite site;
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  site.server.script("/no-head", head_never);
  ScriptedReply body_stops;
  body_stops.body = std::string(100'000, 'b');
  body_stops.stall_after_bytes = 10'000;
  site.server.script("/stops", body_stops);

  std::atomic<bool> cancel = false;
  const CancelCheck check = [&cancel] { return cancel.load(); };
  {
    // Starts as an error only to have something to assign over. The thread writes this and the
    // return time without a lock, so they may be read only after the join.
    HttpResult<HttpResponse> waiting = std::unexpected(HttpError{});
    Clock::time_point returned{};
    // Declared after the variables it captures, so that an early return from a failed assertion
    // joins the thread before they are destroyed.
    std::jthread caller([&] {
      waiting = http_send(site.settings(), get("https://huggingface.co/no-head"), follow_no_redirect, check);
      returned = Clock::now();
    });
    // Cancelling is held back until the server has the request, so the client is known to be
    // waiting for the head rather than still connecting.
    ASSERT_TRUE(wait_until([&] { return server_saw(site, "/no-head"); }));
    const auto raised = Clock::now();
    cancel = true;
    caller.join();
    ASSERT_FALSE(waiting);
    EXPECT_EQ(waiting.error().kind, HttpFailure::Cancelled);
    EXPECT_EQ(waiting.error().text, "The request was cancelled.");
    EXPECT_LT(returned - raised, 400ms);
  }
  {
    // The flag is shared by both halves; left raised, it would cancel this request before its body
    // could be read.
    cancel = false;
    auto response = http_send(site.settings(), get("https://huggingface.co/stops"), follow_no_redirect, check);
    ASSERT_TRUE(response) << response.error().text;
    // Atomic because the test polls it while the reader adds to it. The error and return time are
    // plain and are read after the join.
    std::atomic<std::size_t> received = 0;
    HttpError error;
    Clock::time_point returned{};
    std::jthread reader([&] {
      std::vector<std::byte> buffer(4096);
      while (true) {
        auto got = response->read(buffer);
        if (!got) {
          error = got.error();
          break;
        }
        if (*got == 0) break;
        received += *got;
      }
      returned = Clock::now();
    });
    // The server stops after 10,000 of its 100,000 bytes, so the count comes to rest at exactly
    // that number and the reader's next read has nothing to return.
    ASSERT_TRUE(wait_until([&] { return received.load() == 10'000; }));
    const auto raised = Clock::now();
    cancel = true;
    reader.join();
    EXPECT_EQ(error.kind, HttpFailure::Cancelled);
    EXPECT_EQ(received.load(), 10'000u);
    EXPECT_LT(returned - raised, 400ms);
  }
}

TEST(CommonHttp, TheCancelCheckIsAskedOncePerPollInterval) {
  HttpsSite site;
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  site.server.script("/no-head", head_never);
  struct Case {
    std::chrono::milliseconds interval;
    int at_least, at_most;
  };
  // 600 ms of silence: about 30 looks at 20 ms; at the default 100 ms at least 6, and a few more
  // when the connection itself wakes the client.
  for (const Case& c : {Case{20ms, 20, 200}, Case{100ms, 4, 25}}) {
    SCOPED_TRACE(c.interval.count());
    HttpSettings settings = site.settings();
    settings.response_timeout = 600ms;
    settings.poll_interval = c.interval;
    int looks = 0;
    // The check keeps answering false, so the request ends through the 600 ms response timeout and
    // not as a cancel.
    auto response = http_send(settings, get("https://openrouter.ai/no-head"), follow_no_redirect, [&looks] {
      ++looks;
      return false;
    });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, HttpFailure::TimedOut);
    // The lower bounds lie below the expected counts to leave room for a slow machine. The upper
    // bounds fail a client that asks in a tight loop.
    EXPECT_GE(looks, c.at_least);
    EXPECT_LE(looks, c.at_most);
  }
}

TEST(CommonHttp, TimeLimitsInMilliseconds) {
  HttpsSite site;
  ScriptedReply head_never;
  head_never.stall_before_head = true;
  site.server.script("/no-head", head_never);
  ScriptedReply body_stops;
  body_stops.body = std::string(50'000, 'b');
  body_stops.stall_after_bytes = 1'000;
  site.server.script("/stops", body_stops);
  ScriptedReply trickle;
  trickle.body = std::string(50'000, 't');
  trickle.bytes_per_second = 2'000;
  site.server.script("/trickle", trickle);

  struct Case {
    const char* what;
    std::string path;
    bool silent_server;
    std::chrono::milliseconds connect, response;
    std::optional<std::chrono::milliseconds> deadline;
    bool in_body;
    HttpFailure kind;
    std::string text;
  };
  // Each row makes one limit short and leaves the others at 10 s or unset, so only that one can
  // fire. In the last row 50,000 bytes at 2,000 a second would take 25 s; data keeps arriving, so
  // the silence limit stays quiet and the 400 ms deadline ends it. An empty text means only the
  // kind is compared.
  const Case cases[] = {
      {"the TLS handshake never ends", "/f", true, 300ms, 10s, {}, false, HttpFailure::TimedOut, ""},
      {"no response head", "/no-head", false, 10s, 300ms, {}, false, HttpFailure::TimedOut,
       "The server sent nothing for 300 ms."},
      {"a read waits too long", "/stops", false, 10s, 300ms, {}, true, HttpFailure::TimedOut,
       "The server sent nothing for 300 ms."},
      {"the deadline passes mid-body", "/trickle", false, 10s, 10s, 400ms, true, HttpFailure::DeadlinePassed,
       "The request ran past its time limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpSettings settings = site.settings();
    if (c.silent_server) settings.connect_to = {site.server.silent_connect_to()};
    settings.connect_timeout = c.connect;
    settings.response_timeout = c.response;
    const auto start = Clock::now();
    // The deadline is a point in time, not a duration, so it covers the connection, the head and
    // the body together.
    if (c.deadline) settings.deadline = start + *c.deadline;
    HttpError error;
    auto response = http_send(settings, get("https://huggingface.co" + c.path));
    // For limits that pass in the body, http_send itself has to succeed and the error comes out of
    // a later read.
    if (c.in_body) {
      ASSERT_TRUE(response) << response.error().text;
      auto body = read_body(*response, 65'536);
      ASSERT_FALSE(body);
      error = body.error();
    } else {
      ASSERT_FALSE(response);
      error = response.error();
    }
    const auto took = Clock::now() - start;
    EXPECT_EQ(error.kind, c.kind) << error.text;
    if (!c.text.empty()) {
      EXPECT_EQ(error.text, c.text);
    }
    // Picks the limit the row is about. With the 400 ms deadline, the time taken has to be at
    // least 399 ms and under 1,900 ms.
    const auto limit = c.deadline ? *c.deadline : (c.silent_server ? c.connect : c.response);
    // libcurl keeps its timers in whole milliseconds, so it may give up a fraction of one early.
    EXPECT_GE(took, limit - 1ms);
    EXPECT_LT(took, limit + 1500ms);
  }
}

TEST(CommonHttp, SendsABodyAndRefusesHeadersThatCouldSplitTheRequest) {
  HttpsSite site;
  site.server.script("/echo", ScriptedReply{201, {}, "made", false, false, {}, 0});
  HttpRequest post = get("https://openrouter.ai/echo");
  post.method = "POST";
  post.body = R"({"a":1})";
  post.headers = {{"Content-Type", "application/json"}};
  auto response = http_send(site.settings(), post);
  ASSERT_TRUE(response) << response.error().text;
  EXPECT_EQ(response->status(), 201);
  const auto seen = site.server.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.headers.at("content-type"), "application/json");

  // A line break in a value would end the header early and start another one, a colon would end
  // the name early, and an empty name leaves no header at all.
  for (auto header : {std::pair<std::string, std::string>{"X-Evil", "a\r\nHost: other"},
                      std::pair<std::string, std::string>{"X-Bad:Name", "v"}, std::pair<std::string, std::string>{"", "v"}}) {
    HttpRequest bad = get("https://openrouter.ai/echo");
    bad.headers = {header};
    auto refused = http_send(site.settings(), bad);
    ASSERT_FALSE(refused);
    // The message carries the header's name but not its value. For the empty name two spaces are
    // left in the middle.
    EXPECT_EQ(refused.error().text, fmt::format("The request header {} is not valid.", header.first));
  }
}

TEST(CommonHttp, TestSeamVariables) {
  if (!test_seam_compiled_in()) GTEST_SKIP() << "the test seam is not compiled into this build";
  const test::ScopedEnv ca("VOXTANE_TEST_CA_FILE", "/tmp/ca.pem");
  // Entries are split at commas, the space after a comma is dropped, and the trailing comma adds
  // no empty entry. They are appended after those already in the settings. In libcurl's form an
  // empty host and port match any.
  const test::ScopedEnv to("VOXTANE_TEST_CONNECT_TO", "::127.0.0.1:4443, huggingface.co:443:127.0.0.1:4444,");
  HttpSettings base;
  base.connect_to = {"keep:1:me:2"};
  const HttpSettings seam = with_test_seam(base);
  EXPECT_EQ(seam.ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_THAT(seam.connect_to,
              testing::ElementsAre("keep:1:me:2", "::127.0.0.1:4443", "huggingface.co:443:127.0.0.1:4444"));

  // These take the place of the values set above; an unset CA file and an empty list leave both
  // settings unfilled.
  const test::ScopedEnv unset("VOXTANE_TEST_CA_FILE", std::nullopt);
  const test::ScopedEnv empty("VOXTANE_TEST_CONNECT_TO", "");
  const HttpSettings plain = with_test_seam(HttpSettings{});
  EXPECT_EQ(plain.ca_file, std::nullopt);
  EXPECT_TRUE(plain.connect_to.empty());
}

}  // namespace
}  // namespace vx
