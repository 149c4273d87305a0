/*
 * Gives each text its own heap buffer, so a growing vector moves the owners and not the
 * characters.
 */
#include "engines/native_strings.hpp"

#include <algorithm>

namespace vx::engines {

const char* NativeStrings::keep(std::string_view text) {
  auto copy = std::make_unique<char[]>(text.size() + 1);
  std::copy(text.begin(), text.end(), copy.get());
  copy[text.size()] = '\0';
  strings_.push_back(std::move(copy));
  return strings_.back().get();
}

}  // namespace vx::engines
