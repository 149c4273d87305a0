#include "ai/sign_in.hpp"
#include "vx_test_paths.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/connection_key.hpp"
#include "ai/operations.hpp"
#include "platform/scoped_env.hpp"
#include "platform/web_browser.hpp"
#include "platform/worker_link.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "tools/openrouter/stand_in.hpp"

namespace vx::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Compared byte for byte with what the listener sends, so header order and wording count.
// Content-Length is the size of the body alone, 101 bytes, and has to change along with the text.
constexpr std::string_view kReceivedAnswer =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 101\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><title>Voxtane</title><p>Sign-in received. Return to Voxtane to finish connecting.</p>";
// The listener table expects this one answer for each bad request it sends, so the page does not
// tell the sender which check failed. The body is 110 bytes.
constexpr std::string_view kInvalidAnswer =
    "HTTP/1.1 400 Bad Request\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Content-Length: 110\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><title>Voxtane</title><p>This sign-in callback is invalid. Return to Voxtane and try again.</p>";

constexpr std::string_view kAuthKeysPath = "/api/v1/auth/keys";

// The prefix keeps a failure apart from a success whose value happens to be the same text.
std::string error(std::string_view text) { return "error: " + std::string(text); }
template <typename T>
std::string outcome(const Result<T>& result) {
  // Folds a Result into one string so that a test can compare success and failure with a single
  // EXPECT_EQ. A string result, such as a callback code, is shown as its value; other types give
  // just "ok".
  if (!result) return error(result.error());
  if constexpr (std::is_same_v<T, std::string>) {
    return *result;
  } else {
    return "ok";
  }
}

std::uint16_t port_of(int listener) {
  auto local = platform::socket_local_address(listener);
  EXPECT_TRUE(local);
  return static_cast<std::uint16_t>(std::stoi(local->substr(local->rfind(':') + 1)));
}

// One connection to the listener: the request written, then everything it answers until it closes.
std::string round_trip(std::uint16_t port, std::string_view request) {
  auto socket = platform::connect_loopback(fmt::format("127.0.0.1:{}", port));
  if (!socket) return "cannot connect";
  // Without time-outs a listener that neither answers nor closes would hang the whole test run.
  if (!platform::set_stream_timeouts(socket->get(), 5s)) return "cannot set time-outs";
  std::span<const std::byte> rest = std::as_bytes(std::span(request.data(), request.size()));
  // One send may take only part of the bytes, so the rest is offered again until none is left. The
  // 8,193-byte request makes this more than a formality.
  while (!rest.empty()) {
    auto sent = platform::send_some(socket->get(), rest);
    if (!sent || !*sent) return "cannot send";
    rest = rest.subspan(**sent);
  }
  std::string answer;
  std::array<std::byte, 4096> buffer{};
  while (true) {
    auto got = platform::receive_some(socket->get(), buffer);
    // A failure, an empty result and the end of the stream all return what has arrived so far.
    // Callers compare with a complete answer, so a cut-off one still fails the test.
    if (!got || !*got || **got == 0) return answer;
    answer.append(reinterpret_cast<const char*>(buffer.data()), **got);
  }
}

// A state of the real form for a port.
std::string state_for(std::uint16_t port) { return make_sign_in_state(port); }

// The extra text goes in unchanged before the User-Agent header and must bring its own line end.
// Without one, the User-Agent line becomes part of the extra header's value, which the oversized
// request in the listener test makes use of.
std::string request_for(std::string_view target, std::string_view host, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n{}User-Agent: test\r\n\r\n", target, host, extra);
}

