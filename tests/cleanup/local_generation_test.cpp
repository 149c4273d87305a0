#include "cleanup/local_generation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ai/cancellation.hpp"
#include "cleanup/fake_llama.hpp"
#include "models/resource_support.hpp"
#include "platform/process.hpp"
#include "platform/scoped_env.hpp"
#include "platform/worker_link.hpp"
#include "store/runtime_flags.hpp"
#include "support/temp_dir.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

constexpr std::string_view kGgufPath = "llama.cpp/models/LFM2.5-1.2B-Instruct-Q4_K_M.gguf";
constexpr std::string_view kSmartFile = "Lumenquill-Mini-0.8B-Q4_K_M.gguf";
constexpr std::string_view kSmartBytes = "GGUF smart";
// Passed by generate() on each call, and expected back as max_tokens in the chat request body.
constexpr std::uint32_t kMaxTokens = 256;

// The system's monotonic clock, moved on by the test, counting how often it is read: a waiter for
// the server lock reads it once for its deadline and then once per attempt.
class CountingClock final : public GenerationClock {
 public:
  // The read is counted before the time is taken, and the offset is added to real steady time, so
  // the clock keeps running between test steps.
  GenerationInstant now() const override {
    ++reads;
    return std::chrono::steady_clock::now() + std::chrono::nanoseconds(ahead.load());
  }
  // Mutable because now() is const, and atomic because a generation on another thread reads the
  // clock while the test polls the count.
  mutable std::atomic<int> reads{0};
  // Nanoseconds added to the real time. Setting it back to 0 returns the clock to system time.
  std::atomic<std::int64_t> ahead{0};
};

// Both arguments are json rather than strings so that a case can send content of the wrong type,
// such as 42 or null. The defaults describe a finished answer, while a finish of "length"
// describes one that was cut off.
json chat_answer(json content, json finish = "stop") {
  return {{"choices", json::array({{{"index", 0},
                                    {"message", {{"role", "assistant"}, {"content", std::move(content)}}},
                                    {"finish_reason", std::move(finish)}}})}};
}

// "text: ..." or "error: ...", so that a mismatch prints readably.
std::string outcome(const Result<std::string>& result) {
  // Folds both sides of the result into one string, so a single comparison checks success or
  // failure as well as the words. The prefix keeps a generated text from passing for an error with
  // the same wording.
  return result ? "text: " + *result : "error: " + result.error();
}
// This and error_outcome() must use the same prefixes as outcome(), or no expected value would
// match.
std::string text_outcome(std::string_view text) { return "text: " + std::string(text); }
std::string error_outcome(std::string_view text) { return "error: " + std::string(text); }

// Joins the requests in logged order, so one string comparison catches a missing, extra or
// reordered request. The query is a field of its own in the log and is put back after a question
// mark only when it is not empty.
std::string paths_of(const std::vector<json>& requests) {
  std::string out;
  for (const json& request : requests) {
    out += request["method"].get<std::string>() + " " + request["path"].get<std::string>();
    if (!request["query"].get<std::string>().empty()) out += "?" + request["query"].get<std::string>();
    out += "\n";
  }
  return out;
}

// Owns the sandbox, the pins, the clock and the engine that points at them. The default model is
// installed by the constructor, while the server starts on first use and stays in the engine's
// slot until install(), the destructor or a failed erase removes it.
class LocalGenerationTest : public ::testing::Test {
 protected:
  // Writes only the default model's file. The second model is pinned but not installed, so a test
  // that needs it on disk writes the file itself.
  LocalGenerationTest()
      : pins_(test::local_text_pins({{store::kSmartCleanupModel, kSmartFile, kSmartBytes}})),
        engine_(resources_, engine_options()) {
    fs::create_directories((models_ / kGgufPath).parent_path());
    test::write_text_file(models_ / kGgufPath, "GGUF");
    // The flag lives outside the fixture, so it is set for each test instead of keeping what an
    // earlier one left.
    store::cleanup_cpu_flag() = false;
  }

  // The shutdown happens in the destructor body, while the engine and the resource manager it
  // needs still exist. The first check is for the lock, the second for a server in the slot.
  ~LocalGenerationTest() override {
    auto slot = engine_.lock_cleanup_server();
    if (slot && **slot) (void)shutdown_text_server(resources_, std::move(**slot));
  }

