// The local text engine against the real llama-server that scripts/install-deps.sh builds from the
// published llama.cpp source, serving a tiny generated model (two layers, random weights, a real
// vocabulary): what the engine relies on of the real program's command line and HTTP answers. The
// scripted answers stay with the stand-in's tests.

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cleanup/fake_llama.hpp"
#include "cleanup/local_generation.hpp"
#include "cleanup/model_passes.hpp"
#include "cleanup/smart_client.hpp"
#include "cleanup/text_engine.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "store/runtime_flags.hpp"
#include "store/settings.hpp"

namespace vx::cleanup {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

// Both paths are fixed at build time and may name files that don't exist, which SetUp checks
// before a test runs.
const fs::path kRealServer = VX_REAL_LLAMA_SERVER;
const fs::path kTinyModel = VX_TINY_TEXT_MODEL;
// The formatting-model test uses this name for both the copied file and its pin. The two must
// agree for the file to verify as Ready.
constexpr std::string_view kSmartFile = "Lumenquill-Mini-0.8B-Q4_K_M.gguf";

// Reads up to the end of the stream without asking for the size first, which matters for /proc
// files, as they report a size of zero. A file that can't be opened gives an empty string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The prefix keeps generated text from passing for an error with the same wording, and the
// reverse.
std::string outcome(const Result<std::string>& result) {
  return result ? "text: " + *result : "error: " + result.error();
}

// Temperature 0 takes the random choice out of sampling, which the repeat test depends on. With
// cache_prompt the prompt stays in the server's slot after the answer.
json chat_body(std::string_view user, std::uint32_t max_tokens) {
  return {{"messages", json::array({{{"role", "system"}, {"content", "Copy-edit the text."}},
                                    {{"role", "user"}, {"content", std::string(user)}}})},
          {"temperature", 0},
          {"max_tokens", max_tokens},
          {"stream", false},
          {"cache_prompt", true}};
}

// Gives each test its own sandbox, pins and engine. The server lives in the engine's slot: a test
// locks the slot, fills it through server() and uses the returned pointer while it holds the
// guard.
class RealLlamaServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both FAIL and GTEST_SKIP return from SetUp, and the test body then doesn't run.
    if (!fs::is_regular_file(kRealServer) || !fs::is_regular_file(kTinyModel)) {
      // CI builds both, so there their absence is a fault; elsewhere install-deps.sh may not have run.
      const char* ci = std::getenv("CI");
      if (ci != nullptr && *ci != '\0') {
        FAIL() << "The real llama-server (" << kRealServer << ") or the tiny text model (" << kTinyModel
               << ") is missing; scripts/install-deps.sh builds the first and the build writes the second.";
      }
      GTEST_SKIP() << "scripts/install-deps.sh has not built llama-server here";
    }
    // The flag lives outside the fixture, so it is set again for every test and not left to what
    // ran before.
    store::cleanup_cpu_flag() = false;
    // The real program and the tiny model where "paths.json" points the engine.
    test::write_text_file(models_ / "paths.json",
                          json{{"llama_server_exe", kRealServer.string()}, {"cleanup_gguf", kTinyModel.string()}}.dump());
  }

  // Also runs after a fatal assertion or a skip. The guards of the test body are locals and
  // already gone, so the slot can be locked here.
  void TearDown() override { stop_server(); }

  // Where the engine looks for the server when "paths.json" names none. The listener test puts its
  // script there.
  fs::path exe() const { return models_ / "llama.cpp/runtime/linux-x64-cpu/llama-server"; }


  // Does nothing when the slot is empty, as after a skipped test or a start that failed.
  void stop_server() {
    auto slot = engine_.lock_cleanup_server();
    if (slot && **slot) (void)shutdown_text_server(resources_, std::move(**slot));
  }

  // Every control shares cancel_, which no test sets, so requests here end by an answer, an error
  // or a deadline.
  GenerationControl control(std::optional<GenerationDeadline> deadline = std::nullopt) {
    return GenerationControl{&cancel_, deadline, nullptr};
  }

  // The running server under the held slot lock, started when the slot is empty.
  TextServerProcess* server(LocalTextEngine::SlotGuard& slot, std::string_view model = kDefaultCleanupModel) {
    // The start has 60 seconds. The lambda holds this control by reference, which is fine because
    // ensure_server uses it before this function returns.
    const GenerationControl c = control(deadline_after(system_generation_clock(), 60s));
    auto started =
        engine_.ensure_server(slot, models_, model, [&] { return engine_.start_local_text_server(models_, model, c); });
    // The ASSERT macros work only in functions that return void, so this records the failure and
    // returns null. Callers must test the pointer before using it.
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? *started : nullptr;
  }

  struct Answer {
    int status = 0;
    std::string body;
  };

  // A plain GET to the running server, with the given bearer key (none: no header).
  static Result<Answer> get(const TextServerProcess& server, std::string_view path, std::optional<std::string> key) {
    // The request goes to the server's own base URL, so proxy settings are bypassed and redirects
    // are not followed.
    HttpSettings settings;
    settings.no_proxy = true;
    settings.connect_timeout = 2s;
    settings.response_timeout = 10s;
    HttpRequest request;
    request.url = server.fields().base_url + std::string(path);
    if (key) request.headers = {{"Authorization", "Bearer " + *key}};
    auto answer = http_send(settings, request, follow_no_redirect);
    if (!answer) return fail(answer.error().text);
    // An HTTP refusal is still an Answer: a 401 arrives as its status, and only a failed exchange
    // gives an error.
    Answer out{answer->status(), {}};
    std::array<std::byte, 4096> buffer{};
    // A read may return part of the body, and zero bytes mark its end. A body of 10,000 bytes
    // takes at least three reads and then the empty one.
    for (;;) {
      auto got = answer->read(buffer);
      if (!got) return fail(got.error().text);
      if (*got == 0) break;
      out.body.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return out;
  }

  // The order of the members matters. models_ and resources_ refer into the sandbox and engine_ is
  // built from resources_ and pins_, so those must come first. Destruction runs the other way, and
  // the engine goes before what it uses.
  test::TextEngineSandbox sandbox_;
  // One thread per server: on a loaded machine every extra thread only waits for the others.
  test::ScopedEnv threads_env_{"VOXTANE_TEST_LLAMA_THREADS", "1"};
  const fs::path& models_ = sandbox_.models;
  models::ResourceManager& resources_ = sandbox_.resources;
  std::atomic<bool> cancel_ = false;
  models::PinTable pins_;
  // The engine gets the address of pins_, not a table of its own, so a test may fill the table
  // after the engine exists.
  LocalTextEngine engine_{resources_, [this] {
                            TextEngineOptions options;
                            options.pins = &pins_;
                            return options;
                          }()};
};

