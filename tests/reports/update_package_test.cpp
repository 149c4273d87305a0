// The install rules and the update package made of their tree.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "reports/install_tools.hpp"
#include "support/temp_dir.hpp"

namespace vx::reports {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::kBuildDir;
using test::kPackageScript;



// getline drops the line ends, and a newline at the end of the text adds no empty last line.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) out.push_back(line);
  return out;
}

// Installs the real build tree, packs it with the package script and reads the archive back with
// tar, so it needs a finished build and both cmake and tar. The steps build on one another, which
// is why their exit codes are asserted.
TEST(UpdatePackage, InstalledTreeAndItsPackage) {
  test::TempDir temp;
  const fs::path prefix = temp / "prefix";
  auto installed = test::run_program("cmake", {"--install", kBuildDir.string(), "--prefix", prefix.string()});
  ASSERT_EQ(installed.status.code, 0) << installed.output;
  for (const char* program : {"bin/voxtane", "bin/voxtane-cli"}) {
    struct stat info {};
    ASSERT_EQ(::stat((prefix / program).c_str(), &info), 0) << program;
    // Any one of the three execute bits is enough.
    EXPECT_TRUE(S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0) << program;
  }
  EXPECT_EQ(test::read_text_file(prefix / "share" / "voxtane" / "install-layout"), "voxtane install layout 1\n");
  // The newlines on both sides make this match a whole line, so Exec=voxtane followed by arguments
  // would not pass.
  EXPECT_NE(test::read_text_file(prefix / "share" / "applications" / "voxtane.desktop").find("\nExec=voxtane\n"),
            std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(prefix / "share" / "pixmaps" / "voxtane.png"));

  const fs::path package = temp / "voxtane-update.tar.gz";
  auto made = test::run_program(kPackageScript, {prefix.string(), package.string()});
  ASSERT_EQ(made.status.code, 0);
  auto listed = test::run_program("tar", {"-tzvf", package.string()});
  ASSERT_EQ(listed.status.code, 0);
  std::vector<std::string> names;
  for (const auto& line : lines(listed.output)) {
    // The first character of a tar listing is the entry type; a symbolic link would show l and a
    // hard link h.
    EXPECT_TRUE(line.starts_with("-") || line.starts_with("d")) << line;
    // Owner and group must both be recorded as 0, so the package does not carry the account that
    // built it.
    EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
    // The name is what follows the last space, which works because the expected names contain
    // none.
    names.push_back(line.substr(line.rfind(' ') + 1));
  }
  for (const char* name : {"bin/voxtane", "bin/voxtane-cli", "share/voxtane/install-layout",
                           "share/applications/voxtane.desktop", "share/pixmaps/voxtane.png"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }

  // A link in the tree, or a tree without its layout mark, makes no package.
  fs::create_symlink("voxtane", prefix / "bin" / "vox");
  EXPECT_NE(test::run_program(kPackageScript, {prefix.string(), (temp / "linked.tar.gz").string()}).status.code, 0);
  // A refused tree must not leave a partial archive behind either.
  EXPECT_FALSE(fs::exists(temp / "linked.tar.gz"));
  // The link goes first, so that the missing mark is the one reason left for the second refusal.
  fs::remove(prefix / "bin" / "vox");
  fs::remove(prefix / "share" / "voxtane" / "install-layout");
  EXPECT_NE(test::run_program(kPackageScript, {prefix.string(), (temp / "unmarked.tar.gz").string()}).status.code, 0);
  EXPECT_FALSE(fs::exists(temp / "unmarked.tar.gz"));
}

}  // namespace
}  // namespace vx::reports
