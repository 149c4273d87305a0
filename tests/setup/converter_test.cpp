#include "setup/converter.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace vx::setup {
namespace {

// Writes the file, making its folders first.
void put_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  test::write_text_file(path, bytes);
}

namespace fs = std::filesystem;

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
  put_file(program, "#!/bin/sh\n");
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
    if (c.file) put_file(tmp / "converter.json", *c.file);
    EXPECT_EQ(configured_converter_path(tmp.path()), c.found);
  }
}

TEST(SetupConverter, ResolverOrder) {
  test::TempDir tmp;
  const auto program = [&](const fs::path& path) {
    put_file(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const fs::path configured = program(tmp / "configured" / "ffmpeg");
  const fs::path variable = program(tmp / "variable" / "ffmpeg");
  const fs::path data = tmp / "data";
  const fs::path tools = data / "tools" / "ffmpeg" / "bin" / "ffmpeg";
  const fs::path first_on_path = tmp / "path2" / "ffmpeg";
  const fs::path later_on_path = tmp / "path3" / "ffmpeg";
  fs::create_directories(tmp / "path1");
  fs::create_directories(tmp / "folder");
  // A relative entry would mean a folder below wherever the process stands: never searched.
  const std::string search = ":relative:" + (tmp / "path1").string() + ":" + (tmp / "path2").string() + ":" +
                             (tmp / "path3").string();
  struct Case {
    std::string what;
    std::optional<fs::path> configured;
    std::optional<std::string> variable;
    bool tools = false;
    bool on_path = false;
    std::string expected;  // a path, or the refusal
  };
  const std::string none = "FFmpeg is required for media import. Install FFmpeg or set VOXTANE_FFMPEG to its executable.";
  const std::vector<Case> cases = {
      {"the configured program first", configured, variable.string(), true, true, configured.string()},
      {"a configured program that is gone", tmp / "gone", variable.string(), true, true,
       "The configured FFmpeg executable does not exist."},
      {"then the variable", std::nullopt, variable.string(), true, true, variable.string()},
      {"a variable naming a folder", std::nullopt, (tmp / "folder").string(), true, true,
       "VOXTANE_FFMPEG does not point to an executable file."},
      {"then the data directory's tools", std::nullopt, std::nullopt, true, true, tools.string()},
      {"then the first PATH folder holding it", std::nullopt, std::nullopt, false, true, first_on_path.string()},
      {"nothing anywhere", std::nullopt, std::nullopt, false, false, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(data);
    if (c.tools) program(tools);
    fs::remove(first_on_path);
    fs::remove(later_on_path);
    if (c.on_path) {
      program(first_on_path);
      program(later_on_path);
    }
    test::ScopedEnv env("VOXTANE_FFMPEG", c.variable);
    test::ScopedEnv legacy("BRINDLECOURT_FFMPEG", std::nullopt);
    test::ScopedEnv path("PATH", search);
    const Result<fs::path> found = resolve_ffmpeg(data, c.configured);
    EXPECT_EQ(found ? found->string() : found.error(), c.expected);
  }
  // The former product's variable counts, and the refusal still names this product's.
  test::ScopedEnv env("VOXTANE_FFMPEG", std::nullopt);
  test::ScopedEnv legacy("BRINDLECOURT_FFMPEG", (tmp / "folder").string());
  EXPECT_EQ(resolve_ffmpeg(data, std::nullopt).error(), "VOXTANE_FFMPEG does not point to an executable file.");
}

}  // namespace
}  // namespace vx::setup
