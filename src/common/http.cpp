/*
 * Sends HTTP and HTTPS requests through libcurl's multi interface and lets the caller pull the
 * response body piece by piece. http_send() parses the address, builds one Impl per request with
 * start_transfer(), pumps it until the response head is complete, and repeats this for each
 * redirect the policy accepts. The Impl then moves into an HttpResponse, whose read() drives the
 * same transfer further. The callbacks run inside libcurl calls made on the caller's thread; body
 * bytes go straight into the buffer of the read under way, and what does not fit waits for the
 * next one.
 */
#include "common/http.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/unicode.hpp"

namespace vx {

namespace {

using namespace std::chrono_literals;

// What libcurl hands the write callback at most; the one piece kept aside between reads.
constexpr long kReceiveBuffer = 256 * 1024;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
// Header values may carry a credential: what we built is overwritten before it is freed.
void wipe_text(char* text, std::size_t length) {
  // OPENSSL_cleanse is used because a plain memset just before a free may be optimised away.
  if (text != nullptr && length > 0) OPENSSL_cleanse(text, length);
}
void wipe_text(std::string& text) { wipe_text(text.data(), text.size()); }

struct ListDeleter {
  void operator()(curl_slist* list) const {
    // The texts must be wiped before curl_slist_free_all, which releases both the nodes and their
    // strings.
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      if (item->data != nullptr) wipe_text(item->data, std::strlen(item->data));
    }
    curl_slist_free_all(list);
  }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlHandle = std::unique_ptr<CURL, EasyDeleter>;
using CurlMultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using CurlList = std::unique_ptr<curl_slist, ListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, UrlDeleter>;

void global_init() {
  // Concurrent first callers wait here until the one initialisation has ended, so none of them
  // reaches libcurl too early.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError failure(std::string text) { return HttpError{HttpFailure::Failed, std::move(text)}; }
// The kind start_transfer() reports for each of its errors; it tells the caller that the request
// was never started.
HttpError unprepared(std::string text) { return HttpError{HttpFailure::Unprepared, std::move(text)}; }

// Copies one part out of a parsed URL, since libcurl allocates the text and wants it back through
// curl_free. A part that is absent gives none, just like an error.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::optional<ParsedUrl> read_parsed(CURLU* url) {
  auto full = url_part(url, CURLUPART_URL);
  auto scheme = url_part(url, CURLUPART_SCHEME);
  auto host = url_part(url, CURLUPART_HOST);
  if (!full || !scheme || !host || host->empty()) return std::nullopt;
  // A user name alone is enough to set this. The credentials also remain in the full URL text; the
  // flag merely lets a caller or a redirect policy notice them.
  const bool credentials = url_part(url, CURLUPART_USER) || url_part(url, CURLUPART_PASSWORD);
  return ParsedUrl{std::move(*full), text::ascii_lower(*scheme), std::move(*host), credentials};
}

// curl_slist_append hands back the list's head, which stays the first entry's.
bool append(CurlList& list, const std::string& entry) {
  curl_slist* head = curl_slist_append(list.get(), entry.c_str());
  if (head == nullptr) return false;
  // Only the first entry changes ownership. Resetting the pointer to the head it already owns
  // would free the list that was just extended.
  if (!list) list.reset(head);
  return true;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// A header value must not be able to start a header or a request of its own.
bool header_text_safe(std::string_view text) {
  // NUL is refused along with the line ends because libcurl reads the entry as a C string and
  // would cut it at that point.
  return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string blank_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // Line ends are stripped only at the back, where a header line carries them: " text/html\r\n"
  // becomes "text/html".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

}  // namespace

// The views point at string literals, so they stay valid for the whole program. A code that is not
// listed, such as 299, gives an empty view, and status_text() then leaves the phrase out.
std::string_view http_reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// Accepts only absolute http and https addresses that name a host. Flags of 0 keep libcurl from
// guessing a missing scheme, so "example.com" alone is an error. The URL handed back is libcurl's
// rebuilt text, not necessarily the caller's spelling.
HttpResult<ParsedUrl> parse_url(std::string_view url) {
  global_init();
  CurlUrl handle(curl_url());
  if (!handle) return std::unexpected(failure("Out of memory."));
  const std::string text(url);
  if (const CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return std::unexpected(failure(fmt::format("The address is not a valid URL: {}", curl_url_strerror(code))));
  }
  auto parsed = read_parsed(handle.get());
  if (!parsed) return std::unexpected(failure("The address has no host."));
  // An exact comparison is enough because read_parsed() has already lowered the scheme.
  if (!is_http_scheme(parsed->scheme)) return std::unexpected(failure("The address is not an HTTP or HTTPS URL."));
  return std::move(*parsed);
}

std::optional<ParsedUrl> resolve_location(std::string_view base, std::string_view location) {
  global_init();
  CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string base_text(base);
  const std::string location_text(location);
  if (curl_url_set(handle.get(), CURLUPART_URL, base_text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // Setting a URL on a handle that holds one resolves it against that one when it is relative.
  if (curl_url_set(handle.get(), CURLUPART_URL, location_text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return read_parsed(handle.get());
}

// A redirect policy that declines each target, so http_send() hands the 3xx response itself to the
// caller.
bool follow_no_redirect(const ParsedUrl&, std::size_t) { return false; }

struct HttpResponse::Impl {
  // Everything the transfer points at is declared first, so that it outlives the handles.
  CurlList header_list;
  CurlList connect_list;
  std::string request_body;
  // Zeroed at the start, so an empty first character means that libcurl wrote no message;
  // curl_failure() relies on that.
  std::array<char, CURL_ERROR_SIZE> error{};
  // Members are destroyed in reverse order, so the easy handle goes before the multi handle. The
  // destructor body runs ahead of both and detaches the one from the other first.
  CurlMultiHandle multi;
  CurlHandle easy;
  // Set once curl_multi_add_handle has succeeded; an Impl dropped earlier, on an error in
  // start_transfer(), has nothing to detach.
  bool added = false;

  ~Impl() {
    if (added) curl_multi_remove_handle(multi.get(), easy.get());
  }

  std::string url;
  std::chrono::milliseconds response_timeout{};
  std::chrono::milliseconds poll_interval{};
  // A fixed point in time for the transfer as a whole, unlike response_timeout, which starts anew
  // with each pump().
  std::optional<HttpClock::time_point> deadline;
  CancelCheck cancelled;

  // The response head, rebuilt for every status line (an interim 1xx response comes first).
  int status = 0;
  // Kept in order of arrival with duplicates; header() answers with the first match.
  std::vector<std::pair<std::string, std::string>> headers;
  bool head_done = false;

  // The caller's buffer of the read under way; what did not fit waits in `spill`, and while it
  // waits libcurl is told to hold further data (pause), so at most one piece is ever kept here.
  std::byte* target = nullptr;
  std::size_t space = 0;
  std::size_t filled = 0;
  std::vector<std::byte> spill;
  // Index of the first spilled byte not yet handed out. Bytes are waiting exactly while it is
  // below spill.size().
  std::size_t spill_at = 0;
  bool paused = false;

  bool finished = false;
  // Meaningful only once `finished` is true; until then CURLE_OK says nothing about the outcome.
  CURLcode result = CURLE_OK;

  // Both callbacks are called from C code, which an exception must not cross, so they catch
  // everything and report failure through the returned count.
  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept;
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept;

  void header_line(std::string_view line);
  std::size_t body_piece(const std::byte* data, std::size_t length);
  HttpError curl_failure(CURLcode code) const;
  // Runs the transfer until `ready` holds or it finished; fails on a cancel, the deadline or
  // `idle_limit`.
  template <typename Ready>
  HttpResult<> pump(Ready ready, HttpClock::time_point idle_limit);
  std::size_t take_spill(std::span<std::byte> buffer);
};

std::size_t HttpResponse::Impl::on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  try {
    static_cast<Impl*>(self)->header_line(std::string_view(data, size * count));
    return size * count;
  } catch (...) {
    return 0;  // ends the transfer with a write error
  }
}

std::size_t HttpResponse::Impl::on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
  try {
    return static_cast<Impl*>(self)->body_piece(reinterpret_cast<const std::byte*>(data), size * count);
  } catch (...) {
    return 0;
  }
}

void HttpResponse::Impl::header_line(std::string_view line) {
  if (line.starts_with("HTTP/")) {
    headers.clear();
    head_done = false;
    status = 0;
    const std::size_t space_at = line.find(' ');
    if (space_at != std::string_view::npos) {
      // "HTTP/1.1 404 Not Found" builds 4, 40, 404 and stops at the blank. The check against 999
      // ends a long run of digits before the int can overflow: "12345" stops at 1234. Without
      // digits the status stays 0.
      for (std::size_t i = space_at + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        status = status * 10 + (line[i] - '0');
        if (status > 999) break;
      }
    }
    return;
  }
  if (line == "\r\n" || line == "\n") {
    // An interim head such as 103 ends with a blank line too. Leaving head_done false there keeps
    // http_send() pumping until the final status line and its headers have arrived.
    if (status >= 200) head_done = true;
    return;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  headers.emplace_back(std::string(line.substr(0, colon)), blank_trimmed(line.substr(colon + 1)));
}

std::size_t HttpResponse::Impl::body_piece(const std::byte* data, std::size_t length) {
  // Returning the pause code means this piece was not consumed; libcurl keeps it and delivers it
  // again after read() resumes the transfer. Taking it now would overwrite the bytes still waiting
  // in `spill`.
  if (spill_at < spill.size()) {
    paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const std::size_t direct = std::min(length, space);
  if (direct > 0) {
    std::memcpy(target, data, direct);
    target += direct;
    space -= direct;
    filled += direct;
  }
  // With 100 bytes of space and a piece of 250, 100 go to the caller and 150 land here. While
  // http_send() waits for the head there is no buffer and space is 0, so an early body piece is
  // spilled whole. The full length is returned in either case, since any other count is an error
  // to libcurl.
  spill.assign(data + direct, data + length);
  spill_at = 0;
  return length;
}

HttpError HttpResponse::Impl::curl_failure(CURLcode code) const {
  // The error buffer usually holds more detail than the general text for the code, so it is
  // preferred when filled.
  std::string text = error[0] != '\0' ? blank_trimmed(error.data()) : std::string(curl_easy_strerror(code));
  const HttpFailure kind = code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::TimedOut : HttpFailure::Failed;
  return HttpError{kind, std::move(text)};
}

template <typename Ready>
HttpResult<> HttpResponse::Impl::pump(Ready ready, HttpClock::time_point idle_limit) {
  // Each pass lets libcurl work first and checks the limits afterwards, so data that has already
  // arrived wins over a cancel or deadline noticed in the same pass. A finished transfer also
  // counts as success here, even when it failed: callers must look at `finished` and `result`
  // themselves.
  while (true) {
    int running = 0;
    if (const CURLMcode code = curl_multi_perform(multi.get(), &running); code != CURLM_OK) {
      return std::unexpected(failure(curl_multi_strerror(code)));
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE) {
        finished = true;
        result = message->data.result;
      }
    }
    if (ready() || finished) return {};

    if (cancelled && cancelled()) return std::unexpected(HttpError{HttpFailure::Cancelled, "The request was cancelled."});
    const auto now = HttpClock::now();
    if (deadline && now >= *deadline) {
      return std::unexpected(HttpError{HttpFailure::DeadlinePassed, "The request ran past its time limit."});
    }
    // The limit is fixed when pump() is called and is not pushed back by data that leaves ready()
    // false. The complete response head therefore has to arrive within one response_timeout.
    if (now >= idle_limit) {
      return std::unexpected(HttpError{
          HttpFailure::TimedOut, fmt::format("The server sent nothing for {} ms.", response_timeout.count())});
    }
    // Sleeps no longer than poll_interval, so that a cancel is noticed soon even on a silent
    // connection, and never past the nearer of the two limits.
    auto wait = std::min<HttpClock::duration>(poll_interval, idle_limit - now);
    if (deadline) wait = std::min<HttpClock::duration>(wait, *deadline - now);
    // Rounded up because with 0.4 ms left, truncation would give a wait of 0 and the loop would
    // spin until the limit passed; this waits 1 ms.
    const auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    if (const CURLMcode code = curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
        code != CURLM_OK) {
      return std::unexpected(failure(curl_multi_strerror(code)));
    }
  }
}

std::size_t HttpResponse::Impl::take_spill(std::span<std::byte> buffer) {
  const std::size_t n = std::min(buffer.size(), spill.size() - spill_at);
  // An empty spill may have no storage at all, and memcpy must not be handed a null pointer.
  if (n == 0) return 0;
  std::memcpy(buffer.data(), spill.data() + spill_at, n);
  spill_at += n;
  // Emptying the vector once all is handed out is what read() looks for before it resumes a paused
  // transfer. clear() keeps the storage for the next piece.
  if (spill_at == spill.size()) {
    spill.clear();
    spill_at = 0;
  }
  return n;
}

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status; }
const std::string& HttpResponse::url() const { return impl_->url; }

// Names are compared without regard to ASCII case, and the value is returned as a copy that does
// not depend on the response.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : impl_->headers) {
    if (text::equals_ascii_ci(key, name)) return value;
  }
  return std::nullopt;
}

std::string HttpResponse::status_text() const {
  const std::string_view reason = http_reason_phrase(impl_->status);
  return reason.empty() ? fmt::format("HTTP status {} for {}", impl_->status, impl_->url)
                        : fmt::format("HTTP status {} {} for {}", impl_->status, reason, impl_->url);
}

// Deadline and cancel check may be replaced between reads, for example to give the body another
// limit than the head. They are consulted only in pump(), so a read served from the spill does not
// look at them.
void HttpResponse::set_deadline(std::optional<HttpClock::time_point> deadline) { impl_->deadline = deadline; }
void HttpResponse::set_cancel_check(CancelCheck cancelled) { impl_->cancelled = std::move(cancelled); }

// Returns as soon as there is at least one byte, so a short count does not mean the end. For a
// non-empty buffer, 0 means that the body ended properly. Spilled bytes go first to keep the
// order, then whatever libcurl delivers on resuming, and only if both gave nothing does it wait on
// the network.
HttpResult<std::size_t> HttpResponse::read(std::span<std::byte> buffer) {
  Impl& s = *impl_;
  if (buffer.empty()) return 0;
  std::size_t got = s.take_spill(buffer);
  // Must be set before the transfer is resumed below, because on_body() may run inside that call
  // and writes here, right behind the spilled bytes.
  s.target = buffer.data() + got;
  s.space = buffer.size() - got;
  s.filled = got;
  if (s.spill.empty() && s.paused) {
    // libcurl hands over what it held back from within this call.
    s.paused = false;
    curl_easy_pause(s.easy.get(), CURLPAUSE_CONT);
  }
  if (s.filled == 0 && !s.finished) {
    auto pumped = s.pump([&s] { return s.filled > 0; }, HttpClock::now() + s.response_timeout);
    if (!pumped) {
      // The buffer belongs to the caller only for this call; a later callback must not find a
      // pointer to it.
      s.target = nullptr;
      s.space = 0;
      return std::unexpected(pumped.error());
    }
  }
  got = s.filled;
  s.target = nullptr;
  s.space = 0;
  // Bytes received before a failure are delivered first. The next read finds nothing left, sees
  // `finished` and reports the error.
  if (got > 0) return got;
  if (s.result != CURLE_OK) return std::unexpected(s.curl_failure(s.result));
  return 0;
}

namespace {

// Builds a transfer and attaches it to its multi handle without any network traffic yet; the first
// pump() starts that. It follows no redirects itself, as http_send() decides on each one.
HttpResult<std::unique_ptr<HttpResponse::Impl>> start_transfer(const HttpSettings& settings,
                                                               const HttpRequest& request, const std::string& url,
                                                               const CancelCheck& cancelled) {
  // libcurl is given raw pointers to this object and its members below. It lives on the heap so
  // that they stay valid when the owning pointer moves on into an HttpResponse.
  auto impl = std::make_unique<HttpResponse::Impl>();
  impl->url = url;
  impl->response_timeout = settings.response_timeout;
  // At least 1 ms, since an interval of 0 would turn the poll in pump() into a busy loop.
  impl->poll_interval = std::max(settings.poll_interval, std::chrono::milliseconds(1));
  impl->deadline = settings.deadline;
  impl->cancelled = cancelled;
  impl->multi.reset(curl_multi_init());
  impl->easy.reset(curl_easy_init());
  if (!impl->multi || !impl->easy) return std::unexpected(unprepared("Cannot prepare the HTTP client."));
  CURL* easy = impl->easy.get();

  auto add_header = [&impl](const std::string& name, const std::string& value) -> HttpResult<> {
    // A colon in the name would shift the border between name and value: "A:B" with "c" would be
    // sent as header "A" with value "B: c".
    if (name.empty() || !header_text_safe(name) || !header_text_safe(value) || name.find(':') != std::string::npos) {
      return std::unexpected(unprepared(fmt::format("The request header {} is not valid.", name)));
    }
    std::string entry = fmt::format("{}: {}", name, value);
    const bool appended = append(impl->header_list, entry);
    // libcurl has made its own copy by now, which ListDeleter wipes later. This one is wiped
    // before the result is checked, so the failing path is covered too.
    wipe_text(entry);
    if (!appended) return std::unexpected(unprepared("Out of memory."));
    return {};
  };
  for (const auto& [name, value] : settings.headers) {
    if (auto added = add_header(name, value); !added) return std::unexpected(added.error());
  }
  for (const auto& [name, value] : request.headers) {
    if (auto added = add_header(name, value); !added) return std::unexpected(added.error());
  }
  for (const std::string& entry : settings.connect_to) {
    if (!append(impl->connect_list, entry)) return std::unexpected(unprepared("Out of memory."));
  }

  bool ok = true;
  // Collects the results so that one check after all the options is enough; a single failure keeps
  // `ok` false.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (settings.ca_file) {
    // Only this CA: the system's folder of certificates is not consulted either.
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, settings.ca_file->c_str()));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  }
  if (settings.no_proxy) set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count())));
  if (!settings.user_agent.empty()) set(curl_easy_setopt(easy, CURLOPT_USERAGENT, settings.user_agent.c_str()));
  if (impl->header_list) set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, impl->header_list.get()));
  if (impl->connect_list) set(curl_easy_setopt(easy, CURLOPT_CONNECT_TO, impl->connect_list.get()));
  set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBuffer));
  set(curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, impl->error.data()));
  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HttpResponse::Impl::on_header));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, impl.get()));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &HttpResponse::Impl::on_body));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, impl.get()));
  if (request.method == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else if (request.method != "GET" || request.body) {
    if (request.body) {
      // POSTFIELDS stores only the pointer, so the body is copied into the Impl, which outlives
      // the transfer. The explicit size lets it contain NUL bytes.
      impl->request_body = *request.body;
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, impl->request_body.data()));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(impl->request_body.size())));
    }
    // Setting POSTFIELDS makes libcurl send a POST, so a PUT or a GET with a body has to name its
    // method here.
    if (request.method != "POST") set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (!ok) return std::unexpected(unprepared("Cannot prepare the HTTP client."));
  if (curl_multi_add_handle(impl->multi.get(), easy) != CURLM_OK) {
    return std::unexpected(unprepared("Cannot prepare the HTTP client."));
  }
  impl->added = true;
  return impl;
}

}  // namespace

