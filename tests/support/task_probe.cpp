/*
 * Builds the command line and environment of a `meeting_task_probe` run, waits for it within a
 * limit and turns the outcome into a `ProbeRun`. `run_task_probe` only lays out the arguments;
 * `run_task_probe_arguments` does the work and fails the test when the probe cannot start or
 * overruns.
 */
#include "support/task_probe.hpp"
#include "vx_test_paths.h"

#include <gtest/gtest.h>

#include "platform/process_output.hpp"

namespace vx::test {

namespace fs = std::filesystem;

ProbeRun run_task_probe_arguments(std::vector<std::string> arguments, const ProbeOptions& options) {
  platform::ProcessCommand command;
  command.program = fs::path(VX_TOOLS_DIR "/meeting_task_probe");
  command.arguments = std::move(arguments);
  // The three are set together, since XDG folders inherited from the user would take precedence
  // over a changed `HOME`.
  if (!options.home.empty()) {
    command.set_env("HOME", options.home.string());
    command.set_env("XDG_CONFIG_HOME", (options.home / ".config").string());
    command.set_env("XDG_DATA_HOME", (options.home / ".local" / "share").string());
  }
  if (options.models) {
    command.set_env("VOXTANE_MODELS", options.models->string());
  } else {
    // Removed explicitly, so that a value from the tester's shell does not reach the run.
    command.remove_env("VOXTANE_MODELS");
  }
  for (const auto& [name, value] : options.environment) command.set_env(name, value);
  auto collected = platform::run_collecting_output(std::move(command), options.limit, 64 << 20);
  if (!collected) {
    ADD_FAILURE() << "meeting_task_probe did not start";
    return {};
  }
  ProbeRun run;
  // Death by a signal leaves `code` at -1 without failing the test.
  if (collected->status && collected->status->signal == 0) run.code = collected->status->code;
  if (!collected->status) ADD_FAILURE() << "meeting_task_probe was still running at its limit";
  run.out = std::move(collected->out);
  run.err = std::move(collected->err);
  return run;
}

ProbeRun run_task_probe(const fs::path& data, const std::string& task, const std::string& json,
                        const ProbeOptions& options) {
  std::vector<std::string> arguments = {"--data", data.string(), task, json};
  if (options.cancel_after) {
    arguments.push_back("--cancel-after-ms");
    arguments.push_back(std::to_string(options.cancel_after->count()));
  }
  return run_task_probe_arguments(std::move(arguments), options);
}

}  // namespace vx::test
