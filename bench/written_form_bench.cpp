// Times the rule-based written-form span finder on 2,000-word texts: ordinary prose, and
// dictation dense with numbers, dates, money and model names.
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

constexpr std::size_t kWords = 2000;
constexpr int kRuns = 15;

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

std::string text_of(std::string_view paragraph) {
  const auto pieces = wf::split_white_space(paragraph);
  std::string text;
  for (std::size_t i = 0; i < kWords; ++i) {
    if (i > 0) text += ' ';
    text += pieces[i % pieces.size()];
  }
  return text;
}

void run(const char* name, std::string_view paragraph) {
  const std::string text = text_of(paragraph);
  const auto words = wf::split_white_space(text);
  std::vector<double> millis;
  std::size_t spans = 0;
  for (int r = 0; r < kRuns; ++r) {
    const auto start = std::chrono::steady_clock::now();
    spans = wf::find_written_form_candidates(words).size();
    const auto end = std::chrono::steady_clock::now();
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(millis.begin(), millis.end());
  std::printf("%-10s %zu words, %zu spans: median %.1f ms, min %.1f ms, max %.1f ms\n", name, words.size(), spans,
              millis[millis.size() / 2], millis.front(), millis.back());
}

}  // namespace

int main() {
  // The first call loads the lexicon and compiles the patterns; time it apart.
  const auto start = std::chrono::steady_clock::now();
  const std::vector<std::string_view> warm = {"gpt", "five"};
  (void)wf::find_written_form_candidates(warm);
  std::printf("first call (lexicon load, pattern compilation): %.1f ms\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  run("prose", kProse);
  run("dictation", kDictation);
  return 0;
}