  // Runs while engine_ is being initialised and hands out the addresses of clock_ and pins_, so
  // both must be declared before engine_.
  TextEngineOptions engine_options() {
    TextEngineOptions options;
    options.clock = &clock_;
    options.pins = &pins_;
    return options;
  }

  fs::path exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }

  // A fresh stand-in with its own scenario and an empty log; any running server is stopped first.
  void install(const json& scenario = json::object()) {
    {
      auto slot = engine_.lock_cleanup_server();
      // A failed ASSERT leaves install() but not the test that called it. A caller that must stop
      // as well wraps the call in ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(slot);
      if (**slot) (void)shutdown_text_server(resources_, std::move(**slot));
    }
    // The log is removed because requests() and starts() read it from the beginning, so old
    // entries would be counted against the new scenario. The error_code overload keeps a failed
    // removal from throwing.
    std::error_code ignored;
    fs::remove(exe().parent_path() / "calls.jsonl", ignored);
    test::install_fake_llama_server(exe(), scenario);
  }

  // Every request but the readiness probes, in the order the stand-in received them.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (json& call : test::fake_llama_calls(exe(), "request")) {
      if (call["path"] != "/health") out.push_back(std::move(call));
    }
    return out;
  }
  // Counts starts logged since the last install(), not running servers: one that has since been
  // stopped still counts.
  std::size_t starts() const { return test::fake_llama_calls(exe(), "start").size(); }

  // Blocks until the generation ends, so tests that interfere with it run it through std::async.
  // It passes cancel_ itself, which lets the test thread cancel a call already under way.
  Result<std::string> generate(std::string_view system, std::string_view user,
                               std::string_view model = kDefaultCleanupModel) {
    return generate_local_text(engine_, clock_, models_, model, system, user, kMaxTokens, cancel_);
  }

  // The running server under the held slot lock, started when the slot is empty.
  TextServerProcess* server(LocalTextEngine::SlotGuard& slot) {
    // Static, so the flag that control points to outlives this call.
    static const std::atomic<bool> never = false;
    const GenerationControl control{&never, std::nullopt, nullptr};
    auto started = engine_.ensure_server(slot, models_, kDefaultCleanupModel, [&] {
      return engine_.start_local_text_server(models_, kDefaultCleanupModel, control);
    });
    // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a value. A
    // failed start gives null, which callers check with ASSERT_NE. The pointer refers to the
    // server in the slot, so use it only while the guard is held.
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? *started : nullptr;
  }

  // Takes the lock itself, so do not call it while the test holds the slot. False can also mean
  // that the lock was not obtained.
  bool slot_empty() {
    auto slot = engine_.lock_cleanup_server();
    return slot && !**slot;
  }

  // Must stay first: the two references below are bound to its members, and the constructor body
  // writes under its models directory.
  test::TextEngineSandbox sandbox_;
  const fs::path& models_ = sandbox_.models;
  models::ResourceManager& resources_ = sandbox_.resources;
  models::PinTable pins_;
  CountingClock clock_;
  // Shared with running generations, hence atomic. A test that sets it must clear it before
  // expecting another generation to succeed.
  std::atomic<bool> cancel_ = false;
  // Declared last, so that it is built after the clock and pins it points to and destroyed before
  // them.
  LocalTextEngine engine_;
};

// Covers the plain successful path: what is sent, in which order, what the receipt records, and
// that a second generation reuses the server.
TEST_F(LocalGenerationTest, AGenerationSendsItsChatRequestThenErasesEverySlotAndKeepsTheServer) {
  install();
  auto first = generate("Be brief.", "  hello there  ");
  ASSERT_TRUE(first.has_value()) << first.error();
  // The stand-in echoes the user text; the answer comes back trimmed.
  EXPECT_EQ(*first, "hello there");
  const std::vector<json> sent = requests();
  EXPECT_EQ(paths_of(sent), "POST /v1/chat/completions\nGET /slots\nPOST /slots/0?action=erase\n");
  // The slot requests must carry the key too, not just the chat request.
  for (const json& request : sent) EXPECT_EQ(request["authorized"], true) << request["path"];
  EXPECT_EQ(sent[0]["connection"], "close");
  const json body = json::parse(sent[0]["body"].get<std::string>());
  // The user text goes out with its spaces; only the answer is trimmed. The extra parentheses keep
  // the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(body, (json{{"messages", json::array({{{"role", "system"}, {"content", "Be brief."}},
                                                  {{"role", "user"}, {"content", "  hello there  "}}})},
                        {"temperature", 0},
                        {"max_tokens", kMaxTokens},
                        {"stream", false},
                        {"cache_prompt", true}}));
  // Checked separately because json equality treats 0 and 0.0 as the same number.
  EXPECT_TRUE(body["temperature"].is_number_integer());

  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->failure, std::nullopt);
  EXPECT_TRUE(receipt->erased);
  EXPECT_FALSE(receipt->no_server || receipt->server_stopped || receipt->lock_busy);
  // An erase that removed nothing is still a confirmed erase: erased is true with a count of 0.
  EXPECT_EQ(receipt->n_erased, 0u);
  EXPECT_GT(receipt->elapsed_ms, 0.0);

  // The server stays for the next generation.
  ASSERT_TRUE(generate("Be brief.", "again").has_value());
  EXPECT_EQ(starts(), 1u);
  EXPECT_FALSE(slot_empty());
}

