// The user's web browser for the sign-in tests, linked as "xdg-open" first on the PATH:
//
//   xdg-open ADDRESS
//
// Opens ADDRESS as a browser would: GET it and follow every Location. An https address reaches
// the OpenRouter stand-in through the test seam (VOXTANE_TEST_CA_FILE, VOXTANE_TEST_CONNECT_TO),
// as the application's own requests do; an http address (the sign-in callback on "localhost") is
// reached directly. With VX_BROWSER_STANDIN=record it only writes the address down and opens
// nothing, like a browser the user never looks at.
//
// Once done it writes "<its own path>.json" in one rename: {"arguments": [...], "visits":
// [{"url", "status"} or {"url", "error"}], "body": the last answer's body}.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.hpp"

namespace {

using Json = nlohmann::ordered_json;

constexpr int kMostHops = 10;

vx::HttpSettings settings_for(const vx::ParsedUrl& url) {
  vx::HttpSettings settings;
  if (url.scheme == "https") {
    settings = vx::with_test_seam(settings);
  } else {
    settings.no_proxy = true;
  }
  settings.connect_timeout = std::chrono::seconds(10);
  settings.response_timeout = std::chrono::seconds(20);
  settings.user_agent = "browser-standin";
  return settings;
}

// One GET: the visit record, and the body and Location of its answer.
struct Visit {
  Json record;
  std::string body;
  std::optional<std::string> location;
};

Visit visit(const vx::ParsedUrl& url) {
  Visit seen;
  seen.record = {{"url", url.url}};
  vx::HttpRequest request;
  request.url = url.url;
  auto response = vx::http_send(settings_for(url), request);
  if (!response) {
    seen.record["error"] = response.error().text;
    return seen;
  }
  seen.record["status"] = response->status();
  std::vector<std::byte> buffer(16 * 1024);
  while (true) {
    auto got = response->read(buffer);
    if (!got || *got == 0) break;
    seen.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
  if (response->status() >= 300 && response->status() <= 399) seen.location = response->header("Location");
  return seen;
}

void write_report(const std::filesystem::path& self, const Json& report) {
  const std::filesystem::path out = self.string() + ".json";
  const std::filesystem::path tmp = self.string() + ".json.tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << report.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
  }
  std::filesystem::rename(tmp, out);
}

}  // namespace

int main(int argc, char** argv) {
  Json report = {{"arguments", Json::array()}, {"visits", Json::array()}, {"body", ""}};
  for (int i = 1; i < argc; ++i) report["arguments"].push_back(argv[i]);
  const std::filesystem::path self = argv[0];
  try {
    const char* mode = std::getenv("VX_BROWSER_STANDIN");
    if (argc != 2 || (mode != nullptr && std::string_view(mode) == "record")) {
      write_report(self, report);
      return argc == 2 ? 0 : 2;
    }
    auto url = vx::parse_url(argv[1]);
    std::optional<vx::ParsedUrl> next = url ? std::optional(*url) : std::nullopt;
    for (int hop = 0; next && hop < kMostHops; ++hop) {
      Visit seen = visit(*next);
      report["visits"].push_back(seen.record);
      report["body"] = seen.body;
      next = seen.location ? vx::resolve_location(next->url, *seen.location) : std::nullopt;
    }
    write_report(self, report);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "browser_standin: %s\n", e.what());
    return 1;
  }
  return 0;
}
