// The test seam: the VOXTANE_TEST_* variables that point the program at stand-ins (a trusted CA, the
// pins, a connection target). It is compiled in only where VOXTANE_TEST_SEAM is defined, which the
// build does for the development builds of its own tree; a Release build, and the program that
// `cmake --install` installs (linked with this file compiled without the definition, which then
// takes the place of the library's), carry none of it.
#include "common/http.hpp"

#if defined(VOXTANE_TEST_SEAM)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#endif

namespace vx {

#if defined(VOXTANE_TEST_SEAM)

namespace {

std::string_view blank_trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

bool test_seam_compiled_in() { return true; }

std::optional<std::string> test_seam_value(std::string_view name) {
  const std::string key(name);
  const char* value = std::getenv(key.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  static std::mutex mutex;
  static std::set<std::string> said;
  {
    const std::lock_guard lock(mutex);
    if (said.insert(key).second) std::fprintf(stderr, "Voxtane: test seam: %s=%s\n", key.c_str(), value);
  }
  return std::string(value);
}

HttpSettings with_test_seam(HttpSettings settings) {
  if (auto ca = test_seam_value("VOXTANE_TEST_CA_FILE")) settings.ca_file = std::filesystem::path(*ca);
  if (auto entries = test_seam_value("VOXTANE_TEST_CONNECT_TO")) {
    std::string_view rest = *entries;
    while (!rest.empty()) {
      const std::size_t comma = std::min(rest.find(','), rest.size());
      const std::string_view entry = blank_trimmed(rest.substr(0, comma));
      if (!entry.empty()) settings.connect_to.emplace_back(entry);
      rest.remove_prefix(std::min(comma + 1, rest.size()));
    }
  }
  return settings;
}

#else

bool test_seam_compiled_in() { return false; }

std::optional<std::string> test_seam_value(std::string_view) { return std::nullopt; }

HttpSettings with_test_seam(HttpSettings settings) { return settings; }

#endif

}  // namespace vx