TEST_F(RealLlamaServer, StartsOnTheEngineCommandLineAndServesOnlyHealthWithoutItsKey) {
  // The build of install-deps.sh reports the recorded source revision, so it counts as installed.
  EXPECT_EQ(local_text_engine_files(models_, kDefaultCleanupModel, true, pins_), models::VerifyOutcome::Ready);
  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot.has_value());
  TextServerProcess* running = server(*slot);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->fields().backend, "cpu");
  {
    // The published status must describe this very process and no longer say loading. The block
    // drops the status lock before the requests below.
    auto status = resources_.lock_server_status();
    ASSERT_TRUE(status && **status);
    EXPECT_EQ((**status)->process_id, running->process_id());
    EXPECT_FALSE((**status)->loading);
  }
  // The key reaches the server through its environment, never its command line.
  const std::string cmdline = file_bytes(fs::path("/proc") / std::to_string(running->process_id()) / "cmdline");
  // Finding a known argument proves the command line was really read. Without it, an empty string
  // would satisfy the check that the key is absent.
  EXPECT_NE(cmdline.find("--slot-save-path"), std::string::npos);
  EXPECT_EQ(cmdline.find(running->fields().api_key), std::string::npos);

  struct Case {
    std::string path;
    std::optional<std::string> key;
    int status;
  };
  // /health answers with no key. /slots gives 401 both for a missing and for a wrong key, and 200
  // for the right one.
  const Case cases[] = {
      {"/health", std::nullopt, 200},
      {"/slots", std::nullopt, 401},
      {"/slots", "not-the-key", 401},
      {"/slots", running->fields().api_key, 200},
  };
  for (const Case& c : cases) {
    const auto answer = get(*running, c.path, c.key);
    ASSERT_TRUE(answer.has_value()) << c.path << ": " << answer.error();
    EXPECT_EQ(answer->status, c.status) << c.path << " with key " << c.key.value_or("(none)");
  }
  EXPECT_TRUE(engine_.server_reusable(*running, models_, kDefaultCleanupModel));
}