TEST(AiSignInValues, VerifierStateAndChallengeHaveTheirForms) {
  const std::string verifier = make_code_verifier();
  // Two UUIDs of 32 hex digits each, without dashes. The version digit of a UUID is at index 12
  // once the dashes are gone, so in the second one it is at 32 + 12 = 44.
  ASSERT_EQ(verifier.size(), 64u);
  EXPECT_EQ(verifier.find_first_not_of("0123456789abcdef"), std::string::npos) << verifier;
  EXPECT_EQ(verifier[12], '4') << "the first UUID is version 4";
  EXPECT_EQ(verifier[32 + 12], '4') << "the second UUID is version 4";
  // Two calls must differ; a fixed verifier would still pass the checks on length and form.
  EXPECT_NE(verifier, make_code_verifier());

  const std::string state = make_sign_in_state(80);
  // Four hex digits for the port come first, then 64 more. Port 80 is 0x50 and is padded to
  // "0050", and the largest port, 65535, still fits as "ffff", so the length stays the same for
  // every port.
  ASSERT_EQ(state.size(), 68u);
  EXPECT_TRUE(state.starts_with("0050")) << state;
  EXPECT_EQ(state.find_first_not_of("0123456789abcdef"), std::string::npos) << state;
  EXPECT_TRUE(make_sign_in_state(65535).starts_with("ffff"));

  // As `openssl dgst -sha256 -binary | base64` gives it, in the URL alphabet without padding.
  EXPECT_EQ(pkce_code_challenge("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
            "qK5ubukpq-o6_PxSWMjM1vhSc-DUYm0mxyefMlD3fI4");
  // A SHA-256 digest is 32 bytes, or 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(pkce_code_challenge(verifier).size(), 43u);
}

TEST(AiSignInValues, TheAddressesCarryTheirQueryPairsFormEncoded) {
  const std::string state = make_sign_in_state(54321);
  auto relay = sign_in_relay_address(54321, state);
  ASSERT_TRUE(relay) << relay.error();
  // The state is all hex digits, so form encoding leaves it as it is and it can be put into the
  // expected text directly.
  EXPECT_EQ(*relay, fmt::format("https://voxtane.app/connect/openrouter?port=54321&state={}", state));

  auto page = sign_in_page_address(*relay, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  ASSERT_TRUE(page) << page.error();
  // The relay address travels as a single value inside the page address, so its own "?", "=" and
  // "&" must be escaped. Left bare, the "&" before state would end callback_url early and turn
  // state into a pair of the page address. The escapes are expected in lower case, as in %3a.
  EXPECT_EQ(*page, fmt::format("https://openrouter.ai/auth?callback_url=https%3a%2f%2fvoxtane.app%2fconnect%2f"
                               "openrouter%3fport%3d54321%26state%3d{}&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuG"
                               "JSstw-cM&code_challenge_method=S256",
                               state));

  // Form encoding: a space is "+", the pair's own "=" and "&" are escaped.
  auto odd = sign_in_page_address("https://x.example/a b?c=d&e", "y");
  ASSERT_TRUE(odd) << odd.error();
  EXPECT_NE(odd->find("callback_url=https%3a%2f%2fx.example%2fa+b%3fc%3dd%26e&"), std::string::npos) << *odd;
}

// The checks on raw bytes, for what passes and the edges the listener table does not reach.
TEST(AiSignInCallback, OnlyAnExactCallbackGivesItsCode) {
  constexpr std::uint16_t kPort = 43210;
  // The state is made for the same port that is passed to the check below, so a refusal comes from
  // the request under test and not from a port mismatch.
  const std::string state = state_for(kPort);
  const std::string path = "/openrouter/" + state;
  const std::string host = "localhost:43210";
  const std::string good = request_for(path + "?code=abc", host);
  // Pads one header until the request has exactly the wanted size, the 4 being the bytes of the
  // closing blank line. Here the head is 134 bytes, so a total of 8,192 takes 8,192 - 134 - 4 =
  // 8,054 letters of padding.
  auto sized = [&](std::size_t total) {
    const std::string head = fmt::format("GET {}?code=abc HTTP/1.1\r\nHost: {}\r\nX-Pad: ", path, host);
    return head + std::string(total - head.size() - 4, 'p') + "\r\n\r\n";
  };
  // A case without a code is one that must be refused; otherwise the code is expected in its
  // decoded form, as "a!b" for a%21b.
  struct Case {
    std::string what;
    std::string request;
    std::optional<std::string> code;
  };
  // The limits are tested on both sides: 8,192 bytes pass and 8,193 do not, and a code may have
  // 4,096 bytes but not 4,097. Header names match in any case and blanks around the value are
  // dropped, while the method, the path and the spacing of the request line must be exact. A plus
  // sign decodes to a space, which a code may not contain, so "a+b" is refused although its raw
  // bytes look harmless.
  const std::vector<Case> cases = {
      {"a plain callback", good, "abc"},
      {"HTTP/1.0", fmt::format("GET {}?code=abc HTTP/1.0\r\nHost: {}\r\n\r\n", path, host), "abc"},
      {"exactly 8,192 bytes", sized(8192), "abc"},
      {"8,193 bytes", sized(8193), std::nullopt},
      {"a host header in odd case with blanks", fmt::format("GET {}?code=abc HTTP/1.1\r\nhOsT:\t localhost:43210 \r\n\r\n", path),
       "abc"},
      {"two host headers", request_for(path + "?code=abc", host, "Host: localhost:43210\r\n"), std::nullopt},
      {"no host header", fmt::format("GET {}?code=abc HTTP/1.1\r\nAccept: */*\r\n\r\n", path), std::nullopt},
      {"the code among other pairs, escaped", request_for(path + "?x=1&code=a%21b&&y", host), "a!b"},
      {"a code with a space", request_for(path + "?code=a+b", host), std::nullopt},
      {"an empty code", request_for(path + "?code=", host), std::nullopt},
      {"a code of 4,096 bytes", request_for(path + "?code=" + std::string(4096, 'c'), host), std::string(4096, 'c')},
      {"a code of 4,097 bytes", request_for(path + "?code=" + std::string(4097, 'c'), host), std::nullopt},
      {"a fragment", request_for(path + "?code=abc#top", host), std::nullopt},
      {"an empty fragment", request_for(path + "?code=abc#", host), std::nullopt},
      {"a trailing slash", request_for(path + "/?code=abc", host), std::nullopt},
      {"the root", request_for("/", host), std::nullopt},
      {"a lower-case method", fmt::format("get {}?code=abc HTTP/1.1\r\nHost: {}\r\n\r\n", path, host), std::nullopt},
      {"two spaces in the request line", fmt::format("GET  {}?code=abc HTTP/1.1\r\nHost: {}\r\n\r\n", path, host),
       std::nullopt},
      {"an absolute target", request_for("http://localhost:43210" + path + "?code=abc", host), std::nullopt},
      {"no blank line", good.substr(0, good.size() - 2), std::nullopt},
      {"invalid UTF-8", request_for(path + "?code=abc", host, "X-Name: \xff\r\n"), std::nullopt},
      // A parser that stops at the NUL would see one code where the line holds two.
      {"a NUL in the request line",
       request_for(path + "?code=abc" + std::string(1, '\0') + "&code=xyz", host), std::nullopt},
      {"a NUL at the end of the target", request_for(path + "?code=abc" + std::string(1, '\0'), host), std::nullopt},
      {"a tab in the request line", request_for(path + "?code=abc\t", host), std::nullopt},
      {"a DEL in the request line", request_for(path + "?code=abc\x7f", host), std::nullopt},
      {"an escaped NUL is a code byte outside the range", request_for(path + "?code=abc%00", host), std::nullopt},
  };
  for (const Case& c : cases) {
    // A failing row does not stop the loop, so one run shows every case that changed.
    EXPECT_EQ(check_sign_in_request(c.request, kPort, state), c.code) << c.what;
  }
}

TEST(AiSignInCallback, EveryBadRequestAtTheListenerIsAnswered400AndTheWaitGoesOn) {
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  const std::string state = state_for(port);
  const std::string path = "/openrouter/" + state;
  const std::string host = fmt::format("localhost:{}", port);
  std::atomic<bool> cancelled{false};
  // The cancel flag is handed over by address, so the test can raise it while the server thread is
  // waiting. It and the state must outlive that thread, which is why they are declared before it.
  const SignInCallback callback{port, state, SignInClock::now() + 120s, &cancelled};
  // Starts as a failure with its own text, so a server that never stored a result cannot look like
  // a success.
  Result<std::string> served = fail("never served");
  std::jthread server([&] { served = serve_sign_in_callback(listener->get(), callback); });

  std::string wrong_state = state;
  // Index 40 lies beyond the four port digits, so the port part still matches and only the rest of
  // the state is wrong. Swapping between "a" and "b" makes sure the character really changes and
  // stays a hex digit.
  wrong_state[40] = wrong_state[40] == 'a' ? 'b' : 'a';
  std::string oversized = request_for(path + "?code=abc", host, "X-Pad: ");
  // The padding goes in just before the last four bytes, the end of the header and the blank line,
  // so the request stays complete and its size is the only thing wrong with it.
  oversized.insert(oversized.size() - 4, std::string(8193 - oversized.size(), 'p'));
  ASSERT_EQ(oversized.size(), 8193u);
  struct Case {
    std::string what;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"Host 127.0.0.1", request_for(path + "?code=abc", fmt::format("127.0.0.1:{}", port))},
      {"two codes", request_for(path + "?code=abc&code=def", host)},
      {"no code", request_for(path + "?state=abc", host)},
      {"a state wrong in one character", request_for("/openrouter/" + wrong_state + "?code=abc", host)},
      {"8,193 bytes", oversized},
      {"a POST", fmt::format("POST {}?code=abc HTTP/1.1\r\nHost: {}\r\nContent-Length: 0\r\n\r\n", path, host)},
      {"HTTP/2", fmt::format("GET {}?code=abc HTTP/2\r\nHost: {}\r\n\r\n", path, host)},
      {"a target starting //", request_for("//openrouter/" + state + "?code=abc", host)},
      {"bytes after the blank line", request_for(path + "?code=abc", host) + "x"},
  };
  for (const Case& c : cases) {
    // One server call handles the whole table. If a bad request ended the wait, the rows after it
    // would get no answer.
    EXPECT_EQ(round_trip(port, c.request), kInvalidAnswer) << c.what;
  }
  // The good request comes last because it ends the wait; its code is what the server call
  // returns.
  EXPECT_EQ(round_trip(port, request_for(path + "?code=vx-code-1", host)), kReceivedAnswer);
  // The result is written on the server thread, so it may be read only after the join.
  server.join();
  EXPECT_EQ(outcome(served), "vx-code-1");
}

// This machine's first IPv4 address off the loopback interface; none when it has none.
std::optional<in_addr> outside_address() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<in_addr> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    // An interface may have no address at all, and others carry a different family, such as IPv6;
    // the cast below is valid only for AF_INET.
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const in_addr address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr;
    if ((ntohl(address.s_addr) >> 24) != 127) found = address;
  }
  ::freeifaddrs(list);
  return found;
}

