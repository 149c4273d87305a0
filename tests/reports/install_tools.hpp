#pragma once

// What the install and update tests share: the build whose install rules they run, the script
// that packages an installed tree, and a program run to its end.
#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace vx::test {

inline const std::filesystem::path kBuildDir = std::filesystem::path(VX_ARTEFACTS_DIR).parent_path();
inline const std::filesystem::path kSourceDir = std::filesystem::path(VX_FIXTURES_DIR).parent_path().parent_path();
inline const std::filesystem::path kPackageScript = kSourceDir / "scripts" / "make-update-package.sh";

// Runs `program` to its end (standard error dropped, five minutes at most); a failure to run it
// fails the test.
inline platform::CompletedProcess run_program(const std::filesystem::path& program, std::vector<std::string> arguments) {
  platform::ProcessCommand command;
  command.program = program;
  command.arguments = std::move(arguments);
  command.stderr_mode = platform::Stdio::null;
  auto done = platform::run_to_completion(command, std::chrono::minutes(5));
  EXPECT_TRUE(done) << done.error();
  return done ? *done : platform::CompletedProcess{};
}

}  // namespace vx::test
