/*
 * Runs a small helper program that installs the crash filter and then ends in a chosen way, since
 * a fatal signal would take the test process with it. Each test looks at the helper's output, its
 * exit status and the files it left in a temporary folder.
 */
#include "dictation/recognition/crash_filter.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace vx::dictation {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ChildRun {
  platform::ExitStatus status;
  std::string output;
};

// One run of tests/tools/recognition_crash_child in `folder`.
ChildRun crash_child(const fs::path& folder, std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = fs::path(VX_TOOLS_DIR) / "recognition_crash_child";
  command.arguments = std::move(arguments);
  command.working_directory = folder;
  auto done = platform::run_to_completion(command, 30s);
  EXPECT_TRUE(done) << (done ? "" : done.error());
  // Without a run there is no status to read; the empty result makes the caller's own checks fail
  // as well.
  if (!done) return {};
  EXPECT_FALSE(done->timed_out);
  return {done->status, done->output};
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Keeps the permission bits and drops the file type, so the result compares directly with 0600.
  return info.st_mode & 0777;
}

TEST(RecognitionWorkerCrashFilter, AFatalSignalLeavesAPrivateDumpAndStillEndsTheProcess) {
  struct Case {
    std::string mode;
    int signal;
    std::string header;
  };
  const Case cases[] = {
      {"abort", SIGABRT, "signal 6 SIGABRT\n"},
      {"null", SIGSEGV, "signal 11 SIGSEGV\ncode 1\naddress 0x0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    test::TempDir dir;
    const fs::path dump = dir / "recognition-1.dmp";
    const ChildRun run = crash_child(dir.path(), {dump.string(), c.mode});
    EXPECT_EQ(run.output, "installed\n");
    // The process still has to die of the original signal, so that its parent sees a crash and not
    // an ordinary exit.
    EXPECT_EQ(run.status.signal, c.signal);
    ASSERT_TRUE(fs::exists(dump));
    EXPECT_EQ(mode_of(dump), 0600u);
    const std::string text = test::read_text_file(dump);
    // The null case also fixes the details of the fault: code 1 is SEGV_MAPERR, an unmapped
    // address, here 0x0.
    EXPECT_TRUE(text.starts_with("Voxtane recognition worker crash dump 1\n" + c.header)) << text.substr(0, 200);
    EXPECT_NE(text.find("\nbacktrace\n0x"), std::string::npos);
    EXPECT_NE(text.find("recognition_crash_child\n"), std::string::npos) << "the memory map places the frames";
  }
}

TEST(RecognitionWorkerCrashFilter, AnExistingFileIsNeverReplaced) {
  test::TempDir dir;
  const fs::path dump = dir / "recognition-1.dmp";
  test::write_text_file(dump, "earlier");
  EXPECT_EQ(crash_child(dir.path(), {dump.string(), "abort"}).status.signal, SIGABRT);
  EXPECT_EQ(test::read_text_file(dump), "earlier");
  // Nor a link in its place.
  const fs::path link = dir / "linked.dmp";
  fs::create_symlink(dir / "target.txt", link);
  // The link points to a file that does not exist. Opening through it would create target.txt,
  // whose absence is the check.
  EXPECT_EQ(crash_child(dir.path(), {link.string(), "abort"}).status.signal, SIGABRT);
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
}

TEST(RecognitionWorkerCrashFilter, OnlyTheFirstAbsoluteDmpPathInstallsTheFilter) {
  test::TempDir dir;
  // In turn: a relative path, another extension, the extension in capitals, a bare extension
  // without a name, and an empty argument.
  for (const std::string& value : {std::string("crash.dmp"), (dir / "crash.txt").string(), (dir / "crash.DMP").string(),
                                  (dir / ".dmp").string(), std::string("")}) {
    SCOPED_TRACE(value);
    const ChildRun run = crash_child(dir.path(), {value, "abort"});
    EXPECT_EQ(run.output, "not installed\n");
    EXPECT_EQ(run.status.signal, SIGABRT);
    EXPECT_TRUE(fs::is_empty(dir.path())) << "nothing was written";
  }
  const fs::path first = dir / "first.dmp";
  const fs::path second = dir / "second.dmp";
  const ChildRun run = crash_child(dir.path(), {first.string(), "abort", second.string()});
  // One line per path given. The second path is valid in itself and is refused because a filter is
  // already installed.
  EXPECT_EQ(run.output, "installed\nnot installed\n");
  EXPECT_TRUE(fs::exists(first));
  EXPECT_FALSE(fs::exists(second));
  // An installed filter changes nothing for a process that ends normally.
  const fs::path unused = dir / "unused.dmp";
  EXPECT_TRUE(crash_child(dir.path(), {unused.string(), "exit"}).status.success());
  EXPECT_FALSE(fs::exists(unused));
}

}  // namespace
}  // namespace vx::dictation
