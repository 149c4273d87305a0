#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "cleanup/fake_llama.hpp"
#include "cleanup/text_engine.hpp"
#include "meetings/text_services.hpp"
#include "store/runtime_flags.hpp"

// The bundled clean-up model ("lfm2.5-1.2b") in a models folder of the test's, served by the
// stand-in llama-server through a text engine and resource manager of the test's own: what the
// meeting jobs on text run against.
namespace vx::meetings::test {

class BundledTextModel {
 public:
  static constexpr std::string_view kModel = "lfm2.5-1.2b";

  BundledTextModel() : engine(sandbox.resources, engine_options()) {
    store::cleanup_cpu_flag() = false;
    std::filesystem::create_directories(sandbox.models / "llama.cpp/models");
    vx::test::write_text_file(model_file(), "GGUF");
    install();
  }
  ~BundledTextModel() { stop(); }
  BundledTextModel(const BundledTextModel&) = delete;
  BundledTextModel& operator=(const BundledTextModel&) = delete;

  std::filesystem::path exe() const { return sandbox.models / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }
  std::filesystem::path model_file() const {
    return sandbox.models / "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
  }

  // A fresh stand-in with its scenario and an empty log; a running server is stopped first.
  void install(const nlohmann::json& scenario = nlohmann::json::object()) {
    stop();
    std::error_code ignored;
    std::filesystem::remove(exe().parent_path() / "calls.jsonl", ignored);
    vx::test::install_fake_llama_server(exe(), scenario);
  }
  // The same, answering every chat with `content`.
  void answer(std::string_view content) {
    install({{"routes", {{"POST /v1/chat/completions", nlohmann::json::array({{{"content", content}}})}}}});
  }
  // The bodies of the chat requests, in order.
  std::vector<nlohmann::json> chats() const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& call : vx::test::fake_llama_calls(exe(), "request")) {
      if (call["path"] == "/v1/chat/completions") out.push_back(nlohmann::json::parse(call["body"].get<std::string>()));
    }
    return out;
  }
  MeetingTextServices services(MeetingLibrary& library) {
    MeetingTextServices made{library, sandbox.models};
    made.resources = &sandbox.resources;
    made.engine = &engine;
    return made;
  }

  vx::test::TextEngineSandbox sandbox;
  models::PinTable pins = vx::test::local_text_pins({});
  cleanup::LocalTextEngine engine;

 private:
  cleanup::TextEngineOptions engine_options() {
    cleanup::TextEngineOptions options;
    options.pins = &pins;
    return options;
  }
  void stop() {
    auto slot = engine.lock_cleanup_server();
    if (slot && **slot) (void)cleanup::shutdown_text_server(sandbox.resources, std::move(**slot));
  }
};

}  // namespace vx::meetings::test
