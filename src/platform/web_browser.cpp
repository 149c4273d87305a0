#include "platform/web_browser.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "platform/detached_process.hpp"
#include "platform/local_socket.hpp"
#include "platform/search_path.hpp"

namespace vx::platform {
namespace {

constexpr std::string_view kOpener = "xdg-open";

struct CurlUrlDeleter {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// One part of the parsed address; none when the address has no such part.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  CurlText text(raw);
  return std::string(text.get());
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parts of the address the handle holds.
WebAddressParts address_parts(CURLU* handle) {
  WebAddressParts parts;
  parts.scheme = url_part(handle, CURLUPART_SCHEME).value_or("");
  parts.host = url_part(handle, CURLUPART_HOST).value_or("");
  parts.user = url_part(handle, CURLUPART_USER).value_or("");
  parts.has_password = url_part(handle, CURLUPART_PASSWORD).has_value();
  parts.port = url_part(handle, CURLUPART_PORT).value_or("");
  parts.path = url_part(handle, CURLUPART_PATH).value_or("");
  parts.query = url_part(handle, CURLUPART_QUERY);
  parts.fragment = url_part(handle, CURLUPART_FRAGMENT);
  return parts;
}

// A handle holding the absolute address; none when it is no URL.
CurlUrl parsed_handle(std::string_view address) {
  CurlUrl handle(curl_url());
  if (!handle) return handle;
  const std::string text(address);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) handle.reset();
  return handle;
}

}  // namespace

namespace {

std::string decode_form_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> decode_form_pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!text.empty()) {
    const std::size_t amp = std::min(text.find('&'), text.size());
    const std::string_view piece = text.substr(0, amp);
    text.remove_prefix(std::min(amp + 1, text.size()));
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    pairs.emplace_back(decode_form_component(piece.substr(0, eq)),
                       eq == std::string_view::npos ? std::string() : decode_form_component(piece.substr(eq + 1)));
  }
  return pairs;
}

// The opener's path on this process's PATH; an empty entry (the working folder) is never searched.
std::optional<std::string> find_web_browser_opener() { return find_on_search_path(kOpener, inherited_search_path()); }

namespace {

// Starts the opener with `target` as its one argument; it usually hands over to the browser or
// file manager and ends at once.
Result<> start_opener(const std::string& target) {
  const std::optional<std::string> opener = find_web_browser_opener();
  if (!opener) return fail(describe_os_error(OsError{ENOENT}));
  return start_unwaited_process(*opener, {target});
}

}  // namespace

std::optional<WebAddressParts> parse_web_address(std::string_view address) {
  const CurlUrl handle = parsed_handle(address);
  if (!handle) return std::nullopt;
  return address_parts(handle.get());
}

std::optional<WebAddressParts> resolve_web_address(std::string_view base, std::string_view reference) {
  const CurlUrl handle = parsed_handle(base);
  if (!handle) return std::nullopt;
  // Set on a handle that holds an address, a URL is taken as relative to it.
  const std::string text(reference);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return address_parts(handle.get());
}

std::optional<std::string> append_form_query(std::string_view address,
                                             std::span<const std::pair<std::string_view, std::string_view>> pairs) {
  const CurlUrl handle = parsed_handle(address);
  if (!handle) return std::nullopt;
  for (const auto& [name, value] : pairs) {
    // libcurl escapes the appended pair but its first "=", and turns spaces into "+".
    std::string pair(name);
    pair += '=';
    pair.append(value);
    if (curl_url_set(handle.get(), CURLUPART_QUERY, pair.c_str(), CURLU_APPENDQUERY | CURLU_URLENCODE) != CURLUE_OK) {
      return std::nullopt;
    }
  }
  return url_part(handle.get(), CURLUPART_URL);
}

Result<> start_web_browser(const std::string& address) { return start_opener(address); }

Result<> open_folder(const std::filesystem::path& folder) { return start_opener(folder.string()); }

}  // namespace vx::platform
