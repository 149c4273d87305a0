/*
 * Starts the local speech server against a scripted fake and checks three things: what the start
 * returns, what the child process was given, and what the fake logged. The tests script a scenario
 * before they start anything, because it decides how the child behaves while the start waits for
 * it. Afterwards they read the fake's call log, which holds its arguments and the requests it
 * answered. The last test works one level higher and drives a whole recognition, whose speech
 * sections arrive at the fake as chat requests.
 */
#include "engines/local_speech_server.hpp"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "engines/speech_server_site.hpp"
#include "platform/process.hpp"

namespace vx::engines {
namespace {

using namespace std::chrono_literals;
using test::engines::json;
using test::engines::SpeechServerSite;
namespace fs = std::filesystem;

// Reads in binary to the end of the stream, so the NUL bytes that separate entries in these files
// survive. A file that cannot be opened gives an empty string, so the process must still be
// running when this is called.
std::string proc_file(int pid, std::string_view name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(LocalSpeechServer, CpuServerStartsWithItsCommandLineAndTheKeyInItsEnvironment) {
  const SpeechServerSite site(false);
  // The 300 ms of loading leave time for a health probe before the model is in, which the count of
  // at least two probes below relies on.
  site.script({{"loadMs", 300}});
  auto server = site.start();
  ASSERT_TRUE(server) << server.error();
  // Kept as a plain number because the server object is gone by the time the last check needs it.
  const int pid = (*server)->process_id();
  const std::string key = (*server)->api_key();
  // The fixed 4 and the [89ab] digit are the version and variant marks of a random UUID.
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << key;
  EXPECT_EQ((*server)->backend(), "cpu");
  EXPECT_TRUE((*server)->base_url().starts_with("http://127.0.0.1:"));

  // Any local user can read a command line; only the owner can read the environment.
  EXPECT_EQ(proc_file(pid, "cmdline").find(key), std::string::npos);
  // Entries in environ end with a NUL, so including it in the search proves the value stops right
  // after the key.
  EXPECT_NE(proc_file(pid, "environ").find("LLAMA_API_KEY=" + key + std::string(1, '\0')), std::string::npos);

  const std::vector<json> calls = site.calls();
  ASSERT_FALSE(calls.empty());
  const json& start = calls.front();
  const fs::path folder = models::optional_model_dir(site.models().path(), site.id());
  // Takes everything after the prefix, so a base URL with a path behind the port would fail the
  // comparison of arguments below.
  const std::string port = (*server)->base_url().substr(std::string("http://127.0.0.1:").size());
  const LlamaSpeechModel* row = find_llama_speech_model(site.id());
  // The whole list is compared, order included. The value of --n-gpu-layers sits at index 13,
  // which the CUDA test reads by position.
  const std::vector<std::string> expected = {
      "-m", fs::canonical(folder / row->decoder.file_name).string(),
      "--mmproj", fs::canonical(folder / row->audio_encoder.file_name).string(),
      "--host", "127.0.0.1", "--port", port, "--ctx-size", "2048", "--parallel", "1", "--n-gpu-layers", "0",
      "--load-mode", "none", "--no-webui", "--cache-ram", "0", "--log-colors", "off", "--log-verbosity", "4"};
  EXPECT_EQ(start.at("args").get<std::vector<std::string>>(), expected);
  EXPECT_EQ(start.at("cwd"), fs::canonical(site.server_dir()).string());
  EXPECT_TRUE(start.at("apiKeyFromEnv").get<bool>());

  // Loading answers 503 until the model is in; the first 200 makes a CPU server ready.
  const std::vector<json> health = site.requests("/health");
  ASSERT_GE(health.size(), 2u);
  for (const json& probe : health) EXPECT_TRUE(probe.at("authorized").get<bool>());

  // Destroys the server. The check follows without any polling, so the process must have ended by
  // the time the destructor returns.
  server->reset();
  EXPECT_FALSE(platform::process_is_alive(pid)) << "a dropped server leaves no process";
}

TEST(LocalSpeechServer, CudaIsReadyOnlyWithOffloadedLayers) {
  const SpeechServerSite site(true);
  const std::string unconfirmed = "Local speech server did not confirm cuda layer offload.";
  struct Case {
    std::string name;
    json scenario;
    std::optional<std::uint32_t> layers;  // none: the start fails unconfirmed
  };
  // Layers count as confirmed when the offloaded number is above zero and no larger than the
  // total: 12 of 29 passes, 0 of 29 and 30 of 29 do not. 4294967296 is 2^32, which would wrap to 0
  // in 32 bits, so it has to be refused rather than truncated.
  const Case cases[] = {
      {"0 of 29", {{"offload", {{"offloaded", 0}, {"total", 29}}}}, std::nullopt},
      {"29 of 29 on stderr", {{"offload", {{"offloaded", 29}, {"total", 29}, {"pipe", "stderr"}}}}, 29},
      {"29 of 29 on stdout", {{"offload", {{"offloaded", 29}, {"total", 29}, {"pipe", "stdout"}}}}, 29},
      {"30 of 29", {{"offload", {{"offloaded", 30}, {"total", 29}}}}, std::nullopt},
      {"signed counts", {{"log", {"load_tensors: offloaded +12/+29 layers to GPU"}}}, 12},
      {"beyond 32 bits", {{"log", {"load_tensors: offloaded 4294967296/4294967297 layers to GPU"}}}, std::nullopt},
      {"no offload line", {{"log", json::array()}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The site is shared by the cases, and the front of the log must be this case's start when its
    // arguments are read.
    site.clear_calls();
    site.script(c.scenario);
    auto server = site.start(c.layers ? 20'000ms : 3'000ms);
    if (c.layers) {
      ASSERT_TRUE(server) << server.error();
      EXPECT_EQ((*server)->backend(), "cuda");
      EXPECT_EQ((*server)->offloaded_layers(), *c.layers);
      // Index 13 holds the value after --n-gpu-layers, which is 0 for the CPU server.
      EXPECT_EQ(site.calls().front().at("args")[13], "999");
    } else {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error(), unconfirmed);
      // The server answered, so the wait reached its health checks.
      EXPECT_FALSE(site.requests("/health").empty());
    }
  }
}

TEST(LocalSpeechServer, LoadingFailures) {
  const SpeechServerSite site(false);
  // The wording is fixed: it names 120 seconds although this test passes 1,500 ms to the start.
  const std::string timed_out = "Local speech model did not load within 120 seconds.";
  struct Case {
    std::string name;
    json scenario;
    std::string error;
  };
  const Case cases[] = {
      {"exit while loading", {{"loadMs", 200}, {"exitWhileLoading", 1}}, "Local speech server exited during loading (1)."},
      {"exit at start", {{"exitAtStart", 3}}, "Local speech server exited during loading (3)."},
      {"never loads", {{"hang", true}}, timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site.script(c.scenario);
    auto server = site.start(1'500ms);
    ASSERT_FALSE(server);
    EXPECT_EQ(server.error(), c.error);
  }
  site.script(json::object());
  // The first id has no row in the llama.cpp table. The second has one but is not installed in
  // this site, so the two fail with different messages.
  for (const auto& [id, error] : std::vector<std::pair<std::string, std::string>>{
           {"parakeet-tdt-0.6b-v2", "Unknown llama.cpp speech model."},
           {"qwen3-asr-0.6b-q8-cpu", "qwen3-asr-0.6b-q8-cpu is not installed with its required speech runtime."}}) {
    auto server = start_local_speech_server(site.models().path(), id, site.options());
    ASSERT_FALSE(server) << id;
    EXPECT_EQ(server.error(), error);
  }
}

TEST(LocalSpeechServer, AListenerThatIsNotTheChildNeverReceivesTheKey) {
  const SpeechServerSite site(false);
  // The fake hands its port to a helper process that answers 200 to everything.
  site.script({{"handOff", true}});
  auto server = site.start(4'000ms);
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error(), "Local speech model did not load within 120 seconds.");

  std::optional<int> helper;
  for (const json& line : site.calls()) {
    if (line.value("event", "") == "helperListening") helper = line.at("pid").get<int>();
    // Log lines differ in shape, and value() gives an empty string where the key is absent instead
    // of throwing.
    EXPECT_NE(line.value("servedBy", ""), "helper") << line.dump();
  }
  ASSERT_TRUE(helper) << "the helper listened on the port while the server was awaited";
  // Polled because the helper is a separate process, whose end may come slightly after the failed
  // start returns.
  EXPECT_TRUE(test::engines::eventually([&] { return !platform::process_is_alive(*helper); }))
      << "the helper shares the server's process group and ends with it";
}

TEST(LocalSpeechServerEngine, SherpaEnginesSendEachSpeechSectionToTheServer) {
  for (const bool cuda : {false, true}) {
    const SpeechServerSite site(cuda);
    SCOPED_TRACE(site.id());
    // Two different replies for two sentences, so the joined text also shows that the sections
    // kept their order and lost their language header.
    site.script({{"routes",
                  {{"POST /v1/chat/completions",
                    {{{"content", "language English<asr_text>First sentence."}},
                     {{"content", "language English<asr_text>Second sentence."}}}}}}});
    const test::TempDir tmp;
    const fs::path wav = test::engines::espeak_wav(tmp / "two.wav", test::engines::kTwoSentences);
    const auto result = site.models().probe(site.id(), wav);
    EXPECT_EQ(result.error, std::nullopt);
    EXPECT_EQ(result.engine, "sherpa");
    EXPECT_EQ(result.text, "First sentence. Second sentence.");
    const std::vector<json> chats = site.requests("/v1/chat/completions");
    ASSERT_EQ(chats.size(), 2u);
    for (const json& chat : chats) {
      EXPECT_TRUE(chat.at("authorized").get<bool>());
      const json& audio = chat.at("audio").at(0);
      EXPECT_EQ(audio.at("rate"), 16000);
      EXPECT_EQ(audio.at("channels"), 1);
      EXPECT_EQ(audio.at("bits"), 16);
      // A sentence of speech, not the whole recording.
      EXPECT_GT(audio.at("sampleCount").get<int>(), 8000);
      // At 16,000 samples per second the bounds are 0.5 and 2.5 seconds.
      EXPECT_LT(audio.at("sampleCount").get<int>(), 40000);
    }
    EXPECT_TRUE(result.loaded.empty());
  }
}

}  // namespace
}  // namespace vx::engines
