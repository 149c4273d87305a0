#include "ai/sign_in.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <span>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "ai/addresses.hpp"
#include "ai/connection_key.hpp"
#include "ai/operations.hpp"
#include "common/digest.hpp"
#include "common/embedded.hpp"
#include "common/unicode.hpp"
#include "platform/listener_owner.hpp"
#include "platform/secret.hpp"
#include "platform/web_browser.hpp"
#include "platform/worker_link.hpp"
#include "store/diagnostics.hpp"

namespace vx::ai {

namespace {

constexpr std::chrono::milliseconds kAcceptStep{50};
constexpr std::chrono::milliseconds kCallbackReadWindow{2'000};
constexpr std::chrono::milliseconds kAnswerWriteTimeout{200};
constexpr std::size_t kCallbackReadPiece = 1'024;
constexpr std::string_view kBlankLine = "\r\n\r\n";

constexpr std::string_view kReceivedPage = "ai/sign-in-received.html";
constexpr std::string_view kInvalidPage = "ai/sign-in-invalid.html";

Result<> refuse(std::string_view sentence) { return fail(std::string(sentence)); }

// The port of "127.0.0.1:PORT"; none for anything else.
std::optional<std::uint16_t> port_of(std::string_view address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  std::uint16_t port = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port == 0) return std::nullopt;
  return port;
}

// Every value the query gives `name`, decoded.
std::vector<std::string> form_values(std::string_view query, std::string_view name) {
  std::vector<std::string> values;
  for (auto& [key, value] : platform::decode_form_pairs(query)) {
    if (key == name) values.push_back(std::move(value));
  }
  return values;
}

// "host" in any ASCII case, and nothing else.
bool is_host_header_name(std::string_view name) {
  static constexpr std::string_view kHost = "host";
  return std::equal(name.begin(), name.end(), kHost.begin(), kHost.end(),
                    [](char got, char want) { return (got >= 'A' && got <= 'Z' ? got - 'A' + 'a' : got) == want; });
}

// Every piece between separators, empty ones included.
std::vector<std::string_view> split_all(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const std::size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + separator.size());
  }
}

// One connection being read: what it sent so far and when its read window ends.
struct PendingCallback {
  platform::UniqueFd socket;
  std::string request;
  SignInClock::time_point window_end;
  bool done = false;
};

void wipe(std::string& text);

// The connections being read; whatever they sent is wiped when they go, answered or not.
struct PendingCallbacks {
  std::vector<PendingCallback> connections;
  PendingCallbacks() = default;
  PendingCallbacks(const PendingCallbacks&) = delete;
  PendingCallbacks& operator=(const PendingCallbacks&) = delete;
  ~PendingCallbacks() {
    for (PendingCallback& connection : connections) wipe(connection.request);
  }
};

// Takes every connection waiting on the listener. One from off this machine, or from another
// account on it, is closed before a byte of it is read: the sign-in address is no secret from the
// other users of this computer, so only this user's own browser may answer it.
Result<> accept_callbacks(int listener, const SignInCallback& callback, std::vector<PendingCallback>& pending) {
  while (true) {
    auto accepted = platform::accept_pending(listener);
    if (!accepted) return fail(std::string(kSignInListenerStopped));
    if (!*accepted) return {};
    platform::UniqueFd socket = std::move((*accepted)->socket);
    if (!(*accepted)->from_loopback || !platform::loopback_peer_is_this_user(socket.get())) continue;
    if (!platform::set_socket_blocking(socket.get(), false)) return fail(std::string(kCannotReadSignInCallback));
    // Each connection has a window of its own, 2 s from its accept and never past the deadline, so
    // connections that send nothing cannot hold up the one that brings the code.
    const SignInClock::time_point window_end = std::min(callback.now() + kCallbackReadWindow, callback.deadline);
    pending.push_back(PendingCallback{std::move(socket), {}, window_end});
  }
}

