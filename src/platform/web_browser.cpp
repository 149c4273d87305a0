#include "platform/web_browser.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include <curl/curl.h>

#include "platform/detached_process.hpp"
#include "platform/local_socket.hpp"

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

// The opener's path on this process's PATH; an empty entry (the working folder) is never searched.
std::optional<std::string> find_opener() {
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= search.size();) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    const std::string folder = search.substr(start, end - start);
    start = end + 1;
    if (folder.empty()) continue;
    const std::string candidate = folder + "/" + std::string(kOpener);
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

void reap(int pid) noexcept {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Starts the opener with `target` as its one argument.
Result<> start_opener(const std::string& target) {
  const std::optional<std::string> opener = find_opener();
  if (!opener) return fail(describe_os_error(OsError{ENOENT}));
  VX_ASSIGN_OR_RETURN(DetachedProcess started, start_detached_process(*opener, {target}));
  // The opener usually hands over to the browser or file manager and ends at once; a thread of its own reaps it
  // so no command waits and no zombie stays behind.
  const int pid = started.pid();
  try {
    std::thread(reap, pid).detach();
  } catch (const std::system_error&) {
    // Without a thread it is reaped late, by the next look at it or when we end.
    (void)started.has_ended();
  }
  return {};
}

}  // namespace

std::optional<WebAddressParts> parse_web_address(std::string_view address) {
  CurlUrl handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(address);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  WebAddressParts parts;
  parts.scheme = url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  parts.host = url_part(handle.get(), CURLUPART_HOST).value_or("");
  parts.user = url_part(handle.get(), CURLUPART_USER).value_or("");
  parts.has_password = url_part(handle.get(), CURLUPART_PASSWORD).has_value();
  return parts;
}

Result<> start_web_browser(const std::string& address) { return start_opener(address); }

Result<> open_folder(const std::filesystem::path& folder) { return start_opener(folder.string()); }

}  // namespace vx::platform
