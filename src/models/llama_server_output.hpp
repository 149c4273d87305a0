#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/process.hpp"

// What a llama-server child prints, as the local text and speech servers read it: its standard
// output and error line by line on two threads, and the GPU-offload figures of its load report.
namespace vx::models {

struct OffloadFigures {
  std::uint32_t offloaded = 0;
  std::uint32_t total = 0;
  bool operator==(const OffloadFigures&) const = default;
};

// The N and M of "... offloaded N/M layers to GPU"; none unless both are unsigned 32-bit decimals
// (a leading "+" allowed), M is at least 1 and N is at most M.
std::optional<OffloadFigures> parse_offload_line(std::string_view line);

inline constexpr std::size_t kServerOutputReadBytes = 8 * 1024;
inline constexpr std::size_t kServerOutputLineBytes = 4096;

// Two readers, one per stream. Each complete line (ended by "\n") is handed over as valid UTF-8,
// cut to its first 4,096 bytes; the reader that ends last (end of stream or a read error) calls
// `on_last_end`. Dropping the readers waits for both, so the child must be ended first.
class ServerOutputReaders {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  ServerOutputReaders(platform::UniqueFd out, platform::UniqueFd err, LineHandler on_line,
                      std::function<void()> on_last_end);
  ServerOutputReaders(const ServerOutputReaders&) = delete;
  ServerOutputReaders& operator=(const ServerOutputReaders&) = delete;
  ~ServerOutputReaders();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread out_;
  std::thread err_;
};

}  // namespace vx::models
