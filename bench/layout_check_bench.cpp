// The layout output checks on the largest input they take (a dictation just under 12,000 bytes,
// about 2,000 words) laid out as paragraphs and numbered steps, and on its first tenth, in the
// same run. Prints `full X ms; tenth Y ms; ratio R` (medians of the thread's CPU time).
#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/layout_checks.hpp"

namespace {

constexpr std::array<std::string_view, 24> kWords = {
    "we",     "need",   "to",     "review", "the",    "budget", "and",   "then",
    "send",   "notes",  "team",   "after",  "lunch",  "check",  "draft", "with",
    "client", "update", "slides", "before", "friday", "call",   "again", "later"};

struct Pair {
  std::string input;
  std::string output;
};

// Sentences of twelve words with a comma after the fifth; every eighth sentence starts a spoken
// list of three steps ("number one ..."), which the output writes as numbered lines, and the
// output starts a new paragraph every four sentences.
Pair make_pair(std::size_t byte_limit) {
  Pair p;
  std::size_t n = 0;
  std::size_t sentence = 0;
  auto word = [&] { return std::string(kWords[(n++ * 5) % kWords.size()]); };
  for (;;) {
    std::string spoken;
    std::string written;
    if (sentence % 8 == 7) {
      spoken = "the steps are:";
      written = "The steps are:";
      for (const char* step : {"one", "two", "three"}) {
        const std::string a = word();
        const std::string b = word();
        const std::string c = word();
        spoken += std::string(" number ") + step + " " + a + " " + b + " " + c + ".";
        written += "\n" + std::to_string(step[0] == 'o' ? 1 : step[1] == 'w' ? 2 : 3) + ". " +
                   std::string(1, static_cast<char>(a[0] - 'a' + 'A')) + a.substr(1) + " " + b + " " + c + ".";
      }
      written += "\n";
    } else {
      for (int i = 0; i < 12; ++i) {
        std::string w = word();
        const std::string mark = i == 4 ? "," : i == 11 ? "." : "";
        spoken += (i == 0 ? "" : " ") + w + mark;
        if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        written += (i == 0 ? "" : " ") + w + mark;
      }
    }
    const std::string spoken_sep = p.input.empty() ? "" : " ";
    std::string written_sep = p.output.empty() || p.output.back() == '\n' ? "" : " ";
    if (!p.output.empty() && sentence % 4 == 0 && written_sep == " ") written_sep = "\n\n";
    if (p.input.size() + spoken_sep.size() + spoken.size() > byte_limit) break;
    p.input += spoken_sep + spoken;
    p.output += written_sep + written;
    ++sentence;
  }
  while (!p.output.empty() && p.output.back() == '\n') p.output.pop_back();
  return p;
}

// The CPU time of this thread: on a machine shared with other work, wall time would count the
// time the checks waited for a processor.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median_ms(const Pair& p, int runs, std::optional<vx::cleanup::LayoutReason>& reason) {
  std::atomic<bool> cancel = false;
  const vx::cleanup::GenerationControl control{&cancel, std::nullopt, nullptr};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    reason = vx::cleanup::validate_layout_output(p.input, p.output, control);
    ms.push_back(thread_cpu_ms() - start);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  const Pair full = make_pair(11'990);
  const Pair tenth = make_pair(1'199);
  std::optional<vx::cleanup::LayoutReason> full_reason;
  std::optional<vx::cleanup::LayoutReason> tenth_reason;
  const double full_ms = median_ms(full, 11, full_reason);
  const double tenth_ms = median_ms(tenth, 101, tenth_reason);
  auto verdict = [](const std::optional<vx::cleanup::LayoutReason>& r) {
    return r ? std::string(vx::cleanup::layout_reason_name(*r)) : std::string("accepted");
  };
  std::printf("input %zu bytes, output %zu bytes: %s; tenth %zu bytes: %s\n", full.input.size(), full.output.size(),
              verdict(full_reason).c_str(), tenth.input.size(), verdict(tenth_reason).c_str());
  if (full_reason || tenth_reason) return 1;
  std::printf("full %.2f ms; tenth %.3f ms; ratio %.1f\n", full_ms, tenth_ms, full_ms / tenth_ms);
  return 0;
}
