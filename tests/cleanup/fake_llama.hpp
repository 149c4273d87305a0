#pragma once

#include <fmt/format.h>
#include "vx_test_paths.h"
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "common/digest.hpp"
#include "models/pin_table.hpp"
#include "models/resource_support.hpp"
#include "platform/scoped_env.hpp"
#include "support/temp_dir.hpp"

// The stand-in llama-server (tests/tools/fake_llama_server) as the text-engine tests use it: a
// copy at the place the application looks for, its scenario, and the calls it recorded; and the
// sandbox those tests run the engine in.
namespace vx::test {

// A temporary folder that is the system's temporary folder and holds the models folder, a proxy
// in the environment that must not be used, and a resource manager on a machine of the test's.
struct TextEngineSandbox {
  TextEngineSandbox() {
    std::filesystem::create_directories(dir / "tmp");
    std::filesystem::create_directories(models);
  }

  TempDir dir;
  std::filesystem::path models = dir / "models";
  ScopedEnv tmp_env{"TMPDIR", (dir / "tmp").string()};
  ScopedEnv proxy_env{"http_proxy", "http://127.0.0.1:9"};
  ScopedEnv no_proxy_env{"no_proxy", std::nullopt};
  models::test::Machine machine;
  models::test::ManualClock resource_clock;
  models::ResourceManager resources{models::test::options_for(machine, resource_clock)};
};

// A pin table of "local-text" rows (model id, file name, the file's bytes).
inline models::PinTable local_text_pins(
    std::initializer_list<std::tuple<std::string_view, std::string_view, std::string_view>> rows) {
  std::string text(models::kPinTableHeader);
  for (const auto& [id, file, bytes] : rows) {
    text += fmt::format("\nlocal-text\t{}\t{}\t{}\t{}\t{}\trepo\t", id, file, file, bytes.size(), sha256_hex(bytes));
  }
  text += "\n";
  auto table = models::PinTable::parse(text);
  EXPECT_TRUE(table.has_value()) << table.error();
  return table ? *table : models::PinTable{};
}

inline const std::filesystem::path kFakeLlamaServer = std::filesystem::path(VX_TOOLS_DIR) / "fake_llama_server";

// Copies the stand-in to `executable` (a real file, as a downloaded build would be) and writes
// `scenario` beside it.
inline void install_fake_llama_server(const std::filesystem::path& executable,
                                      const nlohmann::json& scenario = nlohmann::json::object()) {
  std::filesystem::create_directories(executable.parent_path());
  // Copied beside it and renamed over it: a copy that a stopped server still runs cannot be
  // written ("Text file busy"), but it can be replaced.
  std::filesystem::path fresh = executable;
  fresh += ".new";
  std::filesystem::copy_file(kFakeLlamaServer, fresh, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(fresh, std::filesystem::perms::owner_all);
  std::filesystem::rename(fresh, executable);
  write_text_file(executable.parent_path() / "scenario.json", scenario.dump());
}

// The JSON lines of calls.jsonl beside the stand-in at `executable`, of one event kind.
inline std::vector<nlohmann::json> fake_llama_calls(const std::filesystem::path& executable, std::string_view event) {
  std::vector<nlohmann::json> calls;
  std::ifstream in(executable.parent_path() / "calls.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    nlohmann::json call = nlohmann::json::parse(line, nullptr, false);
    if (call.is_object() && call.value("event", "") == event) calls.push_back(std::move(call));
  }
  return calls;
}

// Waits for a condition, checking every 5 ms, up to `limit`; true when it held in time.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace vx::test
