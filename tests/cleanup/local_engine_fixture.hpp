#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "cleanup/text_engine.hpp"
#include "store/runtime_flags.hpp"

// A local text engine over the stand-in llama-server, with both clean-up models installed: the
// default model's file and the small formatting model's pinned file.
namespace vx::test {

inline constexpr std::string_view kDefaultModelFile = "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view kSmartModelFile = "Lumenquill-Mini-0.8B-Q4_K_M.gguf";
inline constexpr std::string_view kSmartModelBytes = "GGUF smart";

class LocalEngineTest : public ::testing::Test {
 protected:
  LocalEngineTest()
      : pins_(local_text_pins({{store::kSmartCleanupModel, kSmartModelFile, kSmartModelBytes}})),
        engine_(sandbox_.resources, engine_options()) {
    std::filesystem::create_directories((models_ / kDefaultModelFile).parent_path());
    write_text_file(models_ / kDefaultModelFile, "GGUF");
    const std::filesystem::path smart = models_ / "optional" / std::string(store::kSmartCleanupModel);
    std::filesystem::create_directories(smart);
    write_text_file(smart / kSmartModelFile, kSmartModelBytes);
    // Verified once, as a download is; the smart pass then starts it without waiting.
    EXPECT_EQ(cleanup::check_local_model_file(models_, store::kSmartCleanupModel, true, pins_),
              models::VerifyOutcome::Ready);
    store::cleanup_cpu_flag() = false;
  }

  ~LocalEngineTest() override { stop_server(); }

  cleanup::TextEngineOptions engine_options() {
    cleanup::TextEngineOptions options;
    options.pins = &pins_;
    return options;
  }

  std::filesystem::path exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  void stop_server() {
    auto slot = engine_.lock_cleanup_server();
    if (slot && **slot) (void)cleanup::shutdown_text_server(sandbox_.resources, std::move(**slot));
  }

  // A fresh stand-in with its own scenario and an empty log; any running server is stopped first.
  void install(const nlohmann::json& scenario = nlohmann::json::object()) {
    stop_server();
    std::error_code ignored;
    std::filesystem::remove(exe().parent_path() / "calls.jsonl", ignored);
    install_fake_llama_server(exe(), scenario);
  }

  // Every request but the readiness probes, in the order the stand-in received them.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (nlohmann::json& call : fake_llama_calls(exe(), "request")) {
      if (call["path"] != "/health") out.push_back(std::move(call));
    }
    return out;
  }

  // "METHOD /path?query" of each request, one a line.
  std::string request_lines() const {
    std::string out;
    for (const nlohmann::json& request : requests()) {
      out += request["method"].get<std::string>() + " " + request["path"].get<std::string>();
      if (!request["query"].get<std::string>().empty()) out += "?" + request["query"].get<std::string>();
      out += "\n";
    }
    return out;
  }

  // The parsed bodies of the requests to `path`.
  std::vector<nlohmann::json> bodies(std::string_view path) const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& request : requests()) {
      if (request["path"] == path) out.push_back(nlohmann::json::parse(request["body"].get<std::string>()));
    }
    return out;
  }

  // The user message of every chat request, in order.
  std::vector<std::string> user_messages() const {
    std::vector<std::string> out;
    for (const nlohmann::json& body : bodies("/v1/chat/completions")) {
      out.push_back(body["messages"][1]["content"].get<std::string>());
    }
    return out;
  }

  std::size_t starts() const { return fake_llama_calls(exe(), "start").size(); }

  // Starts the server for `model` ahead of a pass, as the start-up prewarm does.
  void prestart(std::string_view model) {
    static const std::atomic<bool> never = false;
    const cleanup::GenerationControl control{&never, std::nullopt, nullptr};
    auto slot = engine_.lock_cleanup_server();
    ASSERT_TRUE(slot.has_value());
    auto started = engine_.ensure_server(*slot, models_, model, [&] {
      return engine_.start_local_text_server(models_, model, control);
    });
    ASSERT_TRUE(started.has_value()) << started.error();
  }

  TextEngineSandbox sandbox_;
  ScopedEnv cpu_env_{"VOXTANE_CLEANUP_CPU", std::nullopt};
  const std::filesystem::path& models_ = sandbox_.models;
  models::PinTable pins_;
  cleanup::LocalTextEngine engine_;
};

}  // namespace vx::test