// Reads what a connection has ready: done at the blank line, past the size limit, at the end of
// the stream or on a read failure.
void read_callback(PendingCallback& connection) {
  std::array<std::byte, kCallbackReadPiece> buffer{};
  while (!connection.done) {
    const auto got = platform::receive_some(connection.socket.get(), buffer);
    if (!got || (*got && **got == 0)) {
      connection.done = true;
    } else if (!*got) {
      break;  // nothing more for now
    } else {
      connection.request.append(reinterpret_cast<const char*>(buffer.data()), **got);
      connection.done = connection.request.find(kBlankLine) != std::string::npos ||
                        connection.request.size() > kSignInRequestLimit;
    }
  }
  OPENSSL_cleanse(buffer.data(), buffer.size());
}

// Best effort within 200 ms: a browser that does not read its answer does not hold the sign-in.
void write_sign_in_answer(int socket, bool received) {
  const std::string answer = sign_in_answer(received);
  if (!platform::set_socket_blocking(socket, true) || !platform::set_stream_timeouts(socket, kAnswerWriteTimeout)) {
    return;
  }
  const auto until = SignInClock::now() + kAnswerWriteTimeout;
  std::span<const std::byte> rest = std::as_bytes(std::span(answer.data(), answer.size()));
  while (!rest.empty() && SignInClock::now() < until) {
    const auto sent = platform::send_some(socket, rest);
    if (!sent) return;
    if (*sent) rest = rest.subspan(**sent);
  }
}

void wipe(std::string& text) {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

std::string make_code_verifier() { return store::new_record_id() + store::new_record_id(); }

std::string make_sign_in_state(std::uint16_t port) {
  return fmt::format("{:04x}{}{}", port, store::new_record_id(), store::new_record_id());
}

std::string pkce_code_challenge(std::string_view verifier) {
  Sha256 sha;
  sha.update(verifier);
  const Sha256Digest digest = sha.finish();
  return encode_base64url(std::as_bytes(std::span<const std::uint8_t>(digest)));
}

Result<std::string> sign_in_relay_address(std::uint16_t port, std::string_view state) {
  const std::string decimal = std::to_string(port);
  const std::array<std::pair<std::string_view, std::string_view>, 2> pairs = {{{"port", decimal}, {"state", state}}};
  std::optional<std::string> address = platform::append_form_query(kSignInRelayUrl, pairs);
  if (!address) return fail(std::string(kCannotPrepareSignIn));
  return std::move(*address);
}

Result<std::string> sign_in_page_address(std::string_view relay_address, std::string_view challenge) {
  const std::array<std::pair<std::string_view, std::string_view>, 3> pairs = {
      {{"callback_url", relay_address}, {"code_challenge", challenge}, {"code_challenge_method", "S256"}}};
  std::optional<std::string> address = platform::append_form_query(kSignInPageUrl, pairs);
  if (!address) return fail(std::string(kCannotPrepareSignIn));
  const auto finished = platform::parse_web_address(*address);
  const auto expected = platform::parse_web_address(kOpenRouterWebOrigin);
  if (!finished || !expected || finished->scheme != "https" || finished->host != expected->host ||
      finished->path != "/auth") {
    return fail(std::string(kSignInAddressInvalid));
  }
  return std::move(*address);
}

Result<> check_key_can_be_kept() {
  const auto ready = platform::check_protection_ready();
  if (ready) return {};
  store::record_recognition_event(ready.error().locked ? "sign-in-keyring-locked" : "sign-in-keyring-unavailable", "",
                                  0);
  return refuse(ready.error().locked ? kKeyringLocked : kKeyringUnavailable);
}

Result<> open_sign_in_browser(const std::string& address) {
  if (!platform::find_web_browser_opener()) return refuse(kCannotLocateBrowserOpener);
  if (!platform::start_web_browser(address)) return refuse(kCannotOpenSignInBrowser);
  return {};
}

std::optional<std::string> check_sign_in_request(std::string_view request, std::uint16_t port, std::string_view state) {
  if (request.size() > kSignInRequestLimit || !text::is_valid_utf8(request)) return std::nullopt;
  // The first blank line ends the request: nothing may follow it.
  const std::size_t blank = request.find(kBlankLine);
  if (blank == std::string_view::npos || blank + kBlankLine.size() != request.size()) return std::nullopt;
  const std::vector<std::string_view> lines = split_all(request.substr(0, blank), "\r\n");

  // A NUL or any other control byte in the request line is refused before the line is taken apart:
  // an address parser may stop at a NUL and see less of the query than the line holds.
  if (std::any_of(lines.front().begin(), lines.front().end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return std::nullopt;
  }
  const std::vector<std::string_view> first = split_all(lines.front(), " ");
  if (first.size() != 3 || first[0] != "GET" || (first[2] != "HTTP/1.1" && first[2] != "HTTP/1.0")) return std::nullopt;
  const std::string_view target = first[1];
  if (target.empty() || target.front() != '/' || (target != "/" && target.starts_with("//"))) return std::nullopt;

  const auto resolved = platform::resolve_web_address(fmt::format("http://localhost:{}", port), target);
  if (!resolved) return std::nullopt;
  // An empty fragment ("#" alone) is a fragment too, though the parser reports none.
  if (resolved->path != fmt::format("{}{}", kSignInCallbackPathPrefix, state) || resolved->fragment ||
      target.find('#') != std::string_view::npos) {
    return std::nullopt;
  }

  std::size_t hosts = 0;
  bool host_matches = false;
  const std::string expected_host = fmt::format("localhost:{}", port);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos || !is_host_header_name(lines[i].substr(0, colon))) continue;
    ++hosts;
    host_matches = text::trim(lines[i].substr(colon + 1)) == expected_host;
  }
  if (hosts != 1 || !host_matches) return std::nullopt;

  std::vector<std::string> codes = form_values(resolved->query.value_or(""), "code");
  // A code obeys the rule of the key it is exchanged for.
  if (codes.size() != 1 || !is_valid_connection_key(codes.front())) return std::nullopt;
  return std::move(codes.front());
}

