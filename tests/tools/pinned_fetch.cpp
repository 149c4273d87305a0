// One pinned download from the command line, the way an optional-model install fetches a file:
//
//   pinned_fetch [--ca FILE] [--connect-to ENTRY]... --hub HOST --label TEXT --url URL
//                --bytes N --sha256 HEX --out FILE
//
// The trusted Hub set is built around HOST (the production short and storage domains stay).
// Without --ca and --connect-to the production client settings apply, test seam included.
// Prints "ok" (exit 0) or the download's sentence (exit 1).

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/downloads.hpp"

int main(int argc, char** argv) {
  vx::models::DownloadEndpoints endpoints = vx::models::production_download_endpoints();
  std::string hub, label, url, sha256, out;
  std::uint64_t bytes = 0;
  bool have_bytes = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string value = argv[i + 1];
    if (arg == "--ca") {
      endpoints.http.ca_file = value;
    } else if (arg == "--connect-to") {
      endpoints.http.connect_to.push_back(value);
    } else if (arg == "--hub") {
      hub = value;
    } else if (arg == "--label") {
      label = value;
    } else if (arg == "--url") {
      url = value;
    } else if (arg == "--bytes") {
      bytes = std::strtoull(value.c_str(), nullptr, 10);
      have_bytes = true;
    } else if (arg == "--sha256") {
      sha256 = value;
    } else if (arg == "--out") {
      out = value;
    } else {
      std::fprintf(stderr, "pinned_fetch: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (argc % 2 == 0 || hub.empty() || label.empty() || url.empty() || !have_bytes || sha256.empty() || out.empty()) {
    std::fputs("usage: pinned_fetch [--ca FILE] [--connect-to ENTRY]... --hub HOST --label TEXT --url URL "
               "--bytes N --sha256 HEX --out FILE\n",
               stderr);
    return 2;
  }
  endpoints.hub_host = hub;
  endpoints.hub = vx::models::hub_host_set(hub, "hf.co", "xethub.hf.co");

  const std::atomic<bool> cancel = false;
  auto done = vx::models::download_optional_asr_file(endpoints, url, out, bytes, sha256, false, label, cancel, {});
  std::puts(done ? "ok" : done.error().c_str());
  return done ? 0 : 1;
}