// Calls the chat request function directly on a held server, so no slot erase comes between the
// cases.
TEST_F(LocalGenerationTest, TheAnswerTextIsTheTrimmedTextAfterTheLastThinkTag) {
  struct Case {
    const char* what;
    json answer;
    std::string expected;
  };
  // The extra fields are there for the trace check on the first case; they must not change the
  // answer text.
  json with_metadata = chat_answer("<think>plan</think>  Final text ");
  with_metadata["model"] = "lfm";
  with_metadata["usage"] = {{"prompt_tokens", 3}};
  with_metadata["timings"] = {{"predicted_ms", 1.5}};
  // In "two plans" the cut comes after the last closing tag, so "b" is dropped with the plan and "
  // c" is trimmed to "c". White space alone is a success with empty text, whereas an unclosed plan
  // is an error even though its finish is "stop". Content of the wrong type has an error of its
  // own, distinct from an answer lacking its choices or finish.
  const std::vector<Case> cases = {
      {"plan then answer", with_metadata, text_outcome("Final text")},
      {"two plans", chat_answer("<think>a</think>b</think>  c"), text_outcome("c")},
      {"unclosed plan", chat_answer("<think>still planning"), error_outcome(kOutputIncomplete)},
      {"no tags", chat_answer("\n  Plain words.  \t"), text_outcome("Plain words.")},
      {"white space only", chat_answer(" \n\t "), text_outcome("")},
      {"cut off", chat_answer("Some text", "length"), error_outcome(kOutputIncomplete)},
      {"no finish", {{"choices", json::array({{{"message", {{"content", "x"}}}}})}},
       error_outcome(kOutputIncomplete)},
      {"no choices", {{"choices", json::array()}}, error_outcome(kOutputIncomplete)},
      {"not an object", json::array({1}), error_outcome(kOutputIncomplete)},
      {"content a number", chat_answer(42), error_outcome(kOutputWithoutText)},
      {"content null", chat_answer(nullptr), error_outcome(kOutputWithoutText)},
  };
  json answers = json::array();
  for (const Case& c : cases) answers.push_back({{"json", c.answer}});
  install({{"routes", {{"POST /v1/chat/completions", answers}}}});

  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot);
  TextServerProcess* running = server(*slot);
  ASSERT_NE(running, nullptr);
  const vx::json::Value request = {{"messages", vx::json::Value::array()}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::atomic<bool> never = false;
    LocalGenerationTrace trace;
    const Result<std::string> got =
        request_local_chat_completion(running->fields().base_url, running->fields().api_key, request,
                                      GenerationControl{&never, std::nullopt, nullptr}, &trace);
    EXPECT_EQ(outcome(got), cases[i].expected) << cases[i].what;
    // The status is 200 even where an error is expected: these failures come from the content of
    // the answer, not from HTTP.
    EXPECT_EQ(trace.http_status, 200) << cases[i].what;
    if (i == 0) {
      // The trace keeps the text as received, with its tags and spaces, while the result holds the
      // cut and trimmed form.
      EXPECT_EQ(trace.response_text, "<think>plan</think>  Final text ");
      EXPECT_EQ(trace.finish_reason, "stop");
      // The answer has no system_fingerprint, and the metadata reports it as null rather than
      // leaving the key out.
      EXPECT_EQ(json::parse(trace.response_metadata),
                (json{{"model", "lfm"},
                      {"usage", {{"prompt_tokens", 3}}},
                      {"timings", {{"predicted_ms", 1.5}}},
                      {"system_fingerprint", nullptr}}));
    }
  }
}