TEST_F(RealLlamaServer, AChatCompletionAtTemperatureZeroRepeatsItselfAndStopsAtItsTokenLimit) {
  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot.has_value());
  TextServerProcess* running = server(*slot);
  ASSERT_NE(running, nullptr);
  // The two JSON types differ, so the body passes through its text form.
  const auto body = vx::json::Value::parse(chat_body("so we met at noon and then we left", 8).dump());
  std::vector<std::string> contents;
  for (int i = 0; i < 2; ++i) {
    LocalGenerationTrace trace;
    auto answer = send_local_server_request(running->fields().base_url, running->fields().api_key, &body,
                                            "/v1/chat/completions", control(), &trace);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(trace.http_status, 200);
    // Not streamed: one JSON object with the choice, its finish reason and the token usage.
    ASSERT_TRUE(answer->is_object());
    const auto& choice = answer->at("choices").at(0);
    // The reply ran into the limit of 8 tokens and didn't end by itself, which the usage count
    // below confirms.
    EXPECT_EQ(choice.at("finish_reason"), "length");
    EXPECT_EQ(answer->at("usage").at("completion_tokens"), 8);
    contents.push_back(choice.at("message").at("content").get<std::string>());
  }
  // Two empty replies would also be equal, so the first must hold some text for the comparison to
  // mean anything.
  EXPECT_FALSE(contents[0].empty());
  EXPECT_EQ(contents[0], contents[1]);

  // A completion cut at its token limit is never taken for a reply.
  LocalGenerationTrace trace;
  // The same body now goes through the call that judges the reply. It refuses the cut text but
  // still records the finish reason and the text in the trace, and that text matches the earlier
  // runs.
  const auto text = request_local_chat_completion(running->fields().base_url, running->fields().api_key, body,
                                                  control(), &trace);
  EXPECT_EQ(outcome(text), "error: Local model output was not complete.");
  EXPECT_EQ(trace.finish_reason, "length");
  EXPECT_EQ(trace.response_text, contents[0]);
}

TEST_F(RealLlamaServer, AGenerationErasesTheSlotItFilledAndKeepsTheServer) {
  // The slot is not locked yet: this call gets the whole engine, and starts the server itself
  // because the slot is still empty.
  const auto generated =
      generate_local_text(engine_, system_generation_clock(), models_, kDefaultCleanupModel, "Write a title.",
                          "so we met at noon and then we left", 8, cancel_);
  EXPECT_EQ(outcome(generated), "error: Local model output was not complete.");
  // The prompt was cached (cache_prompt) and then erased from the one slot.
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  // The receipt exists although the generation ended in an error, so the slot is cleared after a
  // refused reply too.
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->failure, std::nullopt);
  EXPECT_TRUE(receipt->erased);
  EXPECT_GT(receipt->n_erased, 0u);

  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(**slot);
  // An empty slot erases nothing, and the server still runs.
  const SlotEraseReceipt again = erase_local_server_slots(engine_, *slot);
  // `erased` tells that the request succeeded and `n_erased` how much was there, so a count of
  // zero is no failure.
  EXPECT_EQ(again.failure, std::nullopt);
  EXPECT_TRUE(again.erased);
  EXPECT_EQ(again.n_erased, 0u);
  ASSERT_TRUE(**slot);
  EXPECT_TRUE(engine_.server_reusable(***slot, models_, kDefaultCleanupModel));
}

