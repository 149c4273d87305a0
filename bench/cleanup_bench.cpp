// The rule clean-up pass over one 70-word dictation with fillers, a repetition, a spoken number
// correction, a preserved spoken address and a confirmed vocabulary term. Prints the median
// beside a bare word pass over the same text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bare_word_pass.hpp"

#include "cleanup/rules.hpp"

namespace {

constexpr const char* kDictation =
    "um, so i went to the the store this morning and the line was long... anyway i'm back now. "
    "can you email me at john dot smith at example dot com maybe when the report is ready? we need "
    "twenty, no, thirty copies by Friday, and uh J. Smith wants the draft on kubernetes too. i mean "
    "i mean it is fine, thanks a lot, see you soon";

}  // namespace

int main() {
  using namespace vx::cleanup;
  const std::vector<VocabularyTerm> terms = {{"kubernetes", "Kubernetes", {}, true}};
  constexpr int kRuns = 2000;
  std::vector<double> micros;
  micros.reserve(kRuns);
  std::size_t edits = 0;
  for (int run = 0; run < kRuns + 100; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto outcome = apply_rule_cleanup(kDictation, CleanupMode::Clean, terms, StopCheck{}, true);
    const auto end = std::chrono::steady_clock::now();
    if (!outcome) return 1;
    edits = outcome->accepted_edits.size();
    if (run >= 100) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  std::printf("rule clean-up of a dictation (%zu edits): median %.1f us, p90 %.1f us over %d runs\n", edits,
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], kRuns);
  const double bare = bare_word_pass_median(kDictation, kRuns);
  std::printf("bare word pass (one regex over the same text): median %.1f us; ratio %.1f\n", bare,
              micros[micros.size() / 2] / bare);
  return 0;
}
