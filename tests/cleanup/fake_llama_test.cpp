// The stand-in llama-server itself: the flags, the key, the endpoints and the scripted answers that
// the text-engine tests rely on, over a real socket.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "common/http.hpp"
#include "platform/listener_owner.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "support/temp_dir.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
};

class FakeLlamaServer : public ::testing::Test {
 protected:
  fs::path exe() const { return dir_ / "bin/llama-server"; }

  // Calls need ASSERT_NO_FATAL_FAILURE around them, because a failed ASSERT in here only returns
  // from this function and the test would go on without a server. The extra flags go after the
  // fixed ones.
  void start(const json& scenario, std::vector<std::string> extra = {}) {
    test::install_fake_llama_server(exe(), scenario);
    test::write_text_file(dir_ / "model.gguf", "GGUF");
    // A free port is only free until someone takes it: another test's server may bind it between
    // the check and this server's start, and would then answer in its place. Only an answer while
    // our child itself listens on the port counts.
    for (int attempt = 0; attempt < 5; ++attempt) {
      // The listener is bound only to learn a port number that is free right now.
      auto listener = platform::bind_loopback_listener();
      ASSERT_TRUE(listener.has_value());
      const std::string address = *platform::socket_local_address(listener->get());
      port_ = address.substr(address.rfind(':') + 1);
      // The listener has to let go of the port before the child starts, or the child could not
      // bind it.
      listener->reset();
      platform::ProcessCommand command;
      command.program = exe();
      command.arguments = {"--model", (dir_ / "model.gguf").string(), "--host", "127.0.0.1", "--port", port_,
                           "--n-gpu-layers", "99", "--no-webui"};
      command.arguments.insert(command.arguments.end(), extra.begin(), extra.end());
      // The key reaches the server through its environment and not as a flag. The first test
      // checks this with "apiKeyFromEnv".
      command.set_env("LLAMA_API_KEY", "secret-key");
      auto child = platform::start_process(command);
      ASSERT_TRUE(child.has_value()) << child.error().message;
      // On a repeated attempt this replaces the child of the attempt before.
      child_ = std::move(*child);
      bool exited = false;
      ASSERT_TRUE(test::eventually([&] {
        // A wait of 0ms only polls: it has a value once the child has ended. That also ends the
        // waiting early when the child could not take the port.
        exited = child_->wait_for(0ms).has_value();
        // "Loading model" counts only for a server told never to finish loading.
        const int health = fetch("GET", "/health").status;
        // A status of 0 from fetch() means no answer at all. A hanging server answers 503, so for
        // it any non-zero status is enough.
        return exited || health == 200 || (scenario.value("hang", false) && health != 0);
      }));
      // The child is polled again since it may have ended after the last look, while another
      // server gave the 200. The owner check then ties the port to this child's pid. If either
      // test fails, the loop tries a new port.
      if (!exited && !child_->wait_for(0ms) &&
          platform::loopback_listener_owned_by(child_->pid(), static_cast<std::uint16_t>(std::stoi(port_)))) {
        return;
      }
    }
    FAIL() << "the stand-in server found no free port";
  }

