// The smart pass's requests against the stand-in llama-server over real HTTP on 127.0.0.1: the
// answer cap, the failures all reduced to a status, and the control that ends a request in flight.
#include "cleanup/smart_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "cleanup/text_engine.hpp"
#include "platform/process.hpp"
#include "platform/worker_link.hpp"
#include "support/temp_dir.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The server gets this key through its environment and the client sends it, so both sides have to
// use the same value.
constexpr std::string_view kKey = "secret-key";
const std::string kChat = "/v1/chat/completions";

std::string free_port() {
  auto listener = platform::bind_loopback_listener();
  EXPECT_TRUE(listener.has_value());
  const std::string address = *platform::socket_local_address(listener->get());
  return address.substr(address.rfind(':') + 1);
}

// A JSON body of exactly `size` bytes.
std::string body_of_size(std::size_t size) { return R"({"a":")" + std::string(size - 8, 'x') + R"("})"; }

class SmartClient : public ::testing::Test {
 protected:
  fs::path exe() const { return dir_ / "bin/llama-server"; }

  // Must run before any request. Its assertions return only from this function, so callers wrap it
  // in ASSERT_NO_FATAL_FAILURE to keep a test from going on without a server.
  void start(const json& scenario) {
    test::install_fake_llama_server(exe(), scenario);
    test::write_text_file(dir_ / "model.gguf", "GGUF");
    port_ = free_port();
    platform::ProcessCommand command;
    command.program = exe();
    command.arguments = {"--model", (dir_ / "model.gguf").string(), "--host", "127.0.0.1", "--port", port_};
    command.set_env("LLAMA_API_KEY", std::string(kKey));
    auto child = platform::start_process(command);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    TextServerProcess::Fields fields;
    fields.base_url = base_url();
    fields.api_key = std::string(kKey);
    server_ = std::make_unique<TextServerProcess>(std::move(*child), std::move(fields));
    std::atomic<bool> never = false;
    const GenerationControl patient{&never, std::nullopt, nullptr};
    // The process exists before it listens, so /health is asked again until it answers. These
    // polls use their own control with no deadline and leave the test's flags out of it.
    ASSERT_TRUE(test::eventually([&] { return send_smart_request(base_url(), kKey, "/health", nullptr, patient).has_value(); }));
  }

  std::string base_url() const { return "http://127.0.0.1:" + port_; }

  SmartResult<json::object_t> post(const json& body, const GenerationControl& control, std::string_view key = kKey) {
    // The client takes ordered JSON while the tests write plain JSON, so the body is converted
    // through its text, and the answer goes back the same way. An answer that is not an object
    // would throw in the final get.
    const nlohmann::ordered_json sent = nlohmann::ordered_json::parse(body.dump());
    auto answer = send_smart_request(base_url(), key, kChat, &sent, control);
    if (!answer) return std::unexpected(answer.error());
    return json::parse(answer->dump()).get<json::object_t>();
  }

  // Members are destroyed in reverse order, so the server object goes before the directory that
  // holds its program and model file.
  test::TempDir dir_;
  std::string port_;
  std::unique_ptr<TextServerProcess> server_;
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stop_ = false;
  // Holds the addresses of both flags, so a test can change them while a request is running.
  GenerationControl control_{&cancel_, std::nullopt, &stop_};
};

