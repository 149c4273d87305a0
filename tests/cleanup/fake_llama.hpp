#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

// The stand-in llama-server (tests/tools/fake_llama_server) as the text-engine tests use it: a
// copy at the place the application looks for, its scenario, and the calls it recorded.
namespace vx::test {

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