  // Sends one request and reads the whole answer. Without a key no Authorization header is sent,
  // which differs from sending a wrong one. If no response arrives, the result is status 0 with an
  // empty body, so callers can poll without handling errors.
  Answer fetch(std::string method, std::string path, std::optional<std::string> key = std::nullopt,
               std::optional<std::string> body = std::nullopt) {
    HttpSettings settings;
    settings.no_proxy = true;
    settings.connect_timeout = 1s;
    settings.response_timeout = 5s;
    HttpRequest request;
    request.method = std::move(method);
    request.url = "http://127.0.0.1:" + port_ + path;
    if (key) request.headers.emplace_back("Authorization", "Bearer " + *key);
    request.body = std::move(body);
    auto response = http_send(settings, request);
    if (!response) return {};
    Answer answer{response->status(), {}};
    std::array<std::byte, 16384> buffer;
    for (;;) {
      auto got = response->read(buffer);
      // A read error and the end of the body both stop the loop, and the bytes received so far are
      // kept.
      if (!got || *got == 0) break;
      answer.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return answer;
  }

  test::TempDir dir_;
  std::string port_;
  std::optional<platform::ChildProcess> child_;
};

TEST_F(FakeLlamaServer, ServesTheEndpointsBehindTheKeyFromItsEnvironment) {
  ASSERT_NO_FATAL_FAILURE(start(json::object()));
  struct Case {
    std::string method, path;
    std::optional<std::string> key, body;
    int status;
  };
  // The order of the rows matters: the checks below pick bodies by row index and count logged
  // requests back from the last row.
  const Case cases[] = {
      {"GET", "/health", std::nullopt, std::nullopt, 200},
      {"GET", "/slots", std::nullopt, std::nullopt, 401},
      {"GET", "/slots", "wrong", std::nullopt, 401},
      {"GET", "/slots", "secret-key", std::nullopt, 200},
      {"POST", "/slots/0?action=erase", "secret-key", "", 200},
      {"POST", "/slots/0?action=dance", "secret-key", "", 400},
      {"POST", "/tokenize", "secret-key", R"({"content":"one two three"})", 200},
      {"POST", "/v1/chat/completions", "secret-key", R"({"messages":[{"role":"user","content":"hello there"}]})", 200},
  };
  std::vector<json> bodies;
  for (const Case& c : cases) {
    const Answer answer = fetch(c.method, c.path, c.key, c.body);
    EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path;
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing here.
    bodies.push_back(json::parse(answer.body, nullptr, false));
  }
  EXPECT_EQ(bodies[1]["error"]["type"], "authentication_error");
  EXPECT_EQ(bodies[3][0]["id"], 0);
  EXPECT_EQ(bodies[4]["id_slot"], 0);
  EXPECT_EQ(bodies[6]["tokens"].size(), 3u);
  EXPECT_EQ(bodies[7]["choices"][0]["message"]["content"], "hello there");

  // A start that lost its port to another server comes before this one.
  const auto starts = test::fake_llama_calls(exe(), "start");
  ASSERT_GE(starts.size(), 1u);
  EXPECT_EQ(starts.back()["apiKeyFromEnv"], true);
  EXPECT_EQ(starts.back()["pid"], child_->pid());
  const auto requests = test::fake_llama_calls(exe(), "request");
  ASSERT_GE(requests.size(), 8u);
  // The health polls of start() are logged too, so rows are counted from the end. With eight rows,
  // row 4 (the erase) is at size - 4, and row 1 (no key) is at size - 7.
  const json& erase = requests[requests.size() - 4];
  EXPECT_EQ(erase["path"], "/slots/0");
  EXPECT_EQ(erase["query"], "action=erase");
  EXPECT_EQ(erase["authorized"], true);
  EXPECT_EQ(requests[requests.size() - 7]["authorized"], false);
  EXPECT_EQ(requests.back()["body"], cases[7].body);
}

TEST_F(FakeLlamaServer, AnswersAsScriptedAndStaysLoadingWhenToldTo) {
  // Two answers are scripted for the same route and three requests follow. The first gets the 500,
  // the second the large body, and the third gets the last answer again.
  ASSERT_NO_FATAL_FAILURE(start({{"routes",
                                  {{"POST /v1/chat/completions",
                                    json::array({{{"status", 500}, {"json", {{"error", {{"message", "boom"}}}}}},
                                                 {{"fillBytes", 100000}}})}}}}));
  const std::string body = R"({"messages":[]})";
  EXPECT_EQ(fetch("POST", "/v1/chat/completions", "secret-key", body).status, 500);
  const Answer big = fetch("POST", "/v1/chat/completions", "secret-key", body);
  EXPECT_EQ(big.status, 200);
  // The body is larger than the filling because of what surrounds it. At 16384 bytes a read, it
  // also takes fetch() at least seven reads.
  EXPECT_GT(big.body.size(), 100000u);
  EXPECT_EQ(fetch("POST", "/v1/chat/completions", "secret-key", body).body.size(), big.body.size());
  // The first child is let go before start() installs the second scenario at the same path.
  child_.reset();

  ASSERT_NO_FATAL_FAILURE(start({{"hang", true}}));
  const Answer loading = fetch("GET", "/health");
  EXPECT_EQ(loading.status, 503);
  EXPECT_EQ(json::parse(loading.body, nullptr, false)["error"]["message"], "Loading model");
  // Even the right key gets 503 here, so loading holds back the other endpoints as well as the
  // health check.
  EXPECT_EQ(fetch("GET", "/slots", "secret-key").status, 503);
}

TEST_F(FakeLlamaServer, RefusesUnknownFlagsAndListsItsScriptedDevices) {
  test::install_fake_llama_server(exe(), {{"devices", json::array({"  CUDA0: Test GPU (8192 MiB, 8000 MiB free)"})}});
  platform::ProcessCommand command;
  command.program = exe();
  command.arguments = {"--list-devices"};
  // Listing devices needs no port: the program prints and ends, so it is run to completion instead
  // of through start().
  auto listed = platform::run_to_completion(command, 20s);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status.code, 0);
  EXPECT_EQ(listed->output, "Available devices:\n  CUDA0: Test GPU (8192 MiB, 8000 MiB free)\n");

  command.arguments = {"--model", "x.gguf", "--bogus"};
  auto refused = platform::run_to_completion(command, 20s);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status.code, 1);
  // Both runs count as starts, including the one that was refused for its flag.
  EXPECT_EQ(test::fake_llama_calls(exe(), "start").size(), 2u);
}

}  // namespace
}  // namespace vx::cleanup