std::string sign_in_answer(bool received) {
  const std::string_view page = embedded_document(received ? kReceivedPage : kInvalidPage).value_or(std::string_view());
  return fmt::format(
      "HTTP/1.1 {}\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: {}\r\n"
      "Cache-Control: no-store\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n"
      "\r\n"
      "{}",
      received ? "200 OK" : "400 Bad Request", page.size(), page);
}

Result<std::string> serve_sign_in_callback(int listener, const SignInCallback& callback) {
  if (!platform::socket_local_address(listener)) return fail(std::string(kCannotInspectSignInListener));
  if (!platform::set_socket_blocking(listener, false)) return fail(std::string(kCannotPrepareSignInListener));
  PendingCallbacks pending;
  std::vector<PendingCallback>& connections = pending.connections;
  while (true) {
    if (callback.now() >= callback.deadline) return fail(std::string(kSignInTimedOut));
    VX_RETURN_IF_ERROR(check_ai_cancelled(*callback.cancelled));
    std::vector<int> sockets{listener};
    for (const PendingCallback& connection : connections) sockets.push_back(connection.socket.get());
    // Whatever arrives, the flag and the clock are looked at again within 50 ms.
    const auto ready = platform::wait_readable(sockets, kAcceptStep);
    if (!ready) return fail(std::string(kSignInListenerStopped));
    // Reads first, for the connections the wait was about; accepting adds new ones at the end.
    for (std::size_t i = 0; i + 1 < ready->size(); ++i) {
      if ((*ready)[i + 1]) read_callback(connections[i]);
    }
    if ((*ready)[0]) VX_RETURN_IF_ERROR(accept_callbacks(listener, callback, connections));
    const SignInClock::time_point now = callback.now();
    for (auto it = connections.begin(); it != connections.end();) {
      if (!it->done && now < it->window_end) {
        ++it;
        continue;
      }
      std::optional<std::string> code = check_sign_in_request(it->request, callback.port, callback.state);
      wipe(it->request);
      write_sign_in_answer(it->socket.get(), code.has_value());
      if (code) return std::move(*code);
      it = connections.erase(it);
    }
  }
}