HttpResult<HttpResponse> http_send(const HttpSettings& settings, const HttpRequest& request,
                                   const RedirectPolicy& redirects, const CancelCheck& cancelled) {
  global_init();
  auto first = parse_url(request.url);
  if (!first) return std::unexpected(first.error());
  // A working copy, because a redirect may change the method and drop the body while the caller's
  // request stays untouched.
  HttpRequest hop = request;
  // The copy's header values are ours to wipe, on every way out.
  struct WipeHeaders {
    HttpRequest& request;
    ~WipeHeaders() {
      for (auto& [name, value] : request.headers) wipe_text(value);
    }
  } wipe_hop{hop};
  std::string url = first->url;
  // `requested` counts the requests sent so far, this one included, so the policy sees 1 when it
  // judges the first redirect. The loop has no limit of its own; ending a chain of redirects is up
  // to the policy.
  for (std::size_t requested = 1;; ++requested) {
    auto started = start_transfer(settings, hop, url, cancelled);
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<HttpResponse::Impl> impl = std::move(*started);
    HttpResponse::Impl& s = *impl;
    auto pumped = s.pump([&s] { return s.head_done; }, HttpClock::now() + settings.response_timeout);
    if (!pumped) return std::unexpected(pumped.error());
    // pump() can also return because the transfer ended before a complete head: either libcurl has
    // an error to report, or the connection closed without an answer.
    if (!s.head_done) {
      if (s.result != CURLE_OK) return std::unexpected(s.curl_failure(s.result));
      return std::unexpected(failure("The server sent no response."));
    }
    HttpResponse response(std::move(impl));
    if (response.status() < 300 || response.status() > 399) return response;
    const std::optional<std::string> location = response.header("Location");
    if (!location) return response;
    const std::optional<ParsedUrl> target = resolve_location(url, *location);
    // A redirect that cannot be resolved or that the policy declines is not an error: the 3xx
    // response is returned with its body still readable.
    if (!target || !redirects(*target, requested)) return response;
    // As browsers do: a POST answered with 301, 302 or 303 is followed by a GET.
    const int status = response.status();
    // Other statuses, such as 307 and 308, repeat the request with its method and body unchanged.
    if ((status == 301 || status == 302 || status == 303) && hop.method == "POST") {
      hop.method = "GET";
      hop.body.reset();
    }
    // The next Location is resolved against this address, not the first one. The old response is
    // destroyed at the end of this pass, which drops its transfer and any unread body.
    url = target->url;
  }
}

// Percent-encodes everything but unreserved characters, slashes included, so the text stays one
// path segment: "a/b c" becomes "a%2Fb%20c".
std::optional<std::string> escape_url_segment(std::string_view segment) {
  // A length of 0 would make libcurl measure the text itself.
  if (segment.empty()) return std::string();
  // libcurl takes the length as an int; a longer text would be narrowed to a wrong or negative
  // length.
  if (segment.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;
  // libcurl ignores the handle for escaping.
  char* escaped = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
  if (escaped == nullptr) return std::nullopt;
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

}  // namespace vx
