#pragma once

#include <fstream>
#include <string>

namespace vx::bench {

// The first line of /proc/loadavg, printed beside a bench's figures: its ratios mean little on a
// machine that is busy.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace vx::bench
