/*
 * Checks the lookup of a program name in a PATH-like text against real files with real
 * permissions. The test lays out two runnable candidates and two that must be passed over, moves
 * into one candidate's folder, and runs a table of search texts.
 */
#include "platform/search_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace vx::platform {
namespace {

// Writes the file, making its folders first.
void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_text_file(path, bytes);
}

namespace fs = std::filesystem;

TEST(PlatformSearchPath, FirstExecutableInAnAbsoluteFolder) {
  test::TempDir tmp;
  const auto program = [&](const fs::path& path, fs::perms perms) {
    put_file(path, "#!/bin/sh\n");
    fs::permissions(path, perms);
  };
  program(tmp / "plain" / "tool", fs::perms::owner_read | fs::perms::owner_write);
  // Folders normally carry execute permission too, so a check of the permission bits alone would
  // accept this one.
  fs::create_directories(tmp / "folder" / "tool");
  program(tmp / "first" / "tool", fs::perms::owner_all);
  program(tmp / "second" / "tool", fs::perms::owner_all);
  const std::string plain = (tmp / "plain").string(), folder = (tmp / "folder").string(),
                    first = (tmp / "first").string(), second = (tmp / "second").string();
  // The working folder holds a tool of its own: an empty or relative entry must never find it.
  const fs::path here = fs::current_path();
  // The working folder belongs to the whole process. The checks before it is restored are
  // non-fatal, so a failing case still reaches that step.
  fs::current_path(tmp / "first");
  struct Case {
    std::string search;
    std::optional<std::string> found;
  };
  // In the fourth case "../first" really leads to a runnable tool from here, yet the entry is
  // skipped for being relative and the second folder wins.
  const std::vector<Case> cases = {
      {plain + ":" + folder + ":" + first + ":" + second, first + "/tool"},
      {second + ":" + first, second + "/tool"},
      {"::.:" + plain, std::nullopt},
      {"first:../first:" + second, second + "/tool"},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_on_search_path("tool", c.search), c.found) << c.search;
  fs::current_path(here);
  EXPECT_TRUE(is_executable_file(tmp / "first" / "tool"));
  EXPECT_FALSE(is_executable_file(tmp / "plain" / "tool"));
  EXPECT_FALSE(is_executable_file(tmp / "folder" / "tool"));
  EXPECT_FALSE(is_executable_file(tmp / "gone"));
}

}  // namespace
}  // namespace vx::platform
