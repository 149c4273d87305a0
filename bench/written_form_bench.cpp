// Times the rule-based written-form span finder on ordinary prose and on dictation dense with
// numbers, dates, money and model names, at 10 to 10,000 words: the cost a word must stay flat
// as the text grows. Beside it, in the same run, the bare reference: one normalising pass over
// the same words (the lower-casing and regex passes every rule starts from), alone.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "punctuation/written_form/proposals.hpp"
#include "punctuation/written_form/words.hpp"

namespace {

namespace wf = vx::punctuation::written_form;

// The verdict at the end of a run compares this limit with the 10,000-word cost alone; the smaller
// sizes are printed but not judged.
constexpr double kGoalMicrosPerWord = 5.0;

constexpr std::string_view kProse =
    "At first the entries were short. Wind from the west, a grey cloud over the harbour, the fishing boats "
    "home early. Then the visitors started to appear in the margins, and the margins grew until the weather "
    "was only a note at the top of the page. You may wonder what a keeper does all day. The honest answer is "
    "that much of the work is waiting, and I would sit with a cup of tea and the notebook while the cat sat "
    "on the page I wanted to write on. Many of them asked the same questions, and I answered them patiently.";

constexpr std::string_view kDictation =
    "So we moved the agent to gpt five point five pro on the fifth of may, and it cost twenty five dollars "
    "and fifty cents a day. The qwen three thirty b a three b build runs at about two point five million "
    "tokens, five to ten percent faster than cloud sonnet four point five on x high. Meet me at five thirty "
    "pm in twenty twenty six; bring the r and d notes, version two point one, and a twenty gigabyte drive.";

// Builds a text of exactly `count` words by going round the paragraph again whenever it runs out,
// joined by single spaces with none at the ends. The paragraph must hold at least one word,
// because its word count is the divisor of the modulo.
std::string text_of(std::string_view paragraph, std::size_t count) {
  const auto pieces = wf::split_white_space(paragraph);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += pieces[i % pieces.size()];
  }
  return text;
}

// Runs the work `runs` times and takes the middle sample, so a few slow runs do not move the
// result as they would a mean. `runs` must be at least 1. The counts used here are odd, so the
// index is the true middle: 5 runs give index 2, 11 give 5 and 101 give 50.
template <typename Work>
double median_micros(int runs, Work&& work) {
  std::vector<double> micros;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return micros[micros.size() / 2];
}

void run(const char* name, std::string_view paragraph) {
  double per_word_1000 = 0;
  double per_word_10000 = 0;
  // Both 1'000 and 10'000 must stay in this list: the closing line divides one's cost by the
  // other's, and each is stored only when its size comes up.
  for (const std::size_t count : {10u, 100u, 1'000u, 10'000u}) {
    const std::string text = text_of(paragraph, count);
    const auto words = wf::split_white_space(text);
    // Fewer repeats for longer texts keep the whole run short.
    const int runs = count >= 10'000 ? 5 : count >= 1'000 ? 11 : 101;
    std::size_t spans = 0;
    const double finder = median_micros(runs, [&] { spans = wf::find_written_form_candidates(words).size(); });
    std::size_t normalised = 0;
    const double bare = median_micros(runs, [&] {
      // Reset inside the timed work, so the total is that of one pass and not the sum over the
      // repeats.
      normalised = 0;
      for (std::string_view word : words) normalised += wf::written_form_words(word).size();
    });
    const double per_word = finder / static_cast<double>(count);
    if (count == 1'000) per_word_1000 = per_word;
    if (count == 10'000) per_word_10000 = per_word;
    std::printf("%-10s %6zu words, %4zu spans: %7.2f us/word; bare pass %5.2f us/word; ratio %5.1f\n", name,
                count, spans, per_word, bare / static_cast<double>(count), finder / bare);
  }
  // Ten times the words at the same cost a word takes ten times as long. For example, 2.0 us/word
  // at 1,000 and 2.2 at 10,000 print x11.0. A missed goal changes only the printed word, not the
  // exit code.
  std::printf("%-10s 10,000 words / 1,000 words: time x%.1f (10 is linear); %.2f us/word at 10,000 (goal <= %.0f): %s\n",
              name, 10.0 * per_word_10000 / per_word_1000, per_word_10000, kGoalMicrosPerWord,
              per_word_10000 <= kGoalMicrosPerWord ? "met" : "missed");
}

}  // namespace

int main() {
  // The first call loads the lexicon and compiles the patterns; time it apart.
  const auto start = std::chrono::steady_clock::now();
  // This call must come before both runs, or the loading would be counted in the first sample of
  // the 10-word prose.
  const std::vector<std::string_view> warm = {"gpt", "five"};
  (void)wf::find_written_form_candidates(warm);
  std::printf("first call (lexicon load, pattern compilation): %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  run("prose", kProse);
  run("dictation", kDictation);
  return 0;
}