TEST(AiSignInCallback, AConnectionFromAnotherAddressIsClosedUnanswered) {
  const std::optional<in_addr> outside = outside_address();
  // The sender has to bind to a second address, so a machine with only loopback cannot run this
  // test.
  if (!outside) GTEST_SKIP() << "no IPv4 address off the loopback interface";
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  const std::string state = state_for(port);
  // The request itself is entirely valid, state and host included. Only the address it comes from
  // can be the reason for closing it.
  const std::string good = request_for("/openrouter/" + state + "?code=abc", fmt::format("localhost:{}", port));
  std::atomic<bool> cancelled{false};
  const SignInCallback callback{port, state, SignInClock::now() + 120s, &cancelled};
  Result<std::string> served = fail("never served");
  std::jthread server([&] { served = serve_sign_in_callback(listener->get(), callback); });

  // From this machine's other address to 127.0.0.1: the kernel lets it through, the listener not.
  const platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(client);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = *outside;
  // Binding before the connect fixes the source address; otherwise the kernel would choose a
  // loopback one for this target. The port is left at 0, so the kernel picks a free one.
  ASSERT_EQ(::bind(client.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_TRUE(platform::set_stream_timeouts(client.get(), 5s));
  (void)platform::send_some(client.get(), std::as_bytes(std::span(good.data(), good.size())));
  std::array<char, 512> buffer{};
  // Zero is an ordinary close and a negative value an error such as a reset, which Linux sends
  // when a socket is closed with unread data. Both are accepted, since either way no byte of an
  // answer came. The result of the send is ignored because the listener may already have closed by
  // then.
  EXPECT_LE(::recv(client.get(), buffer.data(), buffer.size(), 0), 0) << "no answer at all";

  EXPECT_EQ(round_trip(port, good), kReceivedAnswer) << "the wait went on";
  server.join();
  EXPECT_EQ(outcome(served), "abc");
}

TEST(AiSignInCallback, AnotherAccountsConnectionIsClosedUnread) {
  // Changing to another user takes root, so in an ordinary run this test is skipped, not passed.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "a connection from another user needs root to become that user (no user namespace can map one)";
  }
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  const std::string state = state_for(port);
  // Shared by both requests below: they have the same host, state and form and differ only in the
  // code and in the user who sends them.
  const std::string host = fmt::format("localhost:{}", port);
  std::atomic<bool> cancelled{false};
  const SignInCallback callback{port, state, SignInClock::now() + 120s, &cancelled};
  Result<std::string> served = fail("never served");
  std::jthread server([&] { served = serve_sign_in_callback(listener->get(), callback); });

  // "nobody" read the address from the browser's command line and brings its own code first.
  const std::string theirs = test::run_unprivileged([&]() -> std::string {
    auto socket = platform::connect_loopback(fmt::format("127.0.0.1:{}", port));
    if (!socket) return "cannot connect";
    if (!platform::set_stream_timeouts(socket->get(), 10s)) return "cannot set time-outs";
    const std::string attack = request_for("/openrouter/" + state + "?code=attacker-code", host);
    // MSG_NOSIGNAL turns a connection that is already closed into an error return; without it,
    // SIGPIPE would end the process.
    if (::send(socket->get(), attack.data(), attack.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(attack.size())) {
      return "cannot send";
    }
    char buffer[512];
    const ssize_t got = ::recv(socket->get(), buffer, sizeof buffer, 0);
    // A reset counts as closed, because the listener closes without reading the bytes that were
    // sent. Any other error, such as the 10 s time-out, means the connection stayed open and gets
    // a different text.
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return "closed unanswered";
    return got < 0 ? "left open" : "answered: " + std::string(buffer, static_cast<std::size_t>(got));
  });
  EXPECT_EQ(theirs, "closed unanswered");

  // The account that runs the listener sends its callback second and must still be served, with
  // its own code as the result.
  EXPECT_EQ(round_trip(port, request_for("/openrouter/" + state + "?code=own-code", host)), kReceivedAnswer);
  server.join();
  EXPECT_EQ(outcome(served), "own-code") << "the other account's code was never taken";
}

TEST(AiSignInCallback, IdleConnectionsDoNotHoldUpTheCallback) {
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  const std::string state = state_for(port);
  std::atomic<bool> cancelled{false};
  const SignInCallback callback{port, state, SignInClock::now() + 120s, &cancelled};
  Result<std::string> served = fail("never served");
  std::jthread server([&] { served = serve_sign_in_callback(listener->get(), callback); });

  // Ten connections that never finish a request; each may keep its 2-second window.
  std::vector<platform::UniqueFd> idle;
  for (int i = 0; i < 10; ++i) {
    auto socket = platform::connect_loopback(fmt::format("127.0.0.1:{}", port));
    ASSERT_TRUE(socket);
    // Half of them send the start of a request and half send nothing, so both ways of being
    // unfinished are covered.
    if (i % 2 == 0) {
      ASSERT_TRUE(platform::send_some(socket->get(), std::as_bytes(std::span(std::string_view("GET /")))));
    }
    // Keeping the sockets in the vector holds the connections open; if each closed at the end of
    // its pass, nothing would be idle when the callback arrives.
    idle.push_back(std::move(*socket));
  }
  const auto started = SignInClock::now();
  EXPECT_EQ(round_trip(port, request_for("/openrouter/" + state + "?code=vx-code", fmt::format("localhost:{}", port))),
            kReceivedAnswer);
  const auto took = SignInClock::now() - started;
  // Served one after the other, the callback would wait behind ten windows of 2 s.
  EXPECT_LT(took, 1900ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  server.join();
  EXPECT_EQ(outcome(served), "vx-code");
}

TEST(AiSignInCallback, TheWaitEndsAtTheDeadlineOrOnACancel) {
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener) << listener.error();
  const std::uint16_t port = port_of(listener->get());
  std::atomic<bool> cancelled{false};

  // The deadline is a point in time, not a length, so it starts to run here, before the call. No
  // client connects, so only the deadline can end this wait.
  SignInCallback passed{port, state_for(port), SignInClock::now() + 200ms, &cancelled};
  EXPECT_EQ(outcome(serve_sign_in_callback(listener->get(), passed)), error("OpenRouter sign-in timed out. Connect again when you are ready."));

  // A cancel is seen while a browser is still sending its request.
  SignInCallback waiting{port, state_for(port), SignInClock::now() + 120s, &cancelled};
  Result<std::string> served = fail("never served");
  std::jthread server([&] { served = serve_sign_in_callback(listener->get(), waiting); });
  auto slow = platform::connect_loopback(fmt::format("127.0.0.1:{}", port));
  ASSERT_TRUE(slow);
  ASSERT_TRUE(platform::send_some(slow->get(), std::as_bytes(std::span(std::string_view("GET /openrouter/")))));
  const auto raised = SignInClock::now();
  // The deadline is 120 s away and the request stays unfinished, so only the flag can end the wait
  // within the second allowed below.
  cancelled = true;
  server.join();
  EXPECT_LT(SignInClock::now() - raised, 1s);
  EXPECT_EQ(outcome(served), error("AI operation cancelled."));
}

// The whole sign-in, with the browser stand-in as xdg-open first on the PATH and a private keyring
// to keep the key in.
class AiSignInFlow : public ::testing::Test {
 protected:
  AiSignInFlow() : data_dir_(fs::canonical(temp_.path())), store_(store::StoreContext::create(data_dir_ / "data")) {
    EXPECT_TRUE(keyring_) << "the test keyring started";
    fs::create_directories(data_dir_ / "data");
    fs::create_directories(bin_);
    fs::create_symlink(fs::path(VX_TOOLS_DIR) / "browser_standin", bin_ / "xdg-open");
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the new folder so that other programs are still found. It is
    // joined into a new string before the variable is changed.
    path_.emplace("PATH", bin_.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
  }

  fs::path report_path() const { return bin_ / "xdg-open.json"; }
  // What the browser did, once it has finished.
  Json browser_report() const {
    // The browser is a separate process that may finish after the sign-in has returned, so its
    // report is waited for, up to 20 s. If none appears the result is a null value, which a caller
    // can test for.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(report_path()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);  // polling interval of a condition with a deadline
    }
    if (!fs::exists(report_path())) return Json();
    return Json::parse(test::read_text_file(report_path()));
  }
  // The port of the callback that the sign-in address names.
  static std::uint16_t callback_port(const std::string& address) {
    const auto parts = platform::parse_web_address(address);
    const std::string query = parts ? parts->query.value_or("") : "";
    // Works on the address while it is still encoded, where "?port=" reads %3fport%3d. Those are
    // 10 characters, so the number starts at +10, and stoi stops at the "%" of the next escape. An
    // address without a port gives 0, which no listener has.
    const std::size_t at = query.find("%3fport%3d");
    return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoi(query.substr(at + 10)));
  }
  fs::path key_file() const { return store_.data_dir() / kKeyFileName; }
  fs::path settings_file() const { return store_.data_dir() / "ai-settings.json"; }

  std::unique_ptr<test::PrivateKeyring> keyring_ = test::PrivateKeyring::start();
  test::TempDir temp_;
  fs::path data_dir_;
  store::StoreContext store_;
  // Built from data_dir_, so it has to be declared after it.
  fs::path bin_ = data_dir_ / "bin";
  std::optional<test::ScopedEnv> path_;
  test::ScopedEnv browser_mode_{"VX_BROWSER_STANDIN", std::nullopt};
  std::atomic<bool> not_cancelled_{false};
};

TEST_F(AiSignInFlow, RefusalsComeBeforeAnyBrowserOpens) {
  std::atomic<bool> cancelled{true};
  // The flag is raised before the call, so this shows that a cancel is noticed at the start and
  // not only while waiting.
  EXPECT_EQ(outcome(openrouter_sign_in(store_, cancelled)), error("AI operation cancelled."));

  const test::ScopedEnv bare_path("PATH", (data_dir_ / "data").string());
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_)), error("Cannot locate the xdg-open browser opener."));
  EXPECT_FALSE(fs::exists(report_path()));
}