TEST_F(RealLlamaServer, TokensAreCountedByTheModelsVocabularyAndAPromptBeyondTheContextIsRefused) {
  {
    auto slot = engine_.lock_cleanup_server();
    ASSERT_TRUE(slot.has_value());
    TextServerProcess* running = server(*slot);
    ASSERT_NE(running, nullptr);
    struct Case {
      std::string text;
      std::uint64_t tokens;
    };
    // The SentencePiece vocabulary of the tree's llama-spm file, without the start token.
    const Case cases[] = {{"Hello world", 2}, {"", 0}};
    for (const Case& c : cases) {
      const auto counted = count_smart_tokens(*running, c.text, control());
      ASSERT_TRUE(counted.has_value()) << c.text;
      EXPECT_EQ(*counted, c.tokens) << c.text;
    }
  }
  // Within the engine's byte limits, but past the server's 4,096-token context.
  std::string long_text;
  while (long_text.size() < 23'000) long_text += "x9 ";
  // The loop stops at 23,001 bytes, which is 7,667 repeats of "x9 ". Even at one token per repeat
  // that is well past 4,096.
  const auto refused = generate_local_text(engine_, system_generation_clock(), models_, kDefaultCleanupModel,
                                           "Write a title.", long_text, 8, cancel_);
  EXPECT_EQ(outcome(refused), "error: Local generation returned HTTP 400 Bad Request.");
}

TEST_F(RealLlamaServer, AServerThatDiesMidRequestFailsThatRequestAndIsReplacedByTheNextUser) {
  // Kept outside the block, because the first server is gone by the time its id is compared with
  // that of its successor.
  std::uint32_t first_pid = 0;
  {
    auto slot = engine_.lock_cleanup_server();
    ASSERT_TRUE(slot.has_value());
    TextServerProcess* running = server(*slot);
    ASSERT_NE(running, nullptr);
    first_pid = running->process_id();
    // 3,500 tokens keep the server busy long enough to be killed at work, and with the short
    // prompt they still fit the 4,096-token context.
    const auto body = vx::json::Value::parse(chat_body("so we met at noon and then we left", 3'500).dump());
    // The lambda uses `running` and `body` by reference. If an assertion below returns early,
    // `pending` is destroyed first, and the future of std::async waits for its task, so both
    // outlive the request.
    auto pending = std::async(std::launch::async, [&] {
      return send_local_server_request(running->fields().base_url, running->fields().api_key, &body,
                                       "/v1/chat/completions", control());
    });
    // Killed once its one slot is at work on the request.
    ASSERT_TRUE(eventually([&] {
      // A failed poll or a body that isn't valid JSON counts as not yet busy and is tried again.
      // Parsing with exceptions off gives a discarded value, which is no array.
      const auto slots = get(*running, "/slots", running->fields().api_key);
      if (!slots || slots->status != 200) return false;
      const json listed = json::parse(slots->body, nullptr, false);
      return listed.is_array() && !listed.empty() && listed[0].value("is_processing", false);
    }));
    ASSERT_EQ(::kill(static_cast<pid_t>(first_pid), SIGKILL), 0);
    // Bounds the wait, so a request that never notices the dead server fails here and doesn't hang
    // in get().
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto failed = pending.get();
    ASSERT_FALSE(failed.has_value());
    // Which of the two appears depends on how far the exchange had got when the process died.
    EXPECT_TRUE(failed.error() == "Local generation request failed." ||
                failed.error() == "Local generation response was interrupted.")
        << failed.error();
    EXPECT_TRUE(eventually([&] { return !running->running(); }));
    EXPECT_FALSE(engine_.server_reusable(*running, models_, kDefaultCleanupModel));
  }
  // The block above has released the slot, with the dead server still in it. The incomplete-output
  // error is the good result here: it shows that a live server produced the 4 tokens.
  const auto generated = generate_local_text(engine_, system_generation_clock(), models_, kDefaultCleanupModel,
                                             "Write a title.", "so we met at noon", 4, cancel_);
  EXPECT_EQ(outcome(generated), "error: Local model output was not complete.");
  auto slot = engine_.lock_cleanup_server();
  ASSERT_TRUE(slot && **slot);
  EXPECT_NE((**slot)->process_id(), first_pid);
}

TEST_F(RealLlamaServer, AListenerThatIsNotTheChildItselfNeverCountsAsLoaded) {
  // The real server listens on the port, but as a child of the started program.
  fs::create_directories(exe().parent_path());
  // The script runs the real server in the background and waits for it. The process the engine
  // started is thus the shell, while the one that listens is its child with another process id.
  test::write_text_file(exe(), "#!/bin/sh\n'" + kRealServer.string() + "' \"$@\" &\nwait\n");
  fs::permissions(exe(), fs::perms::owner_all);
  // Leaves out the server entry that SetUp wrote, so the engine takes the script at exe().
  test::write_text_file(models_ / "paths.json", json{{"cleanup_gguf", kTinyModel.string()}}.dump());
  // Called directly, without the slot. The server answers on its port but is never accepted as
  // loaded, so the start can end only at its 3-second deadline.
  const auto started = engine_.start_local_text_server(models_, kDefaultCleanupModel,
                                                       control(deadline_after(system_generation_clock(), 3s)));
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error(), "Local cleanup reached its deadline.");
  // A failed start must also remove what it put in the temporary folder. The message reads front()
  // only when the check fails, and then the list has an entry.
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(sandbox_.dir / "tmp")) left.push_back(entry.path());
  EXPECT_TRUE(left.empty()) << left.front();
}

TEST_F(RealLlamaServer, TheSmallFormattingModelStartsWithItsExtraArgumentsAndItsGibberishIsRefused) {
  const fs::path folder = models_ / "optional" / std::string(store::kSmartCleanupModel);
  fs::create_directories(folder);
  fs::copy_file(kTinyModel, folder / kSmartFile);
  // The pin is made from the bytes of the tiny model, so the copy under the other name passes
  // verification.
  pins_ = test::local_text_pins({{store::kSmartCleanupModel, kSmartFile, file_bytes(kTinyModel)}});
  ASSERT_EQ(check_local_model_file(models_, store::kSmartCleanupModel, true, pins_), models::VerifyOutcome::Ready);

  LocalModelPasses passes(engine_);
  std::atomic<bool> stop = false;
  const std::string text = "so we met at noon and then we left";
  // Stands for the result of the earlier cleanup, with its text unchanged. The outcome code has to
  // differ from the expected one, or the check below couldn't show that the pass ran.
  CleanupOutcome base;
  base.cleaned_text = text;
  base.outcome_code = "safe_formatting_model_off";
  base.policy_version = "conservative-v1";
  const CleanupOutcome out = passes.run_smart_model_pass(models_, base, CleanupMode::Clean, {}, cancel_, stop);
  // Random weights never produce a faithful copy-edit: the guards keep the text as it was.
  EXPECT_EQ(out.outcome_code, "safe_formatting_validation_failed");
  EXPECT_EQ(out.cleaned_text, text);
  EXPECT_EQ(out.model_backend, "cpu");
  ASSERT_TRUE(out.model_status.has_value());
  // The model did answer: the text was kept because validation refused the reply, not because the
  // request failed.
  EXPECT_NE(*out.model_status, "model_error");
  const std::optional<SlotEraseReceipt> receipt = last_slot_erase_receipt();
  ASSERT_TRUE(receipt.has_value());
  EXPECT_TRUE(receipt->erased);
}

}  // namespace
}  // namespace vx::cleanup
