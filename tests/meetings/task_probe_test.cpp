/*
 * Runs meeting_task_probe with faulty command lines and checks that each is refused with exit code
 * 2, an empty standard output, and the problem followed by the usage line on standard error. Each
 * case gets a fresh temporary folder whose data directory is never created by the test, so its
 * absence afterwards shows that the probe stopped before touching it.
 */
#include "support/task_probe.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace vx::test {
namespace {

namespace fs = std::filesystem;

struct UsageCase {
  std::vector<std::string> arguments;  // "DATA" stands for the test's data folder
  std::string problem;                 // the first line of standard error
};

TEST(MeetingTaskProbe, RefusesABadCommandLineWithExitTwoBeforeTouchingTheDataFolder) {
  // In the duplicate field case, column 13 is the colon after the second "id", counting from 1.
  const std::vector<UsageCase> cases = {
      {{}, "meeting_task_probe: --data DIR is required"},
      {{"export_meeting", "{}"}, "meeting_task_probe: --data DIR is required"},
      {{"--data"}, "meeting_task_probe: --data needs a value"},
      {{"--data", "DATA", "export_meeting"}, "meeting_task_probe: expected TASK and JSON"},
      {{"--data", "DATA", "a", "{}", "b"}, "meeting_task_probe: expected TASK and JSON"},
      {{"--data", "DATA", "--verbose", "a", "{}"}, "meeting_task_probe: unknown option --verbose"},
      {{"--data", "DATA", "a", "{}", "--cancel-after-ms", "soon"},
       "meeting_task_probe: --cancel-after-ms needs a number of milliseconds, not soon"},
      {{"--data", "DATA", "a", "{}", "--cancel-after-ms", "-5"},
       "meeting_task_probe: --cancel-after-ms needs a number of milliseconds, not -5"},
      {{"--data", "DATA", "a", "{\"id\":1,\"id\":2}"}, "meeting_task_probe: JSON: duplicate field `id` at line 1 column 13"},
      {{"--data", "DATA", "no_such_task", "{}"}, "meeting_task_probe: no task no_such_task (known: "},
  };
  for (const UsageCase& c : cases) {
    TempDir temp;
    const fs::path data = temp / "data";
    std::vector<std::string> arguments = c.arguments;
    // The placeholder is replaced in a copy, because the real path exists only once this case's
    // temporary folder does.
    for (std::string& argument : arguments) {
      if (argument == "DATA") argument = data.string();
    }
    ProbeOptions options;
    options.home = temp / "home";
    const ProbeRun run = run_task_probe_arguments(arguments, options);
    SCOPED_TRACE(c.problem);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.out, "");
    // Compares only the beginning, since the usage text follows and the last case ends inside the
    // list of known tasks.
    EXPECT_EQ(run.err.substr(0, c.problem.size()), c.problem) << run.err;
    EXPECT_NE(run.err.find("usage: meeting_task_probe --data DIR TASK JSON [--cancel-after-ms N]\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(data));
  }
}

}  // namespace
}  // namespace vx::test