TEST_F(AiSignInFlow, AKeyringThatCannotKeepTheKeyStopsTheSignInBeforeTheBrowser) {
  ASSERT_TRUE(keyring_);
  const test::ScopedEnv record("VX_BROWSER_STANDIN", "record");
  test::OpenRouterSite site;
  // Locked after the fixture started it, so the keyring is there but cannot keep a key. That gives
  // a different message from having no keyring at all, which is the second half of this test.
  ASSERT_TRUE(keyring_->lock_all());
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_)),
            error("The system keyring is locked, so the OpenRouter connection cannot be kept. Unlock the keyring and "
                  "connect again."));
  EXPECT_FALSE(fs::exists(report_path())) << "no browser was opened";

  auto bare = test::PrivateKeyring::start(test::PrivateKeyring::Kind::bare_bus);
  ASSERT_TRUE(bare);
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_)),
            error("No system keyring is available to keep the OpenRouter connection. Start the keyring and connect "
                  "again."));
  EXPECT_FALSE(fs::exists(report_path()));
  // The site saw neither the sign-in page nor an exchange in either half, so nobody is asked to
  // approve a connection whose key could not be kept.
  EXPECT_TRUE(site.server.requests_to("/auth").empty());
  EXPECT_TRUE(site.server.requests_to(kAuthKeysPath).empty());
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(AiSignInFlow, WithoutACallbackTheSignInTimesOutAndClosesItsListener) {
  const test::ScopedEnv record("VX_BROWSER_STANDIN", "record");
  SignInOptions options;
  // Short, because the recording browser never calls back and the test has to sit out the whole
  // time.
  options.timeout = 300ms;
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_, options)), error("OpenRouter sign-in timed out. Connect again when you are ready."));

  const Json report = browser_report();
  // The address must arrive as a single argument, though it contains "&" and "?", which a shell
  // would treat specially.
  ASSERT_EQ(report["arguments"].size(), 1u) << report.dump();
  const std::string address = report["arguments"][0];
  EXPECT_TRUE(address.starts_with(
      "https://openrouter.ai/auth?callback_url=https%3a%2f%2fvoxtane.app%2fconnect%2fopenrouter%3fport%3d"))
      << address;
  EXPECT_TRUE(address.ends_with("&code_challenge_method=S256")) << address;
  const std::uint16_t port = callback_port(address);
  ASSERT_NE(port, 0);
  // Connecting to the port from the address fails once the sign-in is over, so a late callback
  // finds nobody there.
  EXPECT_FALSE(platform::connect_loopback(fmt::format("127.0.0.1:{}", port))) << "the listener is closed";
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(AiSignInFlow, ACallbackWhoseReadingEndsAtTheDeadlineIsNotExchanged) {
  test::OpenRouterSite site;
  std::atomic<std::int64_t> offset_ms{0};
  SignInOptions options;
  // The clock given to the sign-in is the real one plus an offset, so minutes can pass without
  // waiting for them.
  options.now = [&] { return SignInClock::now() + std::chrono::milliseconds(offset_ms.load()); };
  // Runs when the code has come in and moves the clock on by 180 s. The time limit is left at its
  // default, so this jump has to reach it for the test to hold.
  options.code_received = [&] { offset_ms += 180'000; };
  // This text lacks "when you are ready", unlike the time-out while waiting, so it shows that the
  // later check, between callback and exchange, was the one that refused.
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_, options)), error("OpenRouter sign-in timed out. Connect again."));
  EXPECT_TRUE(site.server.requests_to(kAuthKeysPath).empty());
  const Json report = browser_report();
  ASSERT_FALSE(report["visits"].empty()) << report.dump();
  // The browser was still told that its callback had arrived. The 200 confirms the receipt of the
  // code, not a finished connection.
  EXPECT_EQ(report["visits"].back()["status"], 200) << report.dump();
  EXPECT_FALSE(fs::exists(key_file()));
}