// Tests the layer below chat answers, where any JSON document within the size limit is accepted.
// Sizes are tried at the limit and one byte over it, both with and without chunked transfer.
TEST_F(LocalGenerationTest, TheRequestLayerCapsAnswersAndNamesEachFailure) {
  install({{"routes",
            {{"POST /announced", json::array({{{"announceBytes", kLocalAnswerLimit + 1}}})},
             {"POST /chunked-over", json::array({{{"bodyBytes", kLocalAnswerLimit + 1}, {"chunked", true}}})},
             {"POST /plain-over", json::array({{{"bodyBytes", kLocalAnswerLimit + 1}}})},
             {"POST /exact", json::array({{{"bodyBytes", kLocalAnswerLimit}}})},
             {"GET /exact-chunked", json::array({{{"bodyBytes", kLocalAnswerLimit}, {"chunked", true}}})},
             {"POST /invalid", json::array({{{"text", "{\"choices\": ["}}})},
             {"POST /failing", json::array({{{"status", 500}, {"json", {{"error", {{"message", "boom"}}}}}}})},
             {"GET /odd", json::array({{{"status", 599}, {"json", json::object()}}})},
             {"POST /slow", json::array({{{"delayMs", 3000}, {"json", json::object()}}})}}}});
  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot);
  TextServerProcess* running = server(*slot);
  ASSERT_NE(running, nullptr);
  const std::string base = running->fields().base_url;
  const std::string key = running->fields().api_key;

  // A port that nobody listens on.
  auto listener = platform::bind_loopback_listener();
  ASSERT_TRUE(listener.has_value());
  // The address has to be read while the listener is open. Closing it afterwards leaves a
  // well-formed address where the connection fails.
  const std::string closed = "http://" + *platform::socket_local_address(listener->get());
  listener->reset();

  // With post false no body is passed, which makes the request a GET. An empty deadline lets the
  // request run without one.
  struct Case {
    std::string base, key, path;
    bool post;
    std::optional<std::chrono::milliseconds> deadline;
    std::optional<std::string> error;  // none: parsed
  };
  // "/slow" answers after 3000 ms but has a 300 ms deadline, so the deadline must end it.
  // "/nowhere" has no route and gives 404. The last base has a word for a port, so it fails while
  // the request is being prepared, with a different error from a refused connection.
  const std::vector<Case> cases = {
      {base, key, "/announced", true, 20s, std::string(kAnswerTooLarge)},
      {base, key, "/chunked-over", true, 20s, std::string(kAnswerTooLarge)},
      {base, key, "/plain-over", true, 20s, std::string(kAnswerTooLarge)},
      {base, key, "/exact", true, 20s, std::nullopt},
      {base, key, "/exact-chunked", false, std::nullopt, std::nullopt},
      {base, key, "/invalid", true, 20s, std::string(kAnswerInvalidJson)},
      {base, key, "/failing", true, 20s, "Local generation returned HTTP 500 Internal Server Error."},
      {base, key, "/odd", false, 20s, "Local generation returned HTTP 599 <unknown status code>."},
      {base, key, "/nowhere", false, 20s, "Local generation returned HTTP 404 Not Found."},
      {base, "wrong-key", "/exact", true, 20s, "Local generation returned HTTP 401 Unauthorized."},
      {base, key, "/slow", true, 300ms, std::string(kCleanupDeadlineReached)},
      {closed, key, "/exact", true, 20s, std::string(kRequestFailed)},
      {"http://127.0.0.1:port", key, "/exact", true, 20s, std::string(kRequestUnprepared)},
  };
  const vx::json::Value body = {{"messages", vx::json::Value::array()}};
  for (const Case& c : cases) {
    const std::atomic<bool> never = false;
    GenerationControl control{&never, std::nullopt, nullptr};
    // Worked out inside the loop, so each case gets its full allowance and time spent on earlier
    // cases does not count.
    if (c.deadline) control.deadline = deadline_after(system_generation_clock(), *c.deadline);
    LocalGenerationTrace trace;
    const auto began = std::chrono::steady_clock::now();
    const Result<vx::json::Value> got =
        send_local_server_request(c.base, c.key, c.post ? &body : nullptr, c.path, control, &trace);
    // The announced length is refused without waiting for a body that never comes.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.path;
    if (c.error) {
      // The placeholder "parsed" avoids reading an error from a successful result and makes the
      // mismatch readable.
      EXPECT_EQ(got ? std::string("parsed") : got.error(), *c.error) << c.path;
    } else {
      ASSERT_TRUE(got.has_value()) << c.path << ": " << got.error();
      // The wrapping {"pad":""} takes 10 bytes, 8 before the text and 2 after it, so a body of
      // exactly the limit carries limit minus 10 characters. Finding them all shows that nothing
      // was cut off.
      EXPECT_EQ(json::parse(vx::json::write_compact(*got))["pad"].get<std::string>().size(), kLocalAnswerLimit - 10)
          << c.path;
    }
    if (c.path == "/failing") {
      EXPECT_EQ(trace.http_status, 500);
    }
  }
  const std::vector<json> sent = requests();
  // Several cases use "/exact"; find_if returns the first one logged, which is the one with the
  // right key.
  const auto exact = std::find_if(sent.begin(), sent.end(), [](const json& r) { return r["path"] == "/exact"; });
  ASSERT_NE(exact, sent.end());
  EXPECT_EQ((*exact)["body"], R"({"messages":[]})");
  EXPECT_EQ((*exact)["connection"], "close");
  const auto chunked =
      std::find_if(sent.begin(), sent.end(), [](const json& r) { return r["path"] == "/exact-chunked"; });
  ASSERT_NE(chunked, sent.end());
  EXPECT_EQ((*chunked)["method"], "GET");
  EXPECT_EQ((*chunked)["body"], "");
}

