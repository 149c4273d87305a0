#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ai/cancellation.hpp"
#include "ai/openrouter_http.hpp"
#include "ai/settings.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "common/task_pool.hpp"
#include "models/resource_manager.hpp"
#include "store/store.hpp"

// The OpenRouter sign-in: the user's browser on OpenRouter's sign-in page with a PKCE challenge
// (S256), the code that the maker's relay page sends back to a loopback listener, and the key that
// code is exchanged for, stored through the system keyring. The user never handles a key.
namespace vx::ai {

inline constexpr std::string_view kSignInInterrupted = "OpenRouter sign-in was interrupted.";
inline constexpr std::string_view kCannotOpenSignInCallback = "Cannot open the local OpenRouter sign-in callback.";
inline constexpr std::string_view kCannotInspectSignInCallback = "Cannot inspect the sign-in callback.";
inline constexpr std::string_view kCannotPrepareSignIn = "Cannot prepare OpenRouter sign-in.";
inline constexpr std::string_view kSignInAddressInvalid = "The OpenRouter sign-in address is invalid.";
inline constexpr std::string_view kCannotLocateBrowserOpener = "Cannot locate the xdg-open browser opener.";
inline constexpr std::string_view kCannotOpenSignInBrowser = "Cannot open your browser for OpenRouter sign-in.";
inline constexpr std::string_view kSignInTimedOut = "OpenRouter sign-in timed out. Connect again when you are ready.";
inline constexpr std::string_view kSignInTimedOutAfterCallback = "OpenRouter sign-in timed out. Connect again.";
inline constexpr std::string_view kCannotInspectSignInListener = "Cannot inspect the sign-in listener.";
inline constexpr std::string_view kCannotPrepareSignInListener = "Cannot prepare the sign-in listener.";
inline constexpr std::string_view kSignInListenerStopped = "The OpenRouter sign-in listener stopped.";
inline constexpr std::string_view kCannotReadSignInCallback = "Cannot read the sign-in callback.";
inline constexpr std::string_view kKeyringLocked =
    "The system keyring is locked, so the OpenRouter connection cannot be kept. Unlock the keyring and connect "
    "again.";
inline constexpr std::string_view kKeyringUnavailable =
    "No system keyring is available to keep the OpenRouter connection. Start the keyring and connect again.";

inline constexpr std::chrono::seconds kSignInTimeout{180};
inline constexpr std::chrono::seconds kKeyExchangeTimeout{30};
inline constexpr std::size_t kKeyExchangeResponseLimit = 16'384;
// A callback request is never read past this many bytes (plus one read).
inline constexpr std::size_t kSignInRequestLimit = 8'192;
inline constexpr std::string_view kSignInCallbackPathPrefix = "/openrouter/";

using SignInClock = std::chrono::steady_clock;
using SignInNow = std::function<SignInClock::time_point()>;

// 64 lower-case hex digits: two random version-4 UUIDs without hyphens.
std::string make_code_verifier();
// 68 lower-case hex digits: the port as 4, then two random version-4 UUIDs.
std::string make_sign_in_state(std::uint16_t port);
// Base64url without padding of SHA-256 of the verifier's text: 43 characters.
std::string pkce_code_challenge(std::string_view verifier);

// The relay page with `port` (decimal) and `state` appended, form-encoded.
[[nodiscard]] Result<std::string> sign_in_relay_address(std::uint16_t port, std::string_view state);
// OpenRouter's sign-in page with `callback_url`, `code_challenge` and `code_challenge_method`
// "S256" appended, form-encoded; it must still be https on OpenRouter's web host at "/auth".
[[nodiscard]] Result<std::string> sign_in_page_address(std::string_view relay_address, std::string_view challenge);

// Whether a connection key could be sealed now without asking anyone; when not, the keyring's own
// sentence (locked, or not available).
[[nodiscard]] Result<> check_key_can_be_kept();

// Starts xdg-open from the PATH with the address as its only argument, not waited for.
[[nodiscard]] Result<> open_sign_in_browser(const std::string& address);

// What the listener checks a callback against.
struct SignInCallback {
  std::uint16_t port = 0;
  std::string state;
  SignInClock::time_point deadline;
  const std::atomic<bool>* cancelled = nullptr;
  SignInNow now = SignInClock::now;
};

// The authorisation code of a raw callback request that passes every check, in order: size,
// UTF-8 and nothing after the blank line; no control byte in the request line; "GET target HTTP/1.x"; an origin-form target; the path
// "/openrouter/STATE" without a fragment; exactly one Host "localhost:PORT"; exactly one `code` of
// 1 to 4,096 printable ASCII bytes. None for any other request.
std::optional<std::string> check_sign_in_request(std::string_view request, std::uint16_t port, std::string_view state);

// The whole answer: 200 with the received page, or 400 with the invalid page.
std::string sign_in_answer(bool received);

// Waits on the listener until a callback passes the checks, answering every request (400 for a
// bad one, which never ends the wait); the code, or the first failure's sentence. Connections are
// read side by side, each within its own 2 s; one from another account is closed unread.
[[nodiscard]] Result<std::string> serve_sign_in_callback(int listener, const SignInCallback& callback);

// POST /api/v1/auth/keys with the code and the verifier, no bearer key, within `remaining` but at
// most 30 s, at most 16,384 bytes of answer.
[[nodiscard]] Result<json::Value> exchange_sign_in_code(std::chrono::milliseconds remaining, std::string_view code,
                                                        std::string_view verifier, const RequestWatch& watch);
// exchange_sign_in_code ending within 100 ms of the flag.
[[nodiscard]] Result<json::Value> run_key_exchange(std::chrono::milliseconds remaining, std::string_view code,
                                                   std::string_view verifier, const std::atomic<bool>& cancelled);

struct SignInOptions {
  std::chrono::milliseconds timeout = kSignInTimeout;
  SignInNow now = SignInClock::now;
  // Told once the callback gave its code and the listener is closed, before the deadline is looked
  // at again (tests move their clock here).
  std::function<void()> code_received = {};
};

// The whole sign-in on the calling thread: the view with `connected` true, or the first failure's
// sentence. A failed sign-in leaves the key file and the AI settings as they were.
[[nodiscard]] Result<AiSettingsView> openrouter_sign_in(const store::StoreContext& store,
                                                        const std::atomic<bool>& cancelled,
                                                        const SignInOptions& options = {});

// What the command reaches besides the data store.
struct SignInHost {
  explicit SignInHost(store::StoreContext data) : store(std::move(data)) {}

  store::StoreContext store;
  SignInOptions options;
  AiOperationSlot* slot = &sign_in_job();
  models::ResourceManager* resources = &models::resource_manager();
  TaskPool* pool = &task_pool();
};

// The command: the connect slot, then the sign-in on the pool; the slot is free again on every
// path out.
[[nodiscard]] Result<AiSettingsView> connect_openrouter(const SignInHost& host);

}  // namespace vx::ai