TEST_F(AiSignInFlow, OneSignInAtATimeAndACancelEndsItAtOnce) {
  const test::ScopedEnv record("VX_BROWSER_STANDIN", "record");
  AiOperationSlot slot{std::string(store::kOperationInterrupted)};
  TaskPool pool(4);
  SignInHost host(store_);
  // The slot and the pool are handed over as pointers. They are declared before the thread below,
  // so they are still there when it is joined.
  host.slot = &slot;
  host.pool = &pool;

  Result<AiSettingsView> first = fail("never ran");
  std::jthread running([&] { first = connect_openrouter(host); });
  // Waiting for the browser makes sure the first sign-in holds the slot. Without this the second
  // call could get there first and the two results would be swapped.
  ASSERT_FALSE(browser_report().is_null()) << "the first sign-in opened the browser";

  // The second call is turned away at once; it does not queue behind the first.
  EXPECT_EQ(outcome(connect_openrouter(host)), error("This operation is already running. Wait for it to finish or cancel it."));
  const auto raised = SignInClock::now();
  cancel_ai_operation(slot);
  running.join();
  const auto took = SignInClock::now() - raised;
  // The default time limit is far longer than 500 ms, so an end this quick can only come from the
  // cancel.
  EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(outcome(first), error("AI operation cancelled."));
  {
    // The inner block lets go of the lock again before the next connect_openrouter, which needs
    // the same slot.
    auto held = slot.lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(**held) << "the slot is free again";
  }

  // The gate lets the next one in.
  host.options.timeout = 0ms;
  EXPECT_EQ(outcome(connect_openrouter(host)), error("OpenRouter sign-in timed out. Connect again when you are ready."));

  // A job that ends abnormally is reported as interrupted, and frees the slot too.
  host.options.now = []() -> SignInClock::time_point { throw std::runtime_error("the clock failed"); };
  EXPECT_EQ(outcome(connect_openrouter(host)), error("OpenRouter sign-in was interrupted."));
  auto held = slot.lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(**held);
}

