#pragma once

#include <gtest/gtest.h>
#include "vx_test_paths.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/pins.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

// Models folders laid out by make_test_models, and runs of speech_engine_probe against them.
// Engines are built in a child because sherpa-onnx ends its process on some configuration errors.
namespace vx::test::engines {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const fs::path kToolsDir = VX_TOOLS_DIR;

struct ProbeResult {
  std::optional<std::string> engine;
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::vector<std::string> loaded;
};

inline std::optional<std::string> optional_text(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

// Runs a program with `arguments` to its end; stdout (and stderr when `with_stderr`) comes back.
inline std::string run_tool(const fs::path& program, std::vector<std::string> arguments,
                            const std::vector<std::pair<std::string, std::string>>& environment = {},
                            bool with_stderr = false) {
  platform::ProcessCommand command;
  if (with_stderr) {
    command.program = "/bin/sh";
    arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", program.string()});
  } else {
    command.program = program;
  }
  command.arguments = std::move(arguments);
  for (const auto& [name, value] : environment) command.set_env(name, value);
  auto done = platform::run_to_completion(command, 120s);
  if (!done) {
    ADD_FAILURE() << "cannot run " << program << ": " << done.error();
    return {};
  }
  EXPECT_FALSE(done->timed_out) << program;
  EXPECT_TRUE(done->status.success()) << program << " ended with " << done->status.code << "/"
                                      << done->status.signal << ":\n"
                                      << done->output;
  return done->output;
}

// A models folder of its own below a temporary folder.
class ModelsFolder {
 public:
  explicit ModelsFolder(const std::vector<std::string>& kinds = {}) {
    if (!kinds.empty()) lay_out(kinds);
  }

  const fs::path& path() const { return models_; }
  fs::path pins() const { return models_ / "test-pins.tsv"; }
  fs::path operator/(std::string_view relative) const { return models_ / relative; }

  void lay_out(const std::vector<std::string>& kinds) {
    std::vector<std::string> arguments{models_.string()};
    arguments.insert(arguments.end(), kinds.begin(), kinds.end());
    run_tool(kToolsDir / "make_test_models", arguments);
  }
  // Pins what is on disk now.
  void repin() { run_tool(kToolsDir / "make_test_models", {models_.string()}); }

  // The whole folder copied from another one (faster than laying it out again).
  void copy_from(const ModelsFolder& other) {
    fs::copy(other.models_, models_, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }

  ProbeResult probe(const std::string& id, const std::optional<fs::path>& wav = std::nullopt,
                    bool outside_worker = false,
                    std::vector<std::pair<std::string, std::string>> environment = {}) const {
    std::vector<std::string> arguments;
    if (outside_worker) arguments.push_back("--outside-worker");
    arguments.push_back(models_.string());
    arguments.push_back(id);
    if (wav) arguments.push_back(wav->string());
    environment.emplace_back(std::string(models::kTestPinsVariable), pins().string());
    const std::string output = run_tool(kToolsDir / "speech_engine_probe", arguments, environment);
    ProbeResult result;
    try {
      const auto json = nlohmann::json::parse(output);
      result.engine = optional_text(json.at("engine"));
      result.error = optional_text(json.at("error"));
      result.text = optional_text(json.at("text"));
      result.loaded = json.at("loaded").get<std::vector<std::string>>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << "probe output is not its JSON line: " << output;
    }
    return result;
  }

 private:
  TempDir dir_;
  fs::path models_ = dir_.path() / "models";
};

// espeak-ng speaking `ssml` into a WAV file at its own rate (22,050 Hz).
inline fs::path espeak_wav(const fs::path& path, const std::string& ssml) {
  run_tool("espeak-ng", {"-m", "-w", path.string(), ssml});
  return path;
}

inline const std::string kTwoSentences =
    "<speak>voxtane test sentence<break time=\"1500ms\"/>voxtane test sentence</speak>";

}  // namespace vx::test::engines
