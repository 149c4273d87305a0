#pragma once
// The bare reference of the rule benchmarks, timed in the same run: one regex pass that finds the
// words of the same text (the least any rule pass over it does).
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

#include "common/regex.hpp"

inline double bare_word_pass_median(const char* text, int runs) {
  const auto words = vx::Regex::compile(R"(\S+)");
  if (!words) return 0.0;
  std::vector<double> micros;
  std::size_t found = 0;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    found += words->find_all(text).size();
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  return found > 0 ? micros[micros.size() / 2] : 0.0;
}
