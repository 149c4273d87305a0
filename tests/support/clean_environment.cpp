// A test reads the test pins, the CA file, the models folder and every other VOXTANE_* setting only
// from what the test itself sets: whatever the shell around the test program exported is removed
// before the first test (and before any thread starts), here at load time.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace vx::test {
namespace {

[[maybe_unused]] const bool kOutsideSettingsCleared = [] {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with("VOXTANE_")) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
  return true;
}();

}  // namespace
}  // namespace vx::test
