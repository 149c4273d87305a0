#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "models/pinned_file.hpp"

// What each local model is expected to take of RAM and GPU memory, the local text models, and the
// way memory figures are written in messages.
namespace vx::models {

// (minimum, maximum) bytes.
using MemoryRange = std::pair<std::uint64_t, std::uint64_t>;

// The RAM range of a model id; none for an id without an estimate.
std::optional<MemoryRange> model_ram_estimate(std::string_view model_id);
// The GPU-memory range (0 for models that do not use the GPU); none for an id without an estimate.
std::optional<MemoryRange> model_gpu_estimate(std::string_view model_id);

struct MemoryNeed {
  std::uint64_t ram_bytes = 0;
  std::uint64_t gpu_bytes = 0;
};
// The maxima of both estimates (0 without one); a local text model needs no GPU memory while
// cleanup_cpu_forced() holds.
MemoryNeed model_memory_need(std::string_view model_id);

// One local text model served by llama-server.
struct LocalTextModel {
  std::string_view id;
  std::string_view display_name;
  std::string_view description;
  std::string_view repository;
  // The pinned 40-character commit of the repository; none until this build has recorded it.
  std::optional<std::string_view> revision;
  PinnedFile file;
};

// The row of the local text model table for exactly this id.
const LocalTextModel* find_local_text_model(std::string_view model_id);
// The five rows in table order.
std::pair<const LocalTextModel*, std::size_t> local_text_models();

// "unknown", "512 bytes", "12 MiB" or "3.4 GiB".
std::string format_bytes(std::optional<std::uint64_t> bytes);

}  // namespace vx::models
