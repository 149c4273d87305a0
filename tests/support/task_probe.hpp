#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Runs tests/tools/meeting_task_probe as a child process: one meeting command's real task over a
// data folder, outside the application.
namespace vx::test {

struct ProbeRun {
  int code = -1;  // the exit code; -1 when it was killed or still running at its limit
  std::string out;
  std::string err;
};

struct ProbeOptions {
  // The folder HOME and the XDG folders point into, so that no run touches the user's own.
  std::filesystem::path home;
  // VOXTANE_MODELS for the run; none leaves it unset.
  std::optional<std::filesystem::path> models;
  std::optional<std::chrono::milliseconds> cancel_after;
  // Further variables for the run.
  std::vector<std::pair<std::string, std::string>> environment;
  std::chrono::milliseconds limit = std::chrono::seconds(120);
};

// meeting_task_probe --data DATA TASK JSON [--cancel-after-ms N]; a run that cannot start fails
// the running test.
ProbeRun run_task_probe(const std::filesystem::path& data, const std::string& task, const std::string& json,
                        const ProbeOptions& options);
// The same with the raw argument list after the program name.
ProbeRun run_task_probe_arguments(std::vector<std::string> arguments, const ProbeOptions& options);

}  // namespace vx::test