TEST_F(AiSignInFlow, AnAnswerWithoutAUsableKeyWritesNothing) {
  // Five answers that are valid JSON but hold no usable key: no key member, a key with a space, a
  // number, an empty string, and an array in place of an object.
  test::OpenRouterSite site;
  for (const std::string_view body : {R"({"user_id":"user-1"})", R"({"key":"vx key"})", R"({"key":42})",
                                      R"({"key":""})", R"(["vx-key"])"}) {
    fs::remove(report_path());
    test::ScriptedReply reply;
    reply.body = std::string(body);
    site.server.script(std::string(kAuthKeysPath), reply);
    EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_)), error("OpenRouter returned an invalid connection key.")) << body;
    EXPECT_FALSE(fs::exists(key_file())) << body;
  }
  // Five passes and five requests: each sign-in got as far as the exchange, and none repeated it
  // after the bad answer.
  EXPECT_EQ(site.server.requests_to(kAuthKeysPath).size(), 5u);
}

TEST_F(AiSignInFlow, AFailedSignInLeavesTheEarlierKeyAndSettings) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  // Saved first and read back as file bytes below, so the comparison would also notice the same
  // key being stored again in another form.
  ASSERT_TRUE(save_openrouter_key(store_, "sk-earlier-key", not_cancelled_));
  test::write_text_file(settings_file(), R"({"backend": "openrouter", "model": "x-ai/grok-4.7"})");
  const std::string key_before = test::read_text_file(key_file());

  test::OpenRouterSite site;
  test::ScriptedReply refused;
  refused.status = 403;
  refused.body = R"({"error":{"code":403,"message":"Invalid code or code_verifier."}})";
  // The refusal comes at the exchange, the last step before a key would be stored, after the
  // browser and the callback have done their part.
  site.server.script(std::string(kAuthKeysPath), refused);
  EXPECT_EQ(outcome(openrouter_sign_in(store_, not_cancelled_)), error("OpenRouter did not accept the connection. Connect again or check your account permissions."));

  EXPECT_EQ(test::read_text_file(key_file()), key_before);
  EXPECT_EQ(test::read_text_file(settings_file()), R"({"backend": "openrouter", "model": "x-ai/grok-4.7"})");
  // Equal bytes alone do not show that the key is still usable, so it is also opened through the
  // keyring.
  auto kept = load_openrouter_key(store_.data_dir());
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->view(), "sk-earlier-key");
}

