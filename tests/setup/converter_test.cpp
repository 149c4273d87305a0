#include "setup/converter.hpp"

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

namespace fs = std::filesystem;
using test::write_text_file;

TEST(SetupConverter, LocateGuard) {
  const struct {
    bool recording;
    const char* state;
    bool allowed;
  } cases[] = {
      {false, "idle", true},      {false, "error", true},      {true, "idle", false},
      {false, "loading", false},  {false, "listening", false}, {false, "finishing", false},
      {false, "cleaning", false},
  };
  for (const auto& c : cases) {
    const Result<> verdict = ensure_locate_allowed(c.recording, c.state);
    EXPECT_EQ(verdict.has_value(), c.allowed) << c.recording << " " << c.state;
    if (!verdict) {
      EXPECT_EQ(verdict.error(), "Finish recording before locating models or the converter.");
    }
  }
}

TEST(SetupConverter, ConfiguredConverter) {
  test::TempDir tmp;
  const fs::path program = tmp / "ffmpeg";
  write_text_file(program, "#!/bin/sh\n");
  fs::create_directories(tmp / "folder");
  const struct {
    const char* what;
    std::optional<std::string> file;
    std::optional<fs::path> found;
  } cases[] = {
      {"no file", std::nullopt, std::nullopt},
      {"the program's path", "\"" + program.string() + "\"", program},
      {"with white space around", " \"" + program.string() + "\"\n", program},
      {"a folder", "\"" + (tmp / "folder").string() + "\"", std::nullopt},
      {"a path that is gone", "\"" + (tmp / "gone").string() + "\"", std::nullopt},
      {"an object", "{\"path\":\"" + program.string() + "\"}", std::nullopt},
      {"a number", "42", std::nullopt},
      {"trailing text", "\"" + program.string() + "\" x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp / "converter.json");
    if (c.file) write_text_file(tmp / "converter.json", *c.file);
    EXPECT_EQ(configured_converter_path(tmp.path()), c.found);
  }
}

}  // namespace
}  // namespace vx::setup
