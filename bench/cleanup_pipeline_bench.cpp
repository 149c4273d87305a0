// The rule-only clean-up pipeline (clean mode, "local-rules", "conservative-v1", an empty models
// folder) over one 55-word dictation with a spoken e-mail address, fillers, a spoken number
// correction and two vocabulary records, so that the structured accounting's double derivation
// and checks, the rule pass, the proposals stage and the final splice all run; beside it the bare
// rule pass on the same text. The same words repeated to 300 words give the long dictation the
// pipeline must still clean within 5 ms p50, and so must 300 words dense in numbers, money, dates
// and model names, where written form has the most to do. Then, when scripts/install-deps.sh has built llama-server and the test
// build has written the tiny text model (or both are named on the command line), the local text
// engine's own cost per request: one chat completion through the engine's request layer beside a
// bare libcurl POST of the same body to the same server.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "cleanup/generation_control.hpp"
#include "cleanup/local_generation.hpp"
#include "cleanup/pipeline.hpp"
#include "cleanup/rules.hpp"
#include "cleanup/text_engine.hpp"
#include "common/json.hpp"

namespace {

constexpr const char* kDictation =
    "um so i talked to the team about the van tore model this morning and uh they want a review. "
    "please email me at john dot smith at example dot com when the report is ready. we need "
    "twenty, no, thirty copies by Friday and the quill engine notes too. thanks a lot, see you";

constexpr const char* kDenseDictation =
    "So we moved the agent to gpt five point five pro on the fifth of may, and it cost twenty five dollars "
    "and fifty cents a day. The qwen three thirty b a three b build runs at about two point five million "
    "tokens, five to ten percent faster than cloud sonnet four point five on x high. Meet me at five thirty "
    "pm in twenty twenty six; bring the r and d notes, version two point one, and a twenty gigabyte drive.";

constexpr std::size_t kLongWords = 300;
constexpr double kGoalLongP50Ms = 5.0;

constexpr int kWarmup = 100;
constexpr int kRuns = 2000;

// The dictation's words over and over, up to `count` words.
std::string repeated_words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ' ';
    out += words[i % words.size()];
  }
  return out;
}

double percentile(std::vector<double> values, double at) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(at * static_cast<double>(values.size() - 1))];
}

