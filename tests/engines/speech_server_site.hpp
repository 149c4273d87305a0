/*
 * Gives a speech engine test a server it can script and question. Construction picks the CPU or
 * CUDA model, turns the folder's pins into a readiness object and works out the directory of the
 * server binary. That directory is the channel to the server process: scenario.json goes in, and
 * calls.jsonl comes back with one JSON object per line. A test writes its script, starts the
 * server and then reads the requests, polling where they may arrive late.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engines/engine_fixtures.hpp"
#include "engines/local_speech_server.hpp"
#include "engines/model_tables.hpp"
#include "models/model_verification.hpp"
#include "models/models_folder.hpp"
#include "models/readiness.hpp"
#include "models/pins.hpp"

// A models folder with a Qwen3-ASR llama.cpp model whose llama-server is fake_llama_server, the
// readiness that trusts its pins, and the fake's script and call log.
namespace vx::test::engines {

using nlohmann::json;

class SpeechServerSite {
 public:
  explicit SpeechServerSite(bool cuda)
      : models_({cuda ? "qwen-cuda" : "qwen-cpu"}),
        id_(cuda ? "qwen3-asr-1.7b-q8-cuda" : "qwen3-asr-1.7b-q4-cpu"),
        pins_(pins_of(models_.pins())),
        readiness_(pins_, verifier_) {
    const vx::engines::LlamaSpeechModel* row = vx::engines::find_llama_speech_model(id_);
    server_dir_ = models::llama_server_path(row->backend, models_.path()).parent_path();
  }

  const ModelsFolder& models() const { return models_; }
  const std::string& id() const { return id_; }
  const fs::path& server_dir() const { return server_dir_; }

  void script(const json& scenario) const { write_text_file(server_dir_ / "scenario.json", scenario.dump()); }

  std::vector<json> calls() const {
    std::vector<json> lines;
    // A log that does not exist yet gives an empty list, because getline fails at once.
    std::ifstream in(server_dir_ / "calls.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }
  std::vector<json> requests(std::string_view path) const {
    std::vector<json> found;
    for (const json& line : calls()) {
      if (line.value("event", "") == "request" && line.value("path", "") == path) found.push_back(line);
    }
    return found;
  }
  void clear_calls() const {
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing.
    fs::remove(server_dir_ / "calls.jsonl", ignored);
  }

  vx::engines::LocalSpeechServerOptions options(std::chrono::milliseconds load_limit = std::chrono::seconds(20)) const {
    vx::engines::LocalSpeechServerOptions options;
    // The options carry a pointer into this object, so the site has to outlive whatever uses them.
    options.readiness = &readiness_;
    options.load_limit = load_limit;
    return options;
  }
  Result<std::unique_ptr<vx::engines::LocalSpeechServer>> start(
      std::chrono::milliseconds load_limit = std::chrono::seconds(20)) const {
    return vx::engines::start_local_speech_server(models_.path(), id_, options(load_limit));
  }

 private:
  // The test pins over the built-in rows, as a process started with VOXTANE_TEST_PINS reads them.
  static models::PinTables pins_of(const fs::path& tsv) {
    auto overlay = models::PinTable::read_file(tsv);
    // EXPECT records a failed read but lets construction go on, so the next line needs an empty
    // table to fall back on.
    EXPECT_TRUE(overlay.has_value()) << overlay.error();
    return models::pin_tables_from(overlay ? models::embedded_pin_table().overlaid(*overlay) : models::PinTable{});
  }

  // Members are initialised in this order: the pins are read from models_, and readiness_ is built
  // from pins_ and verifier_.
  ModelsFolder models_;
  std::string id_;
  models::PinTables pins_;
  models::ModelVerifier verifier_;
  models::ModelReadiness readiness_;
  fs::path server_dir_;
};

// Waits up to `limit` for `condition`, checking every 10 ms.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, so that a condition met during the final sleep still counts; a zero limit also
  // gets its single try.
  return condition();
}

}  // namespace vx::test::engines