// Each refusal has its own message, so inputs that break several rules at once show which check
// comes first.
TEST_F(LocalGenerationTest, TheChecksComeInTheirOrderAndARefusalSendsNothing) {
  auto sized = [](std::size_t bytes, char fill) { return std::string(bytes, fill); };
  const std::string notes_model = "qwen3-4b-instruct-2507";  // not downloaded here
  // The second model is installed here so that its refusal cannot be put down to a missing file.
  fs::create_directories(models_ / "optional" / store::kSmartCleanupModel);
  test::write_text_file(models_ / "optional" / store::kSmartCleanupModel / kSmartFile, kSmartBytes);
  struct Case {
    const char* what;
    bool cancelled;
    std::string model;
    std::size_t system, user;
    std::string expected;
  };
  // The first case is also too long and names a missing model, yet cancellation wins. 150,000 +
  // 50,001 is one byte over 200,000 and is reported before the missing model. For the default
  // model 8,001 + 20,000 is one over 28,000, while a user text of 24,001 is refused although the
  // sum is only 24,011. 100,000 + 100,000 passes the first limit and fails the second.
  const std::vector<Case> cases = {
      {"cancelled first", true, notes_model, 150'000, 60'000, error_outcome(ai::kAiCancelled)},
      {"200,001 bytes", false, notes_model, 150'000, 50'001, error_outcome(kTextOrOutputLimit)},
      {"not installed", false, notes_model, 10, 10, error_outcome(kNotesModelNotInstalled)},
      {"smart model", false, std::string(store::kSmartCleanupModel), 10, 10,
       error_outcome(kSmartCleanupOnlyThroughClean)},
      {"prompt one byte over", false, std::string(kDefaultCleanupModel), 8'001, 20'000,
       error_outcome(kGenerationInputTooLarge)},
      {"user text over", false, std::string(kDefaultCleanupModel), 10, 24'001,
       error_outcome(kGenerationInputTooLarge)},
      {"both over 28,000", false, std::string(kDefaultCleanupModel), 7'000, 22'000,
       error_outcome(kGenerationInputTooLarge)},
      {"200,000 bytes over 28,000", false, std::string(kDefaultCleanupModel), 100'000, 100'000,
       error_outcome(kGenerationInputTooLarge)},
  };
  install();
  for (const Case& c : cases) {
    cancel_ = c.cancelled;
    EXPECT_EQ(outcome(generate(sized(c.system, 's'), sized(c.user, 'u'), c.model)), c.expected) << c.what;
  }
  cancel_ = false;
  // Nothing started, nothing sent.
  EXPECT_EQ(starts(), 0u);

  // 8,000 + 20,000 is exactly 28,000, the largest total accepted, and the echo shows that the
  // whole text arrived.
  const auto accepted = generate(sized(8'000, 's'), sized(20'000, 'u'));
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(*accepted, sized(20'000, 'u'));
  EXPECT_EQ(starts(), 1u);
  EXPECT_EQ(paths_of(requests()), "POST /v1/chat/completions\nGET /slots\nPOST /slots/0?action=erase\n");
}

TEST_F(LocalGenerationTest, AWaiterForTheServerLockEndsOnCancelOrDeadlineWithinItsRetry) {
  install();
  struct Case {
    const char* what;
    bool cancel;  // else the clock passes the deadline
    std::string expected;
  };
  const Case cases[] = {{"cancel", true, std::string(kGenerationCancelled)},
                        {"deadline", false, std::string(kCleanupDeadlineReached)}};
  for (const Case& c : cases) {
    cancel_ = false;
    clock_.ahead = 0;
    // The test holds the lock until the end of the pass, so the waiter can end only through the
    // cancel or the deadline.
    auto held = engine_.lock_cleanup_server();
    ASSERT_TRUE(held);
    // Reset after the test has taken its own lock, so that the reads counted below belong to the
    // waiter.
    clock_.reads = 0;
    // The async policy forces a thread of its own; a deferred call would not run until get() and
    // would never be seen waiting.
    auto waiting = std::async(std::launch::async, [&] { return generate("system", "text"); });
    // Its deadline taken and at least one attempt made: it is polling the lock.
    ASSERT_TRUE(eventually([&] { return clock_.reads.load() >= 2; })) << c.what;
    const auto began = std::chrono::steady_clock::now();
    if (c.cancel) {
      cancel_ = true;
    } else {
      // The waiter took its deadline as an earlier time plus this same span, so moving the clock
      // by the full span puts it at or past that deadline.
      clock_.ahead = std::chrono::nanoseconds(kGenerationDeadline).count();
    }
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << c.what;
    // The 10 ms retry, with room for scheduling on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms) << c.what;
    EXPECT_EQ(outcome(waiting.get()), error_outcome(c.expected)) << c.what;
  }
  cancel_ = false;
  clock_.ahead = 0;
  // Neither waiter got the lock, so neither may have started a server.
  EXPECT_EQ(starts(), 0u);
}

TEST_F(LocalGenerationTest, ACancelInFlightAbandonsTheRequestAndTheSlotsAreStillErased) {
  // The chat answer never arrives, so the generation stays in flight, holding the lock, until it
  // is cancelled.
  install({{"routes", {{"POST /v1/chat/completions", json::array({{{"hang", true}}})}}}});
  auto generation = std::async(std::launch::async, [&] { return generate("system", "private words"); });
  // Waits until the request is logged. A cancel before that could be refused up front and would
  // not test an abandoned request.
  ASSERT_TRUE(eventually([&] { return paths_of(requests()) == "POST /v1/chat/completions\n"; }));

  // A caller without the lock skips the erase while the generation holds it, and sends nothing.
  const SlotEraseReceipt busy = erase_local_generation_state(engine_);
  EXPECT_TRUE(busy.lock_busy);
  EXPECT_FALSE(busy.erased || busy.no_server || busy.server_stopped);
  EXPECT_EQ(busy.failure, std::nullopt);
  // A skipped erase is recorded as the last receipt too, and the generation's own erase replaces
  // it below.
  EXPECT_EQ(last_slot_erase_receipt(), busy);
  EXPECT_EQ(paths_of(requests()), "POST /v1/chat/completions\n");

  const auto began = std::chrono::steady_clock::now();
  cancel_ = true;
  ASSERT_EQ(generation.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 100ms);
  EXPECT_EQ(outcome(generation.get()), error_outcome("Local generation cancelled."));
  // cancel_ is still true here, so the erase must go ahead in spite of the flag that ended the
  // chat request.
  EXPECT_EQ(paths_of(requests()), "POST /v1/chat/completions\nGET /slots\nPOST /slots/0?action=erase\n");
  ASSERT_TRUE(last_slot_erase_receipt().has_value());
  EXPECT_TRUE(last_slot_erase_receipt()->erased);
}

// Separates the two reasons for sending nothing: an empty slot gives no_server, a held lock gives
// lock_busy.
TEST_F(LocalGenerationTest, WithoutAServerOrWithTheLockHeldHereNothingIsSent) {
  install();
  const SlotEraseReceipt none = erase_local_generation_state(engine_);
  EXPECT_TRUE(none.no_server);
  EXPECT_FALSE(none.erased || none.lock_busy || none.server_stopped);
  EXPECT_EQ(none.n_erased, 0u);
  EXPECT_EQ(last_slot_erase_receipt(), none);

  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot);
  ASSERT_NE(server(*slot), nullptr);
  // The holder's own try must answer busy rather than take (or wait for) its own lock.
  const SlotEraseReceipt own = erase_local_generation_state(engine_);
  EXPECT_TRUE(own.lock_busy);
  EXPECT_FALSE(own.erased || own.no_server || own.server_stopped);
  // The server is running by now, but requests() leaves out its readiness probes, so the list is
  // still empty.
  EXPECT_TRUE(requests().empty());
  // The holder erases through the held slot.
  EXPECT_TRUE(erase_local_server_slots(engine_, *slot).erased);
  EXPECT_EQ(paths_of(requests()), "GET /slots\nPOST /slots/0?action=erase\n");
}

// Each case runs a whole generation with scripted slot answers. Any doubt about the erase must
// stop the server, while the generated text is still returned.
TEST_F(LocalGenerationTest, TheSlotEraseChecksEveryAnswerAndStopsTheServerOnAnyFailure) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Builds a scenario from the discovery answer and one answer per slot. The route for slot 1 is
  // added only when given; slot 0 has one even in cases that must end at discovery, where the
  // logged requests show it was not used.
  auto answers = [](json slots, json erase0, json erase1 = json()) {
    json routes = {{"GET /slots", json::array({slots})}, {"POST /slots/0", json::array({erase0})}};
    if (!erase1.is_null()) routes["POST /slots/1"] = json::array({erase1});
    return json{{"routes", routes}};
  };
  const json one_slot = {{"json", json::array({{{"id", 0}}})}};
  const json two_slots = {{"json", json::array({{{"id", 0}}, {{"id", 1}}})}};
  // The count is json, so the same helper can send a negative number or the largest unsigned one.
  auto erased = [](int id, json n) { return json{{"json", {{"id_slot", id}, {"n_erased", std::move(n)}}}}; };
  struct Case {
    const char* what;
    json scenario;
    std::optional<std::string> failure;
    std::uint64_t n_erased;
    std::string sent;
  };
  const std::string discovery = "GET /slots\n";
  const std::string erase0 = "POST /slots/0?action=erase\n";
  const std::string erase1 = "POST /slots/1?action=erase\n";
  // In "sum saturates" a plain addition of 5 to the maximum would wrap round to 4; the receipt
  // must stay at the maximum. In "negative id" slot 0 is valid, yet no erase is sent, so the ids
  // are checked before the first erase. A body of exactly the limit is read and fails on its
  // layout, while one byte more fails on size.
  const std::vector<Case> cases = {
      {"two slots", answers(two_slots, erased(0, 120), erased(1, 0)), std::nullopt, 120, discovery + erase0 + erase1},
      {"sum saturates", answers(two_slots, erased(0, max), erased(1, 5)), std::nullopt, max,
       discovery + erase0 + erase1},
      {"no slots", answers({{"json", json::array()}}, erased(0, 0)), "Slot discovery returned no slots.", 0, discovery},
      {"not a list", answers({{"json", json::object()}}, erased(0, 0)), "Slot discovery returned an unexpected layout.",
       0, discovery},
      {"negative id", answers({{"json", json::array({{{"id", 0}}, {{"id", -1}}})}}, erased(0, 0)),
       "Slot discovery returned a slot without a numeric id.", 0, discovery},
      {"text id", answers({{"json", json::array({{{"id", "0"}}})}}, erased(0, 0)),
       "Slot discovery returned a slot without a numeric id.", 0, discovery},
      {"discovery status", answers({{"status", 500}, {"json", json::object()}}, erased(0, 0)),
       "Slot erase discovery returned HTTP 500 Internal Server Error.", 0, discovery},
      {"65,536 bytes read", answers({{"bodyBytes", kSlotAnswerLimit}}, erased(0, 0)),
       "Slot discovery returned an unexpected layout.", 0, discovery},
      {"65,537 bytes", answers({{"bodyBytes", kSlotAnswerLimit + 1}, {"chunked", true}}, erased(0, 0)),
       "Slot state exceeded its size limit.", 0, discovery},
      {"discovery not JSON", answers({{"text", "[{"}}, erased(0, 0)),
       "EOF while parsing an object at line 1 column 3", 0, discovery},
      {"wrong slot", answers(one_slot, erased(1, 5)), "Slot erase response confirmed the wrong slot.", 0,
       discovery + erase0},
      {"no count", answers(one_slot, {{"json", {{"id_slot", 0}}}}), "Slot erase response did not contain n_erased.",
       0, discovery + erase0},
      {"negative count", answers(one_slot, erased(0, -1)), "Slot erase response did not contain n_erased.", 0,
       discovery + erase0},
      {"no slot id", answers(one_slot, {{"json", {{"n_erased", 3}}}}),
       "Slot erase response did not confirm the slot id.", 0, discovery + erase0},
      {"erase status", answers(one_slot, {{"status", 503}, {"json", json::object()}}),
       "Slot erase returned HTTP 503 Service Unavailable.", 0, discovery + erase0},
      {"erase too large", answers(one_slot, {{"bodyBytes", kSlotAnswerLimit + 1}}),
       "Slot erase response exceeded its size limit.", 0, discovery + erase0},
      {"first failure ends it", answers(two_slots, erased(1, 0), erased(1, 0)),
       "Slot erase response confirmed the wrong slot.", 0, discovery + erase0},
  };
  for (const Case& c : cases) {
    // Stops the server kept by the previous case and clears the log, so the counts and the pid
    // below belong to this case.
    ASSERT_NO_FATAL_FAILURE(install(c.scenario));
    // A failed erase never fails the generation before it.
    const auto answer = generate("system", "words");
    ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
    EXPECT_EQ(*answer, "words") << c.what;
    const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
    ASSERT_TRUE(receipt.has_value()) << c.what;
    EXPECT_EQ(receipt->failure, c.failure) << c.what;
    EXPECT_EQ(receipt->n_erased, c.n_erased) << c.what;
    EXPECT_EQ(receipt->erased, !c.failure) << c.what;
    EXPECT_EQ(receipt->server_stopped, c.failure.has_value()) << c.what;
    EXPECT_FALSE(receipt->no_server || receipt->lock_busy) << c.what;
    EXPECT_EQ(paths_of(requests()), "POST /v1/chat/completions\n" + c.sent) << c.what;
    // A server whose cache was not confirmed empty is gone from the slot and from the machine.
    EXPECT_EQ(slot_empty(), c.failure.has_value()) << c.what;
    // The log was cleared for this case, so entry 0 is its own server. The pid is looked up
    // because an empty slot alone does not prove that the process has ended.
    const int pid = test::fake_llama_calls(exe(), "start").at(0)["pid"].get<int>();
    EXPECT_EQ(platform::process_is_alive(pid), !c.failure) << c.what;
  }

  // After the failure the next generation starts a server of its own.
  ASSERT_NO_FATAL_FAILURE(install(answers({{"json", json::array()}}, erased(0, 0))));
  ASSERT_TRUE(generate("system", "one").has_value());
  ASSERT_TRUE(generate("system", "two").has_value());
  EXPECT_EQ(starts(), 2u);
}

