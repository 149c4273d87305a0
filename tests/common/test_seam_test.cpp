// Which programs honour the test seam: the development build's own, and never the one that
// `cmake --install` installs.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "common/http.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuildDir = fs::path(VX_ARTEFACTS_DIR).parent_path();

// The line the seam writes at the first use of one of its variables.
constexpr std::string_view kSeamLine = "Voxtane: test seam: ";

bool holds(const fs::path& file, std::string_view text) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << file;
  return bytes.find(text) != std::string::npos;
}

TEST(TestSeam, TheInstalledProgramCarriesNoneOfIt) {
  test::TempDir temp;
  const fs::path prefix = temp / "prefix";
  platform::ProcessCommand install;
  install.program = "cmake";
  install.arguments = {"--install", kBuildDir.string(), "--prefix", prefix.string()};
  install.stderr_mode = platform::Stdio::null;
  auto installed = platform::run_to_completion(install, 300s);
  ASSERT_TRUE(installed) << installed.error();
  ASSERT_EQ(installed->status.code, 0) << installed->output;

  const fs::path program = prefix / "bin" / "voxtane";
  ASSERT_TRUE(fs::is_regular_file(program));
  EXPECT_FALSE(holds(program, kSeamLine));
  EXPECT_FALSE(holds(program, "VOXTANE_TEST_CA_FILE"));
  EXPECT_FALSE(holds(program, "VOXTANE_TEST_CONNECT_TO"));
  // The build tree's own program is the development build: it has the seam exactly when the tests do.
  EXPECT_EQ(holds(VX_VOXTANE_BIN, kSeamLine), test_seam_compiled_in());
}

}  // namespace
}  // namespace vx
