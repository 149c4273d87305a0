// Rule punctuation of one 60-word dictation: source words (with the spoken-address scan),
// the rule marks with sentence casing, and the same-words check. Prints the median beside a bare
// word pass over the same text.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "bare_word_pass.hpp"

#include "cleanup/spoken_address.hpp"
#include "punctuation/placement.hpp"
#include "punctuation/source_words.hpp"

namespace {

// Each pass sends the text through build_source_words and place_punctuation_marks, then has
// same_words compare the result with the text it began from. The three steps are timed as one
// span, and a failure in any of them ends the program with code 1 before any figures are printed.
constexpr const char* kDictation =
    "so i went to the. Store this morning and the line was long — really long... anyway i'm "
    "back now. can you email me at john dot smith at example dot com when the report is ready? "
    "we need the numbers for 3.5 percent growth by Friday, and J. Smith wants the draft too. "
    "thanks a lot, see you soon";

}  // namespace

int main() {
  using namespace vx::punctuation;
  const CancelFlag never{false};
  constexpr int kRuns = 2000;
  std::vector<double> micros;
  micros.reserve(kRuns);
  std::size_t words = 0;
  std::size_t sink = 0;
  // The first 100 passes are warm-up: they run in full, but their times are dropped, so 2,100
  // passes leave 2,000 samples.
  for (int run = 0; run < kRuns + 100; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto source = build_source_words(kDictation, {}, never, vx::cleanup::spoken_address_protected_spans);
    if (!source) return 1;
    auto text = place_punctuation_marks(*source, std::nullopt, never, true);
    if (!text || !same_words(kDictation, *text)) return 1;
    // Read before the bookkeeping below, and before source and text are destroyed, so neither adds
    // to the sample.
    const auto end = std::chrono::steady_clock::now();
    words = source->words.size();
    // Summed and later printed so that the results stay in use.
    sink += text->size();
    if (run >= 100) micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  std::sort(micros.begin(), micros.end());
  // Needs the sorted order: with 2,000 samples, these are indices 1000 and 1800.
  std::printf("rule punctuation of a %zu-word dictation: median %.1f us, p90 %.1f us over %d runs (%zu)\n", words,
              micros[micros.size() / 2], micros[micros.size() * 9 / 10], kRuns, sink % 10);
  const double bare = bare_word_pass_median(kDictation, kRuns);
  std::printf("bare word pass (one regex over the same text): median %.1f us; ratio %.1f\n", bare,
              micros[micros.size() / 2] / bare);
  return 0;
}
