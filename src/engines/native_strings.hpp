#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace vx::engines {

// NUL-terminated copies that a native configuration points into; each keeps its address for as
// long as the list lives, however the list grows or moves.
class NativeStrings {
 public:
  const char* keep(std::string_view text);
  std::size_t size() const { return strings_.size(); }

 private:
  std::vector<std::unique_ptr<char[]>> strings_;
};

}  // namespace vx::engines