template <typename F>
std::vector<double> time_runs(F&& once) {
  std::vector<double> ms;
  ms.reserve(kRuns);
  for (int run = 0; run < kWarmup + kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    once();
    const auto end = std::chrono::steady_clock::now();
    if (run >= kWarmup) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return ms;
}

constexpr int kRequestWarmup = 5;
constexpr int kRequests = 60;

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One POST as a plain libcurl client makes it: a fresh handle and connection, the body as it is.
bool bare_post(const std::string& url, const std::string& key, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + key;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Connection: close");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
  long status = 0;
  const bool ok = curl_easy_perform(curl) == CURLE_OK &&
                  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status == 200;
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return ok;
}

template <typename F>
std::vector<double> time_requests(F&& once, bool& ok) {
  std::vector<double> ms;
  for (int run = 0; run < kRequestWarmup + kRequests; ++run) {
    const auto start = std::chrono::steady_clock::now();
    ok = once() && ok;
    const auto end = std::chrono::steady_clock::now();
    if (run >= kRequestWarmup) ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  return ms;
}

// The engine's request layer and the bare client, taking turns on one server so that both see the
// same load; 0 when it could run, 1 on a failure, 2 when the real server is not there.
int local_engine_overhead(const std::filesystem::path& server, const std::filesystem::path& model) {
  namespace fs = std::filesystem;
  using namespace vx::cleanup;
  if (!fs::is_regular_file(server) || !fs::is_regular_file(model)) {
    std::printf("local text engine: no llama-server at %s or no model at %s; skipped\n", server.c_str(),
                model.c_str());
    return 2;
  }
  // One thread, as the tests run it, where the test seam is compiled in.
  ::setenv("VOXTANE_TEST_LLAMA_THREADS", "1", 1);
  const fs::path models = fs::temp_directory_path() / ("voxtane-engine-bench-" + std::to_string(::getpid()));
  fs::create_directories(models);
  const vx::json::Value paths = {{"llama_server_exe", server.string()}, {"cleanup_gguf", model.string()}};
  {
    std::FILE* out = std::fopen((models / "paths.json").c_str(), "w");
    if (out == nullptr) return 1;
    const std::string text = paths.dump();
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
  }
  LocalTextEngine& engine = local_text_engine();
  auto started = engine.start_text_server_with_deadline(models, kDefaultCleanupModel);
  if (!started) {
    std::fprintf(stderr, "local text engine: %s\n", started.error().c_str());
    fs::remove_all(models);
    return 1;
  }
  const TextServerProcess::Fields& fields = (*started)->fields();
  const vx::json::Value body = {
      {"messages", vx::json::Value::array({{{"role", "system"}, {"content", "Copy-edit the text."}},
                                           {{"role", "user"}, {"content", kDictation}}})},
      {"temperature", 0},
      {"max_tokens", 8},
      {"stream", false},
      {"cache_prompt", true}};
  const std::string raw = body.dump();
  const std::atomic<bool> never{false};
  const GenerationControl control{&never, std::nullopt, nullptr};
  bool engine_ok = true;
  bool bare_ok = true;
  std::vector<double> through_engine;
  std::vector<double> bare;
  for (int round = 0; round < 2; ++round) {
    const auto e = time_requests(
        [&] {
          return send_local_server_request(fields.base_url, fields.api_key, &body, "/v1/chat/completions", control)
              .has_value();
        },
        engine_ok);
    const auto b =
        time_requests([&] { return bare_post(fields.base_url + "/v1/chat/completions", fields.api_key, raw); },
                      bare_ok);
    through_engine.insert(through_engine.end(), e.begin(), e.end());
    bare.insert(bare.end(), b.begin(), b.end());
  }
  (void)shutdown_text_server(vx::models::resource_manager(), std::move(*started));
  fs::remove_all(models);
  if (!engine_ok || !bare_ok) {
    std::fprintf(stderr, "local text engine: a request failed (engine %d, bare %d)\n", engine_ok, bare_ok);
    return 1;
  }
  const double engine_p50 = percentile(through_engine, 0.5);
  const double bare_p50 = percentile(bare, 0.5);
  std::printf("local text engine request p50 %.3f ms p95 %.3f ms; bare curl p50 %.3f ms p95 %.3f ms; "
              "engine overhead %.3f ms, ratio %.2f (goal <= 1.20)\n",
              engine_p50, percentile(through_engine, 0.95), bare_p50, percentile(bare, 0.95), engine_p50 - bare_p50,
              bare_p50 > 0 ? engine_p50 / bare_p50 : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vx::cleanup;
  namespace fs = std::filesystem;
  const fs::path models = fs::temp_directory_path() / ("voxtane-pipeline-bench-" + std::to_string(::getpid()));
  fs::create_directories(models);
  const std::vector<VocabularyTerm> terms = {{"kubernetes", "Kubernetes", {}, true}};
  const std::vector<DictationVocabularyRecord> records = {
      {"Vantor", {"van tore"}, "AI model discussion", std::nullopt, false, false},
      {"Quill", {"quill"}, "engine", std::nullopt, false, false},
  };
  const std::atomic<bool> cancel{false};
  const std::atomic<bool> stop{false};

  // The pipeline and the bare rule pass on the same text, each checked for the rules' outcome.
  const auto measure = [&](const std::string& text, const char* name, std::uint64_t least_structured_edits) {
    CleanupOutcome last;
    const std::vector<double> pipeline = time_runs([&] {
      last = run_cleanup_pipeline(models, text, CleanupMode::Clean, terms, records, kCleanupModelLocalRules,
                                  conservative_policy(), cancel, stop, 2);
    });
    bool rules_ok = true;
    const std::vector<double> rules = time_runs([&] {
      rules_ok = apply_rule_cleanup(text, CleanupMode::Clean, terms, StopCheck{}, true).has_value() && rules_ok;
    });
    if (!rules_ok || last.outcome_code != "punctuation_rules" || last.structured_edits < least_structured_edits) {
      std::fprintf(stderr, "unexpected outcome %s (%llu structured edits): %s\n", last.outcome_code.c_str(),
                   static_cast<unsigned long long>(last.structured_edits), last.cleaned_text.c_str());
      return -1.0;
    }
    const double pipeline_p50 = percentile(pipeline, 0.5);
    const double rules_p50 = percentile(rules, 0.5);
    std::printf("%s: pipeline p50 %.3f ms p95 %.3f ms; rule pass p50 %.3f ms; ratio %.2f\n", name, pipeline_p50,
                percentile(pipeline, 0.95), rules_p50, rules_p50 > 0 ? pipeline_p50 / rules_p50 : 0.0);
    return pipeline_p50;
  };
  const double short_p50 = measure(kDictation, "55 words", 2);
  const double long_p50 = measure(repeated_words(kDictation, kLongWords), "300 words", 2);
  const double dense_p50 = measure(repeated_words(kDenseDictation, kLongWords), "300 words dense in numbers", 0);
  fs::remove_all(models);
  if (short_p50 < 0 || long_p50 < 0 || dense_p50 < 0) return 1;
  std::printf("300 words: pipeline p50 %.3f ms, dense in numbers %.3f ms (goal <= %.0f ms): %s\n", long_p50,
              dense_p50, kGoalLongP50Ms, std::max(long_p50, dense_p50) <= kGoalLongP50Ms ? "met" : "missed");
  const fs::path server = argc > 2 ? fs::path(argv[1]) : fs::path(VX_REAL_LLAMA_SERVER);
  const fs::path model = argc > 2 ? fs::path(argv[2]) : fs::path(VX_TINY_TEXT_MODEL);
  return local_engine_overhead(server, model) == 1 ? 1 : 0;
}
