#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vx::models {

// One file of a model or runtime and the identity it must have. A size or digest that this build
// has not recorded is absent, and such a file is never taken as verified.
struct PinnedFile {
  // Relative to the folder of its model or runtime; "/" between components.
  std::string name;
  std::optional<std::uint64_t> bytes;
  // 64 hexadecimal characters, compared without regard to letter case.
  std::optional<std::string> sha256;

  bool pinned() const { return bytes.has_value() && sha256.has_value(); }
  bool operator==(const PinnedFile&) const = default;
};

}  // namespace vx::models
