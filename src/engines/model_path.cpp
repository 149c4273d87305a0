/*
 * Turns a model path into text that a native runtime can take as a C string, or refuses it.
 */
#include "engines/model_path.hpp"

#include "common/unicode.hpp"

namespace vx::engines {

namespace {

constexpr std::string_view kVerbatim = R"(\\?\)";
constexpr std::string_view kVerbatimUnc = R"(\\?\UNC\)";

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

Result<std::string> model_path_to_c(std::string_view path) {
  if (!text::is_valid_utf8(path)) return fail("Model path is not valid UTF-8.");
  std::string out;
  // Tested first, since a UNC path also starts with the shorter prefix and its rest, "UNC\...",
  // would fail the drive check.
  if (path.starts_with(kVerbatimUnc)) {
    out = R"(\\)";
    out += path.substr(kVerbatimUnc.size());
  } else if (path.starts_with(kVerbatim)) {
    const std::string_view rest = path.substr(kVerbatim.size());
    if (rest.size() < 2 || !is_ascii_letter(rest[0]) || rest[1] != ':') {
      return fail("Speech recognition requires a drive or UNC model path.");
    }
    out = rest;
  } else {
    out = path;
  }
  // NUL is valid UTF-8, yet it would cut the path short at c_str().
  if (out.find('\0') != std::string::npos) return fail("Model path contains an invalid null byte.");
  return out;
}

Result<std::string> model_path_to_c(const std::filesystem::path& path) {
  return model_path_to_c(std::string_view(path.native()));
}

}  // namespace vx::engines