TEST_F(SmartClient, AnswersUpToTheCapAreParsedAndEveryFailureIsAModelError) {
  // Each request takes the next answer in the list. The first is exactly at the cap, the second
  // one byte over it, and the labels in the loop below follow the order of the remaining answers.
  const json answers = json::array({
      {{"text", body_of_size(131'072)}},
      {{"text", body_of_size(131'073)}},
      {{"status", 500}, {"json", {{"error", "boom"}}}},
      {{"status", 302}, {"json", json::object()}},
      {{"text", "{\"unfinished\": "}},
      {{"text", R"({"a":1,"a":2})"}},
  });
  ASSERT_NO_FATAL_FAILURE(start({{"routes", {{"POST " + kChat, answers}}}}));
  const json question = {{"messages", json::array({{{"role", "user"}, {"content", "hi"}}})}};
  const auto exact = post(question, control_);
  ASSERT_TRUE(exact.has_value()) << smart_status_name(exact.error());
  // The cap is 131,072 bytes, and the braces, quotes, colon and key take 8 of them, which leaves
  // 131,064 for the value.
  EXPECT_EQ(exact->at("a").get<std::string>().size(), 131'064u);
  for (const char* what : {"131,073 bytes", "HTTP 500", "a redirect", "unfinished JSON", "a key given twice"}) {
    const auto answer = post(question, control_);
    ASSERT_FALSE(answer.has_value()) << what;
    EXPECT_EQ(answer.error(), SmartStatus::ModelError) << what;
  }
  // A wrong key is refused by the server.
  const auto refused = post(question, control_, "wrong-key");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SmartStatus::ModelError);

  const auto calls = test::fake_llama_calls(exe(), "request");
  std::vector<json> chats;
  for (const json& call : calls) {
    // The log can also hold the /health polls from start, so only chat requests are counted.
    if (call["path"] == kChat) chats.push_back(call);
  }
  // One accepted answer, five failures and one refused key make seven. A retry after a failure
  // would raise the number.
  ASSERT_EQ(chats.size(), 7u);
  EXPECT_EQ(chats[0]["method"], "POST");
  EXPECT_TRUE(chats[0]["authorized"].get<bool>());
  EXPECT_EQ(json::parse(chats[0]["body"].get<std::string>()), question);
  EXPECT_FALSE(chats[6]["authorized"].get<bool>());
}

TEST_F(SmartClient, CountsTokensOfTheRunningServer) {
  ASSERT_NO_FATAL_FAILURE(start(json::object()));
  const auto count = count_smart_tokens(*server_, "one two three four", control_);
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 4u);
  const auto calls = test::fake_llama_calls(exe(), "request");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back()["path"], "/tokenize");
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(json::parse(calls.back()["body"].get<std::string>()), (json{{"content", "one two three four"}}));
}

TEST_F(SmartClient, ATokenAnswerWithoutATokenListIsAModelError) {
  // Three wrong shapes, one for each pass: a number in place of the list, a bare array without an
  // object around it, and an object with no "tokens" key.
  const json answers = json::array({{{"json", {{"tokens", 3}}}}, {{"json", json::array({1, 2})}}, {{"json", json::object()}}});
  ASSERT_NO_FATAL_FAILURE(start({{"routes", {{"POST /tokenize", answers}}}}));
  for (int i = 0; i < 3; ++i) {
    const auto count = count_smart_tokens(*server_, "one two", control_);
    ASSERT_FALSE(count.has_value()) << i;
    EXPECT_EQ(count.error(), SmartStatus::ModelError) << i;
  }
}

TEST(SmartClientWithoutServer, APortWithoutListenerFailsFast) {
  std::atomic<bool> cancel = false;
  // The deadline is far beyond the 200 ms limit below, so the failure has to come from the refused
  // connection and not from a timeout.
  GenerationControl control{&cancel, deadline_after(system_generation_clock(), 3s), nullptr};
  const std::string port = free_port();
  const auto started = Clock::now();
  const auto answer = send_smart_request("http://127.0.0.1:" + port, kKey, "/health", nullptr, control);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), SmartStatus::ModelError);
  EXPECT_LT(took, 200ms);
}

TEST(SmartClientWithoutServer, TheControlIsCheckedBeforeAnythingIsSent) {
  std::atomic<bool> cancel = true;
  std::atomic<bool> stop = true;
  // Both flags are set at first, and cancel takes precedence over stop.
  GenerationControl control{&cancel, std::nullopt, &stop};
  // No server is needed: nothing is sent.
  EXPECT_EQ(send_smart_request("http://127.0.0.1:9", kKey, "/health", nullptr, control).error(), SmartStatus::Cancelled);
  cancel = false;
  EXPECT_EQ(send_smart_request("http://127.0.0.1:9", kKey, "/health", nullptr, control).error(),
            SmartStatus::CleanupStopped);
  // A base address that makes no URL is a request that cannot be built.
  stop = false;
  // Both flags are clear by now; a stop still set would end the call before the address mattered.
  EXPECT_EQ(send_smart_request("not a url", kKey, "/health", nullptr, control).error(), SmartStatus::ModelError);
}

TEST_F(SmartClient, TheDeadlinePassingWhileTheServerDelaysIsATimeout) {
  const json delayed = json::array({{{"delayMs", 3000}, {"json", json::object()}}});
  ASSERT_NO_FATAL_FAILURE(start({{"routes", {{"POST " + kChat, delayed}}}}));
  // Set only after the server is up, so its start-up does not use up the 300 ms.
  control_.deadline = deadline_after(system_generation_clock(), 300ms);
  const auto started = Clock::now();
  const auto answer = post(json::object(), control_);
  const auto took = Clock::now() - started;
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), SmartStatus::Timeout);
  // The lower bound is under 300 ms because the deadline was fixed slightly before the clock was
  // read. The upper bound stays well under the server's 3000 ms delay.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1000ms);
}

TEST_F(SmartClient, ACancelOrStopInFlightEndsTheRequestWithinOneHundredMilliseconds) {
  const json hang = json::array({{{"hang", true}}});
  ASSERT_NO_FATAL_FAILURE(start({{"routes", {{"POST " + kChat, hang}}}}));
  for (auto [flag, status] : {std::pair{&cancel_, SmartStatus::Cancelled}, std::pair{&stop_, SmartStatus::CleanupStopped}}) {
    // Counted before sending, so the setter can tell when this pass's request has reached the
    // server. The control has no deadline, so only the flag can end the hanging request.
    const std::size_t seen = test::fake_llama_calls(exe(), "request").size();
    std::atomic<Clock::time_point::rep> set_at{0};
    std::jthread setter([&, flag] {
      // Set once the server holds the request.
      ASSERT_TRUE(test::eventually([&] { return test::fake_llama_calls(exe(), "request").size() > seen; }));
      // The time is stored before the flag changes, so the measured delay can be too long but not
      // too short.
      set_at = Clock::now().time_since_epoch().count();
      *flag = true;
    });
    const auto answer = post(json::object(), control_);
    const auto ended = Clock::now();
    // Joined before the flag is cleared for the next pass, so the setter cannot set it again
    // afterwards. A cancel left set would also end the stop pass with the wrong status.
    setter.join();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), status);
    EXPECT_LT(ended - Clock::time_point(Clock::duration(set_at.load())), 100ms);
    *flag = false;
  }
}

}  // namespace
}  // namespace vx::cleanup