TEST_F(AiSignInFlow, ASignInStoresTheExchangedKeyAndAnswersConnected) {
  auto keyring = test::PrivateKeyring::start();
  ASSERT_TRUE(keyring);
  const std::string settings = R"({"backend": "local", "model": "x-ai/grok-4.7"})";
  test::write_text_file(settings_file(), settings);
  test::OpenRouterSite site;

  auto view = openrouter_sign_in(store_, not_cancelled_);
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(view->connected);
  // Signing in adds a key but does not switch to OpenRouter: the backend stays local, and the
  // settings file is compared byte for byte below.
  EXPECT_EQ(view->backend, AiBackend::local);
  EXPECT_EQ(view->model, "x-ai/grok-4.7");
  auto key = load_openrouter_key(store_.data_dir());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->view(), test::kStandInConnectionKey);
  EXPECT_EQ(test::read_text_file(settings_file()), settings);
  // The key can be loaded, yet its plain text is nowhere in the file.
  EXPECT_EQ(test::read_text_file(key_file()).find(test::kStandInConnectionKey), std::string::npos);

  // The stand-in's /auth checked the challenge; the exchange carries exactly the three members.
  const auto auth = site.server.requests_to("/auth");
  const auto exchanged = site.server.requests_to(kAuthKeysPath);
  ASSERT_EQ(auth.size(), 1u);
  ASSERT_EQ(exchanged.size(), 1u);
  EXPECT_EQ(exchanged[0].method, "POST");
  // At this point there is no key to send, so the request must carry no authorization header.
  EXPECT_EQ(exchanged[0].headers.count("authorization"), 0u);
  EXPECT_EQ(exchanged[0].headers.at("x-openrouter-title"), "Voxtane");
  EXPECT_EQ(exchanged[0].headers.at("http-referer"), "https://voxtane.app");
  EXPECT_EQ(exchanged[0].headers.at("content-type"), "application/json");
  const Json body = Json::parse(exchanged[0].body);
  ASSERT_EQ(body.size(), 3u) << exchanged[0].body;
  // Json is the ordered kind, which keeps members as they were sent, so begin() is the first one
  // written and not the first by alphabet.
  EXPECT_EQ(body.begin().key(), "code");
  EXPECT_EQ(body["code"], "vx-standin-code-1");
  EXPECT_EQ(body["code_challenge_method"], "S256");
  const std::string verifier = body["code_verifier"];
  // Computes the challenge again from the verifier in the exchange and looks for it in the earlier
  // page request, which ties the two together. The "&" on both sides makes the whole value match,
  // not just a part of it.
  EXPECT_NE(auth[0].query.find("&code_challenge=" + pkce_code_challenge(verifier) + "&"), std::string::npos)
      << auth[0].query;

  const Json report = browser_report();
  ASSERT_FALSE(report["visits"].empty()) << report.dump();
  EXPECT_EQ(report["visits"].back()["status"], 200);
  EXPECT_EQ(report["body"],
            "<!doctype html><title>Voxtane</title><p>Sign-in received. Return to Voxtane to finish connecting.</p>");
}

}  // namespace
}  // namespace vx::ai
