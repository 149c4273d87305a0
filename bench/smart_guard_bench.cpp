// The smart guards on the largest input they take (about 12,000 bytes, 2,048 words of
// dictation-like prose) against a reply that drops two repeated fragments and adds commas and
// periods, beside the copy-edit validator on the de-duplicated input and the same reply.
// Prints `guard median X ms; validator median Y ms; ratio R` (medians of the thread's CPU time).
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cleanup/proposals.hpp"
#include "cleanup/smart.hpp"
#include "cleanup/words.hpp"

namespace {

constexpr std::array<std::string_view, 40> kWords = {
    "we",      "talked", "about",  "the",     "plan",    "for",    "next",   "week",   "and",     "then",
    "moved",   "on",     "to",     "budget",  "review",  "with",   "team",   "after",  "lunch",   "it",
    "looked",  "fine",   "so",     "kept",    "going",   "until",  "late",   "asked",  "whether", "design",
    "notes",   "were",   "ready",  "shared",  "them",    "early",  "because", "client", "wanted", "changes"};

struct Texts {
  std::string input;
  std::string reply;
  std::string deduplicated;
};

// Words from the table, a sentence end every thirteenth word, and two restarts ("walk to walk to
// the station") whose first copies the reply leaves out; the reply also adds a comma every
// seventh word.
Texts make_texts() {
  Texts t;
  std::size_t words = 0;
  auto add = [&](std::string_view word, bool in_reply, bool comma, bool period) {
    const std::string sep = t.input.empty() ? "" : " ";
    std::string piece = std::string(word) + (period ? "." : "");
    t.input += sep + piece;
    t.deduplicated += sep + piece;
    if (in_reply) t.reply += (t.reply.empty() ? "" : " ") + piece + (comma && !period ? "," : "");
    ++words;
  };
  auto restart = [&](std::string_view verb, std::string_view place) {
    for (std::string_view w : {verb, std::string_view("to")}) {
      const std::string sep = t.input.empty() ? "" : " ";
      t.input += sep + std::string(w);
      ++words;
    }
    add(verb, true, false, false);
    add("to", true, false, false);
    add("the", true, false, false);
    add(place, true, false, false);
  };
  std::size_t n = 0;
  while (t.input.size() < 11'900 && words < 2'030) {
    if (n == 400) restart("walk", "station");
    if (n == 1'400) restart("drive", "office");
    add(kWords[(n * 7 + n / 40) % kWords.size()], true, n % 7 == 3, n % 13 == 12);
    ++n;
  }
  t.reply += ".";
  return t;
}

// The CPU time of this thread: on a machine shared with other work, wall time would count the
// time the guards waited for a processor.
double thread_cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

template <typename F>
double median_ms(F run, int runs) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const double start = thread_cpu_ms();
    run();
    ms.push_back(thread_cpu_ms() - start);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main() {
  using namespace vx::cleanup;
  const Texts t = make_texts();
  const auto words = split_cleanup_words(t.input, {});
  if (!words) return 1;
  const auto verdict = check_smart_reply(t.input, t.reply, {});
  const auto revision = source_revision(t.deduplicated, {});
  if (!revision) return 1;
  const auto validated = validate_copy_edit_candidate(t.deduplicated, *revision, t.reply, {}, {});
  std::printf("input %zu bytes, %zu words; guard verdict: %s; validator: %s\n", t.input.size(), words->size(),
              verdict ? std::string(smart_status_name(*verdict)).c_str() : "accepted",
              validated ? "accepted" : validated.error().c_str());
  if (verdict || !validated) return 1;
  constexpr int kRuns = 21;
  const double guard = median_ms([&] { (void)check_smart_reply(t.input, t.reply, {}); }, kRuns);
  const double validator =
      median_ms([&] { (void)validate_copy_edit_candidate(t.deduplicated, *revision, t.reply, {}, {}); }, kRuns);
  std::printf("guard median %.2f ms; validator median %.2f ms; ratio %.2f\n", guard, validator, guard / validator);
  return 0;
}
