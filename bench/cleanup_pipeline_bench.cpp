// The rule-only clean-up pipeline (clean mode, "local-rules", "conservative-v1", an empty models
// folder) over one 60-word dictation with a spoken e-mail address, fillers, a spoken number
// correction and two vocabulary records, so that the structured accounting's double derivation
// and checks, the rule pass, the proposals stage and the final splice all run; beside it the bare
// rule pass on the same text.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "cleanup/pipeline.hpp"
#include "cleanup/rules.hpp"

namespace {

constexpr const char* kDictation =
    "um so i talked to the team about the van tore model this morning and uh they want a review. "
    "please email me at john dot smith at example dot com when the report is ready. we need "
    "twenty, no, thirty copies by Friday and the quill engine notes too. thanks a lot, see you";

constexpr int kWarmup = 100;
constexpr int kRuns = 2000;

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

}  // namespace

int main() {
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

  CleanupOutcome last;
  const std::vector<double> pipeline = time_runs([&] {
    last = run_cleanup_pipeline(models, kDictation, CleanupMode::Clean, terms, records, kCleanupModelLocalRules,
                                conservative_policy(), cancel, stop, 2);
  });
  bool rules_ok = true;
  const std::vector<double> rules = time_runs([&] {
    rules_ok = apply_rule_cleanup(kDictation, CleanupMode::Clean, terms, StopCheck{}, true).has_value() && rules_ok;
  });
  fs::remove_all(models);
  if (!rules_ok || last.outcome_code != "punctuation_rules" || last.structured_edits < 2) {
    std::fprintf(stderr, "unexpected outcome %s (%llu structured edits): %s\n", last.outcome_code.c_str(),
                 static_cast<unsigned long long>(last.structured_edits), last.cleaned_text.c_str());
    return 1;
  }
  const double pipeline_p50 = percentile(pipeline, 0.5);
  const double rules_p50 = percentile(rules, 0.5);
  std::printf("pipeline p50 %.3f ms p95 %.3f ms; rule pass p50 %.3f ms; ratio %.2f\n", pipeline_p50,
              percentile(pipeline, 0.95), rules_p50, rules_p50 > 0 ? pipeline_p50 / rules_p50 : 0.0);
  return 0;
}