Result<json::Value> exchange_sign_in_code(std::chrono::milliseconds remaining, std::string_view code,
                                          std::string_view verifier, const RequestWatch& watch) {
  OpenRouterRequest request =
      openrouter_http_client(std::min<std::chrono::milliseconds>(remaining, kKeyExchangeTimeout))
          .request("POST", std::string(kAuthKeysUrl));
  add_openrouter_headers(request);
  json::Value body = json::Value::object();
  body["code"] = code;
  body["code_verifier"] = verifier;
  body["code_challenge_method"] = "S256";
  request.set_json_body(body);
  return send_openrouter_request(request, kKeyExchangeResponseLimit, watch);
}

Result<json::Value> run_key_exchange(std::chrono::milliseconds remaining, std::string_view code,
                                     std::string_view verifier, const std::atomic<bool>& cancelled) {
  return await_cancellable_request(cancelled, kAiPollPeriod, [&](const RequestWatch& watch) {
    return exchange_sign_in_code(remaining, code, verifier, watch);
  });
}

Result<AiSettingsView> openrouter_sign_in(const store::StoreContext& store, const std::atomic<bool>& cancelled,
                                          const SignInOptions& options) {
  VX_RETURN_IF_ERROR(check_ai_cancelled(cancelled));
  // A key that could not be kept would be thrown away after the whole round trip.
  VX_RETURN_IF_ERROR(check_key_can_be_kept());
  const SignInClock::time_point deadline = options.now() + options.timeout;

  // Closed on every way out, and as soon as the callback has come.
  auto listener = platform::bind_loopback_listener();
  if (!listener) return fail(std::string(kCannotOpenSignInCallback));
  const auto local = platform::socket_local_address(listener->get());
  const std::optional<std::uint16_t> port = local ? port_of(*local) : std::nullopt;
  if (!port) return fail(std::string(kCannotInspectSignInCallback));

  std::string verifier = make_code_verifier();
  const std::string state = make_sign_in_state(*port);
  VX_ASSIGN_OR_RETURN(const std::string relay, sign_in_relay_address(*port, state));
  VX_ASSIGN_OR_RETURN(const std::string page, sign_in_page_address(relay, pkce_code_challenge(verifier)));
  VX_RETURN_IF_ERROR(open_sign_in_browser(page));

  const SignInCallback callback{*port, state, deadline, &cancelled, options.now};
  VX_ASSIGN_OR_RETURN(std::string code, serve_sign_in_callback(listener->get(), callback));
  listener->reset();
  if (options.code_received) options.code_received();

  const SignInClock::time_point now = options.now();
  if (now >= deadline) return fail(std::string(kSignInTimedOutAfterCallback));
  const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  Result<json::Value> answer = run_key_exchange(remaining, code, verifier, cancelled);
  wipe(code);
  wipe(verifier);
  if (!answer) return fail(std::move(answer).error());

  std::string* key = nullptr;
  if (answer->is_object()) {
    if (auto it = answer->find("key"); it != answer->end() && it->is_string()) key = &it->get_ref<std::string&>();
  }
  if (key == nullptr || !is_valid_connection_key(*key)) {
    if (key != nullptr) wipe(*key);
    return fail(std::string(kInvalidKey));
  }
  const Result<> saved = save_openrouter_key(store, *key, cancelled);
  wipe(*key);
  VX_RETURN_IF_ERROR(saved);
  return ai_settings_view(store);
}

Result<AiSettingsView> connect_openrouter(const SignInHost& host) {
  VX_ASSIGN_OR_RETURN(AiOperationGuard guard, begin_ai_operation(*host.slot, *host.resources));
  std::optional<Result<AiSettingsView>> outcome;
  const Result<> ran = host.pool->run_and_wait("openrouter sign-in", [&](std::stop_token) {
    outcome.emplace(openrouter_sign_in(host.store, guard.cancelled(), host.options));
  });
  guard.release();
  if (!ran || !outcome) return fail(std::string(kSignInInterrupted));
  return std::move(*outcome);
}

}  // namespace vx::ai