TEST_F(LocalGenerationTest, TwoGenerationsAtOnceTakeTurnsAndBothSucceed) {
  // The 300 ms delay keeps one generation in flight while the other arrives, and the distinct
  // answers show that each got its own.
  install({{"routes", {{"POST /v1/chat/completions", json::array({{{"delayMs", 300}, {"json", chat_answer("a")}},
                                                                   {{"delayMs", 300}, {"json", chat_answer("b")}}})}}}});
  auto first = std::async(std::launch::async, [&] { return generate("system", "first"); });
  auto second = std::async(std::launch::async, [&] { return generate("system", "second"); });
  const Result<std::string> one = first.get();
  const Result<std::string> two = second.get();
  ASSERT_TRUE(one.has_value()) << one.error();
  ASSERT_TRUE(two.has_value()) << two.error();
  // Compared as a set because either thread may take the lock first.
  EXPECT_EQ(std::set<std::string>({*one, *two}), (std::set<std::string>{"a", "b"}));
  // One server; the second request came only after the first one's slots were erased.
  EXPECT_EQ(starts(), 1u);
  // Without the turns the two chat requests could be logged next to each other, and the joined
  // string would not match.
  const std::string turn = "POST /v1/chat/completions\nGET /slots\nPOST /slots/0?action=erase\n";
  EXPECT_EQ(paths_of(requests()), turn + turn);
}

}  // namespace
}  // namespace vx::cleanup
